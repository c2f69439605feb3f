// Key pairs in a new key container and the certificate request over them.
#pragma once

#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/types.h"

namespace daviro {

// 24 for the AES provider, 1 for every other CSP (SM2 CSPs included).
DWORD ProviderTypeOf(const std::u16string& cspName);

// Generates the key pair of `keySpec` and exports its public key (RSA: the DER
// RSAPublicKey; SM2: the CSP's public key blob). An empty container name asks
// for a new container under a new GUID name, handed back on success; a failure
// then deletes that container again. `prov` is opened when it is not yet.
// A length outside 1..65535, or flags reaching into the upper 16 bits where
// the length goes, fail with NTE_BAD_FLAGS before any container is made.
HRESULT CreatePublicKey(std::u16string& containerName, std::vector<uint8_t>& publicKey,
                        LONG keyLength, const std::u16string& cspName, BOOL bRSA, DWORD keySpec,
                        BOOL bNewContainer, UniqueHCryptProv& prov, DWORD generateFlags);

// A single (type 1) or double (type 2) request in a new container, whose name
// is handed back; `request` is Base64 in lines of 64 characters.
HRESULT PKCS10CertRequisition(std::u16string& containerName, std::string& request,
                              const std::u16string& cspName, LPCWSTR subjectDN, LONG certType,
                              DWORD keySpec, BOOL bRSA, LONG keyLength, DWORD generateFlags,
                              ALG_ID hashAlg);

}  // namespace daviro
