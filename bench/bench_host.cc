// Request round trips through a real host program, as a ratio to the same
// frames echoed by `cat` over the same kind of pipes (the transport alone).
#include <benchmark/benchmark.h>

#include <chrono>

#include "tools/HostPipe.h"

namespace {

const std::string kRequest = R"({"function":"GetVersion","params":[],"randomId":"1"})";

void BM_GetVersionRoundTrip(benchmark::State& state) {
  venk::HostPipe host(SIGNING_HOST);
  venk::HostPipe echo("/bin/cat");
  const std::string frame = venk::Frame(kRequest);
  double hostSeconds = 0, echoSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    host.Send(kRequest);
    auto answer = host.Receive();
    auto t1 = std::chrono::steady_clock::now();
    echo.WriteRaw(frame);
    auto echoed = echo.Receive();
    auto t2 = std::chrono::steady_clock::now();
    if (!answer || !echoed) {
      state.SkipWithError("a peer stopped answering");
      break;
    }
    benchmark::DoNotOptimize(answer);
    hostSeconds += std::chrono::duration<double>(t1 - t0).count();
    echoSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["host_vs_echo"] = echoSeconds > 0 ? hostSeconds / echoSeconds : 0;
}
BENCHMARK(BM_GetVersionRoundTrip)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
