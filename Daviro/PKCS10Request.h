// The certificate request the enrollment kit hands to a page: a PKCS#10
// CertificationRequest for a key pair in a CSP key container, signed there,
// built element by element with our own DER encoder and Base64 in lines of 64.
// Also the RSAPrivateKey reader the encryption-key import uses.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/advapi.h"
#include "platform/types.h"

namespace daviro {

inline constexpr char kOidRsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char kOidSha1WithRsa[] = "1.2.840.113549.1.1.5";
inline constexpr char kOidMd5WithRsa[] = "1.2.840.113549.1.1.4";
inline constexpr char kOidSm3WithSm2[] = "1.2.156.10197.1.501";
inline constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";
inline constexpr char kOidSm2Curve[] = "1.2.156.10197.1.301";
inline constexpr char kOidChallengePassword[] = "1.2.840.113549.1.9.7";
inline constexpr char kOidExchangeKey[] = "1.2.840.113549.1.9.63";

// The SM2 token's public key blob: header, bit length, X and Y fields of 64
// bytes, each coordinate least significant byte first in its first 32.
inline constexpr DWORD kSm2PublicBlobSize = 140;
inline constexpr DWORD kSm2PointSize = 65;
inline constexpr DWORD kSm2ExchangeKeySize = 136;
inline constexpr DWORD kSm2RawSignatureSize = 64;
inline constexpr DWORD kHashPieceSize = 16384;

// What PKCS10RequestBase64 signs and wraps. The public keys are RSA: the DER
// RSAPublicKey; SM2: the CSP's blob, converted in place.
struct PKCS10_REQUEST_PARAMS {
  DWORD dwKeySpec = AT_KEYEXCHANGE;
  HCRYPTPROV hProv = 0;
  LPCWSTR pwszSubjectDN = nullptr;
  LPCSTR pszKeyAlgorithmOid = kOidRsaEncryption;
  LPCSTR pszKeyParameterOid = "";
  std::vector<uint8_t>* pSignPublicKey = nullptr;
  std::vector<uint8_t>* pExchangePublicKey = nullptr;  // double certificate only
  ALG_ID hashAlg = CALG_SHA1;
  LPCSTR pszSignatureOid = kOidSha1WithRsa;
  BOOL bSM2 = FALSE;
};

// One subject item: the attribute's OID (empty for an unknown name) and value.
struct SUBJECT_ITEM {
  std::string oid;
  std::u16string value;
};

// The seven components DecodePrivateKey takes, each least significant byte
// first: modulus, private exponent, prime 1, prime 2, exponent 1, exponent 2,
// coefficient.
using RSA_PRIVATE_KEY_PARTS = std::array<std::vector<uint8_t>, 7>;

HRESULT PKCS10RequestBase64(PKCS10_REQUEST_PARAMS& params, std::string& text, DWORD& textLength);

HRESULT ComposeCertRequestInfo(LPCWSTR subjectDN, LPCSTR keyAlgorithmOid, LPCSTR keyParameterOid,
                               const std::vector<uint8_t>& signPublicKey,
                               const std::vector<uint8_t>* exchangePublicKey, BOOL bSM2,
                               std::vector<uint8_t>& encoded);
HRESULT ComposeSubject(LPCWSTR subjectDN, std::vector<uint8_t>& encoded);
// 0x80090005 for an item that is not exactly name=value.
HRESULT ParseSubject(LPCWSTR subjectDN, std::vector<SUBJECT_ITEM>& items);
// Every separator ends a piece; an empty text has none.
std::vector<std::u16string> SplidWstr(std::u16string_view text, char16_t separator);
std::u16string ReplaceWchar(std::u16string_view text, char16_t removed);
// Dotted OID of a subject attribute name (letter case ignored); empty when unknown.
std::string GetObjectID(std::u16string_view name);
HRESULT ComposeSubjectChild(const std::string& oid, const std::u16string& value,
                            std::vector<uint8_t>& encoded);
HRESULT ComposeAnyString(DWORD length, DWORD valueType, const BYTE* data,
                         std::vector<uint8_t>& encoded);
HRESULT ComposeBITString(DWORD length, const BYTE* data, std::vector<uint8_t>& encoded);
// SEQUENCE { OID, value } with a value, SEQUENCE { OID, NULL } without.
HRESULT ComposeSpecialAttribute(LPCSTR oid, const BYTE* value, DWORD valueLength,
                                std::vector<uint8_t>& encoded);
HRESULT ComposeSignPublicKeyData(LPCSTR keyAlgorithmOid, LPCSTR keyParameterOid, const BYTE* key,
                                 DWORD keyLength, BOOL bSM2, std::vector<uint8_t>& encoded);
HRESULT ComposeAttributes(const BYTE* exchangePublicKey, DWORD length,
                          std::vector<uint8_t>& encoded);
HRESULT ComposeSignAlgorithm(LPCSTR signatureOid, std::vector<uint8_t>& encoded);
// The signature most significant byte first (SM2: r then s).
HRESULT PKCS10CalculateHashandSign(HCRYPTPROV prov, LPCSTR keyAlgorithmOid, const BYTE* data,
                                   DWORD length, ALG_ID hashAlg, DWORD keySpec,
                                   std::vector<uint8_t>& signature);
HRESULT ComposeSignature(const BYTE* signature, DWORD length, BOOL bSM2,
                         std::vector<uint8_t>& encoded);
// SEQUENCE { INTEGER r, INTEGER s } of a 64-byte raw signature; 0x8007000D
// for any other length.
HRESULT SM2EncodeRawSignature(const BYTE* raw, DWORD rawLength, std::vector<uint8_t>& encoded);
// The blob becomes the 65-byte point, or the 136-byte exchange-key form.
// 0x8007000D for a blob shorter than 140 bytes.
HRESULT ConvertSM2SignPublicKey(std::vector<uint8_t>& blob);
HRESULT ConvertSM2ExchangePublicKey(std::vector<uint8_t>& blob);
// Lines of exactly 64 characters joined by CR LF, none after the last.
HRESULT TransformBase64EncodedDatatoHoldCRLFPer64Chars(const char* text, DWORD length,
                                                       std::string& out, DWORD& outLength);

// PKCS#1 RSAPrivateKey; 0x80090005 when it has fewer than nine elements,
// 0xA0071041 when it cannot be read at all, -1 for a broken tree.
HRESULT DecodePrivateKey(const BYTE* der, DWORD length, RSA_PRIVATE_KEY_PARTS& parts);
// INTEGER contents without a leading zero octet, least significant byte first.
HRESULT CopyPrivateKeyAttribute(const BYTE* contents, DWORD length, std::vector<uint8_t>& out);

}  // namespace daviro
