// RSA key blobs: BLOBHEADER, RSAPUBKEY, then the integers least significant
// byte first (modulus; for a private key also prime1, prime2, exponent1,
// exponent2, coefficient, private exponent). Blobs given to import come from
// outside: every length is checked against the buffer before it is read.
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "platform/csp_internal.h"

namespace venk::platform::csp {
namespace {

// ReadHeader accepts bit lengths only in this range and only as multiples of 16, so the bits / 16
// in PrivateLayout is always exact.
constexpr DWORD kMinBits = 384;
constexpr DWORD kMaxBits = 16384;
// Offset of the first integer in every blob; both export and import count their field offsets from
// here.
constexpr size_t kHeaderSize = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);

// One OpenSSL parameter name paired with its fixed width: export pads each number to this width,
// and import reads exactly this many bytes for it.
struct Component {
  const char* param;
  size_t bytes;  // field size in the blob
};

// Private blob fields after the header, in order, for a modulus of `bits`.
std::vector<Component> PrivateLayout(DWORD bits) {
  // For 2048 bits, full is 256 and half is 128, so the body is 256 + 5 * 128 + 256 = 1152 bytes.
  size_t full = bits / 8, half = bits / 16;
  return {{OSSL_PKEY_PARAM_RSA_N, full},         {OSSL_PKEY_PARAM_RSA_FACTOR1, half},
          {OSSL_PKEY_PARAM_RSA_FACTOR2, half},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, half},
          {OSSL_PKEY_PARAM_RSA_EXPONENT2, half}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half},
          {OSSL_PKEY_PARAM_RSA_D, full}};
}

// Resizing to kHeaderSize drops whatever the vector held before, so the integers appended
// afterwards start at kHeaderSize; reserved is written as 0, which RsaFromPrivateBlob later
// demands.
void PutHeader(std::vector<uint8_t>* blob, BYTE type, ALG_ID alg, DWORD magic, DWORD bits,
               DWORD exponent) {
  BLOBHEADER h{type, CUR_BLOB_VERSION, 0, alg};
  RSAPUBKEY r{magic, bits, exponent};
  blob->resize(kHeaderSize);
  std::memcpy(blob->data(), &h, sizeof(h));
  std::memcpy(blob->data() + sizeof(h), &r, sizeof(r));
}

// Rejects non-RSA keys and exponents wider than four bytes, because RSAPUBKEY stores the exponent
// as a DWORD; 65537 needs three bytes and passes.
DWORD KeyShape(EVP_PKEY* key, DWORD* bits, DWORD* exponent) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Err(NTE_BAD_KEY);
  BIGNUM* e = nullptr;
  if (!EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e))
    return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  // Frees e on every return below, including the too-wide rejection.
  UniqueBignum holder(e);
  if (BN_num_bytes(e) > 4) return Err(NTE_BAD_KEY);
  *exponent = static_cast<DWORD>(BN_get_word(e));
  *bits = static_cast<DWORD>(EVP_PKEY_get_bits(key));
  return 0;
}

// Grows the blob by exactly `bytes` and writes the number least significant byte first,
// zero-filled at the high end; BN_bn2lebinpad returns negative when the number needs more than
// `bytes`, which is reported as NTE_BAD_KEY after the blob has already grown.
DWORD AppendLittleEndian(EVP_PKEY* key, const char* param, size_t bytes,
                         std::vector<uint8_t>* blob) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, param, &raw)) return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  UniqueBignum bn(raw);
  size_t at = blob->size();
  blob->resize(at + bytes);
  if (BN_bn2lebinpad(bn.get(), blob->data() + at, static_cast<int>(bytes)) < 0)
    return Err(NTE_BAD_KEY);
  return 0;
}

// Copies with memcpy so that an unaligned buffer can be read; the order of the checks decides the
// error code, e.g. 1000 bits passes type, version, algorithm and magic, then fails 1000 % 16 == 8
// with NTE_BAD_LEN. The body length is left to the callers.
DWORD ReadHeader(std::span<const uint8_t> blob, BYTE type, DWORD magic, BLOBHEADER* h,
                 RSAPUBKEY* r) {
  if (blob.size() < kHeaderSize) return Err(NTE_BAD_DATA);
  std::memcpy(h, blob.data(), sizeof(*h));
  std::memcpy(r, blob.data() + sizeof(*h), sizeof(*r));
  if (h->bType != type) return Err(NTE_BAD_TYPE);
  if (h->bVersion != CUR_BLOB_VERSION) return Err(NTE_BAD_VER);
  if (h->aiKeyAlg != CALG_RSA_KEYX && h->aiKeyAlg != CALG_RSA_SIGN) return Err(NTE_BAD_ALGID);
  if (r->magic != magic) return Err(NTE_BAD_DATA);
  if (r->bitlen < kMinBits || r->bitlen > kMaxBits || r->bitlen % 16 != 0 || r->pubexp == 0)
    return Err(NTE_BAD_LEN);
  return 0;
}

// The bignum goes into keep before it is pushed, so it is freed on either failure, and it stays
// alive while the builder still refers to it until Build turns the builder into parameters.
DWORD PushLittleEndian(OSSL_PARAM_BLD* bld, const char* param, std::span<const uint8_t> bytes,
                       std::vector<UniqueBignum>* keep) {
  BIGNUM* bn = BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  if (!bn) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  keep->emplace_back(bn);
  if (!OSSL_PARAM_BLD_push_BN(bld, param, bn)) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  return 0;
}

// Any failure, including OpenSSL refusing the numbers as a key, becomes NTE_BAD_DATA; out is reset
// only on success.
DWORD Build(OSSL_PARAM_BLD* bld, int selection, UniqueEvpPkey* out) {
  UniqueParams params(OSSL_PARAM_BLD_to_param(bld));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) <= 0)
    return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  out->reset(key);
  return 0;
}

// Wipes the contents of every element before freeing: the sequence may hold
// a private key's numbers.
void FreeAsn1SequenceCleansed(ASN1_SEQUENCE_ANY* seq) {
  // The value is a union, so null, boolean and object elements are skipped because they do not
  // hold an ASN1_STRING.
  for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
    if (t && t->type != V_ASN1_NULL && t->type != V_ASN1_BOOLEAN && t->type != V_ASN1_OBJECT &&
        t->value.asn1_string && t->value.asn1_string->data)
      OPENSSL_cleanse(t->value.asn1_string->data,
                      static_cast<size_t>(t->value.asn1_string->length));
  }
  FreeAsn1Sequence(seq);
}
using CleansedAsn1Sequence =
    std::unique_ptr<ASN1_SEQUENCE_ANY, OsslDeleter<ASN1_SEQUENCE_ANY, FreeAsn1SequenceCleansed>>;

// A two-prime RSAPrivateKey (version 0 and eight positive integers, nothing
// after it), built from its numbers; null for anything else.
UniqueEvpPkey RsaFromPkcs1(std::span<const uint8_t> der) {
  // Same order as the eight integers after the version in RSAPrivateKey: n, e, d, p, q, dp, dq,
  // qinv.
  static constexpr const char* kNumbers[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  const unsigned char* p = der.data();
  // d2i advances p, so comparing p with the end rejects trailing bytes; nine elements means the
  // version plus the eight numbers.
  CleansedAsn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  if (!seq || p != der.data() + der.size() || sk_ASN1_TYPE_num(seq.get()) != 9) return nullptr;
  // Only DER that encodes back to the same bytes: the generic parser takes
  // forms (a SEQUENCE tag without its constructed bit) that OpenSSL's key
  // decoder refuses.
  unsigned char* again = nullptr;
  const int againLen = i2d_ASN1_SEQUENCE_ANY(seq.get(), &again);
  const bool canonical = againLen > 0 && static_cast<size_t>(againLen) == der.size() &&
                         std::memcmp(again, der.data(), der.size()) == 0;
  // The re-encoding holds the private numbers too, so it is cleared before it is freed.
  if (again) OPENSSL_clear_free(again, static_cast<size_t>(againLen));
  if (!canonical) return nullptr;
  const ASN1_TYPE* version = sk_ASN1_TYPE_value(seq.get(), 0);
  // Version 1 (multi-prime) or a non-integer version gives null.
  if (version->type != V_ASN1_INTEGER || ASN1_INTEGER_get(version->value.integer) != 0)
    return nullptr;
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  std::vector<UniqueBignum> keep;
  for (int i = 0; i < 8; ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i + 1);
    if (t->type != V_ASN1_INTEGER) return nullptr;
    // Secure bignums put the numbers in the part of the parameters that is
    // wiped when they are freed.
    UniqueBignum bn(BN_secure_new());
    // Zero is refused for any of the eight numbers; a failure here returns null, and bn frees
    // itself.
    if (!bn || !ASN1_INTEGER_to_BN(t->value.integer, bn.get()) || BN_is_zero(bn.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), kNumbers[i], bn.get()))
      return nullptr;
    // Kept until Build, because the builder still points at each bignum.
    keep.push_back(std::move(bn));
  }
  UniqueEvpPkey key;
  // Build returns 0 on success, so a nonzero result maps to null.
  if (Build(bld.get(), EVP_PKEY_KEYPAIR, &key)) return nullptr;
  return key;
}

}  // namespace

// Turns little-endian blob order into big-endian order and back, e.g. {1, 2, 3} becomes {3, 2, 1}.
std::vector<uint8_t> Reversed(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.rbegin(), bytes.rend());
}

// The signature is r then s, each `half` bytes with the least significant byte first; they are
// re-encoded as a DER ECDSA signature for EVP_PKEY_verify. With half 32 the signature must be
// exactly 64 bytes.
DWORD VerifyReversedRs(EVP_PKEY* key, std::span<const uint8_t> digest,
                       std::span<const uint8_t> signature, size_t half) {
  if (half == 0 || signature.size() != 2 * half) return Err(NTE_BAD_SIGNATURE);
  UniqueEcdsaSig sig(ECDSA_SIG_new());
  UniqueBignum r(BN_lebin2bn(signature.data(), static_cast<int>(half), nullptr));
  UniqueBignum s(BN_lebin2bn(signature.data() + half, static_cast<int>(half), nullptr));
  // ECDSA_SIG_set0 takes r and s only when it succeeds, so on this path the unique pointers still
  // free them.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  r.release();  // owned by sig from here on
  s.release();
  unsigned char* raw = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &raw);
  UniqueOsslBytes der(raw);
  if (len <= 0) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // ok stays 0 if the context or its init fails; EVP_PKEY_verify gives 0 for a mismatch and a
  // negative value for an error, and every result other than 1 becomes NTE_BAD_SIGNATURE.
  const int ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0
                     ? EVP_PKEY_verify(ctx.get(), der.get(), static_cast<size_t>(len),
                                       digest.data(), digest.size())
                     : 0;
  return ok == 1 ? 0 : WinErrorFromOpenssl(Err(NTE_BAD_SIGNATURE));
}

// *pdwDataLen always receives the full size. A null pbData is a size query that succeeds, and a
// short buffer gets ERROR_MORE_DATA: with room 10 and 16 bytes of data, nothing is copied and
// *pdwDataLen becomes 16.
DWORD CopyOut(std::span<const uint8_t> data, BYTE* pbData, DWORD* pdwDataLen) {
  if (!pdwDataLen) return ERROR_INVALID_PARAMETER;
  DWORD room = *pdwDataLen;
  *pdwDataLen = static_cast<DWORD>(data.size());
  if (!pbData) return 0;
  if (room < data.size()) return ERROR_MORE_DATA;
  std::copy(data.begin(), data.end(), pbData);
  return 0;
}

DWORD ParseEncryptedFormat(std::span<const uint8_t> blob, bool withKeyBits, EncryptedFormat* out) {
  // Longest key material a blob may point at.
  constexpr size_t kMaxMaterial = 64 * 1024;
  // After the header: the algorithm again, the key bits, the material bits.
  const size_t fields = withKeyBits ? 3 : 2;
  // Covers every read that next makes: without key bits, 8 + 8 + pointer size bytes, which is
  // exactly where the last read ends, since reading starts at offset 4.
  if (blob.size() < sizeof(BLOBHEADER) + 4 * fields + sizeof(const uint8_t*))
    return Err(NTE_BAD_DATA);
  DWORD alg = 0, alg2 = 0, materialBits = 0;
  const uint8_t* material = nullptr;
  // Offset 4 is aiKeyAlg inside BLOBHEADER, so alg is the header's own algorithm and alg2 its
  // repeat after the header; the two must match.
  size_t at = 4;
  auto next = [&](void* field, size_t size) {
    std::memcpy(field, blob.data() + at, size);
    at += size;
  };
  next(&alg, 4);
  next(&alg2, 4);
  if (withKeyBits) next(&out->keyBits, 4);
  next(&materialBits, 4);
  next(&material, sizeof(material));
  if (alg != alg2) return Err(NTE_BAD_ALGID);
  // 256 material bits give 32 bytes; 12 bits fail the % 8 check, and anything over 64 KiB is
  // refused.
  size_t length = materialBits / 8;
  if (!material || materialBits % 8 || length == 0 || length > kMaxMaterial)
    return Err(NTE_BAD_DATA);
  out->alg = alg;
  out->material = {material, length};
  return 0;
}

// Header, then the modulus padded to bits / 8 bytes: with the 8-byte BLOBHEADER and 12-byte
// RSAPUBKEY, a 2048-bit key gives 20 + 256 = 276 bytes.
DWORD RsaPublicBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob) {
  DWORD bits = 0, exponent = 0;
  if (DWORD err = KeyShape(key, &bits, &exponent)) return err;
  PutHeader(blob, PUBLICKEYBLOB, alg, RSA1_MAGIC, bits, exponent);
  return AppendLittleEndian(key, OSSL_PKEY_PARAM_RSA_N, bits / 8, blob);
}

// Appends the fields in PrivateLayout order; a failure partway leaves the blob partly filled.
DWORD RsaPrivateBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob) {
  DWORD bits = 0, exponent = 0;
  if (DWORD err = KeyShape(key, &bits, &exponent)) return err;
  PutHeader(blob, PRIVATEKEYBLOB, alg, RSA2_MAGIC, bits, exponent);
  for (const Component& c : PrivateLayout(bits))
    if (DWORD err = AppendLittleEndian(key, c.param, c.bytes, blob)) return err;
  return 0;
}

DWORD RsaFromPublicBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out, ALG_ID* alg) {
  BLOBHEADER h;
  RSAPUBKEY r;
  if (DWORD err = ReadHeader(blob, PUBLICKEYBLOB, RSA1_MAGIC, &h, &r)) return err;
  // ReadHeader already guaranteed at least kHeaderSize bytes, so the subtraction cannot wrap;
  // bytes past the modulus are ignored.
  if (blob.size() - kHeaderSize < r.bitlen / 8) return Err(NTE_BAD_DATA);
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return Err(NTE_NO_MEMORY);
  std::vector<UniqueBignum> keep;
  if (DWORD err = PushLittleEndian(bld.get(), OSSL_PKEY_PARAM_RSA_N,
                                   blob.subspan(kHeaderSize, r.bitlen / 8), &keep))
    return err;
  uint8_t e[4];
  // The exponent's four in-memory bytes go through the same little-endian path as the modulus.
  std::memcpy(e, &r.pubexp, 4);
  if (DWORD err = PushLittleEndian(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, &keep)) return err;
  *alg = h.aiKeyAlg;
  // *alg is written before Build, so it is set even when Build fails.
  return Build(bld.get(), EVP_PKEY_PUBLIC_KEY, out);
}

DWORD RsaFromPrivateBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out, ALG_ID* alg) {
  BLOBHEADER h;
  RSAPUBKEY r;
  if (DWORD err = ReadHeader(blob, PRIVATEKEYBLOB, RSA2_MAGIC, &h, &r)) return err;
  // PutHeader always writes reserved as 0, and anything else is refused here.
  if (h.reserved != 0) return Err(NTE_BAD_DATA);
  auto layout = PrivateLayout(r.bitlen);
  size_t need = 0;
  for (const Component& c : layout) need += c.bytes;
  // For 2048 bits, need is 1152, checked once so that every subspan below stays inside the blob.
  if (blob.size() - kHeaderSize < need) return Err(NTE_BAD_DATA);
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return Err(NTE_NO_MEMORY);
  std::vector<UniqueBignum> keep;
  uint8_t e[4];
  std::memcpy(e, &r.pubexp, 4);
  if (DWORD err = PushLittleEndian(bld.get(), OSSL_PKEY_PARAM_RSA_E, e, &keep)) return err;
  size_t at = kHeaderSize;
  for (const Component& c : layout) {
    if (DWORD err = PushLittleEndian(bld.get(), c.param, blob.subspan(at, c.bytes), &keep))
      return err;
    at += c.bytes;
  }
  *alg = h.aiKeyAlg;
  return Build(bld.get(), EVP_PKEY_KEYPAIR, out);
}

// After ASN1_TYPE_set, t owns value; t is released only once the stack holds it, so a failed push
// frees both.
bool PushAsn1(ASN1_SEQUENCE_ANY* seq, int type, void* value) {
  UniqueAsn1Type t(ASN1_TYPE_new());
  if (!t || !value) return false;
  ASN1_TYPE_set(t.get(), type, value);
  if (sk_ASN1_TYPE_push(seq, t.get()) <= 0) return false;
  (void)t.release();
  return true;
}

// With out null, i2d allocates the encoding, which is copied into der and then freed.
DWORD SequenceDer(const ASN1_SEQUENCE_ANY* seq, std::vector<uint8_t>* der) {
  unsigned char* out = nullptr;
  int len = i2d_ASN1_SEQUENCE_ANY(seq, &out);
  if (len <= 0) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  der->assign(out, out + len);
  OPENSSL_free(out);
  return 0;
}

// Encodes SEQUENCE { n, e }, the PKCS#1 RSAPublicKey form, from the key's own parameters.
DWORD RsaPublicKeyDer(EVP_PKEY* key, std::vector<uint8_t>* der) {
  UniqueAsn1Sequence seq(sk_ASN1_TYPE_new_null());
  if (!seq) return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  for (const char* param : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E}) {
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, param, &raw)) return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
    UniqueBignum bn(raw);
    if (!PushAsn1(seq.get(), V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr)))
      return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  }
  return SequenceDer(seq.get(), der);
}

// The strict two-prime PKCS#1 path is tried first; errors it queued are cleared before
// d2i_AutoPrivateKey guesses the format, and null comes back if both fail.
UniqueEvpPkey DecodePrivateKey(std::span<const uint8_t> der) {
  if (UniqueEvpPkey key = RsaFromPkcs1(der)) return key;
  ERR_clear_error();
  const unsigned char* p = der.data();
  return UniqueEvpPkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace venk::platform::csp
