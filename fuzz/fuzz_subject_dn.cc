// Subject DN text from a page (UTF-8, as the host receives it). Every DN the
// encoder accepts gives a request that OpenSSL's d2i_X509_REQ reads back with
// one RDN per item; every refused DN gets a failure code, never a crash.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Daviro/PKCS10Request.h"
#include "foundation/Misc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An RSA public key (DER RSAPublicKey) and an SM2 point, made once.
struct Keys {
  Bytes rsa;
  Bytes sm2;
};
const Keys& TestKeys() {
  static const Keys keys = [] {
    Keys k;
    EVP_PKEY* rsa = EVP_RSA_gen(512);
    unsigned char* der = nullptr;
    int len = i2d_PublicKey(rsa, &der);
    k.rsa.assign(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(rsa);
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    k.sm2.resize(65);
    size_t out = 0;
    EVP_PKEY_get_octet_string_param(sm2, "pub", k.sm2.data(), k.sm2.size(), &out);
    EVP_PKEY_free(sm2);
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::u16string dn;
  int32_t units = 0;
  if (FAILED(UTF8ToUTF16(text.c_str(), dn, units))) return 0;
  const bool sm2 = size % 2 == 1;
  const Keys& keys = TestKeys();

  std::vector<daviro::SUBJECT_ITEM> items;
  const HRESULT parsed = daviro::ParseSubject(dn.c_str(), items);
  Bytes info, algorithm, signature, request;
  HRESULT hr = daviro::ComposeCertRequestInfo(
      dn.c_str(), sm2 ? daviro::kOidEcPublicKey : daviro::kOidRsaEncryption,
      sm2 ? daviro::kOidSm2Curve : "", sm2 ? keys.sm2 : keys.rsa, nullptr, sm2, info);
  if (FAILED(hr)) return 0;
  if (FAILED(parsed) || items.empty()) abort();  // accepted what the grammar refuses

  const Bytes raw(64, 0x5A);
  if (FAILED(daviro::ComposeSignAlgorithm(sm2 ? daviro::kOidSm3WithSm2 : daviro::kOidSha1WithRsa,
                                          algorithm)) ||
      FAILED(daviro::ComposeSignature(raw.data(), 64, sm2, signature)))
    abort();
  Bytes body = info;
  body.insert(body.end(), algorithm.begin(), algorithm.end());
  body.insert(body.end(), signature.begin(), signature.end());
  // The outer SEQUENCE, written here so that only the encoder's parts are judged.
  request = {0x30};
  if (body.size() < 128) {
    request.push_back(uint8_t(body.size()));
  } else {
    Bytes length;
    for (size_t n = body.size(); n; n >>= 8) length.insert(length.begin(), uint8_t(n));
    request.push_back(uint8_t(0x80 | length.size()));
    request.insert(request.end(), length.begin(), length.end());
  }
  request.insert(request.end(), body.begin(), body.end());

  const unsigned char* p = request.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, long(request.size()));
  if (!req || p != request.data() + request.size()) abort();
  const X509_NAME* name = X509_REQ_get_subject_name(req);
  if (size_t(X509_NAME_entry_count(name)) != items.size()) abort();
  EVP_PKEY* key = X509_REQ_get_pubkey(req);
  if (!key) abort();
  EVP_PKEY_free(key);
  X509_REQ_free(req);
  return 0;
}
