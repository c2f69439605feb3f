// The two RSA implementations: the software provider and the RSA token. Both
// sign and encrypt with PKCS#1 v1.5 and hand signatures and ciphertexts over
// least significant byte first. The token also keeps certificates with its
// keys and accepts the encrypted-format private key: the key pair sent by a CA
// under a Triple DES session key that is itself encrypted with the container's
// exchange key, handed over by address.
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>

#include "platform/csp_internal.h"

namespace venk::platform::csp {
namespace {

// Used when GenerateKeyPair gets zero bits, and as the advertised default length of both RSA
// algorithms.
constexpr DWORD kDefaultBits = 2048;
constexpr DWORD kMinBits = 512;
constexpr DWORD kMaxBits = 16384;
// Compared as dotted text against the envelope's third element; any other algorithm is refused.
constexpr char kSessionAlgorithmOid[] = "1.3.6.1.4.1.4929.1.7";

// Fails for any non-RSA key; for RSA the size is the modulus length in bytes, for example 256 for
// a 2048-bit key.
DWORD RsaModulusBytes(EVP_PKEY* key, size_t* bytes) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Err(NTE_BAD_KEY);
  *bytes = static_cast<size_t>(EVP_PKEY_get_size(key));
  return 0;
}

class RsaImplementation : public Implementation {
 public:
  // The flag decides the implementation type, whether certificates are kept, and whether
  // encrypted-format blobs are accepted.
  explicit RsaImplementation(bool token) : token_(token) {}

  DWORD ImpType() const override {
    return token_ ? CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE : CRYPT_IMPL_SOFTWARE;
  }
  std::span<const PROV_ENUMALGS_EX> Algorithms(DWORD provType) const override {
    return RsaAlgorithms(provType == PROV_RSA_AES);
  }
  bool KeepsCertificates() const override { return token_; }

  ALG_ID SlotAlgorithm(DWORD spec) const override {
    // Any spec other than AT_SIGNATURE, AT_KEYEXCHANGE included, maps to the exchange algorithm.
    return spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  }

  DWORD GenerateKeyPair(DWORD, DWORD bits, UniqueEvpPkey* out) const override {
    if (bits == 0) bits = kDefaultBits;
    // Zero picks 2048; otherwise the size must lie in 512 to 16384 and be whole bytes, so 1000 is
    // accepted and 1001 is refused.
    if (bits < kMinBits || bits > kMaxBits || bits % 8 != 0) return Err(NTE_BAD_FLAGS);
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0)
      return WinErrorFromOpenssl(Err(NTE_FAIL));
    out->reset(key);
    return 0;
  }

  DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                   std::vector<uint8_t>* signature) const override {
    const EVP_MD* md = DigestOf(hashAlg);
    if (!md) return Err(NTE_BAD_ALGID);
    // The digest must be exactly the hash's length, for example 32 bytes for CALG_SHA_256; a
    // longer or shorter buffer is refused before signing.
    if (digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) return Err(NTE_BAD_HASH);
    size_t size = 0;
    if (DWORD err = RsaModulusBytes(key, &size)) return err;
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // Sized to the modulus up front; OpenSSL reports the actual length, which the resize below
    // applies.
    signature->resize(size);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0 ||
        EVP_PKEY_sign(ctx.get(), signature->data(), &size, digest.data(), digest.size()) <= 0)
      return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
    signature->resize(size);
    *signature = Reversed(*signature);
    return 0;
  }

  DWORD VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                     std::span<const uint8_t> signature) const override {
    const EVP_MD* md = DigestOf(hashAlg);
    if (!md) return Err(NTE_BAD_ALGID);
    // The caller's signature is little-endian; OpenSSL checks it in big-endian order.
    auto bigEndian = Reversed(signature);
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0)
      return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
    if (EVP_PKEY_verify(ctx.get(), bigEndian.data(), bigEndian.size(), digest.data(),
                        digest.size()) != 1)
      return WinErrorFromOpenssl(Err(NTE_BAD_SIGNATURE));
    return 0;
  }

  DWORD Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain,
                std::vector<uint8_t>* cipher) const override {
    size_t size = 0;
    if (DWORD err = RsaModulusBytes(key, &size)) return err;
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (256 bytes) encrypts at most
    // 245 bytes of plaintext.
    if (plain.size() + 11 > size) return Err(NTE_BAD_LEN);
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    cipher->resize(size);
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), cipher->data(), &size, plain.data(), plain.size()) <= 0)
      return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
    cipher->resize(size);
    *cipher = Reversed(*cipher);
    return 0;
  }

  DWORD Decrypt(EVP_PKEY* key, std::span<const uint8_t> cipher,
                std::vector<uint8_t>* plain) const override {
    // Reversal turns the little-endian ciphertext into the big-endian form RsaDecryptBigEndian
    // expects; that function also requires the modulus length.
    return RsaDecryptBigEndian(key, Reversed(cipher), plain);
  }

  DWORD ExportPublicBlob(const Key& key, std::vector<uint8_t>* blob) const override {
    return RsaPublicBlob(key.pkey.get(), key.alg, blob);
  }
  DWORD ExportPrivateBlob(const Key& key, std::vector<uint8_t>* blob) const override {
    return RsaPrivateBlob(key.pkey.get(), key.alg, blob);
  }
  DWORD ImportPublicBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out,
                         ALG_ID* alg) const override {
    return RsaFromPublicBlob(blob, out, alg);
  }

  DWORD ImportPrivateBlob(const std::shared_ptr<Context>& ctx, std::span<const uint8_t> blob,
                          DWORD flags, std::unique_ptr<Key>* out) const override {
    BLOBHEADER h{};
    if (blob.size() < sizeof(h)) return Err(NTE_BAD_DATA);
    std::memcpy(&h, blob.data(), sizeof(h));
    // Only the token reads the header's reserved field as the encrypted-format marker; the
    // software provider parses every blob as a plain private key blob.
    if (token_ && h.reserved == 1) return ImportEncryptedFormat(ctx, blob, flags, out);
    UniqueEvpPkey pkey;
    ALG_ID alg = 0;
    if (DWORD err = RsaFromPrivateBlob(blob, &pkey, &alg)) return err;
    // The key's algorithm picks the container slot it is stored in.
    DWORD spec = alg == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    return InstallKeyPair(ctx, spec, alg, (flags & CRYPT_EXPORTABLE) != 0, std::move(pkey), out);
  }

 private:
  // Order matters: the envelope is parsed, the container's stored exchange key unwraps the session
  // key, the session key decrypts the DER private key, and only a key that parses completely and
  // matches the announced size is installed.
  DWORD ImportEncryptedFormat(const std::shared_ptr<Context>& ctx, std::span<const uint8_t> blob,
                              DWORD flags, std::unique_ptr<Key>* out) const {
    EncryptedFormat format;
    if (DWORD err = ParseEncryptedFormat(blob, true, &format)) return err;
    if (format.alg != CALG_RSA_KEYX) return Err(NTE_BAD_ALGID);
    DWORD keyBits = format.keyBits;

    std::vector<uint8_t> sessionCipher, keyCipher;
    if (DWORD err = ParseEnvelope(format.material, &sessionCipher, &keyCipher)) return err;

    // The exchange key lives in a named container, so a context without one cannot unwrap the
    // session key.
    if (ctx->container.empty()) return Err(NTE_BAD_KEYSET);
    std::unique_ptr<Key> exchange;
    if (DWORD err = OpenStoredKey(ctx, AT_KEYEXCHANGE, &exchange)) return err;
    std::vector<uint8_t> session;
    if (DWORD err = RsaDecryptBigEndian(exchange->pkey.get(), sessionCipher, &session)) return err;
    // A 32-byte session key carries the Triple DES key in its first 24 bytes.
    if (session.size() == 32) session.resize(24);
    Key sessionKey;
    // 16 bytes select two-key Triple DES and anything else three-key; SessionKeyBits then refuses
    // lengths that do not fit, so 24 bytes give CALG_3DES and 20 bytes fail.
    sessionKey.alg = session.size() == 16 ? CALG_3DES_112 : CALG_3DES;
    if (SessionKeyBits(sessionKey.alg, session.size(), &sessionKey.bits)) return Err(NTE_BAD_DATA);
    sessionKey.secret = std::move(session);
    // The private key is decrypted in ECB mode, with no IV.
    sessionKey.mode = CRYPT_MODE_ECB;
    std::vector<uint8_t> plain = keyCipher;
    if (SessionCrypt(sessionKey, false, true, &plain)) return Err(NTE_BAD_DATA);

    const unsigned char* p = plain.data();
    UniqueEvpPkey pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(plain.size())));
    // The DER must fill the decrypted buffer exactly; trailing bytes reject the key.
    bool whole = pkey && p == plain.data() + plain.size();
    // The decrypted private key bytes are wiped before any return, success or failure.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!whole) return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
    // A keyBits of zero means the format announced no size, and the check is skipped.
    if (keyBits != 0 && static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get())) != keyBits)
      return Err(NTE_BAD_DATA);
    return InstallKeyPair(ctx, AT_KEYEXCHANGE, CALG_RSA_KEYX, (flags & CRYPT_EXPORTABLE) != 0,
                          std::move(pkey), out);
  }

  // SEQUENCE { INTEGER 1, rsaEncryption, session algorithm, OCTET STRING
  // encrypted session key, OCTET STRING encrypted private key }.
  static DWORD ParseEnvelope(std::span<const uint8_t> der, std::vector<uint8_t>* session,
                             std::vector<uint8_t>* key) {
    const unsigned char* p = der.data();
    UniqueAsn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
    // The whole buffer must be a single SEQUENCE of exactly five elements.
    if (!seq || p != der.data() + der.size() || sk_ASN1_TYPE_num(seq.get()) != 5)
      return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
    auto at = [&](int i) { return sk_ASN1_TYPE_value(seq.get(), i); };
    // Element types are checked before their values are read through the union below.
    if (at(0)->type != V_ASN1_INTEGER || ASN1_INTEGER_get(at(0)->value.integer) != 1 ||
        at(1)->type != V_ASN1_OBJECT || at(2)->type != V_ASN1_OBJECT ||
        at(3)->type != V_ASN1_OCTET_STRING || at(4)->type != V_ASN1_OCTET_STRING)
      return Err(NTE_BAD_DATA);
    char oid[64];
    if (OBJ_obj2nid(at(1)->value.object) != NID_rsaEncryption) return Err(NTE_BAD_ALGID);
    if (OBJ_obj2txt(oid, sizeof(oid), at(2)->value.object, 1) <= 0 ||
        std::strcmp(oid, kSessionAlgorithmOid) != 0)
      return Err(NTE_BAD_ALGID);
    auto bytes = [](ASN1_OCTET_STRING* s) {
      const uint8_t* d = ASN1_STRING_get0_data(s);
      return std::vector<uint8_t>(d, d + ASN1_STRING_length(s));
    };
    *session = bytes(at(3)->value.octet_string);
    *key = bytes(at(4)->value.octet_string);
    return 0;
  }

  bool token_;
};

}  // namespace

const std::vector<PROV_ENUMALGS_EX>& RsaAlgorithms(bool withAes) {
  // Built once; the lengths are in bits, so each hash's fixed length is its default, minimum and
  // maximum.
  static const std::vector<PROV_ENUMALGS_EX> base = {
      AlgorithmRecord(CALG_RSA_SIGN, kDefaultBits, kMinBits, kMaxBits, "RSA_SIGN", "RSA Signature"),
      AlgorithmRecord(CALG_RSA_KEYX, kDefaultBits, kMinBits, kMaxBits, "RSA_KEYX",
                      "RSA Key Exchange"),
      AlgorithmRecord(CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"),
      AlgorithmRecord(CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"),
      AlgorithmRecord(CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"),
      AlgorithmRecord(CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"),
      AlgorithmRecord(CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"),
      AlgorithmRecord(CALG_3DES_112, 128, 128, 128, "3DES TWO KEY", "Two Key Triple DES"),
      AlgorithmRecord(CALG_3DES, 192, 192, 192, "3DES", "Three Key Triple DES"),
  };
  // Copies the base list and appends the three AES sizes, so the AES list begins with the same
  // nine records.
  static const std::vector<PROV_ENUMALGS_EX> aes = [] {
    auto all = base;
    all.push_back(AlgorithmRecord(CALG_AES_128, 128, 128, 128, "AES 128",
                                  "Advanced Encryption Standard 128"));
    all.push_back(AlgorithmRecord(CALG_AES_192, 192, 192, 192, "AES 192",
                                  "Advanced Encryption Standard 192"));
    all.push_back(AlgorithmRecord(CALG_AES_256, 256, 256, 256, "AES 256",
                                  "Advanced Encryption Standard 256"));
    return all;
  }();
  return withAes ? aes : base;
}

PROV_ENUMALGS_EX AlgorithmRecord(ALG_ID id, DWORD def, DWORD min, DWORD max, const char* name,
                                 const char* longName) {
  PROV_ENUMALGS_EX a{};
  a.aiAlgid = id;
  a.dwDefaultLen = def;
  a.dwMinLen = min;
  a.dwMaxLen = max;
  // The record is zeroed first and strncpy copies at most one byte less than the field, so the
  // name stays terminated even when truncated.
  std::strncpy(a.szName, name, sizeof(a.szName) - 1);
  // The length counts the terminator, for example "SHA-1" gives 6.
  a.dwNameLen = static_cast<DWORD>(std::strlen(a.szName) + 1);
  std::strncpy(a.szLongName, longName, sizeof(a.szLongName) - 1);
  a.dwLongNameLen = static_cast<DWORD>(std::strlen(a.szLongName) + 1);
  return a;
}

// Returns null for any algorithm not listed, which signing and verification report as
// NTE_BAD_ALGID.
const EVP_MD* DigestOf(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5:
      return EVP_md5();
    case CALG_SHA1:
      return EVP_sha1();
    case CALG_SHA_256:
      return EVP_sha256();
    case CALG_SHA_384:
      return EVP_sha384();
    case CALG_SHA_512:
      return EVP_sha512();
    case CALG_SM3:
      return EVP_sm3();
    default:
      return nullptr;
  }
}

DWORD RsaDecryptBigEndian(EVP_PKEY* key, std::span<const uint8_t> cipher,
                          std::vector<uint8_t>* plain) {
  size_t size = 0;
  if (DWORD err = RsaModulusBytes(key, &size)) return err;
  // The ciphertext must be exactly the modulus length, for example 256 bytes for a 2048-bit key;
  // shorter or longer input is refused before decryption.
  if (cipher.size() != size) return Err(NTE_BAD_DATA);
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Sized to the modulus, the most a decryption can yield; the resize below trims to the length
  // OpenSSL reports.
  plain->resize(size);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &size, cipher.data(), cipher.size()) <= 0)
    return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  plain->resize(size);
  return 0;
}

const Implementation* ImplementationOf(Impl impl) {
  // One shared instance for each RSA flavour; both hold only the token flag.
  static const RsaImplementation software(false);
  static const RsaImplementation token(true);
  switch (impl) {
    case Impl::kSoftwareRsa:
      return &software;
    case Impl::kRsaToken:
      return &token;
    case Impl::kSm2Token:
      return Sm2TokenImplementation();
    case Impl::kPkcs11:
      return Pkcs11Implementation();
  }
  // Reached only for a value outside the four enumerators.
  return nullptr;
}

}  // namespace venk::platform::csp
