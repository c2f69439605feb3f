// A page's signing session through the real signing host over pipes, against
// OpenSSL signing the same message with the same key in the same run; and the
// host's start-to-first-answer time against starting /bin/true.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ossl.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"
#include "tools/HostPipe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kSoftwareCsp[] = "Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char kSm2Csp[] = "Quilm SM2 Token Cryptographic Service Provider";
const std::string kCheckHost = R"({"function":"checkHost","params":[]})";

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// CPU time a process has run, from the scheduler's own account (nanoseconds,
// first field of /proc/PID/schedstat): on a busy machine the wall time of a
// round trip also holds the waits for a CPU.
double ProcessCpuSeconds(pid_t pid) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(
      std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r"), std::fclose);
  unsigned long long ns = 0;
  return f && std::fscanf(f.get(), "%llu", &ns) == 1 ? ns / 1e9 : 0;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Plain ASCII so the message needs no escaping inside the JSON string.
std::string Message(size_t size) {
  std::string m;
  for (int i = 0; m.size() < size; ++i) m += char('a' + i % 26);
  return m;
}

// Whether the answer carries "errorcode":0.
bool ErrorcodeIsZero(const std::optional<std::string>& answer) {
  if (!answer) return false;
  const std::string key = "\"errorcode\":";
  const size_t at = answer->find(key);
  if (at == std::string::npos) return false;
  const size_t after = at + key.size();
  return answer->compare(after, 1, "0") == 0 && after + 1 < answer->size() &&
         ((*answer)[after + 1] == ',' || (*answer)[after + 1] == '}');
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
  return f && std::fputs(text.c_str(), f.get()) >= 0;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// One signer of the benchmark: its key family, provider and certificate subject.
struct Signer {
  const char* name;
  bool sm2;
  const char* csp;
  const char* commonName;
  const char* keyspec;
};
constexpr Signer kRsa{"rsa", false, kSoftwareCsp, "Bench", "2"};
constexpr Signer kSm2{"sm2", true, kSm2Csp, "Bench SM2", "1"};

// The test key and a certificate of the signer into its provider, the way a
// user does it: with venkctl.
bool SetUpSigner(const venk::test::TempState& state, const Signer& signer) {
  venk::test::CertSpec spec;
  spec.subject = {{{"C", "CN"}}, {{"O", "Org"}}, {{"CN", signer.commonName}}};
  spec.issuer = {{{"C", "CN"}}, {{"O", "Bench CA"}}};
  spec.serial = {0x5E, 0x55};
  spec.keyUsage = "digitalSignature";
  spec.sm2 = signer.sm2;
  EVP_PKEY* key = signer.sm2 ? venk::test::TestSm2Key() : venk::test::TestRsaKey();
  const std::string certPath = state.root() + "/" + signer.name + ".pem";
  const std::string keyPath = state.root() + "/" + signer.name + "key.pem";
  if (!WriteFile(certPath, venk::test::ToPem(venk::test::MakeCertificate(spec))) ||
      !WriteKey(keyPath, key))
    return false;
  const std::string command = std::string(VENKCTL) + " import '" + signer.csp + "' --key " +
                              keyPath + " --cert " + certPath + " --container bench-" +
                              signer.name + " --keyspec " + signer.keyspec + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// OpenSSL's digest and signature of the message with the same key: SHA-256
// and RSA, or SM3 (with Z, the default ID) and SM2.
bool OpensslSign(const Signer& signer, const std::string& message,
                 std::vector<uint8_t>& signature) {
  EVP_PKEY* key = signer.sm2 ? venk::test::TestSm2Key() : venk::test::TestRsaKey();
  UniqueEvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md ||
      EVP_DigestSignInit(md.get(), &pctx, signer.sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) != 1)
    return false;
  if (signer.sm2 && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1) return false;
  size_t len = signature.size();
  return EVP_DigestSign(md.get(), signature.data(), &len,
                        reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1;
}

// A page session: the signer's certificate selected once, then
// "SignMsgPKCS7" of a message of `state.range(0)` bytes; a message too large
// for an attached answer is signed detached.
void SigningSession(benchmark::State& state, const Signer& signer) {
  const std::string message = Message(static_cast<size_t>(state.range(0)));
  const bool attached = message.size() < 512 * 1024;
  const std::string request = R"({"function":"SignMsgPKCS7","params":[")" + message +
                              R"(","SHA-256",)" + (attached ? "true" : "false") + "]}";
  const std::string select = std::string(R"({"function":"SelectCertificate","params":["CN=)") +
                             signer.commonName + R"(","","",")" + (signer.sm2 ? signer.csp : "") +
                             R"("]})";
  std::vector<uint8_t> signature(512);
  venk::HostPipe host(SIGNING_HOST);
  if (!host.Send(select) || !ErrorcodeIsZero(host.Receive())) {
    state.SkipWithError("selecting the certificate failed");
    return;
  }
  double hostSeconds = 0, opensslSeconds = 0, hostCpu = 0, opensslCpu = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds(host.pid());
    auto t0 = Clock::now();
    const bool sent = host.Send(request);
    auto answer = host.Receive();
    auto t1 = Clock::now();
    const double c1 = ThreadCpuSeconds();
    const bool signedRaw = OpensslSign(signer, message, signature);
    const double c2 = ThreadCpuSeconds();
    auto t2 = Clock::now();
    hostCpu += ProcessCpuSeconds(host.pid()) - c0;
    opensslCpu += c2 - c1;
    if (!sent || !ErrorcodeIsZero(answer)) {
      state.SkipWithError("a signing request did not answer errorcode 0");
      break;
    }
    if (!signedRaw) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
    benchmark::DoNotOptimize(signature.data());
    hostSeconds += Seconds(t0, t1);
    opensslSeconds += Seconds(t1, t2);
  }
  host.CloseInput();
  host.Wait();
  state.counters["sign_vs_openssl"] = opensslSeconds > 0 ? hostSeconds / opensslSeconds : 0;
  // The host's own CPU time per request against OpenSSL's per signature.
  state.counters["host_cpu_vs_openssl"] = opensslCpu > 0 ? hostCpu / opensslCpu : 0;
}
void BM_SigningSessionRsa(benchmark::State& state) { SigningSession(state, kRsa); }
void BM_SigningSessionSm2(benchmark::State& state) { SigningSession(state, kSm2); }
BENCHMARK(BM_SigningSessionRsa)->Arg(1 << 10)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigningSessionRsa)->Arg(1 << 20)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigningSessionSm2)->Arg(1 << 10)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SigningSessionSm2)->Arg(1 << 20)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_HostStart(benchmark::State& state) {
  double hostSeconds = 0, trueSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::optional<std::string> answer;
    {
      venk::HostPipe host(SIGNING_HOST);
      answer = host.Send(kCheckHost) ? host.Receive() : std::nullopt;
      auto t1 = Clock::now();
      hostSeconds += Seconds(t0, t1);
      host.CloseInput();
      host.Wait();
    }
    auto t2 = Clock::now();
    venk::HostPipe nothing("/bin/true");
    const int status = nothing.Wait();
    auto t3 = Clock::now();
    if (!ErrorcodeIsZero(answer)) {
      state.SkipWithError("checkHost did not answer errorcode 0");
      break;
    }
    if (status != 0) {
      state.SkipWithError("/bin/true failed");
      break;
    }
    trueSeconds += Seconds(t2, t3);
  }
  state.counters["start_vs_true"] = trueSeconds > 0 ? hostSeconds / trueSeconds : 0;
}
BENCHMARK(BM_HostStart)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // No dialog may be attempted: the host inherits this environment.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  venk::test::TempState state;
  if (!SetUpSigner(state, kRsa) || !SetUpSigner(state, kSm2)) {
    std::fprintf(stderr, "setting up the state with venkctl failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
