// Scoped holders for OpenSSL objects: one alias per OpenSSL type, freeing with
// that type's own release call.
#pragma once

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

template <typename T, void (*Release)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Release(p); }
};

using UniqueAsn1Object = std::unique_ptr<ASN1_OBJECT, OsslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
// ASN1_STRING also holds ASN1_INTEGER, ASN1_OCTET_STRING and ASN1_BIT_STRING.
using UniqueAsn1String = std::unique_ptr<ASN1_STRING, OsslDeleter<ASN1_STRING, ASN1_STRING_free>>;
using UniqueAsn1Type = std::unique_ptr<ASN1_TYPE, OsslDeleter<ASN1_TYPE, ASN1_TYPE_free>>;
using UniqueX509 = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
