// Filtering a personal store of 1,000 certificates for one subject (opening
// the store, reading every certificate, the subject test on each) against
// d2i_X509 of the same 1,000 certificates in the same run; the store read
// alone is reported beside it.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <vector>

#include "certificates/CertFilters.h"
#include "platform/crypt32.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCertificates = 1000;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_FilterPersonalStore(benchmark::State& state) {
  venk::test::TempState temp;
  std::vector<std::vector<uint8_t>> ders;
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (store == nullptr) {
    state.SkipWithError("opening the personal store failed");
    return;
  }
  for (int i = 0; i < kCertificates; ++i) {
    venk::test::CertSpec spec;
    spec.subject = {{{"C", "CN"}}, {{"O", "Bench Org"}}, {{"CN", "Subject " + std::to_string(i)}}};
    spec.serial = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    spec.keyUsage = "digitalSignature";
    ders.push_back(venk::test::MakeCertificate(spec));
    if (!CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, ders.back().data(),
            static_cast<DWORD>(ders.back().size()), CERT_STORE_ADD_NEW, nullptr)) {
      state.SkipWithError("adding a certificate failed");
      CertCloseStore(store, 0);
      return;
    }
  }
  CertCloseStore(store, 0);

  CERT_FILTER_CONDITION filter;
  filter.pwszSubjectFilter = u"CN=Subject 500,";
  double oursSeconds = 0, theirsSeconds = 0, readSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    CertList found;
    bool ok = FilterCertificatesfromLocalStore(&filter, found) == 0 && found.size() == 1;
    auto t1 = Clock::now();
    // The store read alone, to tell it from the tests; timed apart from the
    // filter so that neither figure holds the other.
    CertList all;
    ok = ok && ExtractCertificatesFromLocalStore(all) == 0 && all.size() == kCertificates;
    all.clear();
    auto t2 = Clock::now();
    readSeconds += Seconds(t1, t2);
    int parsed = 0;
    for (const auto& der : ders) {
      const unsigned char* p = der.data();
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      parsed += x != nullptr;
      X509_free(x);
    }
    auto t3 = Clock::now();
    if (!ok || parsed != kCertificates) {
      state.SkipWithError("filtering or parsing failed");
      return;
    }
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t2, t3);
  }
  state.counters["filter_vs_d2i_x509"] = oursSeconds / theirsSeconds;
  state.counters["store_read_vs_d2i_x509"] = readSeconds / theirsSeconds;
}
BENCHMARK(BM_FilterPersonalStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
