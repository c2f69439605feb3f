// A stored private key's bytes, decoded as the key cache decodes them. Any key
// that comes out is the one OpenSSL's own d2i_AutoPrivateKey reads from the
// same bytes, number for number, so the quicker way for RSA keys never takes
// what OpenSSL would refuse nor reads it differently.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <span>

#include "platform/csp_internal.h"

namespace {

bool SameNumber(EVP_PKEY* a, EVP_PKEY* b, const char* param) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool hasX = EVP_PKEY_get_bn_param(a, param, &x) == 1;
  const bool hasY = EVP_PKEY_get_bn_param(b, param, &y) == 1;
  UniqueBignum holdX(x), holdY(y);
  ERR_clear_error();
  return hasX == hasY && (!hasX || BN_cmp(x, y) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UniqueEvpPkey ours = venk::platform::csp::DecodePrivateKey(std::span<const uint8_t>(data, size));
  const unsigned char* p = data;
  UniqueEvpPkey theirs(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  if (!ours && !theirs) return 0;
  if (!ours || !theirs) abort();
  if (EVP_PKEY_get_base_id(ours.get()) != EVP_PKEY_get_base_id(theirs.get())) abort();
  if (EVP_PKEY_get_base_id(ours.get()) != EVP_PKEY_RSA) {
    if (EVP_PKEY_eq(ours.get(), theirs.get()) != 1) abort();
    return 0;
  }
  for (const char* param :
       {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
        OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
    if (!SameNumber(ours.get(), theirs.get(), param)) abort();
  return 0;
}
