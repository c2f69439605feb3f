// CryptSignHashW of a SHA-256 digest with an RSA-2048 key, including the
// container acquisition a signing call makes, against EVP_PKEY_sign of the
// same digest with the same key in the same run.
#include <benchmark/benchmark.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>
#include <vector>

#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char16_t kProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_SignHashRsa2048(benchmark::State& state) {
  venk::test::TempState temp;
  UniqueEvpPkey key(EVP_RSA_gen(2048));
  std::vector<uint8_t> blob;
  UniqueHCryptProv setup;
  UniqueHCryptKey imported;
  if (!key || CspPrivateKeyBlob(key.get(), CALG_RSA_SIGN, &blob) ||
      !CryptAcquireContextW(setup.put(), u"bench", kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET) ||
      !CryptImportKey(setup.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                      imported.put())) {
    state.SkipWithError("setting up the container failed");
    return;
  }
  std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH, 0x5C);
  std::vector<uint8_t> ours(256), theirs(256);
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    UniqueHCryptProv prov;
    UniqueHCryptHash hash;
    DWORD sigLen = static_cast<DWORD>(ours.size());
    bool ok = CryptAcquireContextW(prov.put(), u"bench", kProvider, PROV_RSA_FULL, 0) &&
              CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, hash.put()) &&
              CryptSetHashParam(hash.get(), HP_HASHVAL, digest.data(), 0) &&
              CryptSignHashW(hash.get(), AT_SIGNATURE, nullptr, 0, ours.data(), &sigLen);
    hash.reset();
    prov.reset();
    auto t1 = Clock::now();
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t len = theirs.size();
    ok = ok && EVP_PKEY_sign_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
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
BENCHMARK(BM_SignHashRsa2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
