/*
 * Plays the CA side of an enrollment for tests. ReadPkcs10 decodes the Base64, walks the request
 * with a small TLV splitter (Elements, Children, OidOf), verifies its signature, and extracts the
 * subject, the signing key, and for the double form the challenge and exchange key. IssuingCA
 * builds a self-signed root once per instance and issues end-entity certificates under it,
 * numbered by a serial counter shared by every instance. The envelope helpers then encrypt an
 * issued private key to the exchange key. RsaEnvelope goes through a Triple DES session key,
 * Sm2Ciphertext and Sm2Envelope through SM2 directly, and both are wrapped by EnvelopePart,
 * Base64Text and the fixed-width fields of EnvelopeText.
 */
#include "tests/support/TestCAEnroll.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace venk::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Every failure in this file ends here as a std::runtime_error, so a test stops on a malformed
// request instead of reading on.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// One element as OpenSSL's TLV reader sees it.
struct Tlv {
  int tag = 0;
  int cls = 0;
  // start is the first header byte and content the first content byte. Both point into the
  // caller's buffer, which must outlive the Tlv.
  const unsigned char* start = nullptr;
  const unsigned char* content = nullptr;
  long length = 0;
  // Header plus content: for a SEQUENCE beginning 30 82 01 00, content - start is 4 and whole() is
  // 4 + 256 = 260.
  long whole() const { return static_cast<long>(content - start) + length; }
};

// Splits a run of consecutive DER elements into Tlvs without descending into them. A set 0x80 bit
// from ASN1_get_object, or content running past end, throws.
std::vector<Tlv> Elements(const unsigned char* p, long size) {
  std::vector<Tlv> out;
  const unsigned char* end = p + size;
  while (p < end) {
    Tlv t;
    t.start = p;
    const int ret = ASN1_get_object(&p, &t.length, &t.tag, &t.cls, static_cast<long>(end - p));
    Check(!(ret & 0x80) && p + t.length <= end, "request element");
    t.content = p;
    p += t.length;
    out.push_back(t);
  }
  return out;
}
// Goes one level down by splitting an element's content; calls are chained to reach nested fields.
std::vector<Tlv> Children(const Tlv& t) { return Elements(t.content, t.length); }

// Re-reads the whole element as an OBJECT IDENTIFIER and returns it in dotted numeric form (the
// flag 1 suppresses names), so the comparisons below are against dotted strings.
std::string OidOf(const Tlv& t) {
  const unsigned char* p = t.start;
  UniqueAsn1Object obj(d2i_ASN1_OBJECT(nullptr, &p, t.whole()));
  Check(obj != nullptr, "OID");
  char text[128] = {};
  OBJ_obj2txt(text, sizeof(text), obj.get(), 1);
  return text;
}

// CR and LF are dropped first so the request's 64-character lines decode as one block.
// EVP_DecodeBlock counts '=' padding as zero bytes, so the trailing '=' count is subtracted:
// "QQ==" gives n = 3 and pad = 2, leaving one byte.
Bytes FromBase64(const std::string& text) {
  std::string flat;
  for (char c : text)
    if (c != '\r' && c != '\n') flat.push_back(c);
  Bytes out(flat.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(flat.data()),
                                static_cast<int>(flat.size()));
  Check(n >= 0, "Base64");
  size_t pad = 0;
  while (pad < 2 && pad < flat.size() && flat[flat.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Builds an SM2 public key from an uncompressed point (0x04, X, Y) through OpenSSL's parameter
// builder.
UniqueEvpPkey Sm2FromPoint(const Bytes& point) {
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  Check(bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
            OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size()),
        "SM2 point");
  UniqueParams params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  Check(params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
        "SM2 public key");
  return UniqueEvpPkey(key);
}

// The exchange key of the double form: RSA as RSAPublicKey; SM2 as the
// 136-byte form, X and Y big-endian at the front of two 64-byte fields.
UniqueEvpPkey ExchangeKey(const Bytes& key, bool sm2) {
  // For RSA, the bytes must be exactly one RSAPublicKey, with nothing left over after parsing.
  if (!sm2) {
    const unsigned char* p = key.data();
    UniqueEvpPkey pkey(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.size())));
    Check(pkey && p == key.data() + key.size(), "RSA exchange key");
    return pkey;
  }
  Check(key.size() == 136, "SM2 exchange key size");
  // Bytes 8 to 39 give X and bytes 72 to 103 give Y, 32 bytes each, so the point is 1 + 32 + 32 =
  // 65 bytes. The other bytes of the 136 are not read.
  Bytes point = {0x04};
  point.insert(point.end(), key.begin() + 8, key.begin() + 40);
  point.insert(point.end(), key.begin() + 72, key.begin() + 104);
  return Sm2FromPoint(point);
}

void VerifySignature(EVP_PKEY* key, const std::string& algorithm, const Tlv& info,
                     const Tlv& bits) {
  // Only these three signature OIDs are accepted, each mapped to its digest; any other gives null,
  // and the Check below throws.
  const EVP_MD* md = algorithm == "1.2.840.113549.1.1.5"   ? EVP_sha1()
                     : algorithm == "1.2.840.113549.1.1.4" ? EVP_md5()
                     : algorithm == "1.2.156.10197.1.501"  ? EVP_sm3()
                                                           : nullptr;
  // The BIT STRING's first content byte counts unused bits and must be 0. The signature is the
  // bytes after it.
  Check(md != nullptr && bits.length > 1 && bits.content[0] == 0, "signature algorithm");
  UniqueEvpMdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  Check(ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1, "verify init");
  // An SM3 signature is taken as SM2, so the signer ID is set on the key context that
  // EVP_DigestVerifyInit created, before verifying.
  if (md == EVP_sm3()) {
    static const char kId[] = "1234567812345678";
    Check(EVP_PKEY_CTX_set1_id(pctx, kId, sizeof(kId) - 1) == 1, "SM2 ID");
  }
  // The signed data is the request info exactly as received, header included, so no re-encoding
  // can alter what is checked.
  Check(EVP_DigestVerify(ctx.get(), bits.content + 1, static_cast<size_t>(bits.length - 1),
                         info.start, static_cast<size_t>(info.whole())) == 1,
        "request signature");
}

// Unlike the TestCA helper, the issuer is a separate certificate, so an authority key identifier
// is taken from the issuer's subject key identifier.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// i2d_X509 with a null target allocates the buffer, which is copied out and freed.
Bytes Der(X509* x) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Check(n > 0, "certificate DER");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Holds the fields shared by root and issued certificates: version value 2 (X.509 v3), validity
// from an hour ago for 365 days, and the public key. The caller adds extensions and the signature.
UniqueX509 Build(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* key, long serial) {
  UniqueX509 x(X509_new());
  Check(x && X509_set_version(x.get(), 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial) == 1 &&
            X509_set_subject_name(x.get(), subject) == 1 &&
            X509_set_issuer_name(x.get(), issuer) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 86400) &&
            X509_set_pubkey(x.get(), key) == 1,
        "certificate fields");
  return x;
}

// Asks for the ciphertext size with a null output first, then encrypts and trims to the length
// actually written. RSA uses PKCS#1 v1.5 padding; otherwise the key's own scheme applies, which
// for SM2 yields the DER form Sm2Ciphertext parses.
Bytes Encrypt(EVP_PKEY* key, const Bytes& plain, bool rsa) {
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  Check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1, "encrypt init");
  if (rsa) Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "padding");
  size_t len = 0;
  Check(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) == 1, "size");
  Bytes out(len);
  Check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) == 1, "encrypt");
  out.resize(len);
  return out;
}

// A coordinate read as an INTEGER loses its leading zero bytes. Padding it back to 32 bytes keeps
// C1 at a fixed 64 bytes, and a larger value throws.
Bytes Padded32(const ASN1_INTEGER* integer) {
  UniqueBignum bn(ASN1_INTEGER_to_BN(integer, nullptr));
  Bytes out(32);
  Check(bn && BN_bn2binpad(bn.get(), out.data(), 32) == 32, "coordinate");
  return out;
}

}  // namespace

// A request is SEQUENCE { info, algorithm, BIT STRING }. Info is version, subject, key, and an
// optional [0] attribute block, hence 3 or 4 elements.
ReadRequest ReadPkcs10(const std::string& base64) {
  const Bytes der = FromBase64(base64);
  const auto top = Elements(der.data(), static_cast<long>(der.size()));
  Check(top.size() == 1 && top[0].tag == V_ASN1_SEQUENCE, "request");
  const auto request = Children(top[0]);
  Check(request.size() == 3 && request[2].tag == V_ASN1_BIT_STRING, "request parts");
  const auto info = Children(request[0]);
  Check(info.size() == 3 || info.size() == 4, "request info");
  const auto algorithm = Children(request[1]);
  Check(!algorithm.empty(), "signature algorithm");

  ReadRequest out;
  const unsigned char* p = info[1].start;
  out.subject.reset(d2i_X509_NAME(nullptr, &p, info[1].whole()));
  Check(out.subject != nullptr, "subject");
  p = info[2].start;
  out.signKey.reset(d2i_PUBKEY(nullptr, &p, info[2].whole()));
  Check(out.signKey != nullptr, "public key");
  // Descends from the SubjectPublicKeyInfo to its AlgorithmIdentifier and then to that
  // identifier's first element, the key algorithm OID; an elliptic-curve key OID marks the request
  // as SM2. This must precede the attributes, because the exchange key is parsed by family.
  const std::string keyOid = OidOf(Children(Children(info[2])[0])[0]);
  out.sm2 = keyOid == "1.2.840.10045.2.1";
  // The request's signature is checked with the key it certifies.
  VerifySignature(out.signKey.get(), OidOf(algorithm[0]), request[0], request[2]);

  // Only the four-element form has attributes. Each is read as SEQUENCE { OID, value }, with the
  // value taken directly rather than from inside a SET.
  if (info.size() == 4) {
    Check(info[3].cls == V_ASN1_CONTEXT_SPECIFIC && info[3].tag == 0, "attributes");
    for (const Tlv& attribute : Children(info[3])) {
      const auto pair = Children(attribute);
      Check(pair.size() == 2, "attribute");
      const std::string oid = OidOf(pair[0]);
      if (oid == "1.2.840.113549.1.9.7") {
        // The challenge is the raw content of the value element, whatever its string tag.
        out.challenge.assign(reinterpret_cast<const char*>(pair[1].content),
                             static_cast<size_t>(pair[1].length));
      } else if (oid == "1.2.840.113549.1.9.63") {
        Check(pair[1].tag == V_ASN1_OCTET_STRING, "exchange key value");
        // The value's OCTET STRING wraps one DER SEQUENCE whose second field holds the key bytes
        // in the form ExchangeKey expects.
        const auto inner = Elements(pair[1].content, pair[1].length);
        Check(inner.size() == 1, "exchange key sequence");
        const auto fields = Children(inner[0]);
        Check(fields.size() == 2 && fields[1].tag == V_ASN1_OCTET_STRING, "exchange key fields");
        out.exchangeKey =
            ExchangeKey(Bytes(fields[1].content, fields[1].content + fields[1].length), out.sm2);
      }
    }
    // A request with attributes but no exchange key attribute is rejected; a three-element request
    // returns without one.
    Check(out.exchangeKey != nullptr, "no exchange key");
  }
  return out;
}

// The CA key is fresh for each instance. The root is self-issued with serial 1, CA:TRUE and a
// hashed subject key identifier, and only its DER is kept.
IssuingCA::IssuingCA(bool sm2) : sm2_(sm2), key_(sm2 ? NewSm2Key() : NewRsaKey(2048)) {
  UniqueX509Name name(X509_NAME_new());
  Check(name && X509_NAME_add_entry_by_txt(
                    name.get(), "O", MBSTRING_UTF8,
                    reinterpret_cast<const unsigned char*>("Enrollment Test CA"), -1, -1, 0) == 1,
        "CA name");
  UniqueX509 x = Build(name.get(), name.get(), key_.get(), 1);
  AddExtension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issued certificates take their authority key identifier from this extension.
  AddExtension(x.get(), x.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(x.get(), key_.get(), sm2_ ? EVP_sm3() : EVP_sha256()) > 0, "root signature");
  root_ = Der(x.get());
}

std::vector<uint8_t> IssuingCA::Issue(const X509_NAME* subject, EVP_PKEY* key,
                                      const std::string& keyUsage) {
  // The root is decoded from root_ on every call to supply the issuer name and key identifier.
  const unsigned char* p = root_.data();
  UniqueX509 root(d2i_X509(nullptr, &p, static_cast<long>(root_.size())));
  Check(root != nullptr, "root");
  // Serials are unique across every CA of the process: tests select by serial.
  static long next = 0x5E00;
  UniqueX509 x = Build(subject, X509_get_subject_name(root.get()), key, ++next);
  AddExtension(x.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(x.get(), root.get(), NID_key_usage, "critical," + keyUsage);
  AddExtension(x.get(), root.get(), NID_authority_key_identifier, "keyid");
  // The certificate is signed with the CA key, while the key it certifies is the caller's.
  Check(X509_sign(x.get(), key_.get(), sm2_ ? EVP_sm3() : EVP_sha256()) > 0, "signature");
  return Der(x.get());
}

// Draws fresh keys until the private exponent is bits/8 bytes and both CRT exponents are bits/16
// bytes, e.g. 256 and 128 for 2048 bits. A key with any shorter value is discarded, and the loop
// has no bound.
UniqueEvpPkey NewFullRsaKey(int bits) {
  for (;;) {
    UniqueEvpPkey key = NewRsaKey(bits);
    bool full = true;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2}) {
      BIGNUM* raw = nullptr;
      Check(EVP_PKEY_get_bn_param(key.get(), name, &raw) == 1, "RSA parameter");
      UniqueBignum bn(raw);
      const int want = std::string(name) == OSSL_PKEY_PARAM_RSA_D ? bits / 8 : bits / 16;
      full = full && BN_num_bytes(bn.get()) == want;
    }
    if (full) return key;
  }
}

std::vector<uint8_t> EnvelopePart(const std::vector<uint8_t>& payload) {
  UniqueAsn1Sequence seq(sk_ASN1_TYPE_new_null());
  ASN1_INTEGER* version = ASN1_INTEGER_new();
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  UniqueAsn1Type first(ASN1_TYPE_new()), second(ASN1_TYPE_new());
  Check(seq && version && octets && first && second && ASN1_INTEGER_set(version, 1) == 1 &&
            ASN1_OCTET_STRING_set(octets, payload.data(), static_cast<int>(payload.size())) == 1,
        "envelope part");
  // ASN1_TYPE_set hands version and octets to the types, and the pushes below release the types
  // into the stack, which then owns them.
  ASN1_TYPE_set(first.get(), V_ASN1_INTEGER, version);
  ASN1_TYPE_set(second.get(), V_ASN1_OCTET_STRING, octets);
  Check(sk_ASN1_TYPE_push(seq.get(), first.release()) > 0 &&
            sk_ASN1_TYPE_push(seq.get(), second.release()) > 0,
        "envelope part push");
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  Check(n > 0, "envelope part DER");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The buffer holds four characters per three bytes, plus one partial block and EVP_EncodeBlock's
// terminating NUL, and is then cut to the returned length: 4 bytes get 9 slots and 8 characters.
std::string Base64Text(const std::vector<uint8_t>& data) {
  std::string out(data.size() / 3 * 4 + 5, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Right-justifies the decimal value in 16 characters: 306 with '0' gives 0000000000000306. Values
// longer than 16 digits are not cut.
std::string Field(long value, char pad) {
  std::string digits = std::to_string(value);
  return std::string(digits.size() < 16 ? 16 - digits.size() : 0, pad) + digits;
}

std::string EnvelopeText(const EnvelopeFields& fields, const std::string& sessionPart,
                         const std::string& privatePart) {
  // Each part is preceded by the length of its text including its comma, so "AB" becomes a field
  // of 3 and then "AB,". An empty part is a field of 0 with nothing after it.
  auto part = [&](const std::string& text) {
    const std::string withComma = text.empty() ? "" : text + ",";
    return Field(static_cast<long>(withComma.size()), fields.pad) + withComma;
  };
  // Three header fields come first, then the session part and the private part, in that order.
  return Field(fields.deviceType, fields.pad) + Field(fields.encryptType, fields.pad) +
         Field(fields.sessionKeyType, fields.pad) + part(sessionPart) + part(privatePart);
}

std::string RsaEnvelope(EVP_PKEY* exchangeKey, EVP_PKEY* issued, const EnvelopeFields& fields) {
  // At least 24 random bytes are drawn. All of them are RSA-encrypted, but Triple DES reads only
  // the first 24 as its key.
  Bytes session(std::max<size_t>(fields.sessionKeyBytes, 24));
  Check(RAND_bytes(session.data(), static_cast<int>(session.size())) == 1, "session key");
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(issued, &der);
  Check(n > 0, "PKCS#1");
  const Bytes pkcs1(der, der + n);
  // The plain DER copy of the private key is wiped before it is freed.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  UniqueEvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  // Leaves room for PKCS#5 padding, which adds up to one 8-byte block.
  Bytes encrypted(pkcs1.size() + 8);
  int n1 = 0, n2 = 0;
  Check(ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, session.data(), nullptr) ==
                1 &&
            EVP_EncryptUpdate(ctx.get(), encrypted.data(), &n1, pkcs1.data(),
                              static_cast<int>(pkcs1.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), encrypted.data() + n1, &n2) == 1,
        "Triple DES");
  encrypted.resize(static_cast<size_t>(n1 + n2));
  // The session key is RSA-encrypted to the exchange key. Each ciphertext goes through
  // EnvelopePart and Base64Text before EnvelopeText lays them out.
  return EnvelopeText(fields, Base64Text(EnvelopePart(Encrypt(exchangeKey, session, true))),
                      Base64Text(EnvelopePart(encrypted)));
}

std::vector<uint8_t> Sm2Ciphertext(EVP_PKEY* exchangeKey, EVP_PKEY* issued, bool c1c2c3) {
  BIGNUM* raw = nullptr;
  // The plaintext is the issued key's private scalar, left-padded to 32 bytes.
  Check(EVP_PKEY_get_bn_param(issued, OSSL_PKEY_PARAM_PRIV_KEY, &raw) == 1, "SM2 scalar");
  UniqueBignum d(raw);
  Bytes scalar(32);
  Check(BN_bn2binpad(d.get(), scalar.data(), 32) == 32, "SM2 scalar bytes");
  const Bytes der = Encrypt(exchangeKey, scalar, false);
  // OpenSSL's form: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
  const unsigned char* p = der.data();
  UniqueAsn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  Check(seq && sk_ASN1_TYPE_num(seq.get()) == 4, "SM2 ciphertext");
  auto at = [&](int i) { return sk_ASN1_TYPE_value(seq.get(), i); };
  Check(at(0)->type == V_ASN1_INTEGER && at(1)->type == V_ASN1_INTEGER &&
            at(2)->type == V_ASN1_OCTET_STRING && at(3)->type == V_ASN1_OCTET_STRING,
        "SM2 ciphertext fields");
  auto octets = [](const ASN1_OCTET_STRING* s) {
    const uint8_t* data = ASN1_STRING_get0_data(s);
    return Bytes(data, data + ASN1_STRING_length(s));
  };
  // The output starts with C1 as X then Y, 64 bytes in all; c1c2c3 then decides whether ciphertext
  // C2 or hash C3 comes next.
  Bytes out = Padded32(at(0)->value.integer);
  const Bytes y = Padded32(at(1)->value.integer), c3 = octets(at(2)->value.octet_string),
              c2 = octets(at(3)->value.octet_string);
  out.insert(out.end(), y.begin(), y.end());
  const Bytes& middle = c1c2c3 ? c2 : c3;
  const Bytes& last = c1c2c3 ? c3 : c2;
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

std::string Sm2Envelope(EVP_PKEY* exchangeKey, EVP_PKEY* issued, bool c1c2c3,
                        const EnvelopeFields& fields) {
  // SM2 has no session part, so the session field is a zero length with nothing after it.
  return EnvelopeText(fields, "",
                      Base64Text(EnvelopePart(Sm2Ciphertext(exchangeKey, issued, c1c2c3))));
}

}  // namespace venk::test
