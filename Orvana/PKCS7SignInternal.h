// Steps shared by the RSA and the SM2 SignedData.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "Orvana/PKCS7Sign.h"
#include "platform/advapi.h"

namespace orvana {

// The thread's last platform error as a result code.
HRESULT LastErrorResult();

// Base64 without line breaks, as every signature is handed out.
PKCS7_ENCAPSULATION_REQUEST MakeEncapsulationRequest(PCCERT_CONTEXT cert, LPCSTR digestOid,
                                                     LPCSTR signatureOid,
                                                     const std::vector<uint8_t>& signature,
                                                     const BYTE* content, DWORD contentLength,
                                                     BOOL withContent);

void Append(std::vector<uint8_t>& out, std::initializer_list<const std::vector<uint8_t>*> parts);

HRESULT HashDataInPieces(LPCWSTR operation, HCRYPTHASH hash, const BYTE* data, DWORD length);

// Trace step names of the three stages of a CSP signature.
struct SIGN_STEP_NAMES {
  LPCWSTR sizeQuery;
  LPCWSTR allocation;
  LPCWSTR sign;
};
// Size query, zeroed buffer, signature as the CSP returns it.
HRESULT SignHashValue(LPCWSTR operation, HCRYPTHASH hash, DWORD keySpec,
                      const SIGN_STEP_NAMES& names, std::vector<uint8_t>& signature);

// The key in the signer's container is the certificate's: their public keys
// are the same. A key that is not (an import gone wrong, a container reused)
// gives VenkCode(0x1109) instead of a signature nobody can verify.
HRESULT CheckSignerKey(LPCWSTR operation, HCRYPTPROV prov, DWORD keySpec, PCCERT_CONTEXT cert);

// HP_HASHVAL after checking that the digest is at least the hash's size.
HRESULT SetHashValueChecked(LPCWSTR operation, HCRYPTHASH hash, const BYTE* digest,
                            DWORD digestLength);

// A certificate whose key is an EC key: its SignerInfo carries ECDSA.
bool HasEcKey(PCCERT_CONTEXT cert);
// The ECDSA signature algorithm OID of a hash; null for a hash without one.
LPCSTR EcdsaSignatureOid(ALG_ID hashAlg);
// The ECDSA-Sig-Value SEQUENCE { INTEGER r, INTEGER s } of a CSP's EC
// signature (r then s, each least significant byte first), integers minimal
// as DER verifiers insist; 0x8007000D for halves that cannot be.
HRESULT EcdsaSignatureValue(const std::vector<uint8_t>& raw, std::vector<uint8_t>& der);

// version, digestAlgorithms, contentInfo (of `dataOid`), certificates and the
// SET around `signerInfo` in a SEQUENCE, inside the outer ContentInfo of
// `outerOid`, as one Base64 text.
HRESULT AssembleSignedData(LPCWSTR operation, const PKCS7_ENCAPSULATION_REQUEST& request,
                           LPCSTR outerOid, LPCSTR dataOid, const std::vector<uint8_t>& signerInfo,
                           std::string& text, DWORD& textLength);

}  // namespace orvana
