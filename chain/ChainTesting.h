// Test helpers of the chain maintenance: registry records and chain documents
// built with OpenSSL's encoders, and the machine's stores read back as SHA-1
// thumbprints computed by OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <set>
#include <string>
#include <vector>

#include "platform/crypt32.h"
#include "platform/handles.h"

namespace venk::test {

inline std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string Sha1Hex(const std::vector<uint8_t>& der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  std::string out;
  for (unsigned char b : digest) {
    out.push_back("0123456789ABCDEF"[b >> 4]);
    out.push_back("0123456789ABCDEF"[b & 15]);
  }
  return out;
}

// One property record: identifier, 1, length (32-bit little-endian), data.
inline void AppendRecord(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& data,
                         uint32_t claimedLength) {
  for (uint32_t v : {id, 1u, claimedLength})
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
  out.insert(out.end(), data.begin(), data.end());
}

// The registry record of a certificate as a store writes it: a property, then
// the certificate (32).
inline std::vector<uint8_t> RegistryRecord(const std::vector<uint8_t>& der) {
  std::vector<uint8_t> out;
  AppendRecord(out, 11, {'n', 0, 0, 0}, 4);
  AppendRecord(out, 32, der, static_cast<uint32_t>(der.size()));
  return out;
}

// A <Certificate> element with the three children in the usual order.
inline std::string CertificateElement(const std::vector<uint8_t>& der) {
  return "<Certificate SerialNum=\"1\" SubjectDN=\"x\">"
         "<ImportPath>SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates</ImportPath>"
         "<EntryPoint>" +
         Sha1Hex(der) + "</EntryPoint><Content>" + Base64(RegistryRecord(der)) +
         "</Content></Certificate>";
}

// A machine state as an installed machine has it: the hive, with its system
// stores' keys, exists (the install sequence's first step creates it).
inline bool SetUpMachine() {
  UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE, u"CA"));
  return store != nullptr;
}

// Thumbprints of a system store, read-only.
inline std::set<std::string> StoreThumbprints(DWORD location, const char16_t* name) {
  std::set<std::string> out;
  UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                      location | CERT_STORE_READONLY_FLAG, name));
  if (!store) return out;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr)
    out.insert(Sha1Hex({cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded}));
  return out;
}

}  // namespace venk::test
