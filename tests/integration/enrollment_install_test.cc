// The whole enrollment through the real hosts: the enrollment host makes the
// request, the test CA (OpenSSL alone) reads it and issues, the enrollment
// host installs what it issued, and the signing host signs with the new
// identity; OpenSSL checks every signature against the issued certificate.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/pem.h>

#include <cstdio>

#include "Daviro/EnrollTesting.h"
#include "certificates/CertTesting.h"
#include "tests/integration/HostAnswer.h"
#include "tests/support/TempState.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestCAEnroll.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;
using venk::test::Answer;
using venk::test::Ask;
using venk::test::RunCommand;
using Bytes = std::vector<uint8_t>;

using venk::test::kSm2Token;
constexpr const char* kEnhanced = venk::test::kSoftwareCsp;
constexpr char kAes[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kRsaToken[] = "Quilm RSA Token Cryptographic Service Provider";
constexpr char kSigningUsage[] = "digitalSignature,nonRepudiation";
// The selection takes only certificates that may sign; the encryption
// certificate is also signed with once, to show its key pair works.
constexpr char kEncryptionUsage[] = "digitalSignature,keyEncipherment,dataEncipherment";

UniqueX509 ParseX509(const Bytes& der) {
  const unsigned char* p = der.data();
  return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string SerialHex(const Bytes& der) {
  UniqueX509 x = ParseX509(der);
  UniqueBignum bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr));
  char* hex = BN_bn2hex(bn.get());
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

std::string PublicKeyPem(EVP_PKEY* key) {
  UniqueBio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertificatePublicKeyPem(const Bytes& der) {
  UniqueX509 x = ParseX509(der);
  return PublicKeyPem(X509_get0_pubkey(x.get()));
}

// Base64 of the DER with a comma every 40 characters, as pages send it.
std::string WithCommas(const Bytes& der) {
  const std::string plain = venk::test::Base64Text(der);
  std::string out;
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i && i % 40 == 0) out.push_back(',');
    out.push_back(plain[i]);
  }
  return out;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The enrollment host's side of one enrollment.
struct Enrollment {
  std::string container;
  venk::test::ReadRequest request;
};

Enrollment Request(HostPipe& host, const std::string& csp, int length, const std::string& algorithm,
                   int type, const std::string& subject) {
  Enrollment e;
  Answer a = Ask(host, R"({"function":"VENK_SetCSPInfo","params":[)" + std::to_string(length) +
                           "," + Quoted(csp) + "]}");
  EXPECT_TRUE(a.flag) << a.raw;
  a = Ask(host, R"({"function":"VENK_SetKeyAlgorithm","params":[)" + Quoted(algorithm) + "]}");
  EXPECT_TRUE(a.flag) << a.raw;
  a = Ask(host, R"({"function":"VENK_PKCS10CertRequisition","params":[)" + Quoted(subject) + "," +
                    std::to_string(type) + ",0]}");
  EXPECT_EQ(a.errorcode, 0) << a.raw;
  e.request = venk::test::ReadPkcs10(a.text);
  e.container = Ask(host, R"({"function":"VENK_GetContainer","params":[]})").text;
  return e;
}

Answer ImportSignCert(HostPipe& host, int certType, const Bytes& cert, const std::string& name) {
  return Ask(host, R"({"function":"VENK_ImportSignCert","params":[)" + std::to_string(certType) +
                       "," + Quoted(WithCommas(cert)) + "," + Quoted(name) + "]}");
}

Answer ImportEncryptCert(HostPipe& host, const std::string& envelope, const Bytes& cert,
                         const std::string& name) {
  return Ask(host, R"({"function":"VENK_ImportEncryptCert","params":[)" + Quoted(envelope) + "," +
                       Quoted(WithCommas(cert)) + "," + Quoted(name) + ",1]}");
}

std::string Show(const std::string& csp, const std::string& container) {
  return RunCommand(std::string(VENKCTL) + " container show '" + csp + "' '" + container + "'")
      .output;
}

// The PEM block after the line "<slot>: ..." of `venkctl container show`.
std::string SlotPublicKey(const std::string& shown, const std::string& slot) {
  const size_t at = shown.find("\n" + slot + ": ");
  if (at == std::string::npos) return "";
  const size_t begin = shown.find("-----BEGIN PUBLIC KEY-----", at);
  const size_t end = shown.find("-----END PUBLIC KEY-----\n", at);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return shown.substr(begin, end + 25 - begin);
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

Bytes FromBase64(const std::string& text) { return venk::test::DerOfBase64(text); }

// Signs through the signing host with the certificate of that serial.
Answer SignWith(const std::string& serial, const std::string& csp, const std::string& message) {
  HostPipe host(SIGNING_HOST);
  const std::string list = csp.find("Microsoft") == std::string::npos ? csp : "";
  Answer a = Ask(host, R"({"function":"SelectCertificate","params":["","",)" + Quoted(serial) +
                           "," + Quoted(list) + "]}");
  EXPECT_EQ(a.errorcode, 0) << a.raw;
  return Ask(host,
             R"({"function":"SignMsgPKCS7","params":[)" + Quoted(message) + R"(,"SHA-256",true]})");
}

// `openssl cms -verify` with the issued certificate as the only signer it
// trusts: the chain up to the test CA's root must hold and the content come back.
void ExpectCmsVerifies(const std::string& dir, const Answer& signature, const Bytes& signer,
                       const Bytes& root, const std::string& message) {
  ASSERT_EQ(signature.errorcode, 0) << signature.raw;
  ASSERT_TRUE(venk::test::WriteBytes(dir + "/sig.der", FromBase64(signature.text)));
  ASSERT_TRUE(WriteText(dir + "/root.pem", venk::test::ToPem(root)));
  ASSERT_TRUE(WriteText(dir + "/signer.pem", venk::test::ToPem(signer)));
  const auto r = RunCommand("openssl cms -verify -binary -inform DER -in " + dir +
                            "/sig.der -CAfile " + dir + "/root.pem -certfile " + dir +
                            "/signer.pem -nointern -purpose any -out " + dir + "/out.bin");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(venk::test::ReadFileText(dir + "/out.bin"), message);
}

// The SM2 SignedData cannot be read by `openssl cms` (its content types are
// the SM2 family's own): its encryptedDigest is taken out with OpenSSL's TLV
// reader and checked with `openssl dgst -sm3 -verify` and the certificate's key.
void ExpectSm2Verifies(const std::string& dir, const Answer& signature, const Bytes& signer,
                       const std::string& message) {
  ASSERT_EQ(signature.errorcode, 0) << signature.raw;
  const Bytes der = FromBase64(signature.text);
  using venk::test::Element;
  using venk::test::Elements;
  const auto contentInfo = Elements(Element(der).content);
  ASSERT_EQ(contentInfo.size(), 2u);
  const auto signedData = Elements(Element(contentInfo[1].content).content);
  ASSERT_GE(signedData.size(), 4u);
  const auto signerInfos = Elements(signedData.back().content);
  ASSERT_EQ(signerInfos.size(), 1u);
  const auto fields = Elements(signerInfos[0].content);
  ASSERT_FALSE(fields.empty());
  ASSERT_TRUE(venk::test::WriteBytes(dir + "/sm2sig.der", fields.back().content));
  ASSERT_TRUE(WriteText(dir + "/sm2pub.pem", CertificatePublicKeyPem(signer)));
  ASSERT_TRUE(WriteText(dir + "/message.bin", message));
  const auto r = RunCommand("openssl dgst -sm3 -verify " + dir + "/sm2pub.pem" +
                            " -sigopt distid:1234567812345678 -signature " + dir + "/sm2sig.der " +
                            dir + "/message.bin");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << r.output;
}

class EnrollmentInstall : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LANG", "en_US.UTF-8", 1); }
  void TearDown() override { unsetenv("LANG"); }
  venk::test::TempState state_;
};

// Single certificate: request, issue, install, sign; in each kind of CSP.
TEST_F(EnrollmentInstall, SignCertificateRoundTrip) {
  struct Case {
    const char* name;
    const char* csp;
    int length;
    bool sm2;
    bool rsaTokenUnselectable;
  } cases[] = {
      {"RSA, Microsoft CSP", kEnhanced, 2048, false, false},
      {"RSA, type 24 CSP", kAes, 1024, false, false},
      {"RSA token", kRsaToken, 2048, false, true},
      {"SM2 token", kSm2Token, 256, true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venk::test::IssuingCA ca(c.sm2);
    HostPipe host(ENROLLMENT_HOST);
    const std::string subject = "CN=Signer " + std::to_string(++index) + ",O=Org,C=CN";
    Enrollment e = Request(host, c.csp, c.length, c.sm2 ? "SM2" : "RSA", 1, subject);
    ASSERT_EQ(e.container.size(), 38u);
    const Bytes cert = ca.Issue(e.request.subject.get(), e.request.signKey.get(), kSigningUsage);
    // A single request's key pair is in the exchange slot: certificate type 1.
    Answer a = ImportSignCert(host, 1, cert, e.container);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    EXPECT_TRUE(a.flag);
    const std::string shown = Show(c.csp, e.container);
    EXPECT_NE(shown.find(c.sm2 ? "exchange: SM2 256 bits" : "exchange: RSA"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find(venk::test::ToPem(cert)), std::string::npos) << shown;

    // The signing kit takes certificates kept only in a container from the
    // SM2 family alone: an RSA certificate in the RSA token is not offered for
    // signing, and its key pair is checked through the container instead.
    if (c.rsaTokenUnselectable) {
      EXPECT_EQ(SlotPublicKey(shown, "exchange"), CertificatePublicKeyPem(cert)) << shown;
      continue;
    }
    const std::string message = "Enrollment round trip \xe4\xb8\xad";
    Answer signature = SignWith(SerialHex(cert), c.csp, message);
    if (c.sm2)
      ExpectSm2Verifies(state_.root(), signature, cert, message);
    else
      ExpectCmsVerifies(state_.root(), signature, cert, ca.root(), message);
  }
}

// Double certificate: the sign certificate in the signature slot, and the
// CA's encryption key pair with its certificate in the exchange slot, by each
// route; the container's exchange key is the encryption certificate's.
TEST_F(EnrollmentInstall, DoubleCertificateRoutes) {
  struct Case {
    const char* name;
    const char* csp;
    int length;
    bool sm2;
    bool c1c2c3;
    char pad;
    size_t sessionKeyBytes;
  } cases[] = {
      {"local route, Microsoft CSP", kEnhanced, 2048, false, false, '0', 24},
      {"local route, type 24 CSP, spaces, 32-byte session key", kAes, 1024, false, false, ' ', 32},
      {"local route, RSA token of 1024", kRsaToken, 1024, false, false, '0', 24},
      {"CSP route, RSA token of 2048, 32-byte session key", kRsaToken, 2048, false, false, ' ', 32},
      {"CSP route, SM2 C1C3C2", kSm2Token, 256, true, false, '0', 24},
      {"CSP route, SM2 C1C2C3", kSm2Token, 256, true, true, ' ', 24},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    venk::test::IssuingCA ca(c.sm2);
    HostPipe host(ENROLLMENT_HOST);
    const std::string subject = "CN=Holder " + std::to_string(++index) + ",O=Org,C=CN";
    Enrollment e = Request(host, c.csp, c.length, c.sm2 ? "SM2" : "RSA", 2, subject);
    ASSERT_TRUE(e.request.exchangeKey);
    const Bytes signCert =
        ca.Issue(e.request.subject.get(), e.request.signKey.get(), kSigningUsage);
    Answer a = ImportSignCert(host, 2, signCert, e.container);
    ASSERT_EQ(a.errorcode, 0) << a.raw;

    UniqueEvpPkey issued = c.sm2 ? venk::test::NewSm2Key() : venk::test::NewFullRsaKey(c.length);
    const Bytes encryptCert = ca.Issue(e.request.subject.get(), issued.get(), kEncryptionUsage);
    venk::test::EnvelopeFields fields;
    fields.pad = c.pad;
    fields.sessionKeyBytes = c.sessionKeyBytes;
    if (c.sm2) fields.sessionKeyType = 0;
    const std::string envelope =
        c.sm2 ? venk::test::Sm2Envelope(e.request.exchangeKey.get(), issued.get(), c.c1c2c3, fields)
              : venk::test::RsaEnvelope(e.request.exchangeKey.get(), issued.get(), fields);
    a = ImportEncryptCert(host, envelope, encryptCert, e.container);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
    EXPECT_TRUE(a.flag);
    EXPECT_EQ(Ask(host, R"({"function":"VENK_GetContainer","params":[]})").text, e.container);

    const std::string shown = Show(c.csp, e.container);
    EXPECT_EQ(SlotPublicKey(shown, "exchange"), CertificatePublicKeyPem(encryptCert)) << shown;
    EXPECT_EQ(SlotPublicKey(shown, "signature"), CertificatePublicKeyPem(signCert)) << shown;
    const bool microsoft = std::string(c.csp).find("Microsoft") != std::string::npos;
    EXPECT_NE(shown.find(std::string("certificate: ") +
                         (microsoft ? "personal store" : "kept with the key") + "\nsubject: "),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("PRIVATE"), std::string::npos);

    // The sign certificate signs through the signing host (which offers no
    // RSA certificate kept only in a token); in a "Microsoft" CSP the
    // encryption certificate does too, from the personal store with key spec 1.
    // (The SM2 token digests Z of the signature key pair, so its exchange key
    // pair is shown by its public key above, not by a signature.)
    if (!c.sm2 && !microsoft) continue;
    const std::string message = "double certificate";
    std::vector<const Bytes*> signers = {&signCert};
    if (microsoft) signers.push_back(&encryptCert);
    for (const Bytes* cert : signers) {
      Answer signature = SignWith(SerialHex(*cert), c.csp, message);
      if (c.sm2)
        ExpectSm2Verifies(state_.root(), signature, *cert, message);
      else
        ExpectCmsVerifies(state_.root(), signature, *cert, ca.root(), message);
    }
  }
}

// The two install commands' wrappers: counts, argument kinds and the agent's
// own refusals, each answered with its code and "result" false.
TEST_F(EnrollmentInstall, WrapperEdgeCases) {
  HostPipe host(ENROLLMENT_HOST);
  struct Case {
    const char* name;
    const char* request;
    const char* answer;
  } cases[] = {
      {"sign certificate with two elements",
       R"({"function":"VENK_ImportSignCert","params":[1,"MIIB"]})",
       R"({"function":"VENK_ImportSignCert","errorcode":-1,"result":false})"},
      {"certificate type as a string",
       R"({"function":"VENK_ImportSignCert","params":["1","MIIB","c"]})",
       R"({"function":"VENK_ImportSignCert","errorcode":-1610141180,"result":false})"},
      {"empty sign certificate", R"({"function":"VENK_ImportSignCert","params":[1,"","c"]})",
       R"({"function":"VENK_ImportSignCert","errorcode":-2147024809,"result":false})"},
      {"container that does not exist",
       R"({"function":"VENK_ImportSignCert","params":[{"param":2},"MIIB","{none}"]})",
       R"({"function":"VENK_ImportSignCert","errorcode":-2146893802,"result":false})"},
      {"envelope with three elements",
       R"({"function":"VENK_ImportEncryptCert","params":["e","c","n"]})",
       R"({"function":"VENK_ImportEncryptCert","errorcode":-1,"result":false})"},
      {"flags as a string", R"({"function":"VENK_ImportEncryptCert","params":["e","c","n","1"]})",
       R"({"function":"VENK_ImportEncryptCert","errorcode":-1610141180,"result":false})"},
      {"no CSP chosen yet",
       R"({"function":"VENK_ImportEncryptCert","params":["e","c"," kept ",0],"randomId":"8"})",
       R"({"function":"VENK_ImportEncryptCert","errorcode":-2147024809,"result":false,"randomId":"8"})"},
      {"the container is kept all the same", R"({"function":"VENK_GetContainer","params":[]})",
       R"({"function":"VENK_GetContainer","errorcode":0,"result":"kept"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, Ask(host, c.request).raw);
  }
}

std::string Hex(const Bytes& bytes, bool upper) {
  static const char* digits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[upper][b >> 4]);
    out.push_back(digits[upper][b & 15]);
  }
  return out;
}

// With every trace flag on, an import through the local route logs its steps
// and ciphertexts but no byte of the key pair the CA sent.
TEST_F(EnrollmentInstall, DecryptedKeysNeverReachTheTrace) {
  const std::string log = state_.root() + "/trace.log";
  ASSERT_EQ(RunCommand(std::string(VENKCTL) + " trace on --file " + log + " --flags 0xF --level 5")
                .status,
            0);
  venk::test::IssuingCA ca(false);
  UniqueEvpPkey issued = venk::test::NewFullRsaKey(1024);
  std::string container;
  {
    HostPipe host(ENROLLMENT_HOST);
    Enrollment e = Request(host, kEnhanced, 1024, "RSA", 2, "CN=Traced,O=Org");
    container = e.container;
    const Bytes cert = ca.Issue(e.request.subject.get(), issued.get(), "keyEncipherment");
    Answer a = ImportEncryptCert(
        host, venk::test::RsaEnvelope(e.request.exchangeKey.get(), issued.get(), {}), cert,
        e.container);
    ASSERT_EQ(a.errorcode, 0) << a.raw;
  }
  const std::string trace = venk::test::ReadFileText(log);
  // The trace was on: the import's steps and its container are there.
  ASSERT_NE(trace.find("DecryptPrivateKeywithSessionKey"), std::string::npos);
  ASSERT_NE(trace.find(container), std::string::npos);
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(issued.get(), &der);
  ASSERT_GT(n, 0);
  const Bytes pkcs1(der, der + n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  for (const char* name : {"d", "rsa-factor1", "rsa-factor2"}) {
    SCOPED_TRACE(name);
    BIGNUM* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(issued.get(), name, &raw), 1);
    UniqueBignum bn(raw);
    Bytes big(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), big.data());
    // Any 16 consecutive bytes of it, either way round, in either case of hex.
    const Bytes piece(big.begin() + 8, big.begin() + 24);
    const Bytes reversed(piece.rbegin(), piece.rend());
    for (const Bytes* p : {&piece, &reversed})
      for (bool upper : {false, true}) EXPECT_EQ(trace.find(Hex(*p, upper)), std::string::npos);
  }
  // The end of the PKCS#1 structure is its coefficient: private too.
  const Bytes tail(pkcs1.end() - 24, pkcs1.end() - 8);
  EXPECT_EQ(trace.find(Hex(tail, false)), std::string::npos);
  const std::string text = venk::test::Base64Text(pkcs1);
  EXPECT_EQ(trace.find(text.substr(text.size() - 40, 24)), std::string::npos);
}

}  // namespace
