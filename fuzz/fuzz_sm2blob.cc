// Key blobs and ciphertexts given to the SM2 token. The first byte chooses:
// even, the rest is a blob for CryptImportKey in a context without container,
// and whatever imports exports back to the same bytes; odd, the rest is the
// ciphertext an encrypted-format blob points at, imported into a container
// whose exchange key is fixed (scalar 0x11...11), so a seed can hold a
// ciphertext that really decrypts. Nothing is read past the input.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/ossl.h"

namespace {

constexpr char16_t kSm2[] = u"Quilm SM2 Token Cryptographic Service Provider";

std::vector<uint8_t> FixedExchangeBlob() {
  std::vector<uint8_t> scalar(32, 0x11);
  const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  UniqueBignum d(BN_bin2bn(scalar.data(), 32, nullptr));
  EC_POINT* p = EC_POINT_new(group);
  std::vector<uint8_t> point(65);
  if (EC_POINT_mul(group, p, d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                         nullptr) != point.size())
    abort();
  EC_POINT_free(p);
  EC_GROUP_free(const_cast<EC_GROUP*>(group));
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  UniqueParams params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    abort();
  UniqueEvpPkey holder(key);
  std::vector<uint8_t> blob;
  if (CspPrivateKeyBlob(key, CALG_SM2_KEYX, &blob)) abort();
  return blob;
}

struct Setup {
  std::string root;
  HCRYPTPROV bare = 0;
  HCRYPTPROV container = 0;
  std::vector<uint8_t> exchange = FixedExchangeBlob();

  Setup() {
    char dir[] = "/tmp/venk-fuzz-sm2blob-XXXXXX";
    if (!mkdtemp(dir)) abort();
    root = dir;
    setenv("VENK_USER_HOME", (root + "/user").c_str(), 1);
    setenv("VENK_MACHINE_HOME", (root + "/machine").c_str(), 1);
    if (!CryptAcquireContextW(&bare, nullptr, kSm2, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptAcquireContextW(&container, u"fuzz", kSm2, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      abort();
    ResetExchangeKey();
  }
  ~Setup() { std::filesystem::remove_all(root); }

  void ResetExchangeKey() {
    HCRYPTKEY key = 0;
    if (!CryptImportKey(container, exchange.data(), static_cast<DWORD>(exchange.size()), 0, 0,
                        &key))
      abort();
    CryptDestroyKey(key);
  }
};

std::vector<uint8_t> Export(HCRYPTKEY key, BYTE type) {
  DWORD size = 0;
  if (!CryptExportKey(key, 0, type, 0, nullptr, &size)) abort();
  std::vector<uint8_t> out(size);
  if (!CryptExportKey(key, 0, type, 0, out.data(), &size)) abort();
  out.resize(size);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  // The exact size, so that a read past the end is the sanitizer's to see.
  std::vector<uint8_t> input(data + 1, data + size);
  UniqueHCryptKey key;

  if (data[0] % 2 == 0) {
    if (!CryptImportKey(setup.bare, input.data(), static_cast<DWORD>(input.size()), 0,
                        CRYPT_EXPORTABLE, key.put()))
      return 0;
    BYTE type = input[0] == PUBLICKEYBLOB ? PUBLICKEYBLOB : PRIVATEKEYBLOB;
    std::vector<uint8_t> back = Export(key.get(), type);
    if (back.size() > input.size() || std::memcmp(back.data(), input.data(), back.size()) != 0)
      abort();
    return 0;
  }

  std::vector<uint8_t> blob(16 + sizeof(const uint8_t*));
  BLOBHEADER h{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 1, CALG_SM2_KEYX};
  DWORD bits = static_cast<DWORD>(input.size() * 8);
  const uint8_t* address = input.data();
  std::memcpy(blob.data(), &h, sizeof(h));
  std::memcpy(blob.data() + 8, &CALG_SM2_KEYX, 4);
  std::memcpy(blob.data() + 12, &bits, 4);
  std::memcpy(blob.data() + 16, &address, sizeof(address));
  std::vector<uint8_t> before;
  {
    UniqueHCryptKey exchange;
    if (!CryptGetUserKey(setup.container, AT_KEYEXCHANGE, exchange.put())) abort();
    before = Export(exchange.get(), PUBLICKEYBLOB);
  }
  if (CryptImportKey(setup.container, blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                     key.put())) {
    setup.ResetExchangeKey();
    return 0;
  }
  // A refused ciphertext leaves the exchange key in place.
  UniqueHCryptKey exchange;
  if (!CryptGetUserKey(setup.container, AT_KEYEXCHANGE, exchange.put()) ||
      Export(exchange.get(), PUBLICKEYBLOB) != before)
    abort();
  return 0;
}
