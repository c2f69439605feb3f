// The request encoder's pieces that need no key container: the subject
// grammar and its string types, the line layout, the SM2 signature and key
// forms, and the RSAPrivateKey reader. Names are read back with OpenSSL.
#include "Daviro/PKCS10Request.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/ossl.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace daviro;

struct Attr {
  std::string oid;
  int type;  // V_ASN1_*
  std::string value;
};

// The Name as OpenSSL reads it, RDN by RDN in encoded order.
std::vector<Attr> ReadName(const Bytes& der) {
  // d2i_X509_NAME advances p past what it consumed; the check below that p reached the end proves
  // the composed Name carries no trailing bytes.
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(der.size()));
  EXPECT_NE(name, nullptr);
  std::vector<Attr> out;
  // A refused encoding has already failed the expectation above; the empty result then also fails
  // the caller's size check, since every expected list is non-empty.
  if (!name) return out;
  EXPECT_EQ(p, der.data() + der.size());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    char oid[64] = {};
    // The final 1 asks for the numeric dotted form, so every attribute compares as an OID string
    // whatever name OpenSSL knows for it; 64 characters hold each OID used here.
    OBJ_obj2txt(oid, sizeof(oid), X509_NAME_ENTRY_get_object(e), 1);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // X509_NAME_ENTRY_set gives the RDN index of an entry; equal to i means no RDN holds two
    // attributes.
    EXPECT_EQ(X509_NAME_ENTRY_set(e), i) << "one attribute per RDN";
    out.push_back({oid, ASN1_STRING_type(v),
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                               size_t(ASN1_STRING_length(v)))});
  }
  X509_NAME_free(name);
  return out;
}

TEST(Subject, ItemsBecomeRdnsInReverseOrder) {
  struct Case {
    const char16_t* dn;
    std::vector<Attr> expected;
  } cases[] = {
      {u"CN=Alice,O=Org,C=CN",
       {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
        {"2.5.4.10", V_ASN1_UTF8STRING, "Org"},
        {"2.5.4.3", V_ASN1_UTF8STRING, "Alice"}}},
      // Spaces leave the name, never the value.
      {u" C N = Bob ", {{"2.5.4.3", V_ASN1_UTF8STRING, " Bob "}}},
      {u"email=a@b.example", {{"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@b.example"}}},
      {u"EMAIL=x@y,e=z@w",
       {{"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "z@w"},
        {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "x@y"}}},
      {u"SerialNumber=12 34,S=Zhejiang,ST=Zj,L=Hangzhou,STREET=1 Road",
       {{"2.5.4.9", V_ASN1_UTF8STRING, "1 Road"},
        {"2.5.4.7", V_ASN1_UTF8STRING, "Hangzhou"},
        {"2.5.4.8", V_ASN1_UTF8STRING, "Zj"},
        {"2.5.4.8", V_ASN1_UTF8STRING, "Zhejiang"},
        {"2.5.4.5", V_ASN1_PRINTABLESTRING, "12 34"}}},
      {u"OU=Unit,businesscategory=Private,postalcode=310000",
       {{"2.5.4.17", V_ASN1_UTF8STRING, "310000"},
        {"2.5.4.15", V_ASN1_UTF8STRING, "Private"},
        {"2.5.4.11", V_ASN1_UTF8STRING, "Unit"}}},
      {u"jurisdictionOfIncorporationCountryName=CN,"
       u"jurisdictionOfIncorporationStateOrProvinceName=Zj,"
       u"jurisdictionOfIncorporationLocalityName=Hz",
       {{"1.3.6.1.4.1.311.60.2.1.1", V_ASN1_UTF8STRING, "Hz"},
        {"1.3.6.1.4.1.311.60.2.1.2", V_ASN1_UTF8STRING, "Zj"},
        {"1.3.6.1.4.1.311.60.2.1.3", V_ASN1_PRINTABLESTRING, "CN"}}},
      {u"CN=张三", {{"2.5.4.3", V_ASN1_UTF8STRING, "张三"}}},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The case index names the failing case in the output.
    SCOPED_TRACE(index++);
    Bytes name;
    ASSERT_EQ(ComposeSubject(c.dn, name), S_OK);
    const std::vector<Attr> got = ReadName(name);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].oid, c.expected[i].oid) << i;
      EXPECT_EQ(got[i].type, c.expected[i].type) << i;
      EXPECT_EQ(got[i].value, c.expected[i].value) << i;
    }
  }
}

// Grammar faults give 0x80090005 wherever they sit, unknown or empty names E_INVALIDARG's code,
// values outside the attribute's string type their own codes, and an empty text, which splits into
// no items, the same code as an empty value.
TEST(Subject, RefusedTexts) {
  struct Case {
    const char* name;
    const char16_t* dn;
    uint32_t code;
  } cases[] = {
      {"no equals sign", u"CN", 0x80090005},
      {"two equals signs", u"CN=a=b", 0x80090005},
      {"trailing comma", u"CN=a,", 0x80090005},
      {"leading comma", u",CN=a", 0x80090005},
      {"empty item", u"CN=a,,O=b", 0x80090005},
      {"spaces alone", u"   ", 0x80090005},
      {"unknown name", u"XX=1", 0x80070057},
      {"empty name", u"=1", 0x80070057},
      {"country outside PrintableString", u"C=中国", 0x80092023},
      {"mail outside IA5String", u"E=é@x", 0x80092024},
      {"empty value", u"CN=", 0x80004005},
      {"empty text", u"", 0x80004005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts non-empty and must come back unchanged: a refused subject leaves the
    // caller's buffer as it was.
    Bytes name = {0x55};
    EXPECT_EQ(uint32_t(ComposeSubject(c.dn, name)), c.code);
    EXPECT_EQ(name, Bytes{0x55});
  }
  Bytes name;
  // A null DN is refused before any parsing.
  EXPECT_EQ(ComposeSubject(nullptr, name), E_INVALIDARG);
}

// Every separator ends a piece, so n separators give n + 1 pieces with empty ones kept, as ",a,"
// gives three; only the empty text gives none. ReplaceWchar drops every copy of the one character
// it is given and keeps other white space such as the tab.
TEST(Subject, SplittingKeepsEmptyPieces) {
  struct Case {
    const char16_t* text;
    std::vector<std::u16string> pieces;
  } cases[] = {
      {u"", {}},
      {u",", {u"", u""}},
      {u"a", {u"a"}},
      {u"a,b", {u"a", u"b"}},
      {u",a,", {u"", u"a", u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.size());
    EXPECT_EQ(SplidWstr(c.text, u','), c.pieces);
  }
  EXPECT_EQ(ReplaceWchar(u" a\tb c ", u' '), u"a\tbc");
}

// The text is re-broken from scratch: existing CR LF pairs go before counting, so 60 + 10
// characters become lines of 64 and 6, and 130 become 64, 64 and 2, with no break after the last.
TEST(RequestText, LinesOfSixtyFourJoinedByCrLf) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"one short line", "abc", "abc"},
      {"exactly one line", std::string(64, 'A'), std::string(64, 'A')},
      {"130 characters", std::string(130, 'B'),
       std::string(64, 'B') + "\r\n" + std::string(64, 'B') + "\r\n" + "BB"},
      {"old breaks dropped", std::string(60, 'C') + "\r\n" + std::string(10, 'C'),
       std::string(64, 'C') + "\r\n" + std::string(6, 'C')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // 99 must be overwritten, so the length check below proves the call reports the new length
    // rather than leaving a stale one.
    DWORD len = 99;
    ASSERT_EQ(
        TransformBase64EncodedDatatoHoldCRLFPer64Chars(c.in.data(), DWORD(c.in.size()), out, len),
        S_OK);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(len, out.size());
  }
}

// r is 00 11 ... 11, so its minimal INTEGER drops the zero and keeps 31 magnitude bytes; s begins
// 0x90, so its INTEGER needs a zero octet in front while the number stays 32 bytes. Parsing with
// d2i_ECDSA_SIG and consuming every byte checks a plain SEQUENCE of two INTEGERs with nothing
// after it.
TEST(Sm2Forms, SignatureIntegersAndSize) {
  Bytes raw(64, 0x11);
  raw[0] = 0x00;  // r = 00 11 ...: the zero is not DER
  raw[1] = 0x11;
  raw[32] = 0x90;  // s with the top bit set
  Bytes der;
  ASSERT_EQ(SM2EncodeRawSignature(raw.data(), 64, der), S_OK);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  ASSERT_NE(sig, nullptr) << "strict DER reader refused the pair";
  EXPECT_EQ(p, der.data() + der.size());
  EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(sig)), 31);
  EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(sig)), 32);
  ECDSA_SIG_free(sig);
  // The buffer always has one byte more than the stated length, so even the zero case passes a
  // non-null pointer and only the length decides the refusal.
  for (DWORD size : {0u, 63u, 65u}) {
    SCOPED_TRACE(size);
    Bytes any(size + 1, 1);
    EXPECT_EQ(SM2EncodeRawSignature(any.data(), size, der), MakeHr(0x8007000D));
  }
  Bytes sig64;
  // On the SM2 path ComposeSignature is expected to refuse 63 bytes with the same code as the raw
  // encoder.
  EXPECT_EQ(ComposeSignature(raw.data(), 63, TRUE, sig64), MakeHr(0x8007000D));
}

TEST(Sm2Forms, PublicKeyBlobConversions) {
  // X's field starts at offset 12 and Y's at 76, 64 bytes each with the coordinate least
  // significant byte first in its first 32. X runs 1..32 and Y 0x41..0x60, so reversed coordinates
  // are easy to spot.
  Bytes blob(140, 0);
  for (int i = 0; i < 32; ++i) {
    blob[12 + i] = uint8_t(i + 1);          // X, least significant byte first
    blob[12 + 64 + i] = uint8_t(0x41 + i);  // Y
  }
  // Offset 52 lies inside X's field but past its 32 coordinate bytes.
  blob[12 + 40] = 0xEE;  // past the coordinate: copied unchanged in the exchange form
  Bytes point = blob, exchange = blob;
  ASSERT_EQ(ConvertSM2SignPublicKey(point), S_OK);
  ASSERT_EQ(point.size(), 65u);
  // The point is 04, then X and Y each most significant byte first: point[1] is X's top byte 32,
  // point[32] its bottom byte 1, point[33] Y's top byte 0x60; 1 + 32 + 32 = 65.
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(point[1], 32);
  EXPECT_EQ(point[32], 1);
  EXPECT_EQ(point[33], 0x41 + 31);
  ASSERT_EQ(ConvertSM2ExchangePublicKey(exchange), S_OK);
  ASSERT_EQ(exchange.size(), 136u);
  // The exchange form is an eight-byte header compared verbatim, then X's and Y's 64-byte fields
  // from offsets 8 and 72, 8 + 64 + 64 = 136; only the first 32 bytes of each field are reversed,
  // which is why blob offset 52's 0xEE reappears unchanged at 48.
  EXPECT_EQ(Bytes(exchange.begin(), exchange.begin() + 8),
            (Bytes{0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(exchange[8], 32);
  EXPECT_EQ(exchange[8 + 40], 0xEE);
  EXPECT_EQ(exchange[72], 0x41 + 31);

  // One byte short of 140 fails both conversions and leaves the vector's size as it was.
  Bytes shortBlob(139, 0);
  EXPECT_EQ(ConvertSM2SignPublicKey(shortBlob), MakeHr(0x8007000D));
  EXPECT_EQ(ConvertSM2ExchangePublicKey(shortBlob), MakeHr(0x8007000D));
  EXPECT_EQ(shortBlob.size(), 139u);
}

// BN_bn2bin writes BN_num_bytes bytes, most significant first and without a leading zero, the form
// each reversed part must match.
Bytes BigEndian(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &bn), 1);
  Bytes out(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST(PrivateKeyReader, SevenComponentsLeastSignificantFirst) {
  // A 1024-bit modulus has its top bit set, so its DER INTEGER carries a leading zero octet that
  // the reader must drop.
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024), 1);
  ASSERT_EQ(EVP_PKEY_generate(ctx.get(), &raw), 1);
  UniqueEvpPkey key(raw);
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key.get(), &der);  // PKCS#1 RSAPrivateKey
  ASSERT_GT(len, 0);
  Bytes pkcs1(der, der + len);
  OPENSSL_free(der);

  RSA_PRIVATE_KEY_PARTS parts;
  ASSERT_EQ(DecodePrivateKey(pkcs1.data(), DWORD(pkcs1.size()), parts), S_OK);
  // OpenSSL parameter names in the order of the parts array: modulus, private exponent, both
  // primes, both CRT exponents, coefficient.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,           OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,     OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1,   OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(names[i]);
    Bytes expected = BigEndian(key.get(), names[i]);
    // Reversing each part must give exactly OpenSSL's minimal big-endian bytes, so a kept zero
    // octet or a wrong byte order fails here.
    EXPECT_EQ(Bytes(parts[i].rbegin(), parts[i].rend()), expected);
  }
  // The modulus INTEGER of a 1024-bit key starts with 00: it is dropped.
  EXPECT_EQ(parts[0].size(), 128u);

  // Eight elements instead of nine.
  Bytes eight = {0x30, 0x18};
  // SEQUENCE of 24 bytes holding eight one-byte INTEGERs 1..8: well-formed DER, one element short
  // of an RSAPrivateKey.
  for (int i = 0; i < 8; ++i) eight.insert(eight.end(), {0x02, 0x01, uint8_t(i + 1)});
  EXPECT_EQ(DecodePrivateKey(eight.data(), DWORD(eight.size()), parts), NTE_BAD_DATA);
  const Bytes garbage = {0x30};
  // A tag with no length byte cannot be read at all.
  EXPECT_EQ(DecodePrivateKey(garbage.data(), 1, parts), MakeHr(0xA0071041));
  const Bytes overrun = {0x30, 0x05, 0x02, 0x01, 0x01};
  // The SEQUENCE claims five content bytes but only three follow.
  EXPECT_EQ(DecodePrivateKey(overrun.data(), DWORD(overrun.size()), parts), -1);

  Bytes copy;
  // Contents 00 81 02: the leading zero is dropped and the remaining 81 02 reversed to 02 81.
  const Bytes contents = {0x00, 0x81, 0x02};
  ASSERT_EQ(CopyPrivateKeyAttribute(contents.data(), 3, copy), S_OK);
  EXPECT_EQ(copy, (Bytes{0x02, 0x81}));
}

}  // namespace
