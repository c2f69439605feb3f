// The SM2 token: SM2 key pairs (0xBE00 exchange, 0x3E00 signature), SM3
// hashes, 64-byte raw signatures (r then s, each least significant byte
// first), the token's own key blobs, and the encrypted private-key import of a
// key pair a CA generated: an SM2 ciphertext (C1 || C3 || C2, C1 without its
// prefix octet) of the 32-byte private key, encrypted to the container's
// exchange key and handed over by address.
//
// Public key blob (140 bytes): BLOBHEADER, the bit length 256, then a 64-byte
// X field and a 64-byte Y field, each holding its coordinate least significant
// byte first in its first 32 bytes and zeros after. The private blob (204
// bytes) adds a D field of the same shape.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/csp_internal.h"

namespace venk::platform::csp {
namespace {

// kHeader is the 8-byte BLOBHEADER plus the DWORD bit length, 12 bytes. That makes the public blob
// 12 + 128 = 140 bytes and the private blob 204.
constexpr DWORD kBits = 256;
constexpr size_t kCoord = 32;
constexpr size_t kField = 64;
constexpr size_t kHeader = sizeof(BLOBHEADER) + sizeof(DWORD);
constexpr size_t kPublicBlob = kHeader + 2 * kField;
constexpr size_t kPrivateBlob = kPublicBlob + kField;
constexpr size_t kSignature = 2 * kCoord;
// C1 (the point without its prefix) and C3 (the SM3 digest) before C2.
constexpr size_t kCipherOverhead = 2 * kCoord + 32;
// The largest raw ciphertext Decrypt accepts, 65536 bytes.
constexpr size_t kMaxCipher = 64 * 1024;
// The user ID hashed into Z. Its 16 characters, without the terminator, give the 128-bit ENTL.
constexpr char kDefaultId[] = "1234567812345678";

using UniqueEcGroup = std::unique_ptr<EC_GROUP, OsslDeleter<EC_GROUP, EC_GROUP_free>>;
using UniqueEcPoint = std::unique_ptr<EC_POINT, OsslDeleter<EC_POINT, EC_POINT_free>>;
using UniqueBnCtx = std::unique_ptr<BN_CTX, OsslDeleter<BN_CTX, BN_CTX_free>>;

// Built once on first use and kept for the program's lifetime. Every point operation in this file
// uses this group.
const EC_GROUP* Sm2Group() {
  static const UniqueEcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
  return group.get();
}

// True only for a key whose group parameter reads exactly SM2. A null key, or a name that does not
// fit the 16-byte buffer, gives false.
bool IsSm2(EVP_PKEY* key) {
  char name[16] = {};
  return key &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name),
                                        nullptr) == 1 &&
         std::strcmp(name, "SM2") == 0;
}

// The uncompressed point 04 || X || Y of a key on the SM2 curve.
DWORD PublicPoint(EVP_PKEY* key, std::vector<uint8_t>* point) {
  if (!IsSm2(key)) return Err(NTE_BAD_KEY);
  point->resize(1 + 2 * kCoord);
  size_t len = 0;
  // The buffer holds exactly 65 bytes, so a compressed or differently sized encoding fails, as
  // does one without the 0x04 prefix.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size(),
                                      &len) != 1 ||
      len != point->size() || (*point)[0] != 0x04)
    return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  return 0;
}

// A key from the point (and the scalar, for a key pair); the point must lie on
// the curve and, with a scalar, be that scalar's.
DWORD MakeKey(std::span<const uint8_t> point, const BIGNUM* d, UniqueEvpPkey* out) {
  const EC_GROUP* group = Sm2Group();
  UniqueEcPoint p(EC_POINT_new(group));
  if (!p) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  // The point at infinity is turned away as well as bytes that do not parse to a curve point.
  if (EC_POINT_oct2point(group, p.get(), point.data(), point.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(group, p.get()))
    return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  if (d) {
    UniqueEcPoint derived(EC_POINT_new(group));
    // With a scalar, d times the generator must equal the given point, so a blob cannot pair a
    // scalar with a foreign public point.
    if (!derived || EC_POINT_mul(group, derived.get(), d, nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_cmp(group, derived.get(), p.get(), nullptr) != 0)
      return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  }
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()) ||
      (d && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d)))
    return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  UniqueParams params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_fromdata builds a key pair when a scalar was pushed and a public-only key otherwise.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) <= 0)
    return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  out->reset(key);
  return 0;
}

// A key pair from its 32-byte big-endian scalar, which must lie in [1, n-2].
DWORD KeyFromScalar(std::span<const uint8_t> scalar, UniqueEvpPkey* out) {
  const EC_GROUP* group = Sm2Group();
  // The scalar is read as big-endian at whatever length the caller passes. limit becomes n - 1, so
  // d equal to 0, n - 1 or n is refused.
  UniqueBignum d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  UniqueBignum limit(BN_dup(EC_GROUP_get0_order(group)));
  if (!d || !limit || !BN_sub_word(limit.get(), 1)) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return Err(NTE_BAD_DATA);
  UniqueEcPoint p(EC_POINT_new(group));
  std::vector<uint8_t> point(1 + 2 * kCoord);
  // The public point is computed as d times G in 65-byte uncompressed form, and MakeKey then
  // checks it against d once more.
  if (!p || EC_POINT_mul(group, p.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                         nullptr) != point.size())
    return WinErrorFromOpenssl(Err(NTE_FAIL));
  return MakeKey(point, d.get(), out);
}

// Written in place: the D field holds the private scalar, which no temporary
// copy may keep.
void PutField(std::span<const uint8_t> bigEndian, std::vector<uint8_t>* blob) {
  // Appends a 64-byte field. The 32 big-endian bytes go reversed into its first half, so the last
  // input byte lands at offset at and the first at at + 31. The second half stays zero.
  size_t at = blob->size();
  blob->resize(at + kField, 0);
  std::reverse_copy(bigEndian.begin(), bigEndian.end(), blob->begin() + static_cast<long>(at));
}

// The coordinate of a field, big-endian; NTE_BAD_DATA unless the rest is zero.
DWORD GetField(std::span<const uint8_t> field, std::vector<uint8_t>* bigEndian) {
  // field must be 64 bytes long. Bytes 32 to 63 are padding only, so any non-zero byte there
  // rejects the blob rather than being ignored.
  for (size_t i = kCoord; i < kField; ++i)
    if (field[i] != 0) return Err(NTE_BAD_DATA);
  *bigEndian = Reversed(field.first(kCoord));
  return 0;
}

// reserved is written as zero, which ReadHeader requires. ImportPrivateBlob treats a reserved
// value of 1 as the encrypted format.
std::vector<uint8_t> BlobHeader(BYTE type, ALG_ID alg) {
  BLOBHEADER h{type, CUR_BLOB_VERSION, 0, alg};
  std::vector<uint8_t> blob(kHeader);
  std::memcpy(blob.data(), &h, sizeof(h));
  std::memcpy(blob.data() + sizeof(h), &kBits, sizeof(kBits));
  return blob;
}

DWORD ReadHeader(std::span<const uint8_t> blob, BYTE type, size_t size, ALG_ID* alg) {
  // Checking the length first keeps the later fixed-offset reads of ReadPoint and GetField inside
  // the span. Longer blobs pass, and their tail is ignored.
  if (blob.size() < size) return Err(NTE_BAD_DATA);
  BLOBHEADER h{};
  DWORD bits = 0;
  std::memcpy(&h, blob.data(), sizeof(h));
  std::memcpy(&bits, blob.data() + sizeof(h), sizeof(bits));
  if (h.bType != type) return Err(NTE_BAD_TYPE);
  if (h.bVersion != CUR_BLOB_VERSION) return Err(NTE_BAD_VER);
  // Either SM2 algorithm passes regardless of the blob type, and the accepted one is handed back.
  if (h.aiKeyAlg != CALG_SM2_KEYX && h.aiKeyAlg != CALG_SM2_SIGN) return Err(NTE_BAD_ALGID);
  if (h.reserved != 0) return Err(NTE_BAD_DATA);
  if (bits != kBits) return Err(NTE_BAD_LEN);
  *alg = h.aiKeyAlg;
  return 0;
}

// The point 04 || X || Y read from a blob's two coordinate fields.
DWORD ReadPoint(std::span<const uint8_t> blob, std::vector<uint8_t>* point) {
  std::vector<uint8_t> x, y;
  // X sits at offset 12 and Y at offset 76. Both are turned back to big-endian before being joined
  // after the prefix.
  if (DWORD err = GetField(blob.subspan(kHeader, kField), &x)) return err;
  if (DWORD err = GetField(blob.subspan(kHeader + kField, kField), &y)) return err;
  *point = {0x04};
  point->insert(point->end(), x.begin(), x.end());
  point->insert(point->end(), y.begin(), y.end());
  return 0;
}

// Writes exactly 32 big-endian bytes with leading zeros. A value needing more than 32 bytes makes
// BN_bn2binpad fail and gives NTE_BAD_KEY.
DWORD BigEndian32(const BIGNUM* bn, std::vector<uint8_t>* out) {
  out->resize(kCoord);
  return BN_bn2binpad(bn, out->data(), kCoord) == kCoord ? 0 : Err(NTE_BAD_KEY);
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0009 with the
// default ID.
DWORD ComputeZ(EVP_PKEY* key, std::vector<uint8_t>* z) {
  std::vector<uint8_t> point;
  if (DWORD err = PublicPoint(key, &point)) return err;
  const EC_GROUP* group = Sm2Group();
  UniqueBignum a(BN_new()), b(BN_new()), xg(BN_new()), yg(BN_new());
  if (!a || !b || !xg || !yg ||
      EC_GROUP_get_curve(group, nullptr, a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xg.get(), yg.get(),
                                      nullptr) != 1)
    return WinErrorFromOpenssl(Err(NTE_FAIL));
  // For the 16-byte ID, ENTL is 128 bits, written as the bytes 0x00 0x80. The whole input is 2 +
  // 16 + 4 × 32 + 64 = 210 bytes.
  constexpr size_t kIdBits = (sizeof(kDefaultId) - 1) * 8;
  std::vector<uint8_t> input = {static_cast<uint8_t>(kIdBits >> 8),
                                static_cast<uint8_t>(kIdBits & 0xFF)};
  input.insert(input.end(), kDefaultId, kDefaultId + sizeof(kDefaultId) - 1);
  for (const BIGNUM* bn : {a.get(), b.get(), xg.get(), yg.get()}) {
    std::vector<uint8_t> bytes;
    if (DWORD err = BigEndian32(bn, &bytes)) return err;
    input.insert(input.end(), bytes.begin(), bytes.end());
  }
  // The public key's X and Y are appended without the 0x04 prefix byte.
  input.insert(input.end(), point.begin() + 1, point.end());
  z->resize(32);
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), z->data(), &len, EVP_sm3(), nullptr) != 1)
    return WinErrorFromOpenssl(Err(NTE_FAIL));
  return 0;
}

// OpenSSL's ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3,
// OCTET STRING C2 }, from the raw C1 || C3 || C2.
DWORD CipherToDer(std::span<const uint8_t> raw, std::vector<uint8_t>* der) {
  // raw must be longer than 96 bytes: x is at 0..31, y at 32..63, C3 at 64..95 and C2 is the rest.
  // Decrypt checks this length before calling.
  UniqueAsn1Sequence seq(sk_ASN1_TYPE_new_null());
  if (!seq) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  auto push = [&](int type, void* value) { return PushAsn1(seq.get(), type, value); };
  auto integer = [](std::span<const uint8_t> bytes) -> void* {
    // The temporary BIGNUM is freed when the lambda returns; only the ASN1_INTEGER built from it
    // leaves, or nullptr on failure.
    UniqueBignum bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    return bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  };
  auto octets = [](std::span<const uint8_t> bytes) -> void* {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    // A string whose contents cannot be set is freed here, so it is not leaked.
    if (s && ASN1_OCTET_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      ASN1_OCTET_STRING_free(s);
      return nullptr;
    }
    return s;
  };
  if (!push(V_ASN1_INTEGER, integer(raw.subspan(0, kCoord))) ||
      !push(V_ASN1_INTEGER, integer(raw.subspan(kCoord, kCoord))) ||
      !push(V_ASN1_OCTET_STRING, octets(raw.subspan(2 * kCoord, 32))) ||
      !push(V_ASN1_OCTET_STRING, octets(raw.subspan(kCipherOverhead))))
    return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  return SequenceDer(seq.get(), der);
}

// Implements the token's SM2 and SM3 operations behind the Implementation interface. It holds no
// state, so the single instance from Sm2TokenImplementation serves every caller.
class Sm2Implementation : public Implementation {
 public:
  DWORD ImpType() const override { return CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE; }
  // The argument is ignored: every caller gets the same three entries, both SM2 key types and SM3,
  // at 256 bits.
  std::span<const PROV_ENUMALGS_EX> Algorithms(DWORD) const override {
    static const PROV_ENUMALGS_EX algs[] = {
        AlgorithmRecord(CALG_SM2_SIGN, kBits, kBits, kBits, "SM2_SIGN", "SM2 Signature"),
        AlgorithmRecord(CALG_SM2_KEYX, kBits, kBits, kBits, "SM2_KEYX", "SM2 Key Exchange"),
        AlgorithmRecord(CALG_SM3, 256, 256, 256, "SM3", "SM3 Hash"),
    };
    return algs;
  }
  bool KeepsCertificates() const override { return true; }
  // Only the exact value SM2_DELETEKEYSET deletes; that flag combined with other bits does not.
  bool DeletesWith(DWORD flags) const override { return flags == SM2_DELETEKEYSET; }

  DWORD HashPrefix(const std::shared_ptr<Context>& ctx, ALG_ID alg,
                   std::vector<uint8_t>* prefix) const override {
    prefix->clear();
    // Only SM3 hashes made in a named container get the Z prefix. Every other hash starts with an
    // empty prefix.
    if (alg != CALG_SM3 || ctx->container.empty()) return 0;
    std::unique_ptr<Key> key;
    DWORD err = OpenStoredKey(ctx, AT_SIGNATURE, &key);
    // The signature key is preferred. The exchange key is tried only when the signature slot
    // reports NTE_NO_KEY, and any other error is returned as is.
    if (err == Err(NTE_NO_KEY)) err = OpenStoredKey(ctx, AT_KEYEXCHANGE, &key);
    // A container without key pairs hashes the message alone.
    if (err == Err(NTE_NO_KEY)) return 0;
    if (err) return err;
    // Z depends on the public key alone, so a decoded key's is kept with it.
    return DerivedFromStoredKey(key->pkey.get(), ComputeZ, prefix);
  }

  ALG_ID SlotAlgorithm(DWORD spec) const override {
    // Every spec other than AT_SIGNATURE maps to the exchange algorithm.
    return spec == AT_SIGNATURE ? CALG_SM2_SIGN : CALG_SM2_KEYX;
  }

  DWORD GenerateKeyPair(DWORD, DWORD bits, UniqueEvpPkey* out) const override {
    // Zero takes the curve's only size. Any value other than 0 or 256 is refused with
    // NTE_BAD_FLAGS.
    if (bits != 0 && bits != kBits) return Err(NTE_BAD_FLAGS);
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0)
      return WinErrorFromOpenssl(Err(NTE_FAIL));
    out->reset(key);
    return 0;
  }

  DWORD SignatureSize(EVP_PKEY*) const override { return kSignature; }

  DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                   std::vector<uint8_t>* signature) const override {
    if (hashAlg != CALG_SM3) return Err(NTE_BAD_ALGID);
    // The digest is signed as given, so it must already be 32 bytes.
    if (digest.size() != 32) return Err(NTE_BAD_HASH);
    if (!IsSm2(key)) return Err(NTE_BAD_KEY);
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // OpenSSL writes the signature DER-encoded in at most EVP_PKEY_get_size bytes. It is decoded
    // to r and s and rewritten in the raw 64-byte form.
    std::vector<uint8_t> der(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = der.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) <= 0)
      return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
    const unsigned char* p = der.data();
    UniqueEcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) return WinErrorFromOpenssl(Err(NTE_FAIL));
    signature->assign(kSignature, 0);
    // BN_bn2lebinpad fills all 32 bytes, zero-padding the high end, so a short r or s still
    // occupies its whole half and s always starts at byte 32.
    if (BN_bn2lebinpad(ECDSA_SIG_get0_r(sig.get()), signature->data(), kCoord) != kCoord ||
        BN_bn2lebinpad(ECDSA_SIG_get0_s(sig.get()), signature->data() + kCoord, kCoord) != kCoord)
      return Err(NTE_FAIL);
    return 0;
  }

  DWORD VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                     std::span<const uint8_t> signature) const override {
    if (hashAlg != CALG_SM3) return Err(NTE_BAD_ALGID);
    // kCoord is passed as the width of each of the two halves of the raw signature.
    return VerifyReversedRs(key, digest, signature, kCoord);
  }

  // Nothing the token is asked for encrypts with SM2.
  DWORD Encrypt(EVP_PKEY*, std::span<const uint8_t>, std::vector<uint8_t>*) const override {
    return Err(NTE_BAD_KEY);
  }

  DWORD Decrypt(EVP_PKEY* key, std::span<const uint8_t> cipher,
                std::vector<uint8_t>* plain) const override {
    if (!IsSm2(key)) return Err(NTE_BAD_KEY);
    // More than 96 bytes means C2 holds at least one byte. A ciphertext over 65536 bytes is
    // refused before any parsing.
    if (cipher.size() <= kCipherOverhead || cipher.size() > kMaxCipher) return Err(NTE_BAD_DATA);
    std::vector<uint8_t> der;
    if (DWORD err = CipherToDer(cipher, &der)) return err;
    UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    // The call with a null buffer only reports the plaintext size. The second call decrypts into a
    // buffer of that size, and the final resize trims it to the bytes actually written.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) <= 0)
      return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
    plain->resize(len);
    if (EVP_PKEY_decrypt(ctx.get(), plain->data(), &len, der.data(), der.size()) <= 0) {
      // Wiped before clearing, since clear leaves the storage holding whatever was partly written.
      OPENSSL_cleanse(plain->data(), plain->size());
      plain->clear();
      return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
    }
    plain->resize(len);
    return 0;
  }

  DWORD ExportPublicBlob(const Key& key, std::vector<uint8_t>* blob) const override {
    return Sm2PublicBlob(key.pkey.get(), key.alg, blob);
  }
  DWORD ExportPrivateBlob(const Key& key, std::vector<uint8_t>* blob) const override {
    return Sm2PrivateBlob(key.pkey.get(), key.alg, blob);
  }

  DWORD ImportPublicBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out,
                         ALG_ID* alg) const override {
    if (DWORD err = ReadHeader(blob, PUBLICKEYBLOB, kPublicBlob, alg)) return err;
    std::vector<uint8_t> point;
    if (DWORD err = ReadPoint(blob, &point)) return err;
    // Without a scalar, MakeKey only checks that the point is on the curve and is not infinity.
    return MakeKey(point, nullptr, out);
  }

  DWORD ImportPrivateBlob(const std::shared_ptr<Context>& ctx, std::span<const uint8_t> blob,
                          DWORD flags, std::unique_ptr<Key>* out) const override {
    BLOBHEADER h{};
    if (blob.size() < sizeof(h)) return Err(NTE_BAD_DATA);
    std::memcpy(&h, blob.data(), sizeof(h));
    // A reserved value of 1 marks the encrypted format. It must be caught before ReadHeader, which
    // rejects any non-zero reserved field.
    if (h.reserved == 1) return ImportEncryptedFormat(ctx, blob, flags, out);
    ALG_ID alg = 0;
    if (DWORD err = ReadHeader(blob, PRIVATEKEYBLOB, kPrivateBlob, &alg)) return err;
    std::vector<uint8_t> point, scalar;
    if (DWORD err = ReadPoint(blob, &point)) return err;
    // The scalar is wiped on every path after this, whether the field check, the range check or
    // the key build failed.
    DWORD err = GetField(blob.subspan(kPublicBlob, kField), &scalar);
    UniqueEvpPkey pkey;
    if (!err) err = KeyFromScalar(scalar, &pkey);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    if (err) return err;
    // The stated point must be the scalar's own.
    std::vector<uint8_t> derived;
    if (DWORD e = PublicPoint(pkey.get(), &derived)) return e;
    if (derived != point) return Err(NTE_BAD_DATA);
    // The blob's algorithm picks the slot: a signature key goes to AT_SIGNATURE and an exchange
    // key to AT_KEYEXCHANGE.
    DWORD spec = alg == CALG_SM2_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    return InstallKeyPair(ctx, spec, alg, (flags & CRYPT_EXPORTABLE) != 0, std::move(pkey), out);
  }

 private:
  // The key pair lands in the exchange slot; a ciphertext that does not
  // decrypt with the slot's current key changes nothing.
  DWORD ImportEncryptedFormat(const std::shared_ptr<Context>& ctx, std::span<const uint8_t> blob,
                              DWORD flags, std::unique_ptr<Key>* out) const {
    // Needs a named container, because the ciphertext is opened with that container's stored
    // exchange key.
    if (ctx->container.empty()) return Err(NTE_BAD_KEYSET);
    EncryptedFormat format;
    if (DWORD err = ParseEncryptedFormat(blob, false, &format)) return err;
    if (format.alg != CALG_SM2_KEYX) return Err(NTE_BAD_ALGID);
    // The plaintext is the 32-byte private key, so the length is fixed.
    if (format.material.size() != kCipherOverhead + kCoord) return Err(NTE_BAD_DATA);

    // The material is 96 + 32 = 128 bytes. An empty exchange slot or a failed decryption returns
    // its error before anything is installed.
    std::unique_ptr<Key> exchange;
    if (DWORD err = OpenStoredKey(ctx, AT_KEYEXCHANGE, &exchange)) return err;
    std::vector<uint8_t> scalar;
    if (DWORD err = Decrypt(exchange->pkey.get(), format.material, &scalar)) return err;
    UniqueEvpPkey pkey;
    // A plaintext length other than 32 is refused, and the plaintext is wiped whether or not the
    // key was built.
    DWORD err = scalar.size() == kCoord ? KeyFromScalar(scalar, &pkey) : Err(NTE_BAD_DATA);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    if (err) return err;
    return InstallKeyPair(ctx, AT_KEYEXCHANGE, CALG_SM2_KEYX, (flags & CRYPT_EXPORTABLE) != 0,
                          std::move(pkey), out);
  }
};

}  // namespace

DWORD Sm2PublicBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob) {
  std::vector<uint8_t> point;
  if (DWORD err = PublicPoint(key, &point)) return err;
  *blob = BlobHeader(PUBLICKEYBLOB, alg);
  // X comes from point bytes 1 to 32 and Y from bytes 33 to 64, giving 12 + 64 + 64 = 140 bytes.
  PutField(std::span(point).subspan(1, kCoord), blob);
  PutField(std::span(point).subspan(1 + kCoord, kCoord), blob);
  return 0;
}

DWORD Sm2PrivateBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob) {
  std::vector<uint8_t> point;
  if (DWORD err = PublicPoint(key, &point)) return err;
  // EVP_PKEY_get_bn_param allocates the BIGNUM, which d then owns. A public-only key has no
  // private parameter and gives NTE_BAD_KEY.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  UniqueBignum d(raw);
  std::vector<uint8_t> scalar;
  if (DWORD err = BigEndian32(d.get(), &scalar)) return err;
  *blob = BlobHeader(PRIVATEKEYBLOB, alg);
  PutField(std::span(point).subspan(1, kCoord), blob);
  PutField(std::span(point).subspan(1 + kCoord, kCoord), blob);
  // D follows X and Y and brings the blob to 204 bytes. The local big-endian copy is wiped
  // straight after.
  PutField(scalar, blob);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return 0;
}

// A function-local static, so the one instance is built on first call and every call returns the
// same pointer.
const Implementation* Sm2TokenImplementation() {
  static const Sm2Implementation sm2;
  return &sm2;
}

}  // namespace venk::platform::csp
