// Our Base64 and DER decoding as ratios to OpenSSL's primitives on the same
// input in the same run: EVP_EncodeBlock/EVP_DecodeBlock on 1 MiB, d2i_X509 on
// a certificate.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <random>
#include <vector>

#include "foundation/ASN1Engine.h"
#include "foundation/Misc.h"
#include "platform/ossl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// 1,048,576 bytes, which is not a multiple of 3, so its Base64 ends with two pad characters.
constexpr size_t kMiB = 1 << 20;

// A fixed seed gives the same bytes on every run; each 32-bit draw keeps only its low byte.
Bytes RandomBytes(size_t size) {
  std::mt19937 rng(1);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Both sides write one line without breaks, as EVP_EncodeBlock does.
void BM_Base64Encode1MiB(benchmark::State& state) {
  const Bytes input = RandomBytes(kMiB);
  std::string ours;
  // Room for EVP_EncodeBlock's output plus its terminating zero: 4 × 1,048,578 / 3 + 1 =
  // 1,398,105, which is exactly 349,526 groups of four characters and the zero.
  std::vector<unsigned char> theirs(4 * (kMiB + 2) / 3 + 1);
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    DWORD len = 0;
    auto t0 = Clock::now();
    Base64EncodeEx(BASE64_NO_LINE_BREAKS, ours, input.data(), kMiB, len);
    auto t1 = Clock::now();
    int n = EVP_EncodeBlock(theirs.data(), input.data(), static_cast<int>(kMiB));
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(n);
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t1, t2);
  }
  state.counters["ours_vs_openssl"] = oursSeconds / theirsSeconds;
  // Bytes processed are counted on the raw input, so the reported rate is per input byte in both
  // Base64 benchmarks.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64Encode1MiB)->Unit(benchmark::kMillisecond);

void BM_Base64Decode1MiB(benchmark::State& state) {
  const Bytes input = RandomBytes(kMiB);
  std::string text;
  DWORD len = 0;
  Base64EncodeEx(BASE64_NO_LINE_BREAKS, text, input.data(), kMiB, len);
  Bytes ours;
  // Decoded output is never longer than its text, so the text's length is enough room.
  std::vector<unsigned char> theirs(text.size());
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    DWORD count = 0;
    auto t0 = Clock::now();
    Base64DecodeEx(static_cast<int32_t>(text.size()), ours, text.data(), count);
    auto t1 = Clock::now();
    int n = EVP_DecodeBlock(theirs.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    auto t2 = Clock::now();
    // EVP_DecodeBlock counts the zero bytes that padding produces, so for this input n is
    // 1,048,578, two above kMiB; the check therefore only asks for at least kMiB.
    if (ours != input || n < static_cast<int>(kMiB)) {
      state.SkipWithError("decoders disagree with the input");
      break;
    }
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t1, t2);
  }
  state.counters["ours_vs_openssl"] = oursSeconds / theirsSeconds;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Base64Decode1MiB)->Unit(benchmark::kMillisecond);

// Builds a self-signed RSA-2048 certificate. Version value 2 makes it X.509 v3, the four-field
// Bench subject is also the issuer, and it is valid from now for 86,400 seconds.
Bytes MakeCertificate() {
  std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>> key(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  UniqueX509 cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x5EED);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const char* field : {"C", "O", "OU", "CN"}) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  // i2d_X509 allocated der itself, so the bytes are copied out before OPENSSL_free.
  Bytes bytes(der, der + n);
  OPENSSL_free(der);
  return bytes;
}

// Our decoder builds the whole node tree; d2i_X509 builds OpenSSL's object.
void BM_DecodeCertificate(benchmark::State& state) {
  const Bytes cert = MakeCertificate();
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    std::unique_ptr<ASN1Node> root;
    auto t0 = Clock::now();
    // Each decoder is timed alone, and both results are checked only after the clock stops, so the
    // checks fall into neither time.
    HRESULT hr = DecodeASN1Memory(root, cert.data(), static_cast<DWORD>(cert.size()));
    auto t1 = Clock::now();
    const unsigned char* p = cert.data();
    UniqueX509 x509(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
    auto t2 = Clock::now();
    if (hr != S_OK || !x509) {
      state.SkipWithError("a decoder refused the certificate");
      break;
    }
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t1, t2);
  }
  state.counters["ours_vs_d2i_X509"] = oursSeconds / theirsSeconds;
  state.counters["cert_bytes"] = static_cast<double>(cert.size());
}
// No unit is set, so times show in the library's default nanoseconds, fitting a single
// certificate.
BENCHMARK(BM_DecodeCertificate);

}  // namespace

BENCHMARK_MAIN();
