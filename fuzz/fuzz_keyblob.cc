// Key blobs given to CryptImportKey: any bytes are refused or imported, never
// read past; an imported exportable private key exports back to the same bytes
// when its modulus fills the stated length. The software provider is used: the
// token's encrypted format carries an address and is not outside input here.
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/handles.h"

namespace {

struct Setup {
  std::string root;
  HCRYPTPROV prov = 0;
  HCRYPTKEY exchange = 0;
  ~Setup() { std::filesystem::remove_all(root); }
  Setup() {
    // A state of its own: the provider list is seeded into it on first use.
    char dir[] = "/tmp/venk-fuzz-keyblob-XXXXXX";
    if (!mkdtemp(dir)) abort();
    root = dir;
    setenv("VENK_USER_HOME", (root + "/user").c_str(), 1);
    setenv("VENK_MACHINE_HOME", (root + "/machine").c_str(), 1);
    if (!CryptAcquireContextW(&prov, nullptr, u"Microsoft Enhanced Cryptographic Provider v1.0",
                              PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptGenKey(prov, AT_KEYEXCHANGE, 512u << 16, &exchange))
      abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  // The exact size, so that a read past the end is the sanitizer's to see.
  std::vector<uint8_t> blob(data, data + size);
  UniqueHCryptKey key;
  HCRYPTKEY raw = 0;
  if (!CryptImportKey(setup.prov, blob.data(), static_cast<DWORD>(blob.size()), setup.exchange,
                      CRYPT_EXPORTABLE, &raw))
    return 0;
  key.reset(raw);
  if (blob[0] != PRIVATEKEYBLOB) return 0;
  DWORD stated = 0, bits = 0, len = sizeof(bits);
  std::memcpy(&stated, blob.data() + 12, 4);
  if (!CryptGetKeyParam(key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len, 0)) abort();
  if (bits != stated) return 0;
  DWORD exported = 0;
  if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &exported)) abort();
  std::vector<uint8_t> back(exported);
  if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, back.data(), &exported)) abort();
  if (exported > blob.size() || std::memcmp(back.data(), blob.data(), exported) != 0) abort();
  return 0;
}
