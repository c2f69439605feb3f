// venkctl with the SM2 token: an added provider takes SM2 key pairs from PEM
// files and from PKCS#12, keeps their certificates, and signs what OpenSSL
// verifies with the certificate's key and the default ID.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/handles.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Builds an SM2 key, a certificate for it and a password-protected PKCS#12 of both under a
// temporary state, then, for each import form, runs venkctl to register the provider and import
// the pair. It reopens the printed container through the CryptoAPI wrappers, compares the stored
// certificate with the original DER, and has OpenSSL check a signature made by the token. SetUp
// must write all three files before the test body hands their paths to venkctl.
constexpr char kDefaultId[] = "1234567812345678";

// Only standard output is captured, since standard error goes to /dev/null; text is appended to
// *out, not replacing it. Returns -1 if popen fails, else the wait status from pclose, so 0 means
// the child exited with status 0.
int Venkctl(const std::string& args, std::string* out) {
  std::string command = std::string(VENKCTL) + " " + args + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), p)) out->append(buffer, n);
  return pclose(p);
}

class VenkctlSm2 : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* key = venk::test::TestSm2Key();
    venk::test::CertSpec spec;
    spec.sm2 = true;
    der_ = venk::test::MakeCertificate(spec);
    // d2i_X509 advances the pointer it is given, so a copy is passed and der_ stays intact for
    // later comparison.
    const unsigned char* p = der_.data();
    cert_.reset(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
    FILE* f = std::fopen(Path("key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(Path("cert.pem").c_str(), "w");
    PEM_write_X509(f, cert_.get());
    std::fclose(f);
    // Zero NIDs and iteration counts make OpenSSL choose its defaults; "pw" is the password the
    // PKCS#12 case passes with --password.
    PKCS12* p12 = PKCS12_create("pw", "sm2", key, cert_.get(), nullptr, 0, 0, 0, 0, 0);
    ASSERT_NE(p12, nullptr);
    f = std::fopen(Path("both.pfx").c_str(), "wb");
    i2d_PKCS12_fp(f, p12);
    std::fclose(f);
    PKCS12_free(p12);
  }
  std::string Path(const char* name) const { return state_.root() + "/" + name; }

  venk::test::TempState state_;
  Bytes der_;
  UniqueX509 cert_;
};

TEST_F(VenkctlSm2, ImportedKeyPairSignsForItsCertificate) {
  std::string ignored;
  ASSERT_EQ(Venkctl("csp add \"Any SM2 Token\" --impl sm2-token", &ignored), 0);
  struct Case {
    const char* name;
    std::string files;
    DWORD spec;
  } cases[] = {
      {"PEM key and certificate", "--key " + Path("key.pem") + " --cert " + Path("cert.pem"),
       AT_SIGNATURE},
      {"PKCS#12", "--pfx " + Path("both.pfx") + " --password pw", AT_KEYEXCHANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_EQ(
        Venkctl("import \"Any SM2 Token\" " + c.files + " --keyspec " + std::to_string(c.spec),
                &out),
        0);
    // 39 = 36 hex digits and hyphens + 2 braces + the newline.
    ASSERT_EQ(out.size(), 39u) << "a GUID text and a line end";
    // Widens byte by byte into UTF-16, which holds because GUID text is ASCII.
    std::u16string container(out.begin(), out.begin() + 38);

    UniqueHCryptProv prov;
    ASSERT_TRUE(
        CryptAcquireContextW(prov.put(), container.c_str(), u"Any SM2 Token", PROV_RSA_FULL, 0));
    UniqueHCryptKey key;
    ASSERT_TRUE(CryptGetUserKey(prov.get(), c.spec, key.put()));
    // The buffer is oversized; CryptGetKeyParam writes the real length into size, and the resize
    // trims to it before comparing.
    Bytes kept(4096);
    DWORD size = static_cast<DWORD>(kept.size());
    ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, kept.data(), &size, 0));
    kept.resize(size);
    EXPECT_EQ(kept, der_);

    const std::string message = "signed through the token";
    UniqueHCryptHash hash;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SM3, 0, 0, hash.put()));
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(message.data()),
                              static_cast<DWORD>(message.size()), 0));
    // 64 bytes hold r then s, 32 bytes each, read little-endian by BN_lebin2bn below.
    Bytes raw(64);
    size = 64;
    ASSERT_TRUE(CryptSignHashW(hash.get(), c.spec, nullptr, 0, raw.data(), &size));
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_lebin2bn(raw.data(), 32, nullptr),
                   BN_lebin2bn(raw.data() + 32, 32, nullptr));
    // With a null output pointer, i2d_ECDSA_SIG allocates the DER buffer itself; it is released
    // with OPENSSL_free at the end of the iteration.
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY* pub = X509_get0_pubkey(cert_.get());
    UniqueEvpMdCtx md(EVP_MD_CTX_new());
    UniqueEvpPkeyCtx pctx(EVP_PKEY_CTX_new(pub, nullptr));
    // For SM2 the ID goes into the digest with the message, so it must be on the key context
    // before DigestVerifyInit.
    ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pub), 1);
    EXPECT_EQ(
        EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    OPENSSL_free(der);
  }
}

}  // namespace
