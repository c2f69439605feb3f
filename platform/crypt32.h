// Certificate functions of the platform (crypt32 subset), with the Windows
// names, argument order, structures and last-error behaviour.
#pragma once

#include "platform/types.h"

// ---------------------------------------------------------------------------
// Blobs and the structure encoder (CryptEncodeObject)
// ---------------------------------------------------------------------------

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Last-error values of the structure encoder beyond the generic ones.
inline constexpr HRESULT CRYPT_E_BAD_ENCODE = MakeHr(0x80092002);
inline constexpr HRESULT CRYPT_E_INVALID_NUMERIC_STRING = MakeHr(0x80092022);
inline constexpr HRESULT CRYPT_E_INVALID_PRINTABLE_STRING = MakeHr(0x80092023);
inline constexpr HRESULT CRYPT_E_INVALID_IA5_STRING = MakeHr(0x80092024);
inline constexpr HRESULT CRYPT_E_NOT_CHAR_STRING = MakeHr(0x80092026);

struct CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;  // little-endian two's complement
using CRYPT_UINT_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;  // encoded DER
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;    // encoded DER Name
using CERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB;
using CERT_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using DATA_BLOB = CRYPTOAPI_BLOB;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DER_BLOB = CRYPTOAPI_BLOB;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;  // encoded DER

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPCSTR pszObjId;              // dotted text
  CRYPT_OBJID_BLOB Parameters;  // empty: encoded as NULL
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};

struct CRYPT_ATTRIBUTE {
  LPCSTR pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;
};

struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  CRYPT_ATTRIBUTE* rgAttr;
};

struct CRYPT_CONTENT_INFO {
  LPCSTR pszObjId;
  CRYPT_DER_BLOB Content;  // empty: no [0] content
};

struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;  // written as given
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};

// Value types of CERT_NAME_VALUE. The 8-bit string types take their bytes as
// given; UNIVERSAL, BMP and UTF8 take UTF-16 units (cbData in bytes).
inline constexpr DWORD CERT_RDN_ANY_TYPE = 0;
inline constexpr DWORD CERT_RDN_ENCODED_BLOB = 1;
inline constexpr DWORD CERT_RDN_OCTET_STRING = 2;
inline constexpr DWORD CERT_RDN_NUMERIC_STRING = 3;
inline constexpr DWORD CERT_RDN_PRINTABLE_STRING = 4;
inline constexpr DWORD CERT_RDN_TELETEX_STRING = 5;
inline constexpr DWORD CERT_RDN_VIDEOTEX_STRING = 6;
inline constexpr DWORD CERT_RDN_IA5_STRING = 7;
inline constexpr DWORD CERT_RDN_GRAPHIC_STRING = 8;
inline constexpr DWORD CERT_RDN_VISIBLE_STRING = 9;
inline constexpr DWORD CERT_RDN_GENERAL_STRING = 10;
inline constexpr DWORD CERT_RDN_UNIVERSAL_STRING = 11;
inline constexpr DWORD CERT_RDN_BMP_STRING = 12;
inline constexpr DWORD CERT_RDN_UTF8_STRING = 13;

struct CERT_NAME_VALUE {
  DWORD dwValueType;
  CERT_RDN_VALUE_BLOB Value;
};

// Structure types: small integers carried in the pointer (the high bits are
// zero). The signer-info type gets a suffix: OpenSSL owns PKCS7_SIGNER_INFO.
inline LPCSTR StructTypeId(uintptr_t id) { return reinterpret_cast<LPCSTR>(id); }
inline const LPCSTR X509_NAME_VALUE = StructTypeId(6);             // CERT_NAME_VALUE
inline const LPCSTR X509_ANY_STRING = X509_NAME_VALUE;             // CERT_NAME_VALUE
inline const LPCSTR PKCS_ATTRIBUTE = StructTypeId(22);             // CRYPT_ATTRIBUTE
inline const LPCSTR X509_OCTET_STRING = StructTypeId(25);          // CRYPT_DATA_BLOB
inline const LPCSTR X509_BITS = StructTypeId(26);                  // CRYPT_BIT_BLOB
inline const LPCSTR PKCS_CONTENT_INFO = StructTypeId(33);          // CRYPT_CONTENT_INFO
inline const LPCSTR X509_OBJECT_IDENTIFIER = StructTypeId(73);     // LPCSTR* (address of the text)
inline const LPCSTR X509_ALGORITHM_IDENTIFIER = StructTypeId(74);  // CRYPT_ALGORITHM_IDENTIFIER
inline const LPCSTR PKCS7_SIGNER_INFO_TYPE = StructTypeId(500);    // CMSG_SIGNER_INFO

// DER encoding of the structure. With pbEncoded null, *pcbEncoded receives the
// size; with a buffer too small, FALSE with ERROR_MORE_DATA and the size.
// Unknown encoding or structure types fail with ERROR_FILE_NOT_FOUND.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);

// ---------------------------------------------------------------------------
// Certificate contexts, properties, stores, names and decoding
// ---------------------------------------------------------------------------
#include "platform/certstore.h"  // IWYU pragma: export
