// Test support of the signing agent: checking what it signs with OpenSSL
// alone (its parsers, its verifiers and its command line), never with our own
// decoder.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Orvana/CryptoAgentTestAccess.h"
#include "certificates/CertTesting.h"
#include "foundation/Misc.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "resources/Resources.h"

namespace venk::test {

inline std::vector<uint8_t> FromBase64(const std::u16string& text) {
  std::string narrow(text.begin(), text.end());
  std::vector<uint8_t> out(narrow.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(narrow.data()),
                          static_cast<int>(narrow.size()));
  if (n < 0) return {};
  size_t pad = 0;
  for (size_t i = narrow.size(); i > 0 && narrow[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::u16string ToBase64(const std::vector<uint8_t>& data) {
  std::string out(data.size() / 3 * 4 + 5, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  return std::u16string(out.begin(), out.begin() + n);
}

inline std::string Utf8(const std::u16string& text) {
  std::string out;
  int32_t len = 0;
  UTF16ToUTF8(text.c_str(), out, len);
  return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// `openssl cms -verify` of a DER SignedData; `content` is the detached
// content, or null when the signature carries it. Checks the signature, not
// the chain of the self-issued test certificate; an attached signature must
// also hand back `expected`.
inline bool OpensslCmsVerifies(const std::string& dir, const std::vector<uint8_t>& der,
                               const std::string* content, const std::string& expected) {
  WriteFile(dir + "/sig.der", std::string(der.begin(), der.end()));
  std::string command = "openssl cms -verify -binary -noverify -inform DER -in " + dir +
                        "/sig.der -out " + dir + "/out.bin";
  if (content) {
    WriteFile(dir + "/content.bin", *content);
    command += " -content " + dir + "/content.bin";
  }
  command += " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  return ReadFileText(dir + "/out.bin") == expected;
}

inline UniqueX509 ParseX509(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return UniqueX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

inline std::string ObjText(const ASN1_OBJECT* obj) {
  char text[128] = {};
  OBJ_obj2txt(text, sizeof(text), obj, 1);
  return text;
}

// Puts a new key pair into the slot, as a second import over a used slot
// once did: the certificate bound to the slot no longer has its key there.
inline void ReplaceSlotKey(const char* csp, const char16_t* container, DWORD spec) {
  UniqueHCryptProv prov;
  ASSERT_TRUE(CryptAcquireContextW(prov.put(), container, U16(csp).c_str(), PROV_RSA_FULL, 0));
  UniqueHCryptKey key;
  ASSERT_TRUE(CryptGenKey(prov.get(), spec, 0, key.put())) << std::hex << GetLastError();
}

// Both signing methods refuse a certificate whose key is not in its slot,
// with a code and a description a page can show in either language.
inline void ExpectKeyMismatchRefused(orvana::CCryptoAgent& agent) {
  // The descriptions are the signing host's.
  static const int anchor = 0;
  RegisterModuleResourcesAs(GetModuleHandleFromAddress(&anchor), &venk::res::OrvanaHostResources());
  constexpr HRESULT kKeyNotCertificate = MakeHr(0xA0071109);
  const std::u16string digest = u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const struct {
    const char* lang;
    const char16_t* description;
  } languages[] = {
      {"en_US.UTF-8", u"The private key does not match the certificate.\n(0xa0071109)"},
      {"zh_CN.UTF-8", u"私钥与证书不匹配\n(0xa0071109)"},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.lang);
    setenv("LANG", l.lang, 1);
    for (bool hash : {false, true}) {
      SCOPED_TRACE(hash ? "SignHashMsgPKCS7Detached" : "SignMsgPKCS7");
      std::u16string result, description;
      EXPECT_EQ(hash ? agent.SignHashMsgPKCS7Detached(digest.c_str(), u"SHA-256", result)
                     : agent.SignMsgPKCS7(u"text", u"SHA-256", orvana::VARIANT_TRUE, result),
                kKeyNotCertificate);
      EXPECT_TRUE(result.empty());
      EXPECT_EQ(agent.GetLastErrorDesc(description), VENK_OK);
      EXPECT_EQ(description, l.description);
    }
  }
  unsetenv("LANG");
}

}  // namespace venk::test
