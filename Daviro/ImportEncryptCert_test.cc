// Installing what a CA issued: the envelope's parsers over envelopes the test
// CA builds with OpenSSL, the SM2 reorderings, the private-key blob, the sign
// certificate's binding, and imports that fail without touching the keys.
#include "Daviro/ImportEncryptCert.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>

#include "Daviro/CryptoAgent.h"
#include "Daviro/EnrollTesting.h"
#include "certificates/CertTesting.h"
#include "foundation/Misc.h"
#include "platform/handles.h"
#include "resources/Resources.h"
#include "tests/support/TestCAEnroll.h"

namespace {

using daviro::CCryptoAgent;
using daviro::ENCRYPTED_KEY_PARTS;
using venk::test::Base64Text;
using venk::test::EnvelopeFields;
using venk::test::EnvelopePart;
using venk::test::EnvelopeText;
using venk::test::Field;
using Bytes = std::vector<uint8_t>;

using venk::test::kSm2Token;
// The software CSP: in these tests it takes the local route for the encryption key, and it is the
// only CSP whose sign certificate is expected in the MY store.
constexpr const char* kEnhanced = venk::test::kSoftwareCsp;
// A vendor CSP: the RSA key takes the CSP route, and the sign certificate stays with the key
// rather than in the MY store.
constexpr char kRsaToken[] = "Quilm RSA Token Cryptographic Service Provider";

// Widens each byte to one char16_t, so only ASCII text round-trips; every string the tests pass is
// ASCII.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// `count` consecutive byte values from `first`, wrapping past 255 through the cast. For example,
// Range(96, 32) is 96..127, which makes moved pieces easy to recognise in the SM2 reorderings.
Bytes Range(int first, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(first + i));
  return out;
}

TEST(EnvelopeField, ReadAsTheCLibraryReadsANumber) {
  struct Case {
    const char* text;
    LONG value;
  } cases[] = {
      {"0000000000000306", 306},
      {"             306", 306},
      {"  \t +12abc      ", 12},
      {"-000000000000010", -10},
      {"                ", 0},
      {"abc0000000000001", 0},
      {"9999999999999999", INT32_MAX},
      {"-999999999999999", INT32_MIN},
      {"0000000000000001234", 1},  // only the field's own 16 characters
      {"12", 12},                  // a field cut short by the end of the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reading always starts at position 0, so the last two cases show the field stops at 16
    // characters or at the end of the text, whichever comes first.
    EXPECT_EQ(daviro::ReadEnvelopeField(U16(c.text), 0), c.value);
  }
}

// Envelopes whose parts the test CA encodes with OpenSSL; the payloads must
// come back byte for byte.
TEST(EnvelopeParsers, Variants) {
  // A 24-byte session key 1..24 and a 64-byte private key 40..103, so a swapped or truncated
  // payload cannot compare equal.
  const Bytes session = Range(1, 24), key = Range(40, 64);
  // Each payload is wrapped in the test CA's DER part, then Base64 encoded. The parser must unwrap
  // both layers to get the raw bytes back.
  const std::string s = Base64Text(EnvelopePart(session)), k = Base64Text(EnvelopePart(key));
  EnvelopeFields zero, spaces, exNone;
  spaces.pad = ' ';
  exNone.sessionKeyType = 0;
  // Three commas after the fifth character. The parser removes commas from a part before decoding,
  // so this must yield the same session key.
  const std::string sWithCommas = s.substr(0, 5) + ",,," + s.substr(5);
  struct Case {
    const char* name;
    std::string envelope;
    bool ex;
    uint32_t code;
    bool withSession;
  } cases[] = {
      {"zero-padded fields", EnvelopeText(zero, s, k), false, 0, true},
      {"space-padded fields", EnvelopeText(spaces, s, k), false, 0, true},
      {"the same in the Ex variant", EnvelopeText(zero, s, k), true, 0, true},
      {"commas inside a part", EnvelopeText(zero, sWithCommas, k), false, 0, true},
      {"text after the last part is ignored", EnvelopeText(zero, s, k) + "trailing", false, 0,
       true},
      {"type 0 in the Ex variant drops the session text", EnvelopeText(exNone, s, k), true, 0,
       false},
      {"type 0 with an empty session part", EnvelopeText(exNone, "", k), true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ENCRYPTED_KEY_PARTS parts;
    const std::u16string envelope = U16(c.envelope);
    const HRESULT hr = c.ex ? daviro::ParseEncryptCertPrivateKeyDataEx(envelope, parts)
                            : daviro::ParseEncryptCertPrivateKeyData(envelope, parts);
    // ASSERT rather than EXPECT, because a failed parse leaves `parts` meaningless for the
    // comparisons below.
    ASSERT_EQ(uint32_t(hr), c.code);
    EXPECT_EQ(parts.privateKey, key);
    // The session key and the 0x6603 algorithm come back only when the session-key type is
    // non-zero. Type 0 in the Ex variant leaves both empty, even when session text is present.
    EXPECT_EQ(parts.sessionKey, c.withSession ? session : Bytes{});
    EXPECT_EQ(parts.algId, c.withSession ? 0x6603u : 0u);
  }
}

TEST(EnvelopeParsers, MalformedEnvelopes) {
  const std::string s = Base64Text(EnvelopePart(Range(1, 24))),
                    k = Base64Text(EnvelopePart(Range(40, 64)));
  // Three 16-character fields, 48 characters in all. Cutting one character (substr to 47) makes
  // the envelope too short for its header.
  const std::string header = Field(1, '0') + Field(1, '0') + Field(306, '0');
  EnvelopeFields device3, encrypt3, session7, exNone;
  device3.deviceType = 3;
  device3.encryptType = 9;  // not looked at: the device type fails first
  // Only the Ex variant is run with this field, and it fails on the encrypt type.
  encrypt3.encryptType = 3;
  session7.sessionKeyType = 7;
  // Type 0 is accepted by the Ex parser but refused by the plain one, as the two cases below show.
  exNone.sessionKeyType = 0;
  // SEQUENCE { INTEGER 1, OCTET STRING, INTEGER 5 } and SEQUENCE { OCTET STRING, OCTET STRING }.
  const Bytes three = {0x30, 0x0A, 0x02, 0x01, 0x01, 0x04, 0x02, 0xAA, 0xBB, 0x02, 0x01, 0x05};
  // Two OCTET STRINGs: 04 01 11 and 04 02 CC DD. The parser returns the contents of the second
  // one.
  const Bytes twoOctets = {0x30, 0x07, 0x04, 0x01, 0x11, 0x04, 0x02, 0xCC, 0xDD};
  struct Case {
    const char* name;
    std::string envelope;
    bool ex;
    uint32_t code;
  } cases[] = {
      {"shorter than the header", header.substr(0, 47), false, 0xA0071403},
      {"device type 3 before the encrypt type", EnvelopeText(device3, s, k), false, 0xA0071404},
      {"encrypt type 3", EnvelopeText(encrypt3, s, k), true, 0xA0071405},
      {"session key type 7", EnvelopeText(session7, s, k), true, 0xA0071406},
      {"session key type 0 in the plain variant", EnvelopeText(exNone, s, k), false, 0xA0071406},
      {"tenth character not a comma",
       header + Field(10, '0') + "AAAAAAAAAA" + Field(4, '0') + "AA,", false, 0xA0071403},
      {"length past the end", header + Field(99, '0') + s + ",", false, 0xA0071403},
      {"negative length", header + "-000000000000004" + "AAA,", false, 0xA0071403},
      {"text ends after the session part", header + Field(long(s.size() + 1), '0') + s + ",", false,
       0xA0071403},
      {"half a length field left", header + Field(long(s.size() + 1), '0') + s + ",00000000", false,
       0xA0071403},
      {"empty session part must decode", EnvelopeText(EnvelopeFields{}, "", k), false, 0x80004005},
      {"empty private part", EnvelopeText(exNone, "", "") + Field(0, '0'), true, 0x80004005},
      {"part that is not DER", EnvelopeText(EnvelopeFields{}, s, "QUJDRA=="), false, 0xA0071403},
      {"three elements", EnvelopeText(EnvelopeFields{}, s, Base64Text(three)), false, 0xA0071403},
  };
  // Each case uses a fresh `parts` with a one-byte sentinel, so any write into the output shows
  // up.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ENCRYPTED_KEY_PARTS parts;
    parts.privateKey = {0x42};
    const std::u16string envelope = U16(c.envelope);
    const HRESULT hr = c.ex ? daviro::ParseEncryptCertPrivateKeyDataEx(envelope, parts)
                            : daviro::ParseEncryptCertPrivateKeyData(envelope, parts);
    EXPECT_EQ(uint32_t(hr), c.code);
    EXPECT_EQ(parts.privateKey, Bytes{0x42});  // outputs untouched on failure
  }
  // Two OCTET STRINGs pass: only the count of elements is checked.
  ENCRYPTED_KEY_PARTS parts;
  // Only the element count is checked, so two OCTET STRINGs pass. The result is CC DD, the second
  // element's contents.
  ASSERT_EQ(daviro::ParseEncryptCertPrivateKeyData(
                U16(EnvelopeText(EnvelopeFields{}, s, Base64Text(twoOctets))), parts),
            S_OK);
  EXPECT_EQ(parts.privateKey, (Bytes{0xCC, 0xDD}));
}

TEST(Sm2Ciphertext, Reorderings) {
  // 128 bytes in C1|C3|C2 order: C1 is 0..63, C3 is 64..95, C2 is 96..127.
  const Bytes c1c3c2 = Range(0, 128);
  Bytes out;
  ASSERT_EQ(daviro::ConvertC1C3C2ToC1C2C3(c1c3c2, out), S_OK);
  Bytes expected = Range(0, 64);
  // The expected C1|C2|C3 is C1 (0..63), then C2 (96..127), then C3 (64..95).
  for (int i : {96, 64}) {
    const Bytes piece = Range(i, 32);
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(out, expected);
  // Longer C2: each reordering undoes the other.
  const Bytes longer = Range(0, 200);
  Bytes there, back;
  ASSERT_EQ(daviro::ConvertC1C3C2ToC1C2C3(longer, there), S_OK);
  ASSERT_EQ(daviro::ConvertC1C2C3ToC1C3C2(there, back), S_OK);
  EXPECT_EQ(back, longer);
  // After moving, C2 sits right behind C1: bytes 64..167 of the result are the original 96..199.
  EXPECT_EQ(Bytes(there.begin() + 64, there.begin() + 168), Range(96, 104));
  // Nothing to reorder below C1 and C3.
  for (size_t size : {0u, 95u}) {
    // 0 and 95 are both below the 96 bytes of C1 plus C3. Each direction must refuse them.
    SCOPED_TRACE(size);
    EXPECT_EQ(uint32_t(daviro::ConvertC1C3C2ToC1C2C3(Bytes(size, 1), out)), 0xA0071403u);
    EXPECT_EQ(uint32_t(daviro::ConvertC1C2C3ToC1C3C2(Bytes(size, 1), out)), 0xA0071403u);
  }
  // Exactly 96 bytes means an empty C2, so C1|C2|C3 to C1|C3|C2 changes nothing.
  ASSERT_EQ(daviro::ConvertC1C2C3ToC1C3C2(Range(0, 96), out), S_OK);
  EXPECT_EQ(out, Range(0, 96));
}

// A PKCS#1 RSAPrivateKey of chosen integers, encoded by OpenSSL.
Bytes Pkcs1(const std::vector<Bytes>& integers) {
  // A bare SEQUENCE of INTEGERs in the order given. Passing eight or nine values lets the tests
  // build both whole and truncated PKCS#1 keys.
  UniqueAsn1Sequence seq(sk_ASN1_TYPE_new_null());
  for (const Bytes& value : integers) {
    // BN_bin2bn drops leading zero bytes. An INTEGER is as long as its highest non-zero byte, not
    // as long as the vector.
    UniqueBignum bn(BN_bin2bn(value.data(), int(value.size()), nullptr));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn.get(), nullptr));
    sk_ASN1_TYPE_push(seq.get(), t);
  }
  unsigned char* der = nullptr;
  // i2d allocates `der`, which is freed once copied. The encoding's length is `n`.
  const int n = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// A key component, big-endian and left-padded with zeros to `width` bytes. The blob test compares
// against these fixed widths.
Bytes Param(EVP_PKEY* key, const char* name, size_t width) {
  BIGNUM* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &raw), 1);
  UniqueBignum bn(raw);
  Bytes out(width);
  // Padding to 128 or 64 bytes lets each field be compared against the blob's fixed-size slot.
  BN_bn2binpad(bn.get(), out.data(), int(width));
  return out;
}

TEST(PrivateKeyBlob, ComponentLengths) {
  // A 1024-bit key: modulus and private exponent 128 bytes each, the five CRT values 64 bytes
  // each.
  UniqueEvpPkey key = venk::test::NewFullRsaKey(1024);
  const Bytes n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, 128),
              d = Param(key.get(), OSSL_PKEY_PARAM_RSA_D, 128),
              p = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64),
              q = Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 64),
              dp = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 64),
              dq = Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 64),
              qi = Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64);
  const Bytes zero = {0}, three = {3}, e = {0x01, 0x00, 0x01};
  // 127 bytes: one short of the modulus length, which the blob builder must refuse.
  const Bytes shortD(d.begin() + 1, d.end());
  // 63 bytes with a non-zero top byte: the blob's layout only, not a working key.
  Bytes shortQi(qi.begin() + 1, qi.end());
  // Setting a high bit keeps the top byte non-zero, so BN_bin2bn keeps all 63 bytes instead of
  // shortening the INTEGER further.
  shortQi[0] |= 0x40;
  struct Case {
    const char* name;
    std::vector<Bytes> integers;
    LONG length;
    uint32_t code;
  } cases[] = {
      {"whole key", {zero, n, e, d, p, q, dp, dq, qi}, 1024, 0},
      {"exponent 3 is not used", {zero, n, three, d, p, q, dp, dq, qi}, 1024, 0},
      {"coefficient of two bytes", {zero, n, e, d, p, q, dp, dq, {0x01, 0x02}}, 1024, 0xA0071403},
      {"private exponent one byte short", {zero, n, e, shortD, p, q, dp, dq, qi}, 1024, 0xA0071403},
      {"1024-bit key for a 2048 setting", {zero, n, e, d, p, q, dp, dq, qi}, 2048, 0xA0071403},
      {"no key length", {zero, n, e, d, p, q, dp, dq, qi}, 0, 0xA0071403},
      {"eight elements", {zero, n, e, d, p, q, dp, dq}, 1024, 0x80090005},
  };
  // Each case re-encodes its integers and builds into a fresh SecretBytes. Only successful cases
  // have their blob inspected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = Pkcs1(c.integers);
    daviro::SecretBytes blob;
    EXPECT_EQ(uint32_t(daviro::getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(blob, der.data(), c.length,
                                                                       DWORD(der.size()))),
              c.code);
    if (c.code) continue;
    // 596 bytes for 1024 bits: a 20-byte header, then the 128-byte modulus, five 64-byte values
    // (320) and the 128-byte private exponent.
    ASSERT_EQ(blob.size(), 20u + 9 * 1024 / 16);
    // The header is expected byte for byte the same in the "exponent 3" case too. The exponent in
    // the key does not reach the blob.
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20),
              (Bytes{7,   2,   0,    0,    0x00, 0xA4, 0,    0,    'R',  'S',
                     'A', '2', 0x00, 0x04, 0,    0,    0x01, 0x00, 0x01, 0x00}));
    // Each field least significant byte first, in the blob's order.
    size_t at = 20;
    // The blob order is n, p, q, dp, dq, qi, d, which differs from the PKCS#1 order of the
    // integers.
    for (const Bytes* field : {&n, &p, &q, &dp, &dq, &qi, &d}) {
      EXPECT_EQ(Bytes(blob.begin() + at, blob.begin() + at + field->size()),
                Bytes(field->rbegin(), field->rend()));
      at += field->size();
    }
  }
  // A coefficient one byte short of half the modulus gets its zero at the top.
  const Bytes der = Pkcs1({zero, n, e, d, p, q, dp, dq, shortQi});
  daviro::SecretBytes blob;
  ASSERT_EQ(
      daviro::getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(blob, der.data(), 1024, DWORD(der.size())),
      S_OK);
  // 404 bytes in: the 20-byte header, the 128-byte modulus and four 64-byte values come before the
  // coefficient.
  const size_t coefficient = 20 + 128 + 4 * 64;
  // The blob stores least significant byte first, so the missing top byte becomes a zero at the
  // slot's last byte, offset 63.
  EXPECT_EQ(blob[coefficient + 63], 0);
  EXPECT_EQ(Bytes(blob.begin() + coefficient, blob.begin() + coefficient + 63),
            Bytes(shortQi.rbegin(), shortQi.rend()));
}

// The agent in a throw-away state, with the test CA beside it.
class Install : public venk::test::CertFixture {
 protected:
  void SetUp() override {
    venk::res::RegisterDaviroHostResources();
    // Points temporary files at the fixture's state root. The binding test counts the diagnostic
    // copies written there.
    setenv("TMPDIR", state_.root().c_str(), 1);
  }
  // Undone after each test so later tests do not write into a removed directory.
  void TearDown() override { unsetenv("TMPDIR"); }

  // A double request: the container name and what the CA read from it.
  std::string Request(CCryptoAgent& agent, const std::string& csp, LONG length, bool sm2,
                      LONG certType, venk::test::ReadRequest* read) {
    // Sets CSP, key length and algorithm, then makes a PKCS#10 request of `certType`. The agent's
    // container is the one the request's keys were made in.
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(agent.VENK_SetCSPInfo(length, U16(csp).c_str(), ok), S_OK);
    EXPECT_EQ(agent.VENK_SetKeyAlgorithm(sm2 ? u"SM2" : u"RSA", ok), S_OK);
    std::u16string request, container;
    EXPECT_EQ(agent.VENK_PKCS10CertRequisition(u"CN=Holder,O=Org", certType, 0, request), S_OK);
    EXPECT_EQ(agent.VENK_GetContainer(container), S_OK);
    *read = venk::test::ReadPkcs10(std::string(request.begin(), request.end()));
    return std::string(container.begin(), container.end());
  }

  // The slot's public key as PEM, read through the CSP.
  static std::string SlotKey(const std::string& csp, const std::string& container, DWORD spec) {
    // Reads the container through the command-line tool, not through the agent under test, so the
    // agent's own state cannot hide a changed key.
    const auto r = venk::test::RunCommand(std::string(VENKCTL) + " container show '" + csp + "' '" +
                                          container + "'");
    const std::string slot = spec == AT_KEYEXCHANGE ? "\nexchange: " : "\nsignature: ";
    const size_t at = r.output.find(slot);
    // An empty result means the slot is absent. The caller asserts the exchange slot is non-empty
    // before relying on comparisons.
    if (at == std::string::npos) return "";
    const size_t end = r.output.find("-----END PUBLIC KEY-----", at);
    // The text from the slot label up to the END marker, which is enough to tell one public key
    // from another.
    return end == std::string::npos ? "" : r.output.substr(at, end - at);
  }

  static std::string Base64(const Bytes& der) { return Base64Text(der); }

  // The SHA-1 thumbprint in upper-case hexadecimal, as `venkctl store list` prints it.
  static std::string Thumbprint(const Bytes& der) {
    unsigned char hash[20];
    unsigned int n = 0;
    // SHA-1 gives 20 bytes, printed as 40 upper-case hexadecimal digits.
    EVP_Digest(der.data(), der.size(), hash, &n, EVP_sha1(), nullptr);
    std::string out;
    char digits[3];
    for (unsigned int i = 0; i < n; ++i) {
      std::snprintf(digits, sizeof(digits), "%02X", hash[i]);
      out += digits;
    }
    return out;
  }
};

// Each bad input fails with its code and leaves both key pairs as they were.
TEST_F(Install, FailedImportsKeepTheKeys) {
  struct Case {
    const char* name;
    const char* csp;
    LONG length;
    bool sm2;
    uint32_t code;
  } routes[] = {
      {"local route", kEnhanced, 1024, false, 0},
      {"RSA CSP route", kRsaToken, 2048, false, 0},
      {"SM2 CSP route", kSm2Token, 256, true, 0},
  };
  for (const Case& route : routes) {
    SCOPED_TRACE(route.name);
    CCryptoAgent agent;
    venk::test::ReadRequest read;
    // Request type 2 puts key pairs in both slots, so the test can check that a failed import
    // leaves the signature slot alone as well.
    const std::string container = Request(agent, route.csp, route.length, route.sm2, 2, &read);
    const std::string exchangeBefore = SlotKey(route.csp, container, AT_KEYEXCHANGE);
    const std::string signatureBefore = SlotKey(route.csp, container, AT_SIGNATURE);
    // Without an existing exchange key, "unchanged" would be trivially true.
    ASSERT_NE(exchangeBefore, "");

    venk::test::IssuingCA ca(route.sm2);
    // The key pair the envelope carries and the certificate names. The good import must replace
    // the exchange slot with it.
    UniqueEvpPkey issued =
        route.sm2 ? venk::test::NewSm2Key() : venk::test::NewFullRsaKey(route.length);
    // A recipient that is not the container's key, so decryption must fail on either route.
    UniqueEvpPkey stranger = route.sm2 ? venk::test::NewSm2Key() : venk::test::NewRsaKey(1024);
    // A second issued key whose certificate does not match the envelope's private key.
    UniqueEvpPkey other =
        route.sm2 ? venk::test::NewSm2Key() : venk::test::NewFullRsaKey(route.length);
    const Bytes cert = ca.Issue(read.subject.get(), issued.get(), "keyEncipherment");
    const Bytes otherCert = ca.Issue(read.subject.get(), other.get(), "keyEncipherment");
    EnvelopeFields fields;
    // SM2 envelopes carry no session key here, so the Ex parser with session-key type 0 is
    // exercised.
    if (route.sm2) fields.sessionKeyType = 0;
    // Encrypts `issued`'s private key to the public key `to`. Passing the request's exchange key
    // yields the envelope that should install.
    auto envelopeTo = [&](EVP_PKEY* to) {
      return route.sm2 ? venk::test::Sm2Envelope(to, issued.get(), false, fields)
                       : venk::test::RsaEnvelope(to, issued.get(), fields);
    };
    const std::string good = envelopeTo(read.exchangeKey.get());
    // A copy of the route's fields, used to hold a part shorter than the 96 bytes of SM2's C1 and
    // C3.
    EnvelopeFields shortFields = fields;
    struct Bad {
      const char* name;
      std::string envelope;
      std::string certificate;
      bool anyFailure;  // the code is the CSP's
      uint32_t code;
    } bads[] = {
        {"text that is no envelope", "not an envelope at all, but long enough for the header",
         Base64(cert), false, 0xA0071405},
        {"certificate text that is not a certificate", good, "QUJDREVGR0g=", true, 0},
        {"encrypted to another key", envelopeTo(stranger.get()), Base64(cert), true, 0},
        {"SM2 payload shorter than C1 and C3",
         EnvelopeText(shortFields, route.sm2 ? "" : Base64(EnvelopePart(Range(1, 16))),
                      Base64(EnvelopePart(Range(0, 95)))),
         Base64(cert), true, 0},
    };
    for (const Bad& bad : bads) {
      SCOPED_TRACE(bad.name);
      VARIANT_BOOL ok = VARIANT_FALSE;
      // The same agent and container across all bad cases, so a failure that changed state would
      // affect the later cases and the final good import.
      const HRESULT hr = agent.VENK_ImportEncryptCert(
          U16(bad.envelope).c_str(), U16(bad.certificate).c_str(), U16(container).c_str(), 0, ok);
      // Failures that the CSP reports carry the CSP's own code, so only the sign is checked.
      if (bad.anyFailure)
        EXPECT_LT(hr, 0);
      else
        EXPECT_EQ(uint32_t(hr), bad.code);
      // After each failure the result flag stays false, both slots keep their keys, and the agent
      // still names the same container.
      EXPECT_EQ(ok, VARIANT_FALSE);
      EXPECT_EQ(SlotKey(route.csp, container, AT_KEYEXCHANGE), exchangeBefore);
      EXPECT_EQ(SlotKey(route.csp, container, AT_SIGNATURE), signatureBefore);
      std::u16string name;
      agent.VENK_GetContainer(name);
      EXPECT_EQ(std::string(name.begin(), name.end()), container);
    }
    if (!route.sm2) {
      // The local route also holds the key back when the certificate is
      // another key's; the CSP route cannot see the key before the CSP does.
      VARIANT_BOOL ok = VARIANT_FALSE;
      // Only the local route decrypts before the CSP sees the key, so only there can a mismatching
      // certificate be refused first.
      if (std::string(route.csp) == kEnhanced) {
        EXPECT_EQ(
            uint32_t(agent.VENK_ImportEncryptCert(U16(good).c_str(), U16(Base64(otherCert)).c_str(),
                                                  U16(container).c_str(), 0, ok)),
            0x80090015u);
        EXPECT_EQ(SlotKey(route.csp, container, AT_KEYEXCHANGE), exchangeBefore);
      }
    }
    // The good one still goes in afterwards.
    VARIANT_BOOL ok = VARIANT_FALSE;
    // The bad attempts must have left nothing behind that blocks the matching envelope and
    // certificate.
    ASSERT_EQ(agent.VENK_ImportEncryptCert(U16(good).c_str(), U16(Base64(cert)).c_str(),
                                           U16(container).c_str(), 0, ok),
              S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // The exchange slot now holds `issued`, while the signature slot keeps its key.
    EXPECT_NE(SlotKey(route.csp, container, AT_KEYEXCHANGE), exchangeBefore);
    EXPECT_EQ(SlotKey(route.csp, container, AT_SIGNATURE), signatureBefore);
  }
}

TEST_F(Install, EncryptCertArguments) {
  struct Case {
    const char* name;
    const char16_t* envelope;
    const char16_t* cert;
    const char16_t* container;
    bool setAlgorithm;
    uint32_t code;
  } cases[] = {
      {"no envelope", nullptr, u"x", u"c", true, 0x80070057},
      {"empty certificate", u"e", u"", u"c", true, 0x80070057},
      {"empty container", u"e", u"x", u"", true, 0x80070057},
      {"container of spaces", u"e", u"x", u"   ", true, 0x80070057},
      {"no key algorithm chosen", u"e", u"x", u"c", false, 0x80070057},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptoAgent agent;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Each case gets a fresh agent with a CSP set. Only the key algorithm is toggled, so the last
    // case's failure comes from the missing algorithm alone.
    ASSERT_EQ(agent.VENK_SetCSPInfo(1024, u"Vendor", ok), S_OK);
    if (c.setAlgorithm) {
      ASSERT_EQ(agent.VENK_SetKeyAlgorithm(u"RSA", ok), S_OK);
    }
    ok = VARIANT_FALSE;
    // Every case fails with E_INVALIDARG before any parsing, leaves the flag false, and records
    // the same code as the agent's last error.
    EXPECT_EQ(uint32_t(agent.VENK_ImportEncryptCert(c.envelope, c.cert, c.container, 0, ok)),
              c.code);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(uint32_t(daviro::CCryptoAgentTestAccess::LastError(agent)), c.code);
  }
}

// Where the sign certificate goes: the slot the certificate type names, the
// MY store for a "Microsoft" CSP, the container otherwise; a diagnostic copy
// per call, readable by the user alone.
TEST_F(Install, SignCertificateBinding) {
  struct Case {
    const char* name;
    const char* csp;
    bool sm2;
    LONG requestType;  // 1: key pair in the exchange slot; 2: both slots
    LONG certType;
    uint32_t code;
    const char* where;
  } cases[] = {
      {"type 1, exchange slot", kEnhanced, false, 1, 1, 0, "personal store"},
      {"type 7 means the signature slot, which is empty", kEnhanced, false, 1, 7, 0x8009000D,
       nullptr},
      {"type 0 means the signature slot", kRsaToken, false, 2, 0, 0, "kept with the key"},
      {"SM2 in the token", kSm2Token, true, 1, 1, 0, "kept with the key"},
      {"an agent without an algorithm takes the SM2 way", kSm2Token, true, 1, 1, 0,
       "kept with the key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCryptoAgent agent;
    venk::test::ReadRequest read;
    // SM2 requests use 256 bits and RSA 1024. The sign certificate is issued for the request's
    // sign key.
    const std::string container =
        Request(agent, c.csp, c.sm2 ? 256 : 1024, c.sm2, c.requestType, &read);
    venk::test::IssuingCA ca(c.sm2);
    const Bytes cert = ca.Issue(read.subject.get(), read.signKey.get(), "digitalSignature");
    // Commas at the start and inside, plus spaces around the text when it is passed in. The import
    // must strip these to reach the same DER.
    std::string text = Base64(cert);
    text.insert(10, ",");
    text.insert(0, ",");
    // A fresh agent with only the CSP set: no key algorithm, so the SM2 way
    // (a verification context naming the container).
    CCryptoAgent fresh;
    VARIANT_BOOL set = VARIANT_FALSE;
    ASSERT_EQ(fresh.VENK_SetCSPInfo(c.sm2 ? 256 : 1024, U16(c.csp).c_str(), set), S_OK);
    // The fresh agent, with no key algorithm, is used only for the case whose name says so. All
    // others import through the requesting agent.
    CCryptoAgent& importer =
        std::string(c.name).find("without an algorithm") != std::string::npos ? fresh : agent;
    // Importing twice checks that a repeat import succeeds or fails the same way, and that it
    // doesn't add a second store entry.
    for (int round = 0; round < 2; ++round) {
      VARIANT_BOOL ok = VARIANT_FALSE;
      EXPECT_EQ(uint32_t(importer.VENK_ImportSignCert(c.certType, U16(" " + text + " ").c_str(),
                                                      U16(container).c_str(), ok)),
                c.code);
      EXPECT_EQ(ok, c.code ? VARIANT_FALSE : VARIANT_TRUE);
    }
    // Two calls, two diagnostic copies holding the DER, for the user alone.
    int copies = 0;
    // Diagnostic copies are written even when binding fails: the "signature slot is empty" case
    // must also find two.
    for (const auto& entry : std::filesystem::directory_iterator(state_.root())) {
      if (entry.path().extension() != ".VENK") continue;
      ++copies;
      struct stat st {};
      ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
      // Readable and writable by the owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // A 38-character name plus the 5-character ".VENK" extension.
      EXPECT_EQ(entry.path().filename().string().size(), 38u + 5);
      const std::string content = venk::test::ReadFileText(entry.path());
      EXPECT_EQ(Bytes(content.begin(), content.end()), cert);
      std::filesystem::remove(entry.path());
    }
    // Two imports, two copies. Each copy is removed after checking, so the next case counts from
    // zero.
    EXPECT_EQ(copies, 2);
    // A failed binding has nothing to show in the container or store.
    if (!c.where) continue;
    const auto shown = venk::test::RunCommand(std::string(VENKCTL) + " container show '" + c.csp +
                                              "' '" + container + "'");
    EXPECT_NE(shown.output.find(std::string("certificate: ") + c.where), std::string::npos)
        << shown.output;
    // Twice into the MY store leaves one entry; a vendor CSP leaves none.
    const auto listed = venk::test::RunCommand(std::string(VENKCTL) + " store list MY");
    // Counts each occurrence of the thumbprint in the MY store listing.
    size_t entries = 0;
    const std::string thumbprint = Thumbprint(cert);
    for (size_t at = listed.output.find(thumbprint); at != std::string::npos;
         at = listed.output.find(thumbprint, at + 1))
      ++entries;
    // Two imports into the MY store still leave a single entry for the software CSP. Vendor CSPs
    // leave none.
    EXPECT_EQ(entries, std::string(c.csp) == kEnhanced ? 1u : 0u) << listed.output;
  }
}

}  // namespace
