// Certificate contexts, their properties, stores, name strings, extension
// decoding and private-key acquisition (crypt32 subset), with the Windows
// names, argument order, constants and last-error behaviour. Included from
// crypt32.h; include either.
#pragma once

#include <cstdint>

#include "platform/crypt32.h"
#include "platform/types.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = uintptr_t;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = uintptr_t;

inline constexpr HRESULT CRYPT_E_NO_KEY_PROPERTY = MakeHr(0x8009200B);
inline constexpr HRESULT CRYPT_E_PENDING_CLOSE = MakeHr(0x8009200F);
inline constexpr HRESULT CRYPT_E_ASN1_EOD = MakeHr(0x80093102);
inline constexpr HRESULT CRYPT_E_ASN1_CORRUPT = MakeHr(0x80093103);
inline constexpr HRESULT CRYPT_E_ASN1_BADTAG = MakeHr(0x8009310B);
inline constexpr HRESULT CRYPT_E_UNEXPECTED_MSG_TYPE = MakeHr(0x8009200A);

// ---------------------------------------------------------------------------
// Certificate contexts
// ---------------------------------------------------------------------------
struct CERT_EXTENSION {
  LPCSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;  // the DER inside the extension's OCTET STRING
};

struct CERT_INFO {
  DWORD dwVersion;                  // 0, 1 or 2 (v1 to v3)
  CRYPT_INTEGER_BLOB SerialNumber;  // DER content octets, least significant first
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;  // DER Name exactly as encoded
  FILETIME NotBefore;     // UTC
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;  // the store the context belongs to, or null
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// A new context of one DER certificate (trailing bytes are refused). Failure:
// null with CRYPT_E_ASN1_* or E_INVALIDARG (encoding type without X.509).
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
// One more reference to the same context (null gives null).
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
// Drops one reference; always TRUE (null is ignored).
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// -1 when the time (null: now) is before NotBefore, 1 after NotAfter, else 0.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo);
// The first extension with that dotted OID, or null.
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]);
// TRUE when both encoded names are the same bytes.
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pCertName1,
                                const CERT_NAME_BLOB* pCertName2);

// ---------------------------------------------------------------------------
// Properties
// ---------------------------------------------------------------------------
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
inline constexpr DWORD CERT_CERT_PROP_ID = 32;  // the DER certificate in a serialized element

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};

// Property 2 takes a CRYPT_KEY_PROV_INFO*, every other id a CRYPT_DATA_BLOB*;
// null pvData removes the property. Property 3 is computed and cannot be set.
// A context of a system store writes the change through to the registry;
// a read-only store refuses it with E_ACCESSDENIED.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);
// Two-call pattern: null pvData gives the size; a short buffer ERROR_MORE_DATA
// with the size. Property 2 comes back as a CRYPT_KEY_PROV_INFO whose pointers
// point into the same buffer. Missing: CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);

// The serialized element: property records (id, 1, length, data; 32-bit
// little-endian, ids and lengths in the low 24 bits), the certificate (32) last.
BOOL CertSerializeCertificateStoreElement(PCCERT_CONTEXT pCertContext, DWORD dwFlags,
                                          BYTE* pbElement, DWORD* pcbElement);

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
inline constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
inline constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
inline constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
inline constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

// The name as text; returns the characters needed or written, terminator
// included (1 for an empty or undecodable name). With csz 0 only the size.
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz);

inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// Simple display: the first CN, else OU, else O, else E of the name, else the
// first e-mail address of the subject (issuer) alternative name. Returns the
// characters, terminator included; 1 (an empty string) when nothing is found.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         const void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString);

// ---------------------------------------------------------------------------
// Structure decoder (CryptDecodeObject)
// ---------------------------------------------------------------------------
inline const LPCSTR X509_KEY_USAGE = StructTypeId(14);  // CRYPT_BIT_BLOB
inline constexpr char szOID_KEY_USAGE[] = "2.5.29.15";
inline constexpr char szOID_SUBJECT_KEY_IDENTIFIER[] = "2.5.29.14";  // CRYPT_DATA_BLOB

inline constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
inline constexpr BYTE CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
inline constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
inline constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
inline constexpr BYTE CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
inline constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
inline constexpr BYTE CERT_CRL_SIGN_KEY_USAGE = 0x02;
inline constexpr BYTE CERT_ENCIPHER_ONLY_KEY_USAGE = 0x01;

// Key usage (X509_KEY_USAGE or szOID_KEY_USAGE) as a CRYPT_BIT_BLOB; octet
// strings (X509_OCTET_STRING or szOID_SUBJECT_KEY_IDENTIFIER) as a
// CRYPT_DATA_BLOB; the data follow the structure in the same buffer. Two-call
// pattern as CertGetCertificateContextProperty. Bad DER: CRYPT_E_ASN1_BADTAG;
// unknown type: ERROR_FILE_NOT_FOUND.
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------
inline const LPCSTR CERT_STORE_PROV_MEMORY = StructTypeId(2);
inline const LPCSTR CERT_STORE_PROV_PKCS7 = StructTypeId(5);      // pvPara: const CRYPT_DATA_BLOB*
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = StructTypeId(10);  // pvPara: store name
inline const LPCSTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;

inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

inline constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT = 1;
inline constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT_FLAG = 1u << CERT_STORE_CERTIFICATE_CONTEXT;

// System stores are views of the registry: under HKEY_CURRENT_USER "Software"
// or HKEY_LOCAL_MACHINE "SOFTWARE", then Microsoft, SystemCertificates,
// <name>, Certificates, <SHA-1 thumbprint>, with value "Blob" holding the
// serialized element. A writable
// open creates the key, so it fails with ERROR_ACCESS_DENIED where the hive
// cannot be written; a read-only open of a missing store is an empty store
// (ERROR_FILE_NOT_FOUND with CERT_STORE_OPEN_EXISTING_FLAG).
// The PKCS#7 provider reads the certificates of a SignedData bundle into a
// memory store. Failure: null and the last error.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
// The current user's system store of that name, writable.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
// Contexts still held keep the store alive. With CERT_CLOSE_STORE_CHECK_FLAG,
// FALSE and CRYPT_E_PENDING_CLOSE when some are.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// The next certificate after pPrevCertContext (null: the first), in the order
// they were added (a system store: registry order); frees pPrevCertContext.
// At the end: null with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);

// Certificates match by SHA-1 hash. ADD_NEW on a match: FALSE, CRYPT_E_EXISTS;
// USE_EXISTING: the existing one, given the new one's missing properties;
// REPLACE_EXISTING: the new one (with its properties) in place of the old;
// ..._INHERIT_PROPERTIES: also keeping old properties the new one lacks.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
// Adds the certificate of a serialized element with its properties. A record
// running past the end, or no certificate record: CRYPT_E_FILE_ERROR.
inline constexpr HRESULT CRYPT_E_FILE_ERROR = MakeHr(0x80092003);
BOOL CertAddSerializedElementToStore(HCERTSTORE hCertStore, const BYTE* pbElement, DWORD cbElement,
                                     DWORD dwAddDisposition, DWORD dwFlags,
                                     DWORD dwContextTypeFlags, DWORD* pdwContextType,
                                     const void** ppvContext);
// Removes the certificate from its store and frees the context (also on
// failure). A context outside any store: E_INVALIDARG.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

// ---------------------------------------------------------------------------
// Private key of a certificate
// ---------------------------------------------------------------------------
inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;

// Opens the container named by the key-provider property (2) through the CSP
// layer and gives its key spec; the caller releases the provider
// (*pfCallerFreeProvOrNCryptKey TRUE). No property: CRYPT_E_NO_KEY_PROPERTY.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProvOrNCryptKey,
                                       DWORD* pdwKeySpec, BOOL* pfCallerFreeProvOrNCryptKey);
