// Test support: a page's session with one plug-in library (a private copy of
// it, one instance, its scriptable object), and OpenSSL's check of an SM2
// SignedData the signing plug-in made.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "Daviro/EnrollTesting.h"
#include "platform/ossl.h"
#include "tests/nphost/NpHost.h"

namespace venk::nphost {

class PluginSession {
 public:
  explicit PluginSession(const char* path) : library_(path, true), instance_(library_) {
    if (!library_.loaded()) {
      ADD_FAILURE() << library_.error();
      return;
    }
    if (library_.Start() != NPERR_NO_ERROR || instance_.New() != NPERR_NO_ERROR) {
      ADD_FAILURE() << "the library did not start";
      return;
    }
    object_ = instance_.Scriptable();
    EXPECT_NE(object_, nullptr);
  }
  ~PluginSession() {
    if (object_) ReleaseObject(object_);
    instance_.Destroy();
    if (library_.loaded()) library_.Shutdown();
  }
  PluginSession(const PluginSession&) = delete;
  PluginSession& operator=(const PluginSession&) = delete;

  bool ok() const { return object_ != nullptr; }
  NPObject*& object() { return object_; }
  Instance& instance() { return instance_; }

  bool Call(const std::string& method, Args args, Value& result) {
    return Invoke(object_, method, args, result);
  }
  // A text the method must give.
  std::string Text(const std::string& method, Args args = Args()) {
    Value v;
    EXPECT_TRUE(Call(method, std::move(args), v)) << method;
    return v.text();
  }

 private:
  Library library_;
  Instance instance_;
  NPObject* object_ = nullptr;
};

// What the browser had handed out when a test began: at its end, the
// plug-ins must have given back every block and reference they got since,
// and nothing they never had.
struct CountsAtStart {
  BrowserCounts before = Counts();
  void ExpectBalanced() const {
    EXPECT_EQ(Counts().liveAllocations, before.liveAllocations);
    EXPECT_EQ(Counts().liveObjects, before.liveObjects);
    EXPECT_EQ(Counts().badFrees, before.badFrees);
    EXPECT_EQ(Counts().badReleases, before.badReleases);
  }
};

// The SM2 signature inside a SignedData: the last element of its one
// SignerInfo, read with OpenSSL's element reader.
inline std::vector<uint8_t> Sm2Signature(const std::vector<uint8_t>& der) {
  using venk::test::Element;
  using venk::test::Elements;
  const auto contentInfo = Elements(Element(der).content);
  if (contentInfo.size() != 2) return {};
  const auto signedData = Elements(Element(contentInfo[1].content).content);
  if (signedData.empty()) return {};
  const auto signers = Elements(signedData.back().content);
  if (signers.size() != 1) return {};
  const auto signer = Elements(signers[0].content);
  return signer.empty() ? std::vector<uint8_t>{} : signer.back().content;
}

// OpenSSL's SM2 verifier (SM3 over Z with the default ID and the message).
inline bool Sm2Verifies(const std::vector<uint8_t>& certDer, const std::vector<uint8_t>& signature,
                        const std::string& message) {
  const unsigned char* p = certDer.data();
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  UniqueEvpPkey key(cert ? X509_get_pubkey(cert.get()) : nullptr);
  UniqueEvpMdCtx md(EVP_MD_CTX_new());
  UniqueEvpPkeyCtx pctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
  if (!md || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), "1234567812345678", 16) != 1) return false;
  EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace venk::nphost
