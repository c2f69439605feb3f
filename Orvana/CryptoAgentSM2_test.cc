// SM2 signing through the SM2 token: every output is taken apart with
// OpenSSL's DER reader and its signature checked with OpenSSL's SM2 verifier.
#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include "Orvana/PKCS7Sign.h"
#include "Orvana/SignTesting.h"

namespace {

using orvana::CCryptoAgent;
using orvana::CCryptoAgentTestAccess;
using venk::test::Bytes;

// The token is both the import target and, converted to UTF-16, the provider name of the container
// record that Select registers.
constexpr char kSm2Token[] = "Quilm SM2 Token Cryptographic Service Provider";
// This is the 16-character default SM2 user ID. VerifiesOverMessage passes all 16 bytes to OpenSSL
// so that Z is computed from this ID.
constexpr char kDefaultId[] = "1234567812345678";

// One DER element as OpenSSL's reader sees it.
struct Tlv {
  // -1 marks a field that was never filled. Elements always overwrites both tag and cls.
  int tag = -1;
  int cls = -1;
  bool constructed = false;
  // The full encoding, header included, so the element can be compared as a complete DER value or
  // parsed again. content holds only the value octets after the header.
  Bytes whole;
  Bytes content;
};

// The consecutive elements of `data`; an element OpenSSL cannot read ends the
// list with a failure.
std::vector<Tlv> Elements(const Bytes& data) {
  std::vector<Tlv> out;
  const unsigned char* p = data.data();
  const unsigned char* end = data.data() + data.size();
  while (p < end) {
    const unsigned char* start = p;
    long length = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object moves p past the tag and length and reports the value length. It sets 0x80
    // in its result when the header cannot be read or the length runs past end - p.
    const int flags = ASN1_get_object(&p, &length, &tag, &cls, end - p);
    if (flags & 0x80) {
      ADD_FAILURE() << "unreadable DER element";
      return out;
    }
    Tlv tlv;
    tlv.tag = tag;
    tlv.cls = cls;
    tlv.constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
    // p now points at the value. Advancing it by length puts it on the next sibling, so start..p
    // spans the whole element.
    tlv.content.assign(p, p + length);
    p += length;
    tlv.whole.assign(start, p);
    out.push_back(std::move(tlv));
  }
  return out;
}

// Reads the value of an element as its own list of elements. It also works on the encryptedDigest
// OCTET STRING, whose value here is itself DER.
std::vector<Tlv> Children(const Tlv& tlv) { return Elements(tlv.content); }

std::string OidText(const Tlv& tlv) {
  if (tlv.tag != V_ASN1_OBJECT) return "(not an OID)";
  const unsigned char* p = tlv.whole.data();
  // d2i_ASN1_OBJECT expects the tag and length, so the complete encoding is parsed again. A null
  // result becomes "(bad OID)" rather than a null dereference.
  UniqueAsn1Object obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(tlv.whole.size())));
  return obj ? venk::test::ObjText(obj.get()) : "(bad OID)";
}

// An AlgorithmIdentifier must be exactly a SEQUENCE of the OID and an explicit NULL parameter (05
// 00). An absent parameter already fails the size check.
void ExpectAlgorithm(const Tlv& tlv, const char* oid) {
  ASSERT_EQ(tlv.tag, V_ASN1_SEQUENCE);
  const auto parts = Children(tlv);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(OidText(parts[0]), oid);
  EXPECT_EQ(parts[1].whole, (Bytes{0x05, 0x00}));
}

// An INTEGER of the signature in minimal form: a zero octet in front exactly
// when the top bit of the next one is set, at most 32 octets of value.
void ExpectSignatureInteger(const Tlv& tlv) {
  ASSERT_EQ(tlv.tag, V_ASN1_INTEGER);
  // At most 33 octets: 32 octets of value plus one zero octet in front.
  ASSERT_GE(tlv.content.size(), 1u);
  ASSERT_LE(tlv.content.size(), 33u);
  // For example, 00 80 .. passes because the zero is needed, and 00 7F .. fails. A lone 00 (the
  // value zero) goes to the else branch and passes.
  if (tlv.content.size() > 1 && tlv.content[0] == 0x00) {
    EXPECT_GE(tlv.content[1], 0x80);
  } else {
    EXPECT_LT(tlv.content[0], 0x80);
    EXPECT_LE(tlv.content.size(), 32u);
  }
}

// Takes the SM2 SignedData apart element by element and hands back the
// signature of the encryptedDigest for OpenSSL's verifier.
Bytes ExpectSm2Structure(const Bytes& der, const Bytes& certDer, const std::string* content) {
  // Each level hands back an empty signature when the shape cannot be walked further. The verifier
  // calls that follow then fail too, and no vector is indexed out of range.
  const auto top = Elements(der);
  if (top.size() != 1 || top[0].tag != V_ASN1_SEQUENCE) {
    ADD_FAILURE() << "ContentInfo is not one SEQUENCE";
    return {};
  }
  const auto contentInfo = Children(top[0]);
  EXPECT_EQ(contentInfo.size(), 2u);
  if (contentInfo.size() != 2) return {};
  // contentInfo[1] must be the [0] EXPLICIT wrapper: context-specific class, tag 0, constructed.
  EXPECT_EQ(OidText(contentInfo[0]), orvana::kOidSm2SignedData);
  EXPECT_EQ(contentInfo[1].cls, V_ASN1_CONTEXT_SPECIFIC);
  EXPECT_EQ(contentInfo[1].tag, 0);
  EXPECT_TRUE(contentInfo[1].constructed);
  const auto explicitBody = Children(contentInfo[1]);
  EXPECT_EQ(explicitBody.size(), 1u);
  if (explicitBody.size() != 1) return {};
  // This is the SignedData SEQUENCE inside the wrapper. Its five fields are indexed by position
  // below.
  const auto sd = Children(explicitBody[0]);
  EXPECT_EQ(sd.size(), 5u) << "version, digestAlgorithms, contentInfo, certificates, signerInfos";
  if (sd.size() != 5) return {};

  // version must encode as INTEGER 1, byte for byte.
  EXPECT_EQ(sd[0].whole, (Bytes{0x02, 0x01, 0x01}));
  EXPECT_EQ(sd[1].tag, V_ASN1_SET);
  const auto digestAlgorithms = Children(sd[1]);
  EXPECT_EQ(digestAlgorithms.size(), 1u);
  if (!digestAlgorithms.empty()) ExpectAlgorithm(digestAlgorithms[0], orvana::kOidSm3);

  const auto inner = Children(sd[2]);
  // Attached output carries the content after the data OID, as a [0] wrapper around an OCTET
  // STRING. Detached output has the OID alone.
  EXPECT_EQ(inner.size(), content ? 2u : 1u);
  if (inner.empty()) return {};
  EXPECT_EQ(OidText(inner[0]), orvana::kOidSm2Data);
  if (content && inner.size() == 2) {
    EXPECT_EQ(inner[1].cls, V_ASN1_CONTEXT_SPECIFIC);
    const auto octets = Children(inner[1]);
    EXPECT_EQ(octets.size(), 1u);
    if (octets.size() == 1) {
      EXPECT_EQ(octets[0].tag, V_ASN1_OCTET_STRING);
      // The carried bytes must equal the UTF-8 text given, which is also what VerifiesOverMessage
      // checks the signature against.
      EXPECT_EQ(std::string(octets[0].content.begin(), octets[0].content.end()), *content);
    }
  }

  // certificates is [0] IMPLICIT with this one certificate's DER as its entire value. An extra or
  // re-encoded certificate does not match.
  EXPECT_EQ(sd[3].whole[0], 0xA0);
  EXPECT_EQ(sd[3].content, certDer);

  EXPECT_EQ(sd[4].tag, V_ASN1_SET);
  const auto signers = Children(sd[4]);
  EXPECT_EQ(signers.size(), 1u);
  if (signers.size() != 1) return {};
  const auto si = Children(signers[0]);
  // The five fields are version, issuerAndSerialNumber, digestAlgorithm, digestEncryptionAlgorithm
  // and encryptedDigest.
  EXPECT_EQ(si.size(), 5u) << "SignerInfo without attributes";
  if (si.size() != 5) return {};
  EXPECT_EQ(si[0].whole, (Bytes{0x02, 0x01, 0x01}));

  UniqueX509 cert = venk::test::ParseX509(certDer);
  const auto issuerAndSerial = Children(si[1]);
  EXPECT_EQ(issuerAndSerial.size(), 2u);
  if (issuerAndSerial.size() == 2) {
    unsigned char* issuer = nullptr;
    // The expected issuer and serial come from OpenSSL's own encoding of the certificate. With the
    // fixture's serial 00 C3 5A 01, the leading zero must appear in the SignerInfo as well.
    const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(cert.get()), &issuer);
    EXPECT_EQ(issuerAndSerial[0].whole, Bytes(issuer, issuer + issuerLength));
    OPENSSL_free(issuer);
    unsigned char* serial = nullptr;
    const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), &serial);
    EXPECT_EQ(issuerAndSerial[1].whole, Bytes(serial, serial + serialLength));
    OPENSSL_free(serial);
  }
  ExpectAlgorithm(si[2], orvana::kOidSm3);
  ExpectAlgorithm(si[3], orvana::kOidSm2Signature);

  EXPECT_EQ(si[4].tag, V_ASN1_OCTET_STRING);
  // The encryptedDigest OCTET STRING wraps a DER SEQUENCE of r and s rather than raw bytes, so its
  // value is read as elements.
  const auto sequence = Children(si[4]);
  EXPECT_EQ(sequence.size(), 1u);
  if (sequence.size() != 1) return {};
  const auto rs = Children(sequence[0]);
  EXPECT_EQ(rs.size(), 2u);
  if (rs.size() != 2) return {};
  for (const Tlv& half : rs) ExpectSignatureInteger(half);
  // Handed to OpenSSL as it stands, so its strict DER reading is checked too.
  return sequence[0].whole;
}

// X509_get_pubkey returns a new reference, which UniqueEvpPkey releases. A certificate that does
// not parse yields a null key, which SetUp asserts against.
UniqueEvpPkey CertificateKey(const Bytes& certDer) {
  UniqueX509 cert = venk::test::ParseX509(certDer);
  return UniqueEvpPkey(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

// SM3 over Z (default ID) and the message, as standard verifiers compute it.
bool VerifiesOverMessage(EVP_PKEY* key, const Bytes& signature, const std::string& message) {
  UniqueEvpMdCtx md(EVP_MD_CTX_new());
  UniqueEvpPkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  // The ID is set on pctx before EVP_MD_CTX_set_pkey_ctx attaches it. EVP_DigestVerifyInit then
  // uses that context and its ID when it puts Z in front of the message.
  if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16) != 1) return false;
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Checks the signature directly over the given bytes, with no hashing and no Z. It matches only a
// signature made over the digest exactly as passed.
bool VerifiesOverDigest(EVP_PKEY* key, const Bytes& signature, const Bytes& digest) {
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

class Sm2Signing : public venk::test::CertFixture {
 protected:
  // Builds an SM2 certificate and imports it with its key into the "sm2-sign" container as a
  // signature key. It then registers the certificate as the agent's selection and keeps its public
  // key in key_ for the OpenSSL checks.
  void SetUp() override {
    venk::test::CertSpec spec;
    spec.subject = {{{"C", "CN"}}, {{"CN", "SM2 Signer"}}};
    spec.issuer = {{{"C", "CN"}}, {{"CN", "SM2 CA"}}};
    // A leading zero octet that must survive into the SignerInfo.
    spec.serial = {0x00, 0xC3, 0x5A, 0x01};
    spec.keyUsage = "digitalSignature";
    spec.sm2 = true;
    certDer_ = venk::test::MakeCertificate(spec);
    // Stops SetUp if Import failed inside its own assertions.
    ASSERT_NO_FATAL_FAILURE(Import(kSm2Token, certDer_, "sm2-sign", AT_SIGNATURE, true));
    Select(u"sm2-sign", AT_SIGNATURE);
    key_ = CertificateKey(certDer_);
    ASSERT_TRUE(key_);
  }

  // Registers the container's certificate as the agent's selection without going through
  // SelectCertificate. The record is moved into the agent.
  void Select(const char16_t* container, DWORD keySpec) {
    UniqueCertContext cert = venk::test::ContextOf(certDer_);
    UniqueUnregisteredCert record;
    // An ASSERT here ends only this helper, not the calling test.
    ASSERT_EQ(CertCreateUnregisteredCertContext(container, venk::test::U16(kSm2Token).c_str(),
                                                cert.get(), keySpec, record),
              VENK_OK);
    CCryptoAgentTestAccess::SelectContainerCertificate(agent_, std::move(record));
  }

  Bytes certDer_;
  UniqueEvpPkey key_;
  CCryptoAgent agent_;
};

TEST_F(Sm2Signing, MessagesVerifyWithOpenssl) {
  std::vector<std::u16string> messages = {u"签名测试 SM2 ✓"};
  // The lengths lie on either side of 16384, plus one far above it.
  for (size_t length : {1u, 100u, 16384u, 16385u, 100000u})
    messages.push_back(std::u16string(length, u'm'));
  // The hash name has no say: SM3 is always used.
  const char16_t* hashNames[] = {u"SHA-256", u"", nullptr, u"MD5"};
  // n cycles the four hash names over all twelve signings. The first message gets SHA-256 attached
  // and "" detached, the second nullptr and MD5, and so on.
  size_t n = 0;
  for (const std::u16string& message : messages) {
    const std::string utf8 = venk::test::Utf8(message);
    for (bool attached : {true, false}) {
      const char16_t* hashAlg = hashNames[n++ % 4];
      SCOPED_TRACE(::testing::Message()
                   << utf8.size() << " bytes" << (attached ? ", attached" : ", detached"));
      std::u16string result;
      ASSERT_EQ(
          agent_.SignMsgPKCS7(message.c_str(), hashAlg,
                              attached ? orvana::VARIANT_TRUE : orvana::VARIANT_FALSE, result),
          VENK_OK);
      // The base64 must be one line, with no CR or LF anywhere.
      ASSERT_EQ(result.find_first_of(u"\r\n"), std::u16string::npos);
      const Bytes signature =
          ExpectSm2Structure(venk::test::FromBase64(result), certDer_, attached ? &utf8 : nullptr);
      EXPECT_TRUE(VerifiesOverMessage(key_.get(), signature, utf8));
      // The same signature must fail once a byte is appended, so a verifier that accepted
      // everything would not pass.
      EXPECT_FALSE(VerifiesOverMessage(key_.get(), signature, utf8 + "x"));
    }
  }
}

TEST_F(Sm2Signing, PrecomputedHashIsSignedAsGiven) {
  // 32 random bytes, the SM3 digest size. They are passed as base64 with "" as the hash name.
  Bytes digest(32);
  ASSERT_EQ(RAND_bytes(digest.data(), 32), 1);
  std::u16string result;
  ASSERT_EQ(agent_.SignHashMsgPKCS7Detached(venk::test::ToBase64(digest).c_str(), u"", result),
            VENK_OK);
  const Bytes signature = ExpectSm2Structure(venk::test::FromBase64(result), certDer_, nullptr);
  EXPECT_TRUE(VerifiesOverDigest(key_.get(), signature, digest));
  // Flipping one bit of the digest must break the signature.
  digest[0] ^= 1;
  EXPECT_FALSE(VerifiesOverDigest(key_.get(), signature, digest));
}

// A container with only an exchange key pair signs with it, Z included.
TEST_F(Sm2Signing, ExchangeKeySigns) {
  // certDer_ is replaced before Select, so the registered record and ExpectSm2Structure's
  // certificate checks both use this certificate. Its serial 7F 01 needs no zero octet.
  venk::test::CertSpec spec;
  spec.subject = {{{"CN", "SM2 Exchange"}}};
  spec.serial = {0x7F, 0x01};
  spec.sm2 = true;
  certDer_ = venk::test::MakeCertificate(spec);
  ASSERT_NO_FATAL_FAILURE(Import(kSm2Token, certDer_, "sm2-exchange", AT_KEYEXCHANGE, true));
  Select(u"sm2-exchange", AT_KEYEXCHANGE);
  const std::string message = "exchange key";
  std::u16string result;
  // nullptr as the hash name, one of the values MessagesVerifyWithOpenssl shows to have no effect.
  ASSERT_EQ(agent_.SignMsgPKCS7(u"exchange key", nullptr, orvana::VARIANT_TRUE, result), VENK_OK);
  const Bytes signature = ExpectSm2Structure(venk::test::FromBase64(result), certDer_, &message);
  EXPECT_TRUE(VerifiesOverMessage(key_.get(), signature, message));
}

// Invalid inputs and unusable containers.
TEST_F(Sm2Signing, KeyThatIsNotTheCertificatesIsRefused) {
  // The slot's key is swapped for one that does not belong to the certificate, and the shared
  // helper checks that signing is refused.
  ASSERT_NO_FATAL_FAILURE(venk::test::ReplaceSlotKey(kSm2Token, u"sm2-sign", AT_SIGNATURE));
  venk::test::ExpectKeyMismatchRefused(agent_);
}

TEST_F(Sm2Signing, RefusedInputs) {
  struct Case {
    const char* name;
    const char16_t* container;
    bool hashPath;
    std::u16string input;
    HRESULT expected;
  } cases[] = {
      {"empty message", u"sm2-sign", false, u"", E_INVALIDARG},
      {"hash text that decodes to nothing", u"sm2-sign", true, u"!!!!", E_INVALIDARG},
      {"digest one byte short", u"sm2-sign", true, venk::test::ToBase64(Bytes(31, 7)),
       E_INVALIDARG},
      {"missing container, message", u"no-such", false, u"text", NTE_BAD_KEYSET},
      {"missing container, hash", u"no-such", true, venk::test::ToBase64(Bytes(32, 7)),
       NTE_BAD_KEYSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers its container first. "no-such" is accepted at this point, and only the
    // signing call reports NTE_BAD_KEYSET.
    Select(c.container, AT_SIGNATURE);
    // Pre-filled so the check below shows that a refusal clears the output.
    std::u16string result = u"stale";
    const HRESULT hr =
        c.hashPath ? agent_.SignHashMsgPKCS7Detached(c.input.c_str(), u"SHA-256", result)
                   : agent_.SignMsgPKCS7(c.input.c_str(), u"SHA-256", orvana::VARIANT_TRUE, result);
    EXPECT_EQ(hr, c.expected);
    // The returned code must also be kept as the agent's last error.
    EXPECT_EQ(CCryptoAgentTestAccess::LastError(agent_), c.expected);
    EXPECT_TRUE(result.empty());
  }
}

// INTEGERs in minimal form: a zero octet only in front of a set top bit.
TEST(Sm2RawSignature, IntegersInMinimalForm) {
  struct Case {
    const char* name;
    Bytes rStart;  // the first octets of r and s; the rest is 0x11
    Bytes sStart;
    Bytes rHeader;  // tag, length and any zero octet in front of the kept octets
    Bytes sHeader;
    size_t rSkip;  // leading octets of the half left out
    size_t sSkip;
  } cases[] = {
      {"top bit set", {0x80}, {0xFF}, {0x02, 0x21, 0x00}, {0x02, 0x21, 0x00}, 0, 0},
      {"top bit clear", {0x01}, {0x7F}, {0x02, 0x20}, {0x02, 0x20}, 0, 0},
      {"one zero octet dropped", {0x00, 0x11}, {0x00, 0x7F}, {0x02, 0x1F}, {0x02, 0x1F}, 1, 1},
      {"zero before a set top bit kept",
       {0x00, 0x80},
       {0x00, 0xFF},
       {0x02, 0x20},
       {0x02, 0x20},
       0,
       0},
      {"several zero octets",
       {0x00, 0x00, 0x00, 0x05},
       {0x00, 0x00, 0x90},
       {0x02, 0x1D},
       {0x02, 0x1F, 0x00},
       3,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 raw bytes: r in the first 32 and s in the last 32, each filled with 0x11 after its start
    // octets.
    Bytes raw(64, 0x11);
    std::copy(c.rStart.begin(), c.rStart.end(), raw.begin());
    std::copy(c.sStart.begin(), c.sStart.end(), raw.begin() + 32);
    std::vector<uint8_t> encoded;
    DWORD length = 0;
    ASSERT_EQ(orvana::SM2EncodeRawSignature(encoded, length, raw.data(), 64), VENK_OK);
    Bytes r = c.rHeader, s = c.sHeader;
    r.insert(r.end(), raw.begin() + c.rSkip, raw.begin() + 32);
    s.insert(s.end(), raw.begin() + 32 + c.sSkip, raw.end());
    Bytes pair = r;
    pair.insert(pair.end(), s.begin(), s.end());
    // The output is an OCTET STRING around a SEQUENCE of r and s. The pair is at most 2*(2+33)=70
    // octets, so both lengths fit in one octet. For "several zero octets", r drops three zeros to
    // 29 octets (02 1D), and s drops two to 30 octets starting 0x90 and gains a zero (02 1F 00).
    // The pair is then 31+33=64, giving the prefix 04 42 30 40.
    Bytes expected = {0x04, static_cast<BYTE>(pair.size() + 2), 0x30,
                      static_cast<BYTE>(pair.size())};
    expected.insert(expected.end(), pair.begin(), pair.end());
    // length, not encoded.size(), gives the size of the encoding.
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + length), expected);
  }
}

// Raw signatures of any other size than 64 bytes.
TEST(Sm2RawSignature, OtherSizesRefused) {
  for (DWORD size : {0u, 63u, 65u, 72u}) {
    SCOPED_TRACE(size);
    // The buffer is one byte longer than size, so data() points into a real buffer even for size
    // 0. Every size must give the same error code.
    Bytes raw(size + 1, 0x11);
    std::vector<uint8_t> encoded;
    DWORD length = 0;
    EXPECT_EQ(orvana::SM2EncodeRawSignature(encoded, length, raw.data(), size), MakeHr(0x8007000D));
  }
}

// The serial INTEGER is the platform's blob reversed, nothing added or removed.
TEST(Sm2SignerInfo, SerialIsTheReversedPlatformBlob) {
  struct Case {
    const char* name;
    Bytes blob;  // least significant byte first
    Bytes integer;
  } cases[] = {
      {"zero octet kept", {0x01, 0x5A, 0xC3, 0x00}, {0x02, 0x04, 0x00, 0xC3, 0x5A, 0x01}},
      {"no sign octet added", {0x34, 0x92}, {0x02, 0x02, 0x92, 0x34}},
      {"leading zeros kept", {0x01, 0x00, 0x00}, {0x02, 0x03, 0x00, 0x00, 0x01}},
  };
  // An empty SEQUENCE serves as the issuer Name and must come back unchanged.
  Bytes issuer = {0x30, 0x00};
  // A complete OCTET STRING holding one zero octet. It is expected back byte for byte as the
  // encryptedDigest field, so it is taken as already encoded.
  const Bytes digest = {0x04, 0x01, 0x00};
  // Not const, because the blobs' data() pointers go into the platform structs' non-const fields.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CERT_NAME_BLOB name{static_cast<DWORD>(issuer.size()), issuer.data()};
    const CRYPT_INTEGER_BLOB serial{static_cast<DWORD>(c.blob.size()), c.blob.data()};
    std::vector<uint8_t> encoded;
    DWORD length = 0;
    ASSERT_EQ(orvana::SM2EncodeSignerInfo(name, serial, orvana::kOidSm3, orvana::kOidSm2Signature,
                                          digest.data(), static_cast<DWORD>(digest.size()), encoded,
                                          length),
              VENK_OK);
    encoded.resize(length);
    const auto signer = Elements(encoded);
    ASSERT_EQ(signer.size(), 1u);
    const auto fields = Children(signer[0]);
    ASSERT_EQ(fields.size(), 5u);
    const auto issuerAndSerial = Children(fields[1]);
    ASSERT_EQ(issuerAndSerial.size(), 2u);
    EXPECT_EQ(issuerAndSerial[0].whole, issuer);
    // For example, the blob 01 5A C3 00 read from its last byte gives 02 04 00 C3 5A 01.
    EXPECT_EQ(issuerAndSerial[1].whole, c.integer);
    EXPECT_EQ(fields[4].whole, digest);
  }
}

}  // namespace
