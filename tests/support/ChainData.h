// Test support: the certificates of a PEM file of the CA chain data folder,
// as OpenSSL reads them, with what the installer decides on.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "platform/ossl.h"

namespace venk::test {

// One certificate of the file: its PEM as OpenSSL re-encodes it, the SHA-1 thumbprint in uppercase
// hex, and whether it has expired or names itself as issuer.
struct ChainCert {
  std::string pem, thumbprint;
  bool expired = false, selfSigned = false;
};

inline std::vector<ChainCert> ReadChainPems(const std::string& dir, const std::string& name) {
  std::vector<ChainCert> out;
  const std::string path = dir + "/" + name;
  UniqueBio bio(BIO_new_file(path.c_str(), "r"));
  // A file that cannot be opened records a test failure and yields an empty list.
  EXPECT_TRUE(bio) << path;
  if (!bio) return out;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    UniqueX509 x(raw);
    ChainCert c;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x.get(), EVP_sha1(), md, &n);
    for (unsigned int i = 0; i < n; ++i) {
      // Each digest byte becomes two hex digits, high nibble first: 0x3A gives "3A", so 20 bytes
      // make 40 characters.
      c.thumbprint.push_back("0123456789ABCDEF"[md[i] >> 4]);
      c.thumbprint.push_back("0123456789ABCDEF"[md[i] & 15]);
    }
    c.expired = X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0;
    c.selfSigned =
        X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())) == 0;
    UniqueBio mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(mem.get(), x.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &data);
    c.pem.assign(data, static_cast<size_t>(len));
    out.push_back(std::move(c));
  }
  // The read that ends the loop leaves an error in the queue, which is cleared here.
  ERR_clear_error();
  return out;
}

}  // namespace venk::test
