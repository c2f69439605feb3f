// A page's certificate request through the real enrollment host (key pair in a
// new container, PKCS#10 signed in the CSP), against OpenSSL generating the
// same kind of key and signing an X509_REQ of the same subject, in the same
// run. Key generation dominates both for RSA; for SM2, whose key pair and
// signature take about a millisecond, the host's bare round trip (reported
// beside it) is a sizeable part.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "nmhost/JSONUtility.h"
#include "tests/support/TempState.h"
#include "tools/HostPipe.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool Succeeded(const std::optional<std::string>& answer) {
  if (!answer) return false;
  UniqueCJSON json(cJSON_Parse(answer->c_str()));
  const cJSON* code = json ? cJSON_GetObjectItem(json.get(), "errorcode") : nullptr;
  return cJSON_IsNumber(code) && code->valueint == 0;
}

bool Ask(venk::HostPipe& host, const std::string& request) {
  return host.Send(request) && Succeeded(host.Receive());
}

// OpenSSL's own request: a new key, the subject C=CN, O=Org, CN=Bench, signed.
bool OpensslRequest(bool sm2) {
  EVP_PKEY* key = sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2") : EVP_RSA_gen(2048);
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = X509_NAME_new();
  bool ok = key && req && name;
  for (const char* field : {"C=CN", "O=Org", "CN=Bench"}) {
    const std::string f(field);
    const size_t eq = f.find('=');
    ok = ok && X509_NAME_add_entry_by_txt(
                   name, f.substr(0, eq).c_str(), MBSTRING_UTF8,
                   reinterpret_cast<const unsigned char*>(f.c_str() + eq + 1), -1, -1, 0) == 1;
  }
  ok = ok && X509_REQ_set_subject_name(req, name) == 1 && X509_REQ_set_pubkey(req, key) == 1 &&
       X509_REQ_sign(req, key, sm2 ? EVP_sm3() : EVP_sha1()) > 0;
  X509_NAME_free(name);
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  return ok;
}

void Run(benchmark::State& state, const char* csp, int bits, const char* algorithm, bool sm2) {
  venk::HostPipe host(ENROLLMENT_HOST);
  if (!Ask(host, std::string(R"({"function":"VENK_SetCSPInfo","params":[)") + std::to_string(bits) +
                     ",\"" + csp + "\"]}") ||
      !Ask(host,
           std::string(R"({"function":"VENK_SetKeyAlgorithm","params":[")") + algorithm + "\"]}")) {
    state.SkipWithError("setting up the agent failed");
    return;
  }
  const std::string request =
      R"({"function":"VENK_PKCS10CertRequisition","params":["CN=Bench,O=Org,C=CN",1,0]})";
  const std::string checkHost = R"({"function":"checkHost","params":[]})";
  double hostSeconds = 0, opensslSeconds = 0, roundTripSeconds = 0;
  bool hostFirst = true;
  for (auto _ : state) {
    // Alternate the order so neither side always runs on a warmer cache.
    bool hostOk = false, opensslOk = false;
    auto measureHost = [&] {
      auto t0 = Clock::now();
      hostOk = Ask(host, request);
      hostSeconds += Seconds(t0, Clock::now());
    };
    auto measureOpenssl = [&] {
      auto t0 = Clock::now();
      opensslOk = OpensslRequest(sm2);
      opensslSeconds += Seconds(t0, Clock::now());
    };
    if (hostFirst) {
      measureHost();
      measureOpenssl();
    } else {
      measureOpenssl();
      measureHost();
    }
    hostFirst = !hostFirst;
    // The floor under any host command: one frame each way and no work.
    auto t0 = Clock::now();
    const bool pinged = Ask(host, checkHost);
    roundTripSeconds += Seconds(t0, Clock::now());
    if (!hostOk || !opensslOk || !pinged) {
      state.SkipWithError(hostOk ? "OpenSSL's request failed" : "a request did not answer 0");
      break;
    }
  }
  host.CloseInput();
  host.Wait();
  state.counters["request_vs_openssl"] = opensslSeconds > 0 ? hostSeconds / opensslSeconds : 0;
  state.counters["roundtrip_vs_openssl"] =
      opensslSeconds > 0 ? roundTripSeconds / opensslSeconds : 0;
}

void BM_RsaRequest(benchmark::State& state) {
  Run(state, "Microsoft Enhanced Cryptographic Provider v1.0", 2048, "RSA", false);
}
BENCHMARK(BM_RsaRequest)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_Sm2Request(benchmark::State& state) {
  Run(state, "Quilm SM2 Token Cryptographic Service Provider", 256, "SM2", true);
}
BENCHMARK(BM_Sm2Request)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  venk::test::TempState state;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
