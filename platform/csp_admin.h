// Administration of the CSPs beyond the CryptoAPI, for the admin tool:
// installing a provider and turning an OpenSSL key into an importable blob.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/types.h"

// Adds (or replaces) the provider `name` of `type`, served by the built-in
// implementation "software-rsa", "rsa-token" or "sm2-token". Windows error
// numbers: ERROR_INVALID_PARAMETER for an unknown implementation or a bad name,
// ERROR_ACCESS_DENIED when the machine state is not writable.
DWORD CspInstallProvider(std::u16string_view name, DWORD type, std::string_view implementation);

// PRIVATEKEYBLOB of a key for the slot's algorithm: an RSA key for CALG_RSA_KEYX
// or CALG_RSA_SIGN, an SM2 key for CALG_SM2_KEYX or CALG_SM2_SIGN (the SM2
// token's layout). NTE_BAD_KEY for a key of another kind.
DWORD CspPrivateKeyBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob);
