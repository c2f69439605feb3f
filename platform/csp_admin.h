// Administration of the CSPs beyond the CryptoAPI, for the admin tool:
// installing a provider and turning an OpenSSL key into an importable blob.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/types.h"

// Adds (or replaces) the provider `name` of `type`, served by the built-in
// implementation "software-rsa", "rsa-token", "sm2-token" or "pkcs11"; a
// pkcs11 provider names its module (a full path, or "p11-kit" for every module
// p11-kit lists), the others none. Windows error numbers:
// ERROR_INVALID_PARAMETER for an unknown implementation, a bad name or a
// module where none belongs (or none where one does), ERROR_ACCESS_DENIED when
// the machine state is not writable.
DWORD CspInstallProvider(std::u16string_view name, DWORD type, std::string_view implementation,
                         std::string_view module = {});

// PRIVATEKEYBLOB of a key for the slot's algorithm: an RSA key for CALG_RSA_KEYX
// or CALG_RSA_SIGN, an SM2 key for CALG_SM2_KEYX or CALG_SM2_SIGN (the SM2
// token's layout). NTE_BAD_KEY for a key of another kind.
DWORD CspPrivateKeyBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob);
