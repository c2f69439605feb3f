// The agent's signing against OpenSSL in the same run: SignMsgPKCS7 of a 1 KiB
// message (RSA-2048 with SHA-256 in the software provider, SM2 with SM3 in the
// SM2 token) against EVP_DigestSign of the same message with the same key, the
// check of the signer's key against its certificate that each signature makes
// against the same, and hashing 100 MiB in the CSP's pieces against EVP_Digest
// of the same data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "Orvana/CryptoAgentTestAccess.h"
#include "Orvana/PKCS7SignInternal.h"
#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvana::CCryptoAgent;
using orvana::CCryptoAgentTestAccess;

// Provider names go to CryptAcquireContextW as they stand; both providers are opened with
// PROV_RSA_FULL, the SM2 one included, and both hold their key in the one container named by
// kContainer.
constexpr char16_t kRsaProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char16_t kSm2Provider[] = u"Quilm SM2 Token Cryptographic Service Provider";
constexpr char16_t kContainer[] = u"bench";

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Converts the OpenSSL key to a provider private-key blob of the given algorithm, creates the
// container with CRYPT_NEWKEYSET and imports the blob there; the key handle is dropped on return,
// since the key stays in the container that later opens reach by name.
bool ImportSigningKey(const char16_t* provider, EVP_PKEY* key, ALG_ID alg) {
  std::vector<uint8_t> blob;
  UniqueHCryptProv prov;
  UniqueHCryptKey imported;
  return CspPrivateKeyBlob(key, alg, &blob) == 0 &&
         CryptAcquireContextW(prov.put(), kContainer, provider, PROV_RSA_FULL, CRYPT_NEWKEYSET) &&
         CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                        imported.put());
}

// Returns an empty handle when the DER does not parse, which every caller checks with !cert before
// going on.
UniqueCertContext Context(const std::vector<uint8_t>& der) {
  return UniqueCertContext(CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
}

// The RSA certificate carries its key-provider record, as a store certificate does.
bool SelectRsa(CCryptoAgent& agent) {
  venk::test::CertSpec spec;
  spec.keyUsage = "digitalSignature";
  UniqueCertContext cert = Context(venk::test::MakeCertificate(spec));
  std::u16string container = kContainer, provider = kRsaProvider;
  // The record borrows the local strings through data(), because its fields take non-const
  // pointers; they stay alive until the property call has run.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = AT_SIGNATURE;
  if (!cert || !ImportSigningKey(kRsaProvider, venk::test::TestRsaKey(), CALG_RSA_SIGN) ||
      !CertSetCertificateContextProperty(cert.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return false;
  // From here the agent signs with this store certificate, and through its provider record it
  // reaches the container just filled.
  CCryptoAgentTestAccess::SelectStoreCertificate(agent, cert.get());
  return true;
}

bool SelectSm2(CCryptoAgent& agent) {
  venk::test::CertSpec spec;
  spec.keyUsage = "digitalSignature";
  spec.sm2 = true;
  UniqueCertContext cert = Context(venk::test::MakeCertificate(spec));
  UniqueUnregisteredCert record;
  if (!cert || !ImportSigningKey(kSm2Provider, venk::test::TestSm2Key(), CALG_SM2_SIGN) ||
      CertCreateUnregisteredCertContext(kContainer, kSm2Provider, cert.get(), AT_SIGNATURE,
                                        record) != 0)
    return false;
  // The record is moved, so after this call the agent owns it.
  CCryptoAgentTestAccess::SelectContainerCertificate(agent, std::move(record));
  return true;
}

// The signature buffer's size is the capacity handed to OpenSSL, so 512 bytes covers an RSA-2048
// signature (256) and a DER SM2 one. The written length is not kept. pctx belongs to md and is
// freed with it.
bool EvpDigestSign(EVP_PKEY* key, bool sm2, const std::string& message,
                   std::vector<uint8_t>& signature) {
  UniqueEvpMdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestSignInit(md.get(), &pctx, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) != 1)
    return false;
  // For SM2 the ID enters the digest through Z, so it has to be set on the key context before
  // EVP_DigestSign runs.
  if (sm2 && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1) return false;
  size_t len = signature.size();
  return EVP_DigestSign(md.get(), signature.data(), &len,
                        reinterpret_cast<const unsigned char*>(message.data()),
                        message.size()) == 1;
}

void SignMessage(benchmark::State& state, bool sm2) {
  venk::test::TempState temp;
  CCryptoAgent agent;
  if (!(sm2 ? SelectSm2(agent) : SelectRsa(agent))) {
    state.SkipWithError("setting up the signer failed");
    return;
  }
  EVP_PKEY* key = sm2 ? venk::test::TestSm2Key() : venk::test::TestRsaKey();
  // The agent gets the 1024 characters as UTF-16 and OpenSSL gets the same ASCII text as 1024
  // bytes, so both sides handle the same message.
  const std::u16string message(1024, u'q');
  const std::string utf8(1024, 'q');
  std::vector<uint8_t> theirs(512);
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    std::u16string result;
    auto t0 = Clock::now();
    // The t0–t1 span holds the whole agent call, the PKCS#7 around the signature included, not
    // only the raw signature.
    HRESULT hr = agent.SignMsgPKCS7(message.c_str(), u"SHA-256", orvana::VARIANT_TRUE, result);
    auto t1 = Clock::now();
    bool ok = EvpDigestSign(key, sm2, utf8, theirs);
    auto t2 = Clock::now();
    // Returning here skips the counter, so a failed run reports no ratio.
    if (FAILED(hr) || !ok) {
      state.SkipWithError("signing failed");
      return;
    }
    benchmark::DoNotOptimize(result.data());
    benchmark::DoNotOptimize(theirs.data());
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t1, t2);
  }
  // Above 1 means the agent is slower; for example 300 µs for the agent against 250 µs for OpenSSL
  // gives 1.2.
  state.counters["sign_msg_pkcs7_vs_evp_digest_sign"] = oursSeconds / theirsSeconds;
}

// What the check that the container's key is the certificate's adds to the
// container work of a signature (opened afresh and its key read, as each
// signature does), against EVP_DigestSign of the same message.
void KeyCheck(benchmark::State& state, bool sm2) {
  venk::test::TempState temp;
  CCryptoAgent agent;
  venk::test::CertSpec spec;
  spec.keyUsage = "digitalSignature";
  spec.sm2 = sm2;
  // The certificate only goes to CheckSignerKey; its key family follows spec.sm2.
  UniqueCertContext cert = Context(venk::test::MakeCertificate(spec));
  EVP_PKEY* key = sm2 ? venk::test::TestSm2Key() : venk::test::TestRsaKey();
  const char16_t* provider = sm2 ? kSm2Provider : kRsaProvider;
  if (!cert || !ImportSigningKey(provider, key, sm2 ? CALG_SM2_SIGN : CALG_RSA_SIGN)) {
    state.SkipWithError("setting up the signer failed");
    return;
  }
  const std::string utf8(1024, 'q');
  std::vector<uint8_t> theirs(512);
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    // What a signature does with its container, without the check and with it.
    auto t0 = Clock::now();
    // The handles are made inside the loop and released at the end of each pass, after t3, so
    // every pass opens both containers afresh and the release is not timed.
    UniqueHCryptProv plain, checked;
    UniqueHCryptKey plainKey, checkedKey;
    // Flags 0 open the existing container that ImportSigningKey made.
    bool ok = CryptAcquireContextW(plain.put(), kContainer, provider, PROV_RSA_FULL, 0) &&
              CryptGetUserKey(plain.get(), AT_SIGNATURE, plainKey.put());
    auto t1 = Clock::now();
    // Same steps as the plain path, with CheckSignerKey between opening and reading the key, so
    // the two spans differ only by the check.
    ok = ok && CryptAcquireContextW(checked.put(), kContainer, provider, PROV_RSA_FULL, 0) &&
         orvana::CheckSignerKey(u"bench", checked.get(), AT_SIGNATURE, cert.get()) == 0 &&
         CryptGetUserKey(checked.get(), AT_SIGNATURE, checkedKey.put());
    auto t2 = Clock::now();
    // EvpDigestSign comes first in the expression, so OpenSSL signs and is timed even when the
    // container path failed.
    ok = EvpDigestSign(key, sm2, utf8, theirs) && ok;
    auto t3 = Clock::now();
    if (!ok) {
      state.SkipWithError("the check or the signature failed");
      return;
    }
    // The added cost is the checked span minus the plain one; for example 55 µs checked against 40
    // µs plain adds 15 µs.
    oursSeconds += Seconds(t1, t2) - Seconds(t0, t1);
    theirsSeconds += Seconds(t2, t3);
  }
  state.counters["signer_key_check_added_vs_evp_digest_sign"] = oursSeconds / theirsSeconds;
}

// The bool picks SM2 (true) or RSA-2048 (false) for the shared body.
void BM_SignerKeyCheckRsa2048(benchmark::State& state) { KeyCheck(state, false); }
void BM_SignerKeyCheckSm2(benchmark::State& state) { KeyCheck(state, true); }

void BM_SignMsgPKCS7Rsa2048Sha256(benchmark::State& state) { SignMessage(state, false); }
void BM_SignMsgPKCS7Sm2(benchmark::State& state) { SignMessage(state, true); }

// The signing path's hashing: CryptHashData in 16 KiB pieces.
void BM_Hash100MiB(benchmark::State& state) {
  // The state is set up although this test uses no container.
  venk::test::TempState temp;
  // 100u << 20 is 104,857,600 bytes; at 16 KiB per piece that is 6,400 calls that feed the hash.
  const std::vector<uint8_t> data(100u << 20, 0xA5);
  UniqueHCryptProv prov;
  // A verify context with no container name is enough for hashing, since no private key is used.
  if (!CryptAcquireContextW(prov.put(), nullptr, kRsaProvider, PROV_RSA_FULL,
                            CRYPT_VERIFYCONTEXT)) {
    state.SkipWithError("no provider");
    return;
  }
  std::vector<uint8_t> theirs(32);
  double oursSeconds = 0, theirsSeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    UniqueHCryptHash hash;
    std::vector<uint8_t> ours(32);
    // len is in/out: 32 bytes offered, and SHA-256 writes 32 back.
    DWORD len = 32;
    bool ok = CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, hash.put()) &&
              orvana::HashDataInPieces(u"bench", hash.get(), data.data(),
                                       static_cast<DWORD>(data.size())) == 0 &&
              CryptGetHashParam(hash.get(), HP_HASHVAL, ours.data(), &len, 0);
    auto t1 = Clock::now();
    unsigned int size = 0;
    ok = ok &&
         EVP_Digest(data.data(), data.size(), theirs.data(), &size, EVP_sha256(), nullptr) == 1;
    auto t2 = Clock::now();
    // Both vectors are 32 bytes, so equality means the pieces gave the same SHA-256 as one
    // EVP_Digest call.
    if (!ok || ours != theirs) {
      state.SkipWithError("hashing failed or disagreed");
      return;
    }
    oursSeconds += Seconds(t0, t1);
    theirsSeconds += Seconds(t1, t2);
  }
  state.counters["csp_pieces_vs_evp_digest"] = oursSeconds / theirsSeconds;
}

}  // namespace

BENCHMARK(BM_SignMsgPKCS7Rsa2048Sha256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignMsgPKCS7Sm2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignerKeyCheckRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignerKeyCheckSm2)->Unit(benchmark::kMicrosecond);
// Each pass hashes 100 MiB twice, so three passes keep the run short.
BENCHMARK(BM_Hash100MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
