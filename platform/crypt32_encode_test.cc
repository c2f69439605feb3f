/*
 * Checks CryptEncodeObject against hand-built DER. Each test builds a CryptoAPI structure and
 * sends it through EncodeOk, which asks for the size and then encodes, and compares the bytes.
 * Refused inputs go through EncodeError, which reads the last-error code instead. Blob lends a
 * vector's storage to a structure, so each vector must outlive the encoding that reads it. One
 * test parses an encoded SignerInfo back with OpenSSL rather than comparing bytes, and another
 * compares only the slice of the output that holds the serial number.
 */
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "platform/ossl.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Both encoding bits are passed on purpose; SizeQueryAndShortBuffer also shows that
// X509_ASN_ENCODING alone is accepted.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The two-call pattern every caller uses: size query, then the encoding.
Bytes EncodeOk(LPCSTR type, const void* info) {
  // The first call has a null buffer, so it only reports the needed length in `size`.
  DWORD size = 0;
  EXPECT_TRUE(CryptEncodeObject(kEncoding, type, info, nullptr, &size)) << GetLastError();
  Bytes out(size);
  EXPECT_TRUE(CryptEncodeObject(kEncoding, type, info, out.data(), &size)) << GetLastError();
  // The second call rewrites `size` with the bytes actually written, so a result longer or shorter
  // than the size query is caught here.
  EXPECT_EQ(size, out.size());
  return out;
}

DWORD EncodeError(LPCSTR type, const void* info) {
  // The error is reset first, so a failing call that sets no error returns 0 and fails the
  // comparison rather than passing on a stale code.
  SetLastError(0);
  DWORD size = 0;
  EXPECT_FALSE(CryptEncodeObject(kEncoding, type, info, nullptr, &size));
  return GetLastError();
}

// The blob points into the vector without copying; it takes a non-const vector because the
// CryptoAPI blob holds a non-const byte pointer.
CRYPTOAPI_BLOB Blob(Bytes& b) { return {static_cast<DWORD>(b.size()), b.data()}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both OIDs are 11-byte DER TLVs (2 header bytes and 9 content bytes), and the lengths in the
// expected encodings below are counted from that.
const Bytes kSha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const Bytes kDataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};

TEST(CryptEncodeObject, SizeQueryAndShortBuffer) {
  CRYPT_ATTRIBUTE attr = {"2.16.840.1.101.3.4.2.1", 0, nullptr};
  DWORD size = 0;
  ASSERT_TRUE(CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, &attr, nullptr, &size));
  // With no values, the attribute is a 2-byte SEQUENCE header, the 11-byte OID and a 2-byte empty
  // SET: 2 + 11 + 2 = 15.
  EXPECT_EQ(size, 15u);

  // The buffer is one byte short and filled with 0xEE, so the check below can show that a failing
  // call writes nothing into it.
  Bytes small(size - 1, 0xEE);
  DWORD smallSize = static_cast<DWORD>(small.size());
  EXPECT_FALSE(CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, &attr, small.data(), &smallSize));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the length is rewritten with the full size, 15, so the caller can allocate
  // and call again.
  EXPECT_EQ(smallSize, size);
  EXPECT_EQ(small, Bytes(size - 1, 0xEE));

  // A larger buffer is fine; the size reports what was written.
  Bytes large(64);
  DWORD largeSize = 64;
  // A 64-byte buffer is larger than needed; the call succeeds and lowers the length to the 15
  // bytes written.
  ASSERT_TRUE(
      CryptEncodeObject(X509_ASN_ENCODING, PKCS_ATTRIBUTE, &attr, large.data(), &largeSize));
  EXPECT_EQ(largeSize, size);
}

TEST(CryptEncodeObject, AttributesAndAlgorithmIdentifiers) {
  Bytes printable = {0x13, 0x02, 'h', 'i'};
  Bytes integer = {0x02, 0x01, 0x05};
  CRYPT_ATTR_BLOB one[] = {Blob(printable)};
  CRYPT_ATTR_BLOB two[] = {Blob(printable), Blob(integer)};
  CRYPT_ATTRIBUTE withOne = {"2.16.840.1.101.3.4.2.1", 1, one};
  CRYPT_ATTRIBUTE withTwo = {"2.16.840.1.101.3.4.2.1", 2, two};
  CRYPT_ALGORITHM_IDENTIFIER noParams = {"2.16.840.1.101.3.4.2.1", {0, nullptr}};
  Bytes curve = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
  CRYPT_ALGORITHM_IDENTIFIER withParams = {"1.2.840.10045.2.1", Blob(curve)};
  struct Case {
    const char* name;
    LPCSTR type;
    const void* info;
    Bytes expected;
  };
  const Case cases[] = {
      {"attribute, one value", PKCS_ATTRIBUTE, &withOne,
       Concat({{0x30, 0x11}, kSha256Oid, {0x31, 0x04}, printable})},
      // DER sorts a SET OF by encoding: the INTEGER comes first.
      {"attribute, values sorted", PKCS_ATTRIBUTE, &withTwo,
       Concat({{0x30, 0x14}, kSha256Oid, {0x31, 0x07}, integer, printable})},
      {"algorithm without parameters gets NULL", X509_ALGORITHM_IDENTIFIER, &noParams,
       Concat({{0x30, 0x0D}, kSha256Oid, {0x05, 0x00}})},
      {"algorithm with parameters", X509_ALGORITHM_IDENTIFIER, &withParams,
       Concat({{0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}, curve})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeOk(c.type, c.info), c.expected);
  }
}

TEST(CryptEncodeObject, ContentInfoWithAndWithoutContent) {
  Bytes octets = {0x04, 0x03, 'a', 'b', 'c'};
  CRYPT_CONTENT_INFO with = {"1.2.840.113549.1.7.1", Blob(octets)};
  CRYPT_CONTENT_INFO without = {"1.2.840.113549.1.7.1", {0, nullptr}};
  // The content goes inside an explicit [0] wrapper (A0 05) around the given DER; the length is 11
  // + 2 + 5 = 18 (0x12).
  EXPECT_EQ(EncodeOk(PKCS_CONTENT_INFO, &with),
            Concat({{0x30, 0x12}, kDataOid, {0xA0, 0x05}, octets}));
  // With an empty content blob, the [0] element is left out and only the OID remains, so the
  // length is 11 (0x0B).
  EXPECT_EQ(EncodeOk(PKCS_CONTENT_INFO, &without), Concat({{0x30, 0x0B}, kDataOid}));
}

TEST(CryptEncodeObject, PrimitiveStructures) {
  Bytes data = {0xDE, 0xAD, 0xBE};
  CRYPT_DATA_BLOB octets = Blob(data);
  // A zero unused-bit count gives a leading 00 octet before the three data bytes, so the BIT
  // STRING content is 4 bytes.
  CRYPT_BIT_BLOB bits = {3, data.data(), 0};
  Bytes trailing = {0xFF};
  // With 4 unused bits, the low nibble of the last byte is cleared in the output: 0xFF becomes
  // 0xF0.
  CRYPT_BIT_BLOB fourUnused = {1, trailing.data(), 4};
  LPCSTR oid = "1.2.156.10197.1.301";
  struct Case {
    const char* name;
    LPCSTR type;
    const void* info;
    Bytes expected;
  };
  const Case cases[] = {
      {"octet string", X509_OCTET_STRING, &octets, {0x04, 0x03, 0xDE, 0xAD, 0xBE}},
      {"bit string", X509_BITS, &bits, {0x03, 0x04, 0x00, 0xDE, 0xAD, 0xBE}},
      {"unused bits cleared", X509_BITS, &fourUnused, {0x03, 0x02, 0x04, 0xF0}},
      {"object identifier",
       X509_OBJECT_IDENTIFIER,
       &oid,
       {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeOk(c.type, c.info), c.expected);
  }
  EXPECT_EQ(data, (Bytes{0xDE, 0xAD, 0xBE}));  // the caller's bytes stay as they were
}

TEST(CryptEncodeObject, AnyString) {
  std::string ascii = "CN 01";
  // The text has two UTF-16 units, so the value blob below is 4 bytes long.
  std::u16string wide = u"\u8BC1A";  // one CJK character and a Latin letter
  auto narrow = [&](DWORD type) {
    return CERT_NAME_VALUE{
        type, {static_cast<DWORD>(ascii.size()), reinterpret_cast<BYTE*>(ascii.data())}};
  };
  // Wide types take UTF-16 input with a byte count of twice the unit count; the encoder converts
  // to each string type's own form.
  auto unicode = [&](DWORD type) {
    return CERT_NAME_VALUE{
        type, {static_cast<DWORD>(wide.size() * 2), reinterpret_cast<BYTE*>(wide.data())}};
  };
  struct Case {
    const char* name;
    CERT_NAME_VALUE value;
    Bytes expected;
  };
  const Case cases[] = {
      {"printable", narrow(CERT_RDN_PRINTABLE_STRING), {0x13, 0x05, 'C', 'N', ' ', '0', '1'}},
      {"ia5", narrow(CERT_RDN_IA5_STRING), {0x16, 0x05, 'C', 'N', ' ', '0', '1'}},
      {"octet", narrow(CERT_RDN_OCTET_STRING), {0x04, 0x05, 'C', 'N', ' ', '0', '1'}},
      {"utf8 from wide text", unicode(CERT_RDN_UTF8_STRING), {0x0C, 0x04, 0xE8, 0xAF, 0x81, 'A'}},
      {"bmp big-endian", unicode(CERT_RDN_BMP_STRING), {0x1E, 0x04, 0x8B, 0xC1, 0x00, 'A'}},
      {"universal",
       unicode(CERT_RDN_UNIVERSAL_STRING),
       {0x1C, 0x08, 0x00, 0x00, 0x8B, 0xC1, 0x00, 0x00, 0x00, 'A'}},
      {"empty utf8", {CERT_RDN_UTF8_STRING, {0, nullptr}}, {0x0C, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeOk(X509_ANY_STRING, &c.value), c.expected);
  }
}

TEST(CryptEncodeObject, SignerInfoReadsBackWithOpenSSL) {
  // Issuer Name: SEQUENCE { SET { SEQUENCE { OID CN, UTF8String "ca" } } }
  Bytes issuer = {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03,
                  0x55, 0x04, 0x03, 0x0C, 0x02, 'c',  'a'};
  // As a certificate keeps 00 80 12 34: little-endian, with its sign octet.
  Bytes serialLittleEndian = {0x34, 0x12, 0x80, 0x00};
  Bytes signature = {0x01, 0x02, 0x03, 0x04};
  CMSG_SIGNER_INFO info = {};
  info.dwVersion = 1;
  info.Issuer = Blob(issuer);
  info.SerialNumber = Blob(serialLittleEndian);
  info.HashAlgorithm = {"2.16.840.1.101.3.4.2.1", {0, nullptr}};
  info.HashEncryptionAlgorithm = {"1.2.840.113549.1.1.11", {0, nullptr}};
  info.EncryptedHash = Blob(signature);
  Bytes der = EncodeOk(PKCS7_SIGNER_INFO_TYPE, &info);

  const unsigned char* p = der.data();
  std::unique_ptr<PKCS7_SIGNER_INFO, OsslDeleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>> si(
      d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(si);
  // The parser must stop exactly at the end of the encoding, which proves there are no trailing
  // bytes.
  EXPECT_EQ(p, der.data() + der.size());
  EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
  EXPECT_EQ(ASN1_INTEGER_get(si->issuer_and_serial->serial), 0x801234);
  unsigned char* name = nullptr;
  int nameLen = i2d_X509_NAME(si->issuer_and_serial->issuer, &name);
  EXPECT_EQ(Bytes(name, name + nameLen), issuer);
  OPENSSL_free(name);
  EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), NID_sha256);
  EXPECT_EQ(OBJ_obj2nid(si->digest_enc_alg->algorithm), NID_sha256WithRSAEncryption);
  // A hash algorithm given without parameters gets an explicit NULL, as in the algorithm
  // identifier case.
  EXPECT_EQ(ASN1_TYPE_get(si->digest_alg->parameter), V_ASN1_NULL);
  EXPECT_EQ(Bytes(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length), signature);
  // With no attributes given, both optional attribute sets are left out, not encoded empty.
  EXPECT_EQ(si->auth_attr, nullptr);
  EXPECT_EQ(si->unauth_attr, nullptr);
}

TEST(CryptEncodeObject, SerialNumbersTakeTheShortestForm) {
  struct Case {
    Bytes littleEndian;
    Bytes integer;
  };
  const Case cases[] = {
      {{0x01}, {0x02, 0x01, 0x01}},
      {{0x80, 0x00}, {0x02, 0x02, 0x00, 0x80}},  // already positive with its 00
      {{0x05, 0x00, 0x00}, {0x02, 0x01, 0x05}},  // redundant zeros dropped
      {{0x80}, {0x02, 0x01, 0x80}},              // two's complement: negative
      {{}, {0x02, 0x01, 0x00}},
  };
  // 30 00 is an empty Name, 2 bytes long, so the inner SEQUENCE length is 2 plus the INTEGER's
  // size.
  Bytes issuer = {0x30, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.integer.size());
    Bytes serial = c.littleEndian;
    CMSG_SIGNER_INFO info = {};
    info.Issuer = Blob(issuer);
    info.SerialNumber = Blob(serial);
    info.HashAlgorithm = {"1.3.14.3.2.26", {0, nullptr}};
    info.HashEncryptionAlgorithm = {"1.2.840.113549.1.1.1", {0, nullptr}};
    // `info` is zero-initialised, so the version is 0 and encodes as 02 01 00, the start of
    // `expectedStart`.
    Bytes der = EncodeOk(PKCS7_SIGNER_INFO_TYPE, &info);
    // version, then SEQUENCE { issuer, serial }
    Bytes expectedStart =
        Concat({{0x02, 0x01, 0x00, 0x30, static_cast<uint8_t>(2 + c.integer.size()), 0x30, 0x00},
                c.integer});
    // The size check keeps the slice below inside `der`.
    ASSERT_GT(der.size(), 2 + expectedStart.size());
    EXPECT_EQ(
        Bytes(der.begin() + 2, der.begin() + 2 + static_cast<ptrdiff_t>(expectedStart.size())),
        expectedStart);
  }
}

TEST(CryptEncodeObject, RefusedInputs) {
  Bytes notDer = {0x30, 0x05, 0x01};
  Bytes trailing = {0x05, 0x00, 0x00};
  CRYPT_ATTR_BLOB badValue[] = {Blob(notDer)};
  CRYPT_ATTR_BLOB trailingValue[] = {Blob(trailing)};
  CRYPT_ATTRIBUTE emptyOid = {"", 0, nullptr};
  CRYPT_ATTRIBUTE nameOid = {"sha256", 0, nullptr};
  CRYPT_ATTRIBUTE nullOid = {nullptr, 0, nullptr};
  CRYPT_ATTRIBUTE malformedValue = {"1.2.3", 1, badValue};
  CRYPT_ATTRIBUTE trailingBytes = {"1.2.3", 1, trailingValue};
  CRYPT_ATTRIBUTE missingValues = {"1.2.3", 2, nullptr};
  std::string bad = "a*b";
  std::string high = "\xC3\xA9";
  CERT_NAME_VALUE badPrintable = {CERT_RDN_PRINTABLE_STRING,
                                  {3, reinterpret_cast<BYTE*>(bad.data())}};
  CERT_NAME_VALUE badIa5 = {CERT_RDN_IA5_STRING, {2, reinterpret_cast<BYTE*>(high.data())}};
  CERT_NAME_VALUE badNumeric = {CERT_RDN_NUMERIC_STRING, {3, reinterpret_cast<BYTE*>(bad.data())}};
  CERT_NAME_VALUE oddWide = {CERT_RDN_UTF8_STRING, {3, reinterpret_cast<BYTE*>(bad.data())}};
  CERT_NAME_VALUE anyType = {CERT_RDN_ANY_TYPE, {3, reinterpret_cast<BYTE*>(bad.data())}};
  Bytes one = {0xFF};
  CRYPT_BIT_BLOB eightUnused = {1, one.data(), 8};
  struct Case {
    const char* name;
    LPCSTR type;
    const void* info;
    DWORD error;
  };
  const Case cases[] = {
      {"empty OID", PKCS_ATTRIBUTE, &emptyOid, static_cast<DWORD>(E_INVALIDARG)},
      {"OID given by name", PKCS_ATTRIBUTE, &nameOid, static_cast<DWORD>(E_INVALIDARG)},
      {"null OID", PKCS_ATTRIBUTE, &nullOid, static_cast<DWORD>(E_INVALIDARG)},
      {"value not DER", PKCS_ATTRIBUTE, &malformedValue, static_cast<DWORD>(CRYPT_E_BAD_ENCODE)},
      {"value with trailing bytes", PKCS_ATTRIBUTE, &trailingBytes,
       static_cast<DWORD>(CRYPT_E_BAD_ENCODE)},
      {"values missing", PKCS_ATTRIBUTE, &missingValues, static_cast<DWORD>(E_INVALIDARG)},
      {"printable with *", X509_ANY_STRING, &badPrintable,
       static_cast<DWORD>(CRYPT_E_INVALID_PRINTABLE_STRING)},
      {"ia5 above 0x7F", X509_ANY_STRING, &badIa5, static_cast<DWORD>(CRYPT_E_INVALID_IA5_STRING)},
      {"numeric with letters", X509_ANY_STRING, &badNumeric,
       static_cast<DWORD>(CRYPT_E_INVALID_NUMERIC_STRING)},
      {"odd byte count of wide text", X509_ANY_STRING, &oddWide, static_cast<DWORD>(E_INVALIDARG)},
      {"no string type", X509_ANY_STRING, &anyType, static_cast<DWORD>(CRYPT_E_NOT_CHAR_STRING)},
      {"eight unused bits", X509_BITS, &eightUnused, static_cast<DWORD>(E_INVALIDARG)},
      {"unknown structure type", StructTypeId(7), &emptyOid, ERROR_FILE_NOT_FOUND},
      {"structure type given as OID text", "1.2.3", &emptyOid, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeError(c.type, c.info), c.error);
  }

  CRYPT_ATTRIBUTE fine = {"1.2.3", 0, nullptr};
  DWORD size = 0;
  // Encoding type 0 names no ASN.1 encoding and is refused with the same error as an unknown
  // structure type.
  EXPECT_FALSE(CryptEncodeObject(0, PKCS_ATTRIBUTE, &fine, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A null length pointer and a null structure pointer both fail; only the return value is checked
  // here.
  EXPECT_FALSE(CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, &fine, nullptr, nullptr));
  EXPECT_FALSE(CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, nullptr, nullptr, &size));
}

}  // namespace
