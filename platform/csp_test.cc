#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr char16_t kBase[] = u"Microsoft Base Cryptographic Provider v1.0";
constexpr char16_t kEnhanced[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char16_t kAes[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char16_t kToken[] = u"Quilm RSA Token Cryptographic Service Provider";

Bytes Reverse(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

class CspTest : public ::testing::Test {
 protected:
  // Opens (creating when asked) a container of the provider.
  UniqueHCryptProv Open(const char16_t* container, const char16_t* provider = kEnhanced,
                        DWORD flags = 0, DWORD type = PROV_RSA_FULL) {
    UniqueHCryptProv prov;
    EXPECT_TRUE(CryptAcquireContextW(prov.put(), container, provider, type, flags))
        << std::hex << GetLastError();
    return prov;
  }
  UniqueHCryptKey Generate(HCRYPTPROV prov, ALG_ID alg, DWORD bits, DWORD flags = 0) {
    UniqueHCryptKey key;
    EXPECT_TRUE(CryptGenKey(prov, alg, flags | (bits << 16), key.put()))
        << std::hex << GetLastError();
    return key;
  }
  // The slot's public key as OpenSSL sees it, through CryptExportPublicKeyInfo.
  UniqueEvpPkey PublicKey(HCRYPTPROV prov, DWORD spec) {
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &size));
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, info, &size));
    EXPECT_STREQ(info->Algorithm.pszObjId, "1.2.840.113549.1.1.1");
    const unsigned char* p = info->PublicKey.pbData;
    return UniqueEvpPkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, info->PublicKey.cbData));
  }
  Bytes Sign(HCRYPTPROV prov, DWORD spec, ALG_ID alg, const std::string& data) {
    UniqueHCryptHash hash;
    EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, hash.put()));
    EXPECT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    DWORD size = 0;
    EXPECT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, nullptr, &size));
    Bytes sig(size);
    EXPECT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, sig.data(), &size))
        << std::hex << GetLastError();
    sig.resize(size);
    return sig;
  }
  static bool OpensslVerifies(EVP_PKEY* pub, const EVP_MD* md, const std::string& data,
                              const Bytes& bigEndianSig) {
    UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub) == 1 &&
           EVP_DigestVerify(ctx.get(), bigEndianSig.data(), bigEndianSig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }

  venk::test::TempState state_;
};

TEST_F(CspTest, ProvidersAreSeededInRegistryOrder) {
  std::vector<std::pair<std::u16string, DWORD>> seen;
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    std::u16string name(size / 2, u'\0');
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
    name.resize(size / 2 - 1);
    seen.emplace_back(name, type);
  }
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].first, kBase);
  EXPECT_EQ(seen[3], std::make_pair(std::u16string(kAes), PROV_RSA_AES));
  EXPECT_EQ(seen[4].first, kToken);
}

TEST_F(CspTest, AcquireContextFlagsAndErrors) {
  Open(u"present", kEnhanced, CRYPT_NEWKEYSET);
  struct Case {
    const char* name;
    const char16_t* container;
    const char16_t* provider;
    DWORD type, flags;
    HRESULT error;  // 0: succeeds
  } cases[] = {
      {"open existing", u"present", kEnhanced, 1, 0, 0},
      {"shared with the other software providers", u"present", kBase, 1, 0, 0},
      {"open missing", u"absent", kEnhanced, 1, 0, NTE_BAD_KEYSET},
      {"create existing", u"present", kEnhanced, 1, CRYPT_NEWKEYSET, NTE_EXISTS},
      {"delete missing", u"absent", kEnhanced, 1, CRYPT_DELETEKEYSET, NTE_BAD_KEYSET},
      {"verify without container", nullptr, kEnhanced, 1, CRYPT_VERIFYCONTEXT, 0},
      {"verify with missing container", u"absent", kEnhanced, 1, CRYPT_VERIFYCONTEXT,
       NTE_BAD_KEYSET},
      {"create and delete", u"x", kEnhanced, 1, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET,
       NTE_BAD_FLAGS},
      {"unknown flag", u"present", kEnhanced, 1, 0x4000, NTE_BAD_FLAGS},
      {"unknown provider", u"present", u"No Such Provider", 1, 0, NTE_KEYSET_NOT_DEF},
      {"wrong type", u"present", kEnhanced, PROV_RSA_AES, 0, NTE_PROV_TYPE_NO_MATCH},
      {"token keeps its own containers", u"present", kToken, 1, 0, NTE_BAD_KEYSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTPROV prov = 0;
    BOOL ok = CryptAcquireContextW(&prov, c.container, c.provider, c.type, c.flags);
    if (c.error == 0) {
      EXPECT_TRUE(ok) << std::hex << GetLastError();
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
      EXPECT_EQ(prov, 0u);
    }
  }
}

TEST_F(CspTest, ContainersPersistAndEnumerate) {
  const std::vector<std::string> names = {"b", "a-much-longer-container-name", "{GUID-like}",
                                          "mid-size"};
  for (const auto& n : names) {
    std::u16string wide(n.begin(), n.end());
    auto prov = Open(wide.c_str(), kEnhanced, CRYPT_NEWKEYSET);
    char got[64] = {};
    DWORD size = sizeof(got);
    ASSERT_TRUE(
        CryptGetProvParam(prov.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(got), &size, 0));
    EXPECT_EQ(got, n);
  }
  auto verify = Open(nullptr, kEnhanced, CRYPT_VERIFYCONTEXT);
  DWORD longest = 0;
  ASSERT_TRUE(CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST));
  EXPECT_EQ(longest, names[1].size() + 1);
  std::vector<std::string> seen;
  Bytes buffer(longest + 1);
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, buffer.data(), &size, flags)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    seen.emplace_back(reinterpret_cast<char*>(buffer.data()));
  }
  EXPECT_EQ(seen, names);

  HCRYPTPROV gone = 0;
  ASSERT_TRUE(CryptAcquireContextW(&gone, u"b", kEnhanced, 1, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireContextW(&gone, u"b", kEnhanced, 1, 0));

  struct stat st {};
  ASSERT_EQ(stat((state_.userHome() + "/user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(state_.userHome().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CspTest, ProviderParameters) {
  struct Case {
    const char16_t* provider;
    DWORD type, impType;
    bool aes;
  } cases[] = {{kEnhanced, 1, CRYPT_IMPL_SOFTWARE, false},
               {kAes, PROV_RSA_AES, CRYPT_IMPL_SOFTWARE, true},
               {kToken, 1, CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.provider, c.provider + std::char_traits<char16_t>::length(c.provider)));
    auto prov = Open(nullptr, c.provider, CRYPT_VERIFYCONTEXT, c.type);
    char name[128] = {};
    DWORD size = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    EXPECT_EQ(std::u16string(name, name + size - 1), c.provider);
    DWORD imp = 0;
    size = sizeof(imp);
    ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &size, 0));
    EXPECT_EQ(imp, c.impType);
    bool sawAes = false, saw3des = false;
    PROV_ENUMALGS_EX alg{};
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
      size = sizeof(alg);
      if (!CryptGetProvParam(prov.get(), PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&alg), &size,
                             flags))
        break;
      EXPECT_EQ(size, 88u);
      sawAes |= alg.aiAlgid == CALG_AES_256;
      saw3des |= alg.aiAlgid == CALG_3DES;
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(saw3des);
    EXPECT_EQ(sawAes, c.aes);
  }
}

TEST_F(CspTest, SignaturesVerifyWithOpenssl) {
  auto prov = Open(u"signer", kEnhanced, CRYPT_NEWKEYSET);
  Generate(prov.get(), AT_SIGNATURE, 1024);
  auto pub = PublicKey(prov.get(), AT_SIGNATURE);
  ASSERT_TRUE(pub);
  struct Case {
    ALG_ID alg;
    const EVP_MD* md;
  } cases[] = {{CALG_MD5, EVP_md5()},
               {CALG_SHA1, EVP_sha1()},
               {CALG_SHA_256, EVP_sha256()},
               {CALG_SHA_512, EVP_sha512()}};
  const std::string data = "message to sign";
  for (const Case& c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    Bytes sig = Sign(prov.get(), AT_SIGNATURE, c.alg, data);
    EXPECT_TRUE(OpensslVerifies(pub.get(), c.md, data, Reverse(sig)));
    EXPECT_FALSE(OpensslVerifies(pub.get(), c.md, data, sig)) << "must be little-endian";
  }
  // The key outlives the handle and the process's view of it.
  prov.reset();
  auto again = Open(u"signer");
  EXPECT_TRUE(OpensslVerifies(pub.get(), EVP_sha256(), data,
                              Reverse(Sign(again.get(), AT_SIGNATURE, CALG_SHA_256, data))));
  HCRYPTKEY none = 0;
  EXPECT_FALSE(CryptGetUserKey(again.get(), AT_KEYEXCHANGE, &none));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NO_KEY));
}

TEST_F(CspTest, HashValueSetFromOutsideIsSigned) {
  auto prov = Open(u"c", kAes, CRYPT_NEWKEYSET, PROV_RSA_AES);
  Generate(prov.get(), AT_KEYEXCHANGE, 1024);
  const std::string data = "digest computed elsewhere";
  Bytes digest(32);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  UniqueHCryptHash hash;
  ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SHA_256, 0, 0, hash.put()));
  ASSERT_TRUE(CryptSetHashParam(hash.get(), HP_HASHVAL, digest.data(), 0));
  Bytes got(32);
  DWORD size = 32;
  ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHVAL, got.data(), &size, 0));
  EXPECT_EQ(got, digest);
  EXPECT_FALSE(CryptHashData(hash.get(), got.data(), 1, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
  Bytes sig(128);
  size = 128;
  ASSERT_TRUE(CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, sig.data(), &size));
  EXPECT_TRUE(OpensslVerifies(PublicKey(prov.get(), AT_KEYEXCHANGE).get(), EVP_sha256(), data,
                              Reverse(sig)));
}

// PRIVATEKEYBLOB of an OpenSSL key, laid out here independently of the CSP.
Bytes PrivateBlobOf(EVP_PKEY* key, ALG_ID alg) {
  int bits = EVP_PKEY_get_bits(key);
  Bytes blob = {PRIVATEKEYBLOB, 2, 0, 0};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(alg);
  put32(RSA2_MAGIC);
  put32(static_cast<uint32_t>(bits));
  put32(65537);
  const std::pair<const char*, int> parts[] = {{"n", bits / 8},
                                               {"rsa-factor1", bits / 16},
                                               {"rsa-factor2", bits / 16},
                                               {"rsa-exponent1", bits / 16},
                                               {"rsa-exponent2", bits / 16},
                                               {"rsa-coefficient1", bits / 16},
                                               {"d", bits / 8}};
  for (auto [name, size] : parts) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    size_t at = blob.size();
    blob.resize(at + static_cast<size_t>(size));
    BN_bn2lebinpad(bn, blob.data() + at, size);
    BN_clear_free(bn);
  }
  return blob;
}

UniqueEvpPkey NewRsa(int bits) { return UniqueEvpPkey(EVP_RSA_gen(static_cast<unsigned>(bits))); }

TEST_F(CspTest, ImportedPrivateKeyDecryptsSignsAndExports) {
  auto ossl = NewRsa(1024);
  Bytes blob = PrivateBlobOf(ossl.get(), CALG_RSA_KEYX);
  auto prov = Open(u"imported", kEnhanced, CRYPT_NEWKEYSET);
  UniqueHCryptKey key;
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0,
                             CRYPT_EXPORTABLE, key.put()))
      << std::hex << GetLastError();
  const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  // OpenSSL encrypts (most significant byte first); the CSP takes it reversed.
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(ossl.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  size_t len = 128;
  Bytes cipher(len);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &len, secret.data(), secret.size()), 1);
  Bytes buffer = Reverse(cipher);
  DWORD size = 128;
  ASSERT_TRUE(CryptDecrypt(key.get(), 0, TRUE, 0, buffer.data(), &size));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), secret);

  // The CSP encrypts; OpenSSL decrypts the reversed result.
  buffer = secret;
  buffer.resize(128);
  size = static_cast<DWORD>(secret.size());
  ASSERT_TRUE(CryptEncrypt(key.get(), 0, TRUE, 0, buffer.data(), &size, 128));
  ASSERT_EQ(size, 128u);
  Bytes be = Reverse(buffer);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  Bytes plain(128);
  len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, be.data(), be.size()), 1);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + len), secret);

  // Stored in the exchange slot; signs verifiably; exports the same blob.
  const std::string data = "imported";
  EXPECT_TRUE(OpensslVerifies(ossl.get(), EVP_sha1(), data,
                              Reverse(Sign(prov.get(), AT_KEYEXCHANGE, CALG_SHA1, data))));
  size = 0;
  ASSERT_TRUE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  Bytes exported(size);
  ASSERT_TRUE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, exported.data(), &size));
  EXPECT_EQ(exported, blob);
}

TEST_F(CspTest, NonExportableKeyRefusesPrivateExport) {
  auto prov = Open(u"n", kEnhanced, CRYPT_NEWKEYSET);
  auto key = Generate(prov.get(), AT_KEYEXCHANGE, 1024);
  DWORD size = 0;
  EXPECT_FALSE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
  ASSERT_TRUE(CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(size, 8u + 12u + 128u);
}

}  // namespace
