// The steps behind the agent's signing methods: CSP hashing and signing with
// the selected certificate's key, and the PKCS#7 SignedData built around the
// signature (RSA form with the platform's encoders, SM2 form with our own).
#pragma once

#include <string>
#include <vector>

#include "certificates/ContainerCerts.h"
#include "platform/crypt32.h"
#include "platform/types.h"

namespace orvana {

inline constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char kOidData[] = "1.2.840.113549.1.7.1";
inline constexpr char kOidSm2SignedData[] = "1.2.156.10197.6.1.4.2.2";
inline constexpr char kOidSm2Data[] = "1.2.156.10197.6.1.4.2.1";
inline constexpr char kOidSm3[] = "1.2.156.10197.1.401";
inline constexpr char kOidSm2Signature[] = "1.2.156.10197.1.301.1";

// Data reach the CSP in pieces of at most this many bytes.
inline constexpr DWORD kHashPieceSize = 16384;
inline constexpr DWORD kSm2RawSignatureSize = 64;

// "SHA-1" or "SHA-256" in any letter case; 0 for anything else (null too).
ALG_ID GetHashAlgorithmIDByName(LPCWSTR name);
ALG_ID GetHashAlgorithmIDByName(const char* name);
// Dotted OIDs of the digest and of the signature for MD5, SHA-1, SHA-2 and
// SM3; false for any other algorithm.
bool GetAlgorithmIdentifiers(std::string& signatureOid, std::string& digestOid, ALG_ID alg);

// What goes around one signature. The signature is big-endian: for RSA the
// PKCS#1 block, for SM2 the encoded OCTET STRING of SM2EncodeRawSignature.
struct PKCS7_ENCAPSULATION_REQUEST {
  PCCERT_CONTEXT pCertContext = nullptr;
  LPCSTR pszDigestOid = nullptr;
  LPCSTR pszSignatureOid = nullptr;
  const BYTE* pbContent = nullptr;
  DWORD cbContent = 0;
  BOOL bWithContent = FALSE;
  const BYTE* pbSignature = nullptr;
  DWORD cbSignature = 0;
  DWORD dwBase64Flags = 0;
};

// RSA.
HRESULT SignBinaryData(std::string& result, const BYTE* content, PCCERT_CONTEXT cert,
                       DWORD contentLength, ALG_ID alg, BOOL withContent);
HRESULT CalculateHashandSign(PCCERT_CONTEXT cert, const BYTE* data, DWORD length, ALG_ID alg,
                             std::vector<uint8_t>& signature, DWORD& signatureLength);
HRESULT EncapsulatePKCS7(const PKCS7_ENCAPSULATION_REQUEST& request, std::string& text,
                         DWORD& textLength);
// A digest shorter than the algorithm's size is refused with E_INVALIDARG.
HRESULT RSASignHashDataPKCS7Detached(std::string& result, const BYTE* pbySrcHashData,
                                     DWORD cbSrcHashData, PCCERT_CONTEXT cert, ALG_ID alg);
HRESULT RSASignHashPKCS1(DWORD& signatureLength, PCCERT_CONTEXT cert, ALG_ID alg,
                         const BYTE* digest, DWORD digestLength, std::vector<uint8_t>& signature);

// SEQUENCE { OID, NULL }: an attribute with an empty value set whose SET is
// overwritten with NULL (the algorithm-identifier encoder as a fallback).
HRESULT EncodeAlgorithmIdentifier(LPCWSTR operation, LPCSTR oid, std::vector<uint8_t>& encoded,
                                  DWORD& encodedLength);

// SM2, through the container that holds the certificate.
HRESULT SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* cert,
                                            DWORD contentLength, BOOL withContent,
                                            LPCSTR signatureOid, std::string& result,
                                            const BYTE* content);
HRESULT SM2SignHashDataPKCS7Detached(std::string& result, const BYTE* pbySrcHashData,
                                     DWORD cbSrcHashData, const UNREGISTERED_CERT_CONTEXT* cert);
// 64 bytes: r then s, each big-endian.
HRESULT SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* cert,
                                                  const BYTE* data, DWORD length,
                                                  std::vector<uint8_t>& raw, DWORD& rawLength);
HRESULT SM2SignHashPKCS1(DWORD& rawLength, const UNREGISTERED_CERT_CONTEXT* cert,
                         const BYTE* digest, DWORD digestLength, std::vector<uint8_t>& raw);
// OCTET STRING { SEQUENCE { INTEGER r, INTEGER s } }; 0x8007000D unless 64 bytes.
HRESULT SM2EncodeRawSignature(std::vector<uint8_t>& encoded, DWORD& encodedLength, const BYTE* raw,
                              DWORD rawLength);
HRESULT SM2EncodeOID(LPCSTR oid, std::vector<uint8_t>& encoded, DWORD& encodedLength);
// The serial is the platform's blob (least significant byte first).
HRESULT SM2EncodeSignerInfo(const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serial,
                            LPCSTR digestOid, LPCSTR signatureOid, const BYTE* encryptedDigest,
                            DWORD encryptedDigestLength, std::vector<uint8_t>& encoded,
                            DWORD& encodedLength);
HRESULT SM2EncapsulatePKCS7(const PKCS7_ENCAPSULATION_REQUEST& request, std::string& text,
                            DWORD& textLength);

}  // namespace orvana
