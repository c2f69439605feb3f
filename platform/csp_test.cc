/*
 * Tests the platform's CryptoAPI layer for the RSA software providers and the RSA token, with
 * OpenSSL as the independent side for every cryptographic result. CspTest opens containers,
 * generates keys, exports public keys to OpenSSL and signs; because the CSP writes big numbers
 * least significant byte first, results are reversed before OpenSSL checks them. The tests cover
 * provider enumeration and acquire flags, containers persisted in the per-user database and its
 * file modes, key blob import and export (plain, exponent-of-one, the token's encrypted envelope
 * and malformed input), certificates stored on the token, processes sharing the store, session
 * keys wrapped in SIMPLEBLOB, and the encoding of public key info. TokenImportTest adds the
 * helpers that build the token's encrypted import, each test starting from a fresh container whose
 * exchange key is generated in SetUp.
 */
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
#include "platform/csp_internal.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The four providers the tests address by name; the seeded order checked below puts kBase first,
// kAes fourth and kToken fifth.
constexpr char16_t kBase[] = u"Microsoft Base Cryptographic Provider v1.0";
constexpr char16_t kEnhanced[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr char16_t kAes[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char16_t kToken[] = u"Quilm RSA Token Cryptographic Service Provider";

// Turns the CSP's least-significant-first numbers into the most-significant-first order OpenSSL
// uses, and back again.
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
    // uint64_t storage aligns the CERT_PUBLIC_KEY_INFO, whose pointers point into this same
    // buffer; size / 8 + 1 rounds up, so a 162-byte answer gets 21 words.
    std::vector<uint64_t> buffer(size / 8 + 1);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    EXPECT_TRUE(CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, info, &size));
    // The rsaEncryption OID; the key bits then hold a PKCS#1 RSAPublicKey, which d2i_PublicKey
    // parses.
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
    // The size query for a 1024-bit key reports 128 bytes, the length of the modulus.
    EXPECT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, nullptr, &size));
    Bytes sig(size);
    EXPECT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, sig.data(), &size))
        << std::hex << GetLastError();
    sig.resize(size);
    return sig;
  }
  // bigEndianSig must already be in OpenSSL's byte order; with an RSA key, DigestVerify uses
  // PKCS#1 v1.5 padding by default.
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
    // The first call only sizes the name; running out of providers ends the loop with
    // ERROR_NO_MORE_ITEMS.
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    std::u16string name(size / 2, u'\0');
    ASSERT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size));
    // The size is in bytes and includes the terminator, so a 10-character name reports 22, giving
    // 11 units, and the resize keeps 10.
    name.resize(size / 2 - 1);
    seen.emplace_back(name, type);
  }
  // At least five providers are needed for the indexed checks below.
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
      // Only a successful acquire has a context to release; on failure the handle must stay 0.
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
      EXPECT_EQ(prov, 0u);
    }
  }
}

TEST_F(CspTest, ContainersPersistAndEnumerate) {
  // Created in this order and expected to enumerate in the same order; the long name sets the size
  // the enumeration reports.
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
  // With a null buffer and CRYPT_FIRST, the call reports the size of the longest name plus its
  // NUL: 28 + 1 = 29.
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
    // Each name comes back NUL-terminated in the buffer.
    seen.emplace_back(reinterpret_cast<char*>(buffer.data()));
  }
  EXPECT_EQ(seen, names);

  HCRYPTPROV gone = 0;
  // Type 1 is PROV_RSA_FULL; once b is deleted, opening it fails.
  ASSERT_TRUE(CryptAcquireContextW(&gone, u"b", kEnhanced, 1, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireContextW(&gone, u"b", kEnhanced, 1, 0));

  struct stat st {};
  // The database must be readable and writable only by its owner (0600), and its directory private
  // to the owner (0700).
  ASSERT_EQ(stat((state_.userHome() + "/user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(state_.userHome().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A database left readable by others is made private again by the next key written.
  ASSERT_EQ(chmod((state_.userHome() + "/user.db").c_str(), 0644), 0);
  ASSERT_EQ(chmod(state_.userHome().c_str(), 0755), 0);
  auto again = Open(u"c", kEnhanced, CRYPT_NEWKEYSET);
  Generate(again.get(), AT_SIGNATURE, 1024, 0);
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
    // Narrows the provider name for the trace; these names are ASCII only.
    SCOPED_TRACE(
        std::string(c.provider, c.provider + std::char_traits<char16_t>::length(c.provider)));
    auto prov = Open(nullptr, c.provider, CRYPT_VERIFYCONTEXT, c.type);
    char name[128] = {};
    DWORD size = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    // PP_NAME comes back as narrow characters and its size includes the NUL, hence size - 1 when
    // widening for the comparison.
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
      // 88 = six DWORD fields, a 20-byte short name, a length DWORD and a 40-byte long name.
      EXPECT_EQ(size, 88u);
      sawAes |= alg.aiAlgid == CALG_AES_256;
      saw3des |= alg.aiAlgid == CALG_3DES;
    }
    // The enumeration must end by running out of items, not on some other error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(saw3des);
    // 3DES is offered by all three providers; AES-256 only by kAes.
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
    // The CSP signature is little-endian, so only its reversed form verifies; the unreversed bytes
    // are checked to fail.
    EXPECT_TRUE(OpensslVerifies(pub.get(), c.md, data, Reverse(sig)));
    EXPECT_FALSE(OpensslVerifies(pub.get(), c.md, data, sig)) << "must be little-endian";
  }
  // The key outlives the handle and the process's view of it.
  prov.reset();
  auto again = Open(u"signer");
  EXPECT_TRUE(OpensslVerifies(pub.get(), EVP_sha256(), data,
                              Reverse(Sign(again.get(), AT_SIGNATURE, CALG_SHA_256, data))));
  HCRYPTKEY none = 0;
  // Only a signature key was generated, so the exchange slot is empty.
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
  // Setting HP_HASHVAL supplies the final digest directly; reading it back returns the same 32
  // bytes.
  ASSERT_TRUE(CryptSetHashParam(hash.get(), HP_HASHVAL, digest.data(), 0));
  Bytes got(32);
  DWORD size = 32;
  ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHVAL, got.data(), &size, 0));
  EXPECT_EQ(got, digest);
  // Once the value is set, further hashing is refused with NTE_BAD_HASH_STATE.
  EXPECT_FALSE(CryptHashData(hash.get(), got.data(), 1, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH_STATE));
  // 128 bytes fits the 1024-bit exchange key's signature.
  Bytes sig(128);
  size = 128;
  ASSERT_TRUE(CryptSignHashW(hash.get(), AT_KEYEXCHANGE, nullptr, 0, sig.data(), &size));
  EXPECT_TRUE(OpensslVerifies(PublicKey(prov.get(), AT_KEYEXCHANGE).get(), EVP_sha256(), data,
                              Reverse(sig)));
}

// PRIVATEKEYBLOB of an OpenSSL key, laid out here independently of the CSP.
Bytes PrivateBlobOf(EVP_PKEY* key, ALG_ID alg) {
  int bits = EVP_PKEY_get_bits(key);
  // Version 2 and two reserved zero bytes, then the algorithm, complete the 8-byte BLOBHEADER.
  Bytes blob = {PRIVATEKEYBLOB, 2, 0, 0};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(alg);
  // Magic, bit length and public exponent follow at 8, 12 and 16; 65537 is the exponent
  // EVP_RSA_gen uses.
  put32(RSA2_MAGIC);
  put32(static_cast<uint32_t>(bits));
  put32(65537);
  // Fields in blob order, sized from the modulus: for 1024 bits, n and d are 128 bytes and the
  // five CRT parts 64 bytes each, 20 + 128 + 5 * 64 + 128 = 596 bytes in total.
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
    // Each value is written least significant byte first and zero-padded to its full field width.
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
  // 128 bytes is the 1024-bit modulus.
  size_t len = 128;
  Bytes cipher(len);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &len, secret.data(), secret.size()), 1);
  Bytes buffer = Reverse(cipher);
  DWORD size = 128;
  // With Final set to TRUE, the CSP strips the PKCS#1 padding and size drops from 128 to the 10
  // secret bytes.
  ASSERT_TRUE(CryptDecrypt(key.get(), 0, TRUE, 0, buffer.data(), &size));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), secret);

  // The CSP encrypts; OpenSSL decrypts the reversed result.
  buffer = secret;
  buffer.resize(128);
  // size goes in as the 10-byte plaintext length; the last argument, 128, is the buffer's
  // capacity, and size comes back as 128.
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
  // Matching byte for byte also confirms that PrivateBlobOf lays the blob out as the CSP does.
  EXPECT_EQ(exported, blob);
}

TEST_F(CspTest, NonExportableKeyRefusesPrivateExport) {
  auto prov = Open(u"n", kEnhanced, CRYPT_NEWKEYSET);
  auto key = Generate(prov.get(), AT_KEYEXCHANGE, 1024);
  DWORD size = 0;
  EXPECT_FALSE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  // A key generated without CRYPT_EXPORTABLE refuses its private export with NTE_BAD_KEY_STATE.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY_STATE));
  ASSERT_TRUE(CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &size));
  // 148 = the 8-byte header, the 12-byte RSAPUBKEY and the 128-byte modulus.
  EXPECT_EQ(size, 8u + 12u + 128u);
}

// The exponent-of-one route for a plaintext session key: an exportable
// exchange key is exported, its exponents set to one and imported back; a
// SIMPLEBLOB whose block holds the key in the clear then imports through it.
TEST_F(CspTest, ExponentOfOneImportYieldsThePlainSessionKey) {
  auto prov = Open(u"scratch", kEnhanced, CRYPT_NEWKEYSET);
  auto generated = Generate(prov.get(), AT_KEYEXCHANGE, 1024, CRYPT_EXPORTABLE);
  DWORD size = 0;
  ASSERT_TRUE(CryptExportKey(generated.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  Bytes blob(size);
  ASSERT_TRUE(CryptExportKey(generated.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &size));
  const size_t b = 1024, full = b / 8, half = b / 16;
  // The public exponent at 16..19 becomes 1.
  blob[16] = 1, blob[17] = blob[18] = blob[19] = 0;
  // at starts past n (128), p and q (64 each), at offset 276; the loop sets dp at 276 and dq at
  // 340 to 1, least significant byte first.
  size_t at = 20 + full + 2 * half;
  for (size_t part = 0; part < 2; ++part, at += half) {
    std::fill(blob.begin() + at, blob.begin() + at + half, 0);
    blob[at] = 1;
  }
  // Skips the coefficient at 404, so d is set to 1 at 468, which ends the blob at 596.
  at += half;
  std::fill(blob.begin() + at, blob.begin() + at + full, 0);
  blob[at] = 1;
  // The exported key's handle is dropped before the modified blob is imported.
  generated.reset();
  UniqueHCryptKey one;
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), size, 0, 0, one.put()))
      << std::hex << GetLastError();

  Bytes session(24);
  RAND_bytes(session.data(), 24);
  // Bytes 4..7 carry the session algorithm id and 8..11 the exchange algorithm id, least
  // significant byte first.
  Bytes simple = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0};
  Bytes block(full, 0);
  // With e = d = 1 the RSA step changes nothing, so the block is a reversed PKCS#1 type-2 block:
  // key bytes reversed at 0..23, a zero separator at 24, and nonzero padding at 25..125.
  std::copy(session.rbegin(), session.rend(), block.begin());
  for (size_t i = session.size() + 1; i < full - 2; ++i) block[i] = 0x5A;
  // The 2 at 126 and the zero left at 127 are the 00 02 prefix of the big-endian form.
  block[full - 2] = 2;
  simple.insert(simple.end(), block.begin(), block.end());
  UniqueHCryptKey sessionKey;
  ASSERT_TRUE(CryptImportKey(prov.get(), simple.data(), static_cast<DWORD>(simple.size()),
                             one.get(), CRYPT_EXPORTABLE, sessionKey.put()))
      << std::hex << GetLastError();
  DWORD bits = 0, alg = 0, len = 4;
  ASSERT_TRUE(
      CryptGetKeyParam(sessionKey.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0));
  len = 4;
  ASSERT_TRUE(CryptGetKeyParam(one.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &len, 0));
  // 192 bits is the 24-byte session key.
  EXPECT_EQ(bits, 192u);
  EXPECT_EQ(alg, CALG_RSA_KEYX);
  // ECB uses no IV, so OpenSSL's side needs none either.
  DWORD ecb = CRYPT_MODE_ECB;
  ASSERT_TRUE(CryptSetKeyParam(sessionKey.get(), KP_MODE, reinterpret_cast<BYTE*>(&ecb), 0));

  // Data under that key with OpenSSL's Triple DES (ECB, PKCS#5) decrypts back.
  const std::string text = "a PKCS#1 private key would be here";
  UniqueEvpCipherCtx c(EVP_CIPHER_CTX_new());
  // The 34-byte text pads to 40 bytes, so 8 bytes of headroom is enough.
  Bytes cipher(text.size() + 8);
  int n1 = 0, n2 = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(c.get(), EVP_des_ede3_ecb(), nullptr, session.data(), nullptr), 1);
  EVP_EncryptUpdate(c.get(), cipher.data(), &n1, reinterpret_cast<const BYTE*>(text.data()),
                    static_cast<int>(text.size()));
  EVP_EncryptFinal_ex(c.get(), cipher.data() + n1, &n2);
  cipher.resize(static_cast<size_t>(n1 + n2));
  len = static_cast<DWORD>(cipher.size());
  ASSERT_TRUE(CryptDecrypt(sessionKey.get(), 0, TRUE, 0, cipher.data(), &len));
  EXPECT_EQ(std::string(cipher.begin(), cipher.begin() + len), text);

  // A last block whose padding byte is 0 fails the padding check. Made
  // without OpenSSL's padding so the failure does not depend on chance.
  Bytes badPad(16, 'x');
  badPad.back() = 0;
  Bytes damaged(badPad.size());
  UniqueEvpCipherCtx raw(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex(raw.get(), EVP_des_ede3_ecb(), nullptr, session.data(), nullptr), 1);
  // Without padding, the 16 bytes encrypt to exactly two 8-byte blocks, which is why m must be 16.
  EVP_CIPHER_CTX_set_padding(raw.get(), 0);
  int m = 0;
  ASSERT_EQ(EVP_EncryptUpdate(raw.get(), damaged.data(), &m, badPad.data(),
                              static_cast<int>(badPad.size())),
            1);
  ASSERT_EQ(m, 16);
  len = static_cast<DWORD>(damaged.size());
  EXPECT_FALSE(CryptDecrypt(sessionKey.get(), 0, TRUE, 0, damaged.data(), &len));
}

// The token's encrypted-format import: a CA encrypts a fresh 3DES key with the
// container's exchange key (most significant byte first) and the PKCS#1 key
// under it; the CSP gets the DER structure by address.
class TokenImportTest : public CspTest {
 protected:
  void SetUp() override {
    // Each test gets its own token container with a fresh exchange key; exchange_ is its public
    // half for OpenSSL, and issued_ stands for the CA-made key pair to deliver.
    prov_ = Open(u"token-container", kToken, CRYPT_NEWKEYSET);
    Generate(prov_.get(), AT_KEYEXCHANGE, 1024);
    exchange_ = PublicKey(prov_.get(), AT_KEYEXCHANGE);
    issued_ = NewRsa(1024);
  }
  static Bytes TripleDes(const Bytes& key, const Bytes& plain) {
    UniqueEvpCipherCtx c(EVP_CIPHER_CTX_new());
    // Up to 8 bytes of padding may be added to the output.
    Bytes out(plain.size() + 8);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(c.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr);
    EVP_EncryptUpdate(c.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c.get(), out.data() + n1, &n2);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
  }
  // Encrypts with PKCS#1 v1.5 to the container's exchange key, leaving the result most significant
  // byte first as the CA would.
  Bytes RsaEncrypt(const Bytes& plain) {
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(exchange_.get(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t len = 256;
    Bytes out(len);
    EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size());
    out.resize(len);
    return out;
  }
  // SEQUENCE { INTEGER 1, rsaEncryption, 1.3.6.1.4.1.4929.1.7, OCTET STRING, OCTET STRING }.
  static Bytes Envelope(const Bytes& session, const Bytes& key) {
    UniqueAsn1Sequence seq(sk_ASN1_TYPE_new_null());
    // ASN1_TYPE_set hands value over to the new ASN1_TYPE, and the stack then holds that.
    auto add = [&](int type, void* value) {
      ASN1_TYPE* t = ASN1_TYPE_new();
      ASN1_TYPE_set(t, type, value);
      sk_ASN1_TYPE_push(seq.get(), t);
    };
    ASN1_INTEGER* one = ASN1_INTEGER_new();
    ASN1_INTEGER_set(one, 1);
    add(V_ASN1_INTEGER, one);
    add(V_ASN1_OBJECT, OBJ_txt2obj("1.2.840.113549.1.1.1", 1));
    add(V_ASN1_OBJECT, OBJ_txt2obj("1.3.6.1.4.1.4929.1.7", 1));
    for (const Bytes* b : {&session, &key}) {
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, b->data(), static_cast<int>(b->size()));
      add(V_ASN1_OCTET_STRING, s);
    }
    unsigned char* der = nullptr;
    int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
  }
  static Bytes Blob(const Bytes& material, DWORD keyBits) {
    // Header with reserved byte 1, the algorithm at 4..7 and again at 8..11, followed by the key
    // length at 12, the material length in bits at 16 and the material's address at 20.
    Bytes blob = {PRIVATEKEYBLOB, 2, 1, 0, 0x00, 0xA4, 0, 0, 0x00, 0xA4, 0, 0};
    DWORD materialBits = static_cast<DWORD>(material.size() * 8);
    const uint8_t* address = material.data();
    // 28 bytes with 8-byte pointers; the material must stay alive until the import has read it.
    blob.resize(20 + sizeof(address));
    std::memcpy(blob.data() + 12, &keyBits, 4);
    std::memcpy(blob.data() + 16, &materialBits, 4);
    std::memcpy(blob.data() + 20, &address, sizeof(address));
    return blob;
  }
  Bytes IssuedPkcs1() {
    unsigned char* der = nullptr;
    // For an RSA key this is the PKCS#1 RSAPrivateKey DER, cleared when freed.
    int len = i2d_PrivateKey(issued_.get(), &der);
    Bytes out(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    return out;
  }

  UniqueHCryptProv prov_;
  UniqueEvpPkey exchange_, issued_;
};

TEST_F(TokenImportTest, DecryptedKeyPairTakesTheExchangeSlot) {
  Bytes session(24);
  RAND_bytes(session.data(), 24);
  Bytes material = Envelope(RsaEncrypt(session), TripleDes(session, IssuedPkcs1()));
  Bytes blob = Blob(material, 1024);
  UniqueHCryptKey key;
  ASSERT_TRUE(
      CryptImportKey(prov_.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, key.put()))
      << std::hex << GetLastError();
  const std::string data = "signed with the CA-generated key";
  // The issued key now sits in the exchange slot, so its signatures verify under issued_.
  EXPECT_TRUE(OpensslVerifies(issued_.get(), EVP_sha256(), data,
                              Reverse(Sign(prov_.get(), AT_KEYEXCHANGE, CALG_SHA_256, data))));
}

TEST_F(TokenImportTest, MaterialThatDoesNotDecryptIsRefused) {
  Bytes session(24), other(24);
  RAND_bytes(session.data(), 24);
  RAND_bytes(other.data(), 24);
  Bytes pkcs1 = IssuedPkcs1();
  // The 3DES key unwrapped from the envelope is not the one that encrypted the PKCS#1 key.
  Bytes wrongSession = Envelope(RsaEncrypt(other), TripleDes(session, pkcs1));
  // 128 bytes of 0x33 are not a PKCS#1 ciphertext made for this exchange key.
  Bytes notForUs = Envelope(Bytes(128, 0x33), TripleDes(session, pkcs1));
  // Decrypts correctly, but to 64 bytes that do not parse as a private key.
  Bytes notAKey = Envelope(RsaEncrypt(session), TripleDes(session, Bytes(64, 0x30)));
  struct Case {
    const char* name;
    const Bytes* material;
  } cases[] = {{"wrong session key", &wrongSession},
               {"session key for another exchange key", &notForUs},
               {"decrypts to no key", &notAKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = Blob(*c.material, 1024);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(
        CryptImportKey(prov_.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
  }
  // The exchange key is still the container's own.
  EXPECT_TRUE(OpensslVerifies(exchange_.get(), EVP_sha1(), "x",
                              Reverse(Sign(prov_.get(), AT_KEYEXCHANGE, CALG_SHA1, "x"))));
}

// Malformed blobs from outside fail cleanly, never reading past the buffer.
TEST_F(CspTest, MalformedBlobsAreRefused) {
  auto prov = Open(u"m", kToken, CRYPT_NEWKEYSET);
  auto exchange = Generate(prov.get(), AT_KEYEXCHANGE, 1024);
  auto good = PrivateBlobOf(NewRsa(1024).get(), CALG_RSA_KEYX);
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes truncated(good.begin(), good.end() - 1);
  // Only the 8-byte BLOBHEADER, with none of the RSA header that must follow.
  Bytes headerOnly(good.begin(), good.begin() + 8);
  Bytes hugeBits = good;
  // A key length of 2^30 bits is far beyond any accepted size.
  DWORD bits = 1u << 30;
  std::memcpy(hugeBits.data() + 12, &bits, 4);
  // An encrypted-format header whose remaining fields, address included, are left zero by the
  // resize.
  Bytes tokenNull = {PRIVATEKEYBLOB, 2, 1, 0, 0x00, 0xA4, 0, 0, 0x00, 0xA4, 0, 0};
  tokenNull.resize(20 + sizeof(void*));
  // Three bytes of wrapped key where the 1024-bit exchange key expects 128.
  Bytes simpleShort = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0x00, 0xA4, 0, 0, 1, 2, 3};
  struct Case {
    const char* name;
    Bytes blob;
    HCRYPTKEY unwrap;
    HRESULT error;
  } cases[] = {
      {"truncated private key", truncated, 0, NTE_BAD_DATA},
      {"header only", headerOnly, 0, NTE_BAD_DATA},
      {"public magic in a private blob", with(11, '1'), 0, NTE_BAD_DATA},
      {"version 3", with(1, 3), 0, NTE_BAD_VER},
      {"unknown blob type", with(0, 0x42), 0, NTE_BAD_TYPE},
      {"key length beyond bounds", hugeBits, 0, NTE_BAD_LEN},
      {"encrypted format without material", tokenNull, 0, NTE_BAD_DATA},
      {"session blob of the wrong size", simpleShort, exchange.get(), NTE_BAD_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportKey(prov.get(), c.blob.data(), static_cast<DWORD>(c.blob.size()),
                                c.unwrap, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }
}

TEST_F(CspTest, TokenKeepsCertificatesWithKeys) {
  auto token = Open(u"with-cert", kToken, CRYPT_NEWKEYSET);
  auto key = Generate(token.get(), AT_SIGNATURE, 1024);
  // The token does not tie the certificate to the key; any certificate will do.
  Bytes cert = venk::test::MakeCertificate({});
  DWORD size = 0;
  // Before any certificate is set, even the size query fails with NTE_NOT_FOUND.
  EXPECT_FALSE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_NOT_FOUND));
  ASSERT_TRUE(CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0))
      << std::hex << GetLastError();
  token.reset();

  auto reopened = Open(u"with-cert", kToken);
  UniqueHCryptKey again;
  ASSERT_TRUE(CryptGetUserKey(reopened.get(), AT_SIGNATURE, again.put()));
  // A null buffer asks only for the size, which then sizes the read.
  ASSERT_TRUE(CryptGetKeyParam(again.get(), KP_CERTIFICATE, nullptr, &size, 0));
  Bytes got(size);
  ASSERT_TRUE(CryptGetKeyParam(again.get(), KP_CERTIFICATE, got.data(), &size, 0));
  EXPECT_EQ(got, cert);

  // A SEQUENCE holding INTEGER 1 is valid DER but not a certificate.
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(CryptSetKeyParam(again.get(), KP_CERTIFICATE, garbage.data(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));

  auto software = Open(u"soft", kEnhanced, CRYPT_NEWKEYSET);
  auto softKey = Generate(software.get(), AT_SIGNATURE, 1024);
  // Only the token stores certificates; a software key refuses them with NTE_BAD_TYPE.
  EXPECT_FALSE(CryptSetKeyParam(softKey.get(), KP_CERTIFICATE, cert.data(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
}

// Several processes share the user database: concurrent creators all succeed,
// and a writer killed part way leaves the store usable.
TEST_F(CspTest, ProcessesShareTheContainerStore) {
  constexpr int kChildren = 2, kEach = 10;
  pid_t pids[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    pids[c] = fork();
    ASSERT_GE(pids[c], 0);
    // Each child creates 10 containers, named p0-0 to p1-9, and reports its failure count as the
    // exit status.
    if (pids[c] == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string name = "p" + std::to_string(c) + "-" + std::to_string(i);
        std::u16string wide(name.begin(), name.end());
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, wide.c_str(), kEnhanced, 1, CRYPT_NEWKEYSET))
          ++failures;
        else
          CryptReleaseContext(prov, 0);
      }
      // _exit leaves without running the parent's atexit handlers or flushing its inherited stdio
      // buffers.
      _exit(failures);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  pid_t victim = fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    // The victim loops until killed, creating containers with 512-bit signature keys; suffixes
    // cycle through 26 * 26 = 676 names, after which CRYPT_NEWKEYSET fails and that round writes
    // nothing.
    for (int i = 0;; ++i) {
      std::u16string wide = u"victim-" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + i / 26 % 26));
      HCRYPTPROV prov = 0;
      if (CryptAcquireContextW(&prov, wide.c_str(), kEnhanced, 1, CRYPT_NEWKEYSET)) {
        HCRYPTKEY key = 0;
        CryptGenKey(prov, AT_SIGNATURE, 512u << 16, &key);
        CryptReleaseContext(prov, 0);
      }
    }
  }
  // 300 ms gives the victim time to be killed in the middle of some write.
  usleep(300 * 1000);
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);

  auto verify = Open(nullptr, kEnhanced, CRYPT_VERIFYCONTEXT);
  Bytes name(64);
  int listed = 0;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = static_cast<DWORD>(name.size());
    // 64 bytes holds every name made here; enumeration stops at the first failure.
    if (!CryptGetProvParam(verify.get(), PP_ENUMCONTAINERS, name.data(), &size, flags)) break;
    ++listed;
  }
  // The children's 20 containers must all survive; any of the victim's make the count larger.
  EXPECT_GE(listed, kChildren * kEach);
  EXPECT_TRUE(Open(u"after-the-kill", kEnhanced, CRYPT_NEWKEYSET));
}

// Session keys wrap out through SIMPLEBLOB to OpenSSL, and what the CSP
// encrypts in pieces OpenSSL decrypts in one, for each cipher and mode.
TEST_F(CspTest, SessionKeysMatchOpenssl) {
  auto ossl = NewRsa(1024);
  Bytes exchangeBlob = PrivateBlobOf(ossl.get(), CALG_RSA_KEYX);
  auto prov = Open(u"session", kAes, CRYPT_NEWKEYSET, PROV_RSA_AES);
  UniqueHCryptKey exchange;
  ASSERT_TRUE(CryptImportKey(prov.get(), exchangeBlob.data(),
                             static_cast<DWORD>(exchangeBlob.size()), 0, 0, exchange.put()));
  struct Case {
    const char* name;
    ALG_ID alg;
    DWORD mode;
    const EVP_CIPHER* cipher;
  } cases[] = {
      {"3DES ECB", CALG_3DES, CRYPT_MODE_ECB, EVP_des_ede3_ecb()},
      {"3DES CBC", CALG_3DES, CRYPT_MODE_CBC, EVP_des_ede3_cbc()},
      {"two-key 3DES CBC", CALG_3DES_112, CRYPT_MODE_CBC, EVP_des_ede_cbc()},
      {"AES-256 CBC", CALG_AES_256, CRYPT_MODE_CBC, EVP_aes_256_cbc()},
  };
  const std::string text = "thirty-seven bytes of text to encrypt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A length of 0 asks for the algorithm's default key length; CRYPT_EXPORTABLE allows the
    // SIMPLEBLOB export.
    auto session = Generate(prov.get(), c.alg, 0, CRYPT_EXPORTABLE);
    ASSERT_TRUE(
        CryptSetKeyParam(session.get(), KP_MODE, reinterpret_cast<const BYTE*>(&c.mode), 0));

    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(session.get(), exchange.get(), SIMPLEBLOB, 0, nullptr, &size));
    Bytes simple(size);
    ASSERT_TRUE(CryptExportKey(session.get(), exchange.get(), SIMPLEBLOB, 0, simple.data(), &size));
    // After the 12-byte header comes the wrapped key, least significant byte first, so it is
    // reversed for OpenSSL.
    Bytes wrapped = Reverse(Bytes(simple.begin() + 12, simple.end()));
    UniqueEvpPkeyCtx rsa(EVP_PKEY_CTX_new(ossl.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(rsa.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(rsa.get(), RSA_PKCS1_PADDING);
    Bytes secret(128);
    size_t secretLen = secret.size();
    ASSERT_EQ(
        EVP_PKEY_decrypt(rsa.get(), secret.data(), &secretLen, wrapped.data(), wrapped.size()), 1);
    secret.resize(secretLen);
    // The unwrapped secret is 24 bytes for 3DES, 16 for two-key 3DES and 32 for AES-256.
    EXPECT_EQ(secret.size(), static_cast<size_t>(EVP_CIPHER_get_key_length(c.cipher)));

    // Two whole blocks first, then the rest with the padding.
    size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(c.cipher));
    Bytes buffer(text.begin(), text.end());
    // Spare room of one block holds the padding added at the end.
    buffer.resize(text.size() + block);
    DWORD first = static_cast<DWORD>(2 * block);
    // With Final set to FALSE, exactly two blocks are encrypted and no padding is added: 16 bytes
    // for 3DES, 32 for AES.
    ASSERT_TRUE(CryptEncrypt(session.get(), 0, FALSE, 0, buffer.data(), &first, first));
    // The 37-byte text leaves 21 bytes for 3DES, padded to 24, and 5 for AES, padded to 16; the
    // capacity passed, 29 or 21, covers each.
    DWORD rest = static_cast<DWORD>(text.size() - first);
    ASSERT_TRUE(CryptEncrypt(session.get(), 0, TRUE, 0, buffer.data() + first, &rest,
                             static_cast<DWORD>(buffer.size() - first)));
    buffer.resize(first + rest);
    // 40 bytes for 3DES and 48 for AES, whole blocks in both.
    EXPECT_EQ(buffer.size() % block, 0u);

    UniqueEvpCipherCtx dec(EVP_CIPHER_CTX_new());
    // Decryption only succeeds if the CSP's starting IV is all zeros; in ECB mode the IV is
    // ignored.
    Bytes zeroIv(16, 0), plain(buffer.size());
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(dec.get(), c.cipher, nullptr, secret.data(), zeroIv.data()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(dec.get(), plain.data(), &n1, buffer.data(),
                                static_cast<int>(buffer.size())),
              1);
    ASSERT_EQ(EVP_DecryptFinal_ex(dec.get(), plain.data() + n1, &n2), 1);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + n1 + n2), text);
  }
  // AES belongs to the AES provider only.
  auto full = Open(nullptr, kEnhanced, CRYPT_VERIFYCONTEXT);
  HCRYPTKEY aes = 0;
  // AES-256 exists only in kAes, so kEnhanced reports NTE_BAD_ALGID.
  EXPECT_FALSE(CryptGenKey(full.get(), CALG_AES_256, 0, &aes));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
}

// A key's public key info, put together from its numbers for RSA keys and keys
// on a named curve, is the SubjectPublicKeyInfo OpenSSL's i2d_PUBKEY gives.
TEST(PublicKeyInfo, MatchesOpenssl) {
  struct Case {
    const char* name;
    UniqueEvpPkey key;
  };
  Case cases[] = {
      {"RSA-2048", UniqueEvpPkey(EVP_PKEY_dup(venk::test::TestRsaKey()))},
      {"P-256", UniqueEvpPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))},
      {"P-384", UniqueEvpPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))},
      {"P-521", UniqueEvpPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"))},
      {"SM2", UniqueEvpPkey(EVP_PKEY_dup(venk::test::TestSm2Key()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.key, nullptr);
    venk::platform::csp::PublicKeyInfoParts parts;
    // EncodePublicKeyInfo returns 0 on success and splits the info into the algorithm OID, the DER
    // of its parameters, and the key bits.
    ASSERT_EQ(venk::platform::csp::EncodePublicKeyInfo(c.key.get(), &parts), 0u);
    // The pieces assembled again by OpenSSL.
    std::unique_ptr<X509_PUBKEY, OsslDeleter<X509_PUBKEY, X509_PUBKEY_free>> pub(X509_PUBKEY_new());
    const unsigned char* p = parts.params.data();
    UniqueAsn1Type params(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(parts.params.size())));
    ASSERT_NE(params, nullptr);
    unsigned char* bits =
        static_cast<unsigned char*>(OPENSSL_memdup(parts.bits.data(), parts.bits.size()));
    // set0 takes ownership of the OID object, the parameter value and the copied bits, so bits is
    // duplicated from parts.
    ASSERT_EQ(X509_PUBKEY_set0_param(pub.get(), OBJ_txt2obj(parts.oid.c_str(), 1), params->type,
                                     params->value.ptr, bits, static_cast<int>(parts.bits.size())),
              1);
    // Clearing the pointer stops params from freeing the value that pub now owns.
    params->value.ptr = nullptr;  // now the info's
    unsigned char* ours = nullptr;
    unsigned char* theirs = nullptr;
    const int oursLen = i2d_X509_PUBKEY(pub.get(), &ours);
    const int theirsLen = i2d_PUBKEY(c.key.get(), &theirs);
    ASSERT_GT(oursLen, 0);
    // The bytes assembled from the parts must equal OpenSSL's own encoding of the key.
    EXPECT_EQ(Bytes(ours, ours + oursLen), Bytes(theirs, theirs + theirsLen));
    OPENSSL_free(ours);
    OPENSSL_free(theirs);
  }
}

}  // namespace
