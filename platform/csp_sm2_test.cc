// The SM2 token checked against OpenSSL: signatures verified with the default
// ID, public key blobs against certificates, and the encrypted private-key
// import fed with ciphertexts OpenSSL made.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"

namespace {

using Bytes = std::vector<uint8_t>;
// kSm2 is the token provider under test; kSoftware is a software provider used only to show what
// it refuses that the token accepts.
constexpr char16_t kSm2[] = u"Quilm SM2 Token Cryptographic Service Provider";
constexpr char16_t kSoftware[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
// The SM2 user ID OpenSSL verification uses unless a caller passes another; the tests expect the
// token to compute its Z value from this same ID.
constexpr char kDefaultId[] = "1234567812345678";

// Copies the characters only, without a terminating NUL, so Text("abc") is three bytes.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// 04 || X || Y of an OpenSSL key.
Bytes PointOf(EVP_PKEY* key) {
  // 65 bytes holds an uncompressed 256-bit point, one prefix byte plus 32-byte X and Y; len
  // reports what OpenSSL wrote and the resize trims to it.
  Bytes point(65);
  size_t len = 0;
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &len),
            1);
  point.resize(len);
  return point;
}

// The conversion the enrollment kit makes of a 140-byte blob: 0x04, then the
// first 32 bytes of the X field reversed, then those of the Y field.
Bytes PointFromBlob(const Bytes& blob) {
  Bytes point = {0x04};
  // A reverse iterator rend() - k stands for blob[k - 1], so this range runs from blob[43] down to
  // blob[12], turning the little-endian X stored after the 12-byte header into big-endian order.
  point.insert(point.end(), blob.rend() - 12 - 32, blob.rend() - 12);
  // Y is read the same way from offset 76 = 12 + 64, because each coordinate field is 64 bytes
  // wide and only its low 32 bytes carry the value, the rest being zero as the import test checks.
  point.insert(point.end(), blob.rend() - 76 - 32, blob.rend() - 76);
  return point;
}

// Builds an SM2 public key from an uncompressed point through an OSSL_PARAM builder; if OpenSSL
// refuses the point, the EXPECTs fail and the returned key is empty.
UniqueEvpPkey KeyFromPoint(const Bytes& point) {
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  // A length of 0 makes the builder take the string's own length.
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  UniqueParams params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()), 1);
  return UniqueEvpPkey(key);
}

// A raw r || s (each least significant byte first) as the DER OpenSSL verifies.
Bytes DerSignature(const Bytes& raw) {
  // The token writes r then s, 32 bytes each and least significant byte first, hence BN_lebin2bn;
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig frees them too.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_lebin2bn(raw.data(), 32, nullptr),
                 BN_lebin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the output, which is copied out and then freed with OPENSSL_free.
  int len = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// SM2 signing hashes Z, derived from the ID and the public key, ahead of the message with SM3, so
// the ID has to be set on the key context before verification begins; a wrong ID gives a different
// Z and the check fails.
bool OpensslVerifiesMessage(EVP_PKEY* pub, const Bytes& message, const Bytes& raw,
                            const std::string& id = kDefaultId) {
  Bytes der = DerSignature(raw);
  UniqueEvpMdCtx md(EVP_MD_CTX_new());
  UniqueEvpPkeyCtx pctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) != 1) return false;
  // Attaching pctx makes the digest-verify below run on the context that carries the ID, rather
  // than on a fresh one without it.
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pub) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

// Verifies the 32 given bytes exactly as they are, with no Z and no hashing, which matches a
// signature made over a value set with HP_HASHVAL.
bool OpensslVerifiesDigest(EVP_PKEY* pub, const Bytes& digest, const Bytes& raw) {
  Bytes der = DerSignature(raw);
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(pub, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// OpenSSL's SM2 ciphertext (DER C1 x, C1 y, C3, C2) as raw C1 || C3 || C2.
Bytes RawC1C3C2(const Bytes& der) {
  // The DER holds four members: C1's x and y as INTEGERs, then C3 and C2 as OCTET STRINGs; the raw
  // form drops C1's 0x04 prefix, so a 32-byte plaintext gives 64 + 32 + 32 = 128 bytes.
  const unsigned char* p = der.data();
  UniqueAsn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  EXPECT_TRUE(seq && sk_ASN1_TYPE_num(seq.get()) == 4);
  Bytes raw(64);
  for (int i = 0; i < 2; ++i) {
    UniqueBignum bn(ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq.get(), i)->value.integer, nullptr));
    // Padding to 32 keeps each coordinate at its fixed place even when it begins with zero bytes
    // and OpenSSL's INTEGER is shorter.
    BN_bn2binpad(bn.get(), raw.data() + 32 * i, 32);
  }
  for (int i = 2; i < 4; ++i) {
    ASN1_OCTET_STRING* s = sk_ASN1_TYPE_value(seq.get(), i)->value.octet_string;
    raw.insert(raw.end(), ASN1_STRING_get0_data(s),
               ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
  }
  return raw;
}

// A certificate of the test CA's SM2 key.
Bytes Sm2Certificate() {
  venk::test::CertSpec spec;
  spec.sm2 = true;
  return venk::test::MakeCertificate(spec);
}

// gtest builds a fresh fixture for every test, so each test starts with its own state_ member.
class Sm2Test : public ::testing::Test {
 protected:
  UniqueHCryptProv Open(const char16_t* container, DWORD flags = 0,
                        const char16_t* provider = kSm2) {
    UniqueHCryptProv prov;
    // On failure the error code is printed in hex and the returned handle stays empty.
    EXPECT_TRUE(CryptAcquireContextW(prov.put(), container, provider, PROV_RSA_FULL, flags))
        << std::hex << GetLastError();
    return prov;
  }
  void Generate(HCRYPTPROV prov, ALG_ID alg) {
    UniqueHCryptKey key;
    // CryptGenKey takes the key length in the upper 16 bits of its flags; 256u << 16 is
    // 0x01000000, a 256-bit request.
    ASSERT_TRUE(CryptGenKey(prov, alg, 256u << 16, key.put())) << std::hex << GetLastError();
  }
  Bytes PublicBlob(HCRYPTPROV prov, DWORD spec) {
    UniqueHCryptKey key;
    EXPECT_TRUE(CryptGetUserKey(prov, spec, key.put())) << std::hex << GetLastError();
    DWORD size = 0;
    // The first call with a null buffer only reports the size; the second fills a buffer of that
    // size.
    EXPECT_TRUE(CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &size));
    Bytes blob(size);
    EXPECT_TRUE(CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &size));
    return blob;
  }
  // The signature of an SM3 hash object over `message`, or of `value` set
  // with HP_HASHVAL when it is given.
  Bytes Sign(HCRYPTPROV prov, DWORD spec, const Bytes& message, const Bytes* value = nullptr) {
    UniqueHCryptHash hash;
    EXPECT_TRUE(CryptCreateHash(prov, CALG_SM3, 0, 0, hash.put())) << std::hex << GetLastError();
    if (value) {
      EXPECT_TRUE(CryptSetHashParam(hash.get(), HP_HASHVAL, value->data(), 0));
    } else {
      // In pieces, as the signing kit feeds it.
      for (size_t at = 0; at < message.size(); at += 16384) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(16384, message.size() - at));
        EXPECT_TRUE(CryptHashData(hash.get(), message.data() + at, n, 0));
      }
    }
    DWORD size = 0;
    EXPECT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, nullptr, &size));
    // 64 bytes is r and s at 32 bytes each.
    EXPECT_EQ(size, 64u);
    Bytes sig(size);
    EXPECT_TRUE(CryptSignHashW(hash.get(), spec, nullptr, 0, sig.data(), &size))
        << std::hex << GetLastError();
    sig.resize(size);
    return sig;
  }
  // The encrypted-format blob naming `cipher` (which must outlive the import).
  static Bytes EncryptedBlob(const Bytes& cipher, ALG_ID alg = CALG_SM2_KEYX) {
    // 8-byte header, the algorithm again at 8, the ciphertext length in bits at 12, and the
    // ciphertext's address at 16; with 8-byte pointers the blob is 24 bytes, and the CSP reads the
    // ciphertext through that address.
    Bytes blob(16 + sizeof(void*));
    BLOBHEADER h{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 1, alg};
    // A 128-byte ciphertext states 1024 bits.
    DWORD bits = static_cast<DWORD>(cipher.size() * 8);
    const uint8_t* address = cipher.data();
    std::memcpy(blob.data(), &h, sizeof(h));
    std::memcpy(blob.data() + 8, &alg, 4);
    std::memcpy(blob.data() + 12, &bits, 4);
    std::memcpy(blob.data() + 16, &address, sizeof(address));
    return blob;
  }
  // `key`'s private scalar encrypted by OpenSSL to the slot's exchange key, C1C3C2.
  Bytes EncryptScalarTo(HCRYPTPROV prov, EVP_PKEY* key) {
    // The plaintext is encrypted to the exchange slot's public key, read from its blob, so only
    // that slot's private key can recover it.
    UniqueEvpPkey exchange = KeyFromPoint(PointFromBlob(PublicBlob(prov, AT_KEYEXCHANGE)));
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    Bytes scalar(32);
    // The scalar is padded to a fixed 32 bytes, most significant byte first, so encrypting it
    // yields the 128-byte ciphertext checked below.
    BN_bn2binpad(d, scalar.data(), 32);
    BN_clear_free(d);
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(exchange.get(), nullptr));
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, scalar.data(), scalar.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &len, scalar.data(), scalar.size()), 1);
    der.resize(len);
    Bytes raw = RawC1C3C2(der);
    EXPECT_EQ(raw.size(), 128u);
    return raw;
  }
  Bytes Certificate(HCRYPTPROV prov, DWORD spec) {
    UniqueHCryptKey key;
    EXPECT_TRUE(CryptGetUserKey(prov, spec, key.put()));
    // 8192 bytes is assumed ample for the test certificate; on failure, for example with no
    // certificate stored, an empty result makes the following comparison fail visibly.
    Bytes cert(8192);
    DWORD size = static_cast<DWORD>(cert.size());
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), &size, 0)) return {};
    cert.resize(size);
    return cert;
  }

  venk::test::TempState state_;
};

TEST_F(Sm2Test, ProviderOffersSm2AndSm3AsARemovableToken) {
  auto prov = Open(nullptr, CRYPT_VERIFYCONTEXT);
  DWORD imp = 0, size = sizeof(imp);
  // A verify context with no container is enough to read provider parameters.
  ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_IMPTYPE, reinterpret_cast<BYTE*>(&imp), &size, 0));
  EXPECT_EQ(imp, CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE);
  std::vector<ALG_ID> algs;
  PROV_ENUMALGS_EX alg{};
  // CRYPT_FIRST restarts the enumeration and CRYPT_NEXT continues it until the call fails; size is
  // reset each round because the call overwrites it.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    size = sizeof(alg);
    if (!CryptGetProvParam(prov.get(), PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&alg), &size, flags))
      break;
    algs.push_back(alg.aiAlgid);
  }
  // Exactly these three algorithms, in this order, and nothing else.
  EXPECT_EQ(algs, (std::vector<ALG_ID>{CALG_SM2_SIGN, CALG_SM2_KEYX, CALG_SM3}));

  // SM3 belongs to the token; the software provider refuses it.
  auto software = Open(nullptr, CRYPT_VERIFYCONTEXT, kSoftware);
  HCRYPTHASH hash = 0;
  EXPECT_FALSE(CryptCreateHash(software.get(), CALG_SM3, 0, 0, &hash));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
}

TEST_F(Sm2Test, GeneratedKeyPairsTakeTheSlotAlgorithms) {
  auto prov = Open(u"c", CRYPT_NEWKEYSET);
  struct Case {
    ALG_ID generate;
    DWORD spec;
    ALG_ID recorded;
  } cases[] = {{CALG_SM2_KEYX, AT_KEYEXCHANGE, CALG_SM2_KEYX},
               {CALG_SM2_SIGN, AT_SIGNATURE, CALG_SM2_SIGN},
               {AT_SIGNATURE, AT_SIGNATURE, CALG_SM2_SIGN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generate);
    Generate(prov.get(), c.generate);
    UniqueHCryptKey key;
    ASSERT_TRUE(CryptGetUserKey(prov.get(), c.spec, key.put()));
    DWORD value = 0, size = sizeof(value);
    ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, c.recorded);
    Bytes blob = PublicBlob(prov.get(), c.spec);
    // 140 = 12-byte header plus two 64-byte coordinate fields.
    ASSERT_EQ(blob.size(), 140u);
    BLOBHEADER h;
    std::memcpy(&h, blob.data(), sizeof(h));
    EXPECT_EQ(h.bType, PUBLICKEYBLOB);
    EXPECT_EQ(h.aiKeyAlg, c.recorded);
  }
  HCRYPTKEY key = 0;
  // 1024 << 16 asks for a 1024-bit SM2 key; only 256 bits is accepted, and the wrong length is
  // reported as bad flags.
  EXPECT_FALSE(CryptGenKey(prov.get(), CALG_SM2_KEYX, 1024u << 16, &key));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
}

TEST_F(Sm2Test, OpensslVerifiesSignaturesOfMessagesWithTheDefaultId) {
  Bytes large(40000);
  // A container whose exchange key has been set to the public key of the certificate's own key,
  // reachable only through a test where `key` is `venk::test::TestSm2Key()` as in the helper
  // below, is the whole premise of this `EncryptScalarTo` step; the comments that follow describe
  // what each line of the test checks.
  RAND_bytes(large.data(), static_cast<int>(large.size()));
  struct Case {
    const char* name;
    bool signatureKey;  // the container also holds a signature key pair
    DWORD spec;         // the slot that signs
    Bytes message;
  } cases[] = {
      {"exchange key only", false, AT_KEYEXCHANGE, Text("CN=request")},
      {"both key pairs, signature key signs", true, AT_SIGNATURE, Text("abc")},
      {"empty message", true, AT_SIGNATURE, {}},
      {"message of several pieces", false, AT_KEYEXCHANGE, large},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Containers m0 to m3, one for each case, since each is created with CRYPT_NEWKEYSET and would
    // fail if the name already existed.
    std::u16string name = u"m" + std::u16string(1, u'0' + n++);
    auto prov = Open(name.c_str(), CRYPT_NEWKEYSET);
    Generate(prov.get(), CALG_SM2_KEYX);
    // Without a signature key pair, the cases use the exchange slot to sign.
    if (c.signatureKey) Generate(prov.get(), CALG_SM2_SIGN);
    Bytes sig = Sign(prov.get(), c.spec, c.message);
    UniqueEvpPkey pub = KeyFromPoint(PointFromBlob(PublicBlob(prov.get(), c.spec)));
    EXPECT_TRUE(OpensslVerifiesMessage(pub.get(), c.message, sig));
    // Z really carries the ID: another ID does not verify.
    EXPECT_FALSE(OpensslVerifiesMessage(pub.get(), c.message, sig, "another identity"));
    // And the CSP verifies its own signature on a fresh hash.
    UniqueHCryptHash hash;
    ASSERT_TRUE(CryptCreateHash(prov.get(), CALG_SM3, 0, 0, hash.put()));
    ASSERT_TRUE(
        CryptHashData(hash.get(), c.message.data(), static_cast<DWORD>(c.message.size()), 0));
    UniqueHCryptKey key;
    ASSERT_TRUE(CryptGetUserKey(prov.get(), c.spec, key.put()));
    EXPECT_TRUE(CryptVerifySignatureW(hash.get(), sig.data(), 64, key.get(), nullptr, 0))
        << std::hex << GetLastError();
    // A damaged half or a cut signature is refused, on a hash whose value is
    // already final.
    for (size_t flip : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      Bytes bad = sig;
      bad[flip] ^= 0x01;
      EXPECT_FALSE(CryptVerifySignatureW(hash.get(), bad.data(), 64, key.get(), nullptr, 0))
          << "byte " << flip;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
    // 63 bytes is one short of r plus s and is refused as a bad signature rather than read.
    EXPECT_FALSE(CryptVerifySignatureW(hash.get(), sig.data(), 63, key.get(), nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
  }
}

TEST_F(Sm2Test, ReplacedKeyPairHashesWithItsOwnPublicKey) {
  // Z comes from the public key: after the slot's key pair is replaced, a new
  // hash must not start with the previous key's Z.
  const Bytes message = Text("replaced");
  // Round 0 creates container z and round 1 reopens it, so the second key replaces the first in
  // the same slot.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UniqueEvpPkey pub;
    {
      auto prov = Open(u"z", round == 0 ? CRYPT_NEWKEYSET : 0);
      Generate(prov.get(), CALG_SM2_SIGN);
      pub = KeyFromPoint(PointFromBlob(PublicBlob(prov.get(), AT_SIGNATURE)));
    }
    auto prov = Open(u"z");
    EXPECT_TRUE(
        OpensslVerifiesMessage(pub.get(), message, Sign(prov.get(), AT_SIGNATURE, message)));
  }
}

TEST_F(Sm2Test, HashValueIsSignedAsItIs) {
  auto prov = Open(u"h", CRYPT_NEWKEYSET);
  Generate(prov.get(), CALG_SM2_SIGN);
  UniqueEvpPkey pub = KeyFromPoint(PointFromBlob(PublicBlob(prov.get(), AT_SIGNATURE)));
  Bytes digest(32);
  RAND_bytes(digest.data(), 32);
  // With a value given, Sign sets it through HP_HASHVAL and the message argument is ignored.
  Bytes sig = Sign(prov.get(), AT_SIGNATURE, {}, &digest);
  EXPECT_TRUE(OpensslVerifiesDigest(pub.get(), digest, sig));
  Bytes other = digest;
  other[0] ^= 1;
  // Changing a single bit of the digest breaks verification, which shows the signature covers
  // those exact bytes.
  EXPECT_FALSE(OpensslVerifiesDigest(pub.get(), other, sig));
}

TEST_F(Sm2Test, ImportedKeyBlobMatchesItsCertificate) {
  EVP_PKEY* key = venk::test::TestSm2Key();
  Bytes der = Sm2Certificate();
  const unsigned char* p = der.data();
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));

  std::vector<uint8_t> blob;
  // A return of 0 means the blob was built; CALG_SM2_SIGN sends the import to the signature slot,
  // which is where the blob is read back from below.
  ASSERT_EQ(CspPrivateKeyBlob(key, CALG_SM2_SIGN, &blob), 0u);
  auto prov = Open(u"imported", CRYPT_NEWKEYSET);
  UniqueHCryptKey imported;
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                             imported.put()))
      << std::hex << GetLastError();
  ASSERT_TRUE(CryptSetKeyParam(imported.get(), KP_CERTIFICATE, der.data(), 0));

  Bytes pubBlob = PublicBlob(prov.get(), AT_SIGNATURE);
  ASSERT_EQ(pubBlob.size(), 140u);
  DWORD bits = 0;
  // The key length in bits sits at offset 8, right after the 8-byte BLOBHEADER.
  std::memcpy(&bits, pubBlob.data() + 8, 4);
  EXPECT_EQ(bits, 256u);
  // Offsets 44 and 108 begin the upper halves of the X and Y fields, 32 bytes each, which must be
  // all zero.
  for (size_t at : {12u + 32u, 76u + 32u}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(Bytes(pubBlob.begin() + at, pubBlob.begin() + at + 32), Bytes(32, 0));
  }
  EXPECT_EQ(PointFromBlob(pubBlob), PointOf(X509_get0_pubkey(cert.get())));
  // The stored certificate comes back byte for byte the same as the one set.
  EXPECT_EQ(Certificate(prov.get(), AT_SIGNATURE), der);

  Bytes message = Text("signed by the imported key");
  EXPECT_TRUE(OpensslVerifiesMessage(X509_get0_pubkey(cert.get()), message,
                                     Sign(prov.get(), AT_SIGNATURE, message)));
}

TEST_F(Sm2Test, EncryptedPrivateKeyImportsIntoTheExchangeSlot) {
  EVP_PKEY* key = venk::test::TestSm2Key();
  Bytes der = Sm2Certificate();
  const unsigned char* p = der.data();
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  {
    // The request's temporary exchange key and its certified signature key.
    auto made = Open(u"{double}", CRYPT_NEWKEYSET);
    Generate(made.get(), CALG_SM2_KEYX);
    Generate(made.get(), CALG_SM2_SIGN);
  }
  // As the enrollment kit opens it: the named container with CRYPT_VERIFYCONTEXT.
  auto prov = Open(u"{double}", CRYPT_VERIFYCONTEXT);
  // Kept so the end of the test can show the import left the signature slot untouched.
  Bytes signBefore = PublicBlob(prov.get(), AT_SIGNATURE);
  Bytes cipher = EncryptScalarTo(prov.get(), key);
  Bytes blob = EncryptedBlob(cipher);
  UniqueHCryptKey imported;
  ASSERT_TRUE(CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0,
                             CRYPT_EXPORTABLE, imported.put()))
      << std::hex << GetLastError();
  ASSERT_TRUE(CryptSetKeyParam(imported.get(), KP_CERTIFICATE, der.data(), 0));
  // Both handles are released so the reopen below sees only what the store kept.
  imported.reset();
  prov.reset();

  auto reopened = Open(u"{double}");
  EXPECT_EQ(PointFromBlob(PublicBlob(reopened.get(), AT_KEYEXCHANGE)),
            PointOf(X509_get0_pubkey(cert.get())));
  EXPECT_EQ(Certificate(reopened.get(), AT_KEYEXCHANGE), der);
  EXPECT_EQ(PublicBlob(reopened.get(), AT_SIGNATURE), signBefore);
  // The imported key now signs from the exchange slot, and the signature verifies under the
  // certificate's public key.
  Bytes digest(32, 0x5A);
  EXPECT_TRUE(OpensslVerifiesDigest(X509_get0_pubkey(cert.get()), digest,
                                    Sign(reopened.get(), AT_KEYEXCHANGE, {}, &digest)));
}

TEST_F(Sm2Test, RefusedCiphertextsLeaveTheContainerAsItWas) {
  EVP_PKEY* key = venk::test::TestSm2Key();
  Bytes der = Sm2Certificate();
  // The slot gets a key and a certificate first so each refused import can be checked to have left
  // both in place.
  auto prov = Open(u"target", CRYPT_NEWKEYSET);
  Generate(prov.get(), CALG_SM2_KEYX);
  {
    UniqueHCryptKey exchange;
    ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, exchange.put()));
    ASSERT_TRUE(CryptSetKeyParam(exchange.get(), KP_CERTIFICATE, der.data(), 0));
  }
  const Bytes before = PublicBlob(prov.get(), AT_KEYEXCHANGE);
  const Bytes good = EncryptScalarTo(prov.get(), key);
  // Each pair is a half-open byte range of good, copied in the order given; good is C1 at 0..64,
  // C3 at 64..96 and C2 at 96..128.
  auto reorder = [&](std::initializer_list<std::pair<size_t, size_t>> parts) {
    Bytes out;
    for (auto [from, to] : parts) out.insert(out.end(), good.begin() + from, good.begin() + to);
    return out;
  };
  auto flipped = [&](size_t at) {
    Bytes out = good;
    out[at] ^= 0x01;
    return out;
  };

  // Ciphertexts that must not import.
  struct Case {
    const char* name;
    Bytes cipher;
    ALG_ID alg;
    size_t bits;  // stated length; 0: the ciphertext's own
    HRESULT error;
  } cases[] = {
      {"C1C2C3 order", reorder({{0, 64}, {96, 128}, {64, 96}}), CALG_SM2_KEYX, 0, NTE_BAD_DATA},
      {"C1 off the curve", flipped(10), CALG_SM2_KEYX, 0, NTE_BAD_DATA},
      {"C3 corrupted", flipped(70), CALG_SM2_KEYX, 0, NTE_BAD_DATA},
      {"C2 corrupted", flipped(120), CALG_SM2_KEYX, 0, NTE_BAD_DATA},
      {"length short of the key", good, CALG_SM2_KEYX, 8 * 127, NTE_BAD_DATA},
      {"length not whole bytes", good, CALG_SM2_KEYX, 8 * 128 - 1, NTE_BAD_DATA},
      {"signature algorithm", good, CALG_SM2_SIGN, 0, NTE_BAD_ALGID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes blob = EncryptedBlob(c.cipher, c.alg);
    // When a case states its own length, it overwrites the bit count at offset 12.
    if (c.bits) {
      DWORD bits = static_cast<DWORD>(c.bits);
      std::memcpy(blob.data() + 12, &bits, 4);
    }
    HCRYPTKEY imported = 0;
    EXPECT_FALSE(
        CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    // After every failure the exchange key and its certificate must still be those set before.
    EXPECT_EQ(PublicBlob(prov.get(), AT_KEYEXCHANGE), before);
    EXPECT_EQ(Certificate(prov.get(), AT_KEYEXCHANGE), der);
  }
  // A blob cut short of its address is refused before anything is read.
  Bytes blob = EncryptedBlob(good);
  HCRYPTKEY imported = 0;
  // A 16-byte length stops right before the address at offset 16.
  EXPECT_FALSE(CryptImportKey(prov.get(), blob.data(), 16, 0, 0, &imported));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));

  // Reordering the C1C2C3 text back, as the enrollment kit's last retry does, imports.
  Bytes back = reorder({{0, 64}, {64, 96}, {96, 128}});
  blob = EncryptedBlob(back);
  UniqueHCryptKey ok;
  EXPECT_TRUE(
      CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0, ok.put()));
  // The successful import replaces the exchange slot's key, so its public blob differs from
  // before.
  EXPECT_NE(PublicBlob(prov.get(), AT_KEYEXCHANGE), before);
}

TEST_F(Sm2Test, MalformedKeyBlobsAreRefused) {
  std::vector<uint8_t> priv;
  ASSERT_EQ(CspPrivateKeyBlob(venk::test::TestSm2Key(), CALG_SM2_KEYX, &priv), 0u);
  // 204 = the 140-byte public part plus a 64-byte scalar field, whose upper 32 bytes are padding.
  ASSERT_EQ(priv.size(), 204u);
  Bytes pub(priv.begin(), priv.begin() + 140);
  // The first 140 bytes with the type changed form a valid public blob.
  pub[0] = PUBLICKEYBLOB;
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  auto cut = [](Bytes b, size_t size) {
    b.resize(size);
    return b;
  };
  // Each differs from a good blob in one way.
  struct Case {
    const char* name;
    Bytes blob;
    HRESULT error;
  } cases[] = {
      {"public: short", cut(pub, 139), NTE_BAD_DATA},
      {"public: version", with(pub, 1, 3), NTE_BAD_VER},
      {"public: RSA algorithm", with(with(pub, 5, 0xA4), 4, 0), NTE_BAD_ALGID},
      {"public: bit length", with(pub, 9, 2), NTE_BAD_LEN},
      {"public: X padding not zero", with(pub, 12 + 40, 1), NTE_BAD_DATA},
      {"public: point off the curve", with(pub, 12, pub[12] ^ 1), NTE_BAD_DATA},
      {"private: short", cut(priv, 203), NTE_BAD_DATA},
      {"private: stated point not the scalar's", with(priv, 12, priv[12] ^ 1), NTE_BAD_DATA},
      {"private: scalar padding not zero", with(priv, 140 + 33, 1), NTE_BAD_DATA},
  };
  // A verify context with no container takes the imports here, so nothing persists between cases.
  auto prov = Open(nullptr, CRYPT_VERIFYCONTEXT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(
        CryptImportKey(prov.get(), c.blob.data(), static_cast<DWORD>(c.blob.size()), 0, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }
  // The good ones import; the private one exports back unchanged.
  UniqueHCryptKey key;
  ASSERT_TRUE(CryptImportKey(prov.get(), pub.data(), 140, 0, 0, key.put()));
  // CRYPT_EXPORTABLE is what allows the private export below.
  ASSERT_TRUE(CryptImportKey(prov.get(), priv.data(), 204, 0, CRYPT_EXPORTABLE, key.put()));
  Bytes back(204);
  DWORD size = 204;
  ASSERT_TRUE(CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, back.data(), &size));
  EXPECT_EQ(back, Bytes(priv.begin(), priv.end()));
}

TEST_F(Sm2Test, NamedVerifyContextAndTheTokenDeleteFlags) {
  // Creates the container and releases it at once; the verify context below opens it by name.
  Open(u"kept", CRYPT_NEWKEYSET);
  {
    auto verify = Open(u"kept", CRYPT_VERIFYCONTEXT);
    char name[16] = {};
    DWORD size = sizeof(name);
    ASSERT_TRUE(
        CryptGetProvParam(verify.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(name), &size, 0));
    EXPECT_STREQ(name, "kept");
    Generate(verify.get(), CALG_SM2_KEYX);
  }
  // The key made through the verify context is the container's.
  EXPECT_EQ(PublicBlob(Open(u"kept").get(), AT_KEYEXCHANGE).size(), 140u);

  struct Case {
    const char* name;
    const char16_t* container;
    const char16_t* provider;
    HRESULT error;  // 0: deleted
  } cases[] = {
      {"software provider refuses the token's flags", u"kept", kSoftware, NTE_BAD_FLAGS},
      {"missing container", u"absent", kSm2, NTE_BAD_KEYSET},
      {"deleted", u"kept", kSm2, 0},
      {"already deleted", u"kept", kSm2, NTE_BAD_KEYSET},
  };
  // A container of the same name in the software provider, which the token's deletions must leave
  // alone.
  Open(u"kept", CRYPT_NEWKEYSET, kSoftware);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to a nonzero value first, so the check below shows that every outcome, success included,
    // writes 0.
    HCRYPTPROV prov = 1;
    BOOL ok = CryptAcquireContextW(&prov, c.container, c.provider, PROV_RSA_FULL, SM2_DELETEKEYSET);
    EXPECT_EQ(prov, 0u);
    if (c.error == 0) {
      EXPECT_TRUE(ok) << std::hex << GetLastError();
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
    }
  }
  HCRYPTPROV prov = 0;
  // After deletion, even a verify context naming the container fails.
  EXPECT_FALSE(CryptAcquireContextW(&prov, u"kept", kSm2, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
  // The software provider's container of the same name survives the token's deletion.
  EXPECT_TRUE(CryptAcquireContextW(&prov, u"kept", kSoftware, PROV_RSA_FULL, 0));
  CryptReleaseContext(prov, 0);
}

}  // namespace
