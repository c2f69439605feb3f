// Scoped holders for OpenSSL objects: one alias per OpenSSL type, freeing with
// that type's own release call.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/types.h"

template <typename T, void (*Release)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Release(p); }
};

using UniqueAsn1Object = std::unique_ptr<ASN1_OBJECT, OsslDeleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
// ASN1_STRING also holds ASN1_INTEGER, ASN1_OCTET_STRING and ASN1_BIT_STRING.
using UniqueAsn1String = std::unique_ptr<ASN1_STRING, OsslDeleter<ASN1_STRING, ASN1_STRING_free>>;
using UniqueAsn1Type = std::unique_ptr<ASN1_TYPE, OsslDeleter<ASN1_TYPE, ASN1_TYPE_free>>;
using UniqueX509 = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
inline void FreeAsn1Sequence(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using UniqueAsn1Sequence =
    std::unique_ptr<ASN1_SEQUENCE_ANY, OsslDeleter<ASN1_SEQUENCE_ANY, FreeAsn1Sequence>>;
using UniqueEvpPkey = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using UniqueEvpPkeyCtx =
    std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using UniqueEvpMdCtx = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using UniqueEvpCipherCtx =
    std::unique_ptr<EVP_CIPHER_CTX, OsslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
// Cleared before it is freed: bignums here may hold private key components.
using UniqueBignum = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_clear_free>>;
using UniqueParamBld =
    std::unique_ptr<OSSL_PARAM_BLD, OsslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using UniqueParams = std::unique_ptr<OSSL_PARAM, OsslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;

// The one place an OpenSSL failure becomes a Windows error number: an
// allocation failure is NTE_NO_MEMORY, anything else `fallback`. Empties the
// thread's OpenSSL error queue.
DWORD WinErrorFromOpenssl(DWORD fallback);

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

using UniqueX509Name = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME, X509_NAME_free>>;
using UniquePkcs7 = std::unique_ptr<PKCS7, OsslDeleter<PKCS7, PKCS7_free>>;
using UniqueBio = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using UniqueGeneralNames =
    std::unique_ptr<GENERAL_NAMES, OsslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
