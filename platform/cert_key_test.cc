/*
 * Tests that CryptAcquireCertificatePrivateKey opens the key container named by a certificate's
 * key-provider property. SetUp gives each test a fresh certificate from the test CA, and a
 * TempState member lives for the length of each test. Bind attaches a CRYPT_KEY_PROV_INFO that
 * names a container and key spec, leaving the flags and provider parameters zero. One test creates
 * a real container with a signature key before binding; the other checks the error for a missing
 * property and for a container that does not exist.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char16_t kProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";

class CertKey : public ::testing::Test {
 protected:
  void SetUp() override {
    auto der = venk::test::MakeCertificate(venk::test::CertSpec{});
    cert_ = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert_, nullptr);
  }
  void TearDown() override { CertFreeCertificateContext(cert_); }

  void Bind(const char16_t* container, DWORD keySpec) {
    std::u16string name = container, provider = kProvider;
    CRYPT_KEY_PROV_INFO info{name.data(), provider.data(), PROV_RSA_FULL, 0, 0, nullptr, keySpec};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }

  venk::test::TempState state_;
  PCCERT_CONTEXT cert_ = nullptr;
};

TEST_F(CertKey, OpensTheContainerTheCertificateNames) {
  HCRYPTPROV made = 0;
  // The container must exist and hold a key before binding, because the test later fetches the
  // signature key from the handle that acquisition returns.
  ASSERT_TRUE(CryptAcquireContextW(&made, u"signer", kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  // The upper 16 bits of the flags carry the key length in bits, here 1024.
  ASSERT_TRUE(CryptGenKey(made, AT_SIGNATURE, 1024u << 16, &key));
  CryptDestroyKey(key);
  CryptReleaseContext(made, 0);
  Bind(u"signer", AT_SIGNATURE);

  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD keySpec = 0;
  BOOL callerFrees = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &keySpec, &callerFrees));
  EXPECT_EQ(keySpec, AT_SIGNATURE);
  EXPECT_TRUE(callerFrees);
  char name[64] = {};
  DWORD size = sizeof(name);
  // Reading the container name back from the provider shows the handle is bound to the container
  // named in the property, not just to some context.
  ASSERT_TRUE(CryptGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &size, 0));
  EXPECT_STREQ(name, "signer");
  HCRYPTKEY userKey = 0;
  EXPECT_TRUE(CryptGetUserKey(prov, AT_SIGNATURE, &userKey));
  CryptDestroyKey(userKey);
  CryptReleaseContext(prov, 0);
}

TEST_F(CertKey, FailsWithoutAKey) {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD keySpec = 0;
  BOOL callerFrees = FALSE;
  // With no key-provider property set, the first size query fails and the error is replaced with
  // CRYPT_E_NO_KEY_PROPERTY.
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &keySpec, &callerFrees));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), CRYPT_E_NO_KEY_PROPERTY);

  // A property that names a container which was never created passes the property check. The
  // failure then comes from opening the container, and its error is passed through unchanged.
  Bind(u"missing", AT_KEYEXCHANGE);
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(cert_, 0, nullptr, &prov, &keySpec, &callerFrees));
  EXPECT_EQ(static_cast<HRESULT>(GetLastError()), NTE_BAD_KEYSET);
}

}  // namespace
