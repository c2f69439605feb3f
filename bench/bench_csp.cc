// CryptSignHashW of a digest, including the container acquisition a signing
// call makes, against EVP_PKEY_sign of the same digest with the same key in the
// same run: RSA-2048 with SHA-256 in the software provider, SM2 with SM3 in the
// SM2 token.
#include <benchmark/benchmark.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time from a to b in seconds, on the steady clock so that changes to the system time do
// not skew the sums.
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One benchmarked algorithm: the CSP to import into, its key and hash algorithm ids, and the
// OpenSSL setup that makes EVP_PKEY_sign treat the input as the same digest.
struct Setup {
  const char16_t* provider;
  ALG_ID keyAlg;  // the signature slot's algorithm
  ALG_ID hashAlg;
  // Prepares OpenSSL's signing context for the digest.
  std::function<bool(EVP_PKEY_CTX*)> prepare;
};

// Imports the OpenSSL key into a new container named bench. Each iteration then signs the same
// digest through the CSP and through OpenSSL, adding each side's time. The counter is the CSP
// total over the OpenSSL total, so 2 means the CSP path took twice as long.
void SignHash(benchmark::State& state, const Setup& s, UniqueEvpPkey key) {
  venk::test::TempState temp;
  std::vector<uint8_t> blob;
  UniqueHCryptProv setup;
  UniqueHCryptKey imported;
  // CspPrivateKeyBlob reports failure with a nonzero result, unlike the Crypt calls after it,
  // which fail with false.
  if (!key || CspPrivateKeyBlob(key.get(), s.keyAlg, &blob) ||
      !CryptAcquireContextW(setup.put(), u"bench", s.provider, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
      !CryptImportKey(setup.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                      imported.put())) {
    state.SkipWithError("setting up the container failed");
    return;
  }
  // 32 bytes is the size of both a SHA-256 and an SM3 digest, so HP_HASHVAL takes it as a finished
  // hash.
  std::vector<uint8_t> digest(32, 0x5C);
  std::vector<uint8_t> ours(512), theirs(512);
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    UniqueHCryptProv prov;
    UniqueHCryptHash hash;
    DWORD sigLen = static_cast<DWORD>(ours.size());
    bool ok = CryptAcquireContextW(prov.put(), u"bench", s.provider, PROV_RSA_FULL, 0) &&
              CryptCreateHash(prov.get(), s.hashAlg, 0, 0, hash.put()) &&
              CryptSetHashParam(hash.get(), HP_HASHVAL, digest.data(), 0) &&
              CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, ours.data(), &sigLen);
    // The handles are released before t1, so closing the container is counted on the CSP side.
    hash.reset();
    prov.reset();
    auto t1 = Clock::now();
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = theirs.size();
    ok = ok && EVP_PKEY_sign_init(ctx.get()) == 1 && s.prepare(ctx.get()) &&
         EVP_PKEY_sign(ctx.get(), theirs.data(), &len, digest.data(), digest.size()) == 1;
    auto t2 = Clock::now();
    if (!ok) {
      state.SkipWithError("signing failed");
      return;
    }
    benchmark::DoNotOptimize(ours.data());
    benchmark::DoNotOptimize(theirs.data());
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t1, t2);
  }
  state.counters["csp_vs_evp_pkey_sign"] = oursSeconds / theirsSeconds;
}

void BM_SignHashRsa2048(benchmark::State& state) {
  Setup s{u"Microsoft Enhanced Cryptographic Provider v1.0", CALG_RSA_SIGN, CALG_SHA_256,
          [](EVP_PKEY_CTX* ctx) {
            // With PKCS#1 v1.5 padding and SHA-256 set, OpenSSL wraps the digest in a DigestInfo
            // before the RSA operation, matching what the CSP signs for a CALG_SHA_256 hash.
            return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
          }};
  SignHash(state, s, UniqueEvpPkey(EVP_RSA_gen(2048)));
}
BENCHMARK(BM_SignHashRsa2048)->Unit(benchmark::kMillisecond);

void BM_SignHashSm2(benchmark::State& state) {
  // The SM3 digest is signed as it is on both sides.
  Setup s{u"Quilm SM2 Token Cryptographic Service Provider", CALG_SM2_SIGN, CALG_SM3,
          [](EVP_PKEY_CTX*) { return true; }};
  SignHash(state, s, UniqueEvpPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")));
}
BENCHMARK(BM_SignHashSm2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
