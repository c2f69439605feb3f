// A token's CKA_EC_PARAMS and CKA_EC_POINT. The first byte is the length of
// the parameters, which follow; the rest is the point. Whatever key comes out
// is on a named curve and passes OpenSSL's public key check.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "platform/csp_pkcs11.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t paramsSize = std::min<size_t>(data[0], size - 1);
  std::span<const uint8_t> params(data + 1, paramsSize);
  std::span<const uint8_t> point(data + 1 + paramsSize, size - 1 - paramsSize);
  UniqueEvpPkey key = venk::platform::csp::p11::EcPublic(params, point);
  if (!key) return 0;
  char group[64] = {};
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof(group), nullptr) != 1) abort();
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) abort();
  return 0;
}
