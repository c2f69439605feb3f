/*
 * Administrative helpers: one maps an implementation name to its built-in implementation before
 * installing the provider, and the other picks the SM2 or RSA private-blob writer by the slot's
 * ALG_ID.
 */
#include "platform/csp_admin.h"

#include "platform/csp_internal.h"

using namespace venk::platform::csp;

DWORD CspInstallProvider(std::u16string_view name, DWORD type, std::string_view implementation,
                         std::string_view module) {
  auto impl = ImplFromName(implementation);
  if (!impl) return ERROR_INVALID_PARAMETER;
  return InstallProvider({std::u16string(name), type, *impl, std::string(module)});
}

DWORD CspPrivateKeyBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob) {
  if (alg == CALG_SM2_KEYX || alg == CALG_SM2_SIGN) return Sm2PrivateBlob(key, alg, blob);
  return RsaPrivateBlob(key, alg, blob);
}
