// What the databases hand back, as if someone had edited them: a registry
// value of any type and bytes, and a container key row of any algorithm,
// length, private key and certificate bytes, each read back through the
// platform's calls. Sizes reported by a size query are the sizes delivered,
// a short buffer is refused without being overrun, the certificate comes back
// byte for byte, and a key that loads can export its public part and sign.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sqlite_store.h"
#include "tests/support/TempState.h"

using venk::platform::Database;

namespace {

struct Keyed {
  const char16_t* csp;
  const char* domainLike;  // picks the row: the container name is unique per CSP
  ALG_ID alg;
  DWORD spec;
};
const Keyed kKeys[] = {
    {u"Microsoft Enhanced Cryptographic Provider v1.0", "fuzz-rsa", CALG_RSA_SIGN, AT_SIGNATURE},
    {u"Quilm RSA Token Cryptographic Service Provider", "fuzz-token", CALG_RSA_SIGN, AT_SIGNATURE},
    {u"Quilm SM2 Token Cryptographic Service Provider", "fuzz-sm2", CALG_SM2_SIGN, AT_SIGNATURE},
};

struct State {
  venk::test::TempState temp;
  std::unique_ptr<Database> db;
};
std::unique_ptr<State> g_state;

std::u16string Wide(const char* ascii) { return std::u16string(ascii, ascii + strlen(ascii)); }

// Input reader: fixed-size fields first, then length-prefixed byte strings.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && n; ++i, ++p, --n) v |= uint32_t(*p) << (8 * i);
    return v;
  }
  std::vector<uint8_t> Bytes() {
    size_t len = U32() & 0xFFFF;
    if (len > n) len = n;
    std::vector<uint8_t> out(p, p + len);
    p += len;
    n -= len;
    return out;
  }
};

void ReadValueBack(HKEY key) {
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(key, u"v", nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return;
  // Room for a terminator the caller may add, and a guard that must stay.
  std::vector<uint8_t> buffer(size + 8, 0xA5);
  DWORD got = size;
  rc = RegQueryValueExW(key, u"v", nullptr, &type, buffer.data(), &got);
  if (rc != ERROR_SUCCESS || got > size) abort();
  for (size_t i = size; i < buffer.size(); ++i)
    if (buffer[i] != 0xA5) abort();
  if (size > 0) {
    DWORD shortSize = size - 1;
    std::vector<uint8_t> small(shortSize + 8, 0x5A);
    rc = RegQueryValueExW(key, u"v", nullptr, &type, small.data(), &shortSize);
    if (rc != ERROR_MORE_DATA || shortSize != size) abort();
    for (size_t i = size - 1; i < small.size(); ++i)
      if (small[i] != 0x5A) abort();
  }
  char16_t name[8] = {};
  DWORD nameChars = 8, enumType = 0, enumSize = 0;
  rc = RegEnumValueW(key, 0, name, &nameChars, nullptr, &enumType, nullptr, &enumSize);
  if (rc != ERROR_SUCCESS || enumSize != size || enumType != type) abort();
}

void FuzzRegistryValue(Reader in) {
  const uint32_t type = in.U32();
  const std::vector<uint8_t> data = in.Bytes();
  HKEY raw = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &raw, nullptr) != ERROR_SUCCESS)
    abort();
  UniqueHKey key(raw);
  const BYTE zero[4] = {};
  if (RegSetValueExW(raw, u"v", 0, REG_BINARY, zero, sizeof(zero)) != ERROR_SUCCESS) abort();
  // The row as an editor of the file could leave it.
  if (g_state->db->Run("UPDATE reg_values SET type = ?1, data = ?2 WHERE name = 'v'",
                       static_cast<int64_t>(int32_t(type)), std::span<const uint8_t>(data)))
    abort();
  ReadValueBack(raw);
}

void FuzzKeyRow(Reader in) {
  const Keyed& k = kKeys[in.U32() % std::size(kKeys)];
  const uint32_t alg = in.U32(), bits = in.U32(), exportable = in.U32();
  const std::vector<uint8_t> privateKey = in.Bytes(), certificate = in.Bytes();
  if (g_state->db->Run(
          "UPDATE csp_keys SET alg = ?1, bits = ?2, exportable = ?3, private_key = ?4, "
          "certificate = ?5 WHERE container = ?6 AND spec = ?7",
          static_cast<int64_t>(alg), static_cast<int64_t>(bits),
          static_cast<int64_t>(exportable & 1), std::span<const uint8_t>(privateKey),
          std::span<const uint8_t>(certificate), std::string(k.domainLike),
          static_cast<int64_t>(k.spec)))
    abort();
  UniqueHCryptProv prov;
  const std::u16string container = Wide(k.domainLike);
  if (!CryptAcquireContextW(prov.put(), container.c_str(), k.csp, PROV_RSA_FULL, 0)) return;
  UniqueHCryptKey key;
  if (!CryptGetUserKey(prov.get(), k.spec, key.put())) return;
  DWORD size = 0;
  if (CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0)) {
    std::vector<uint8_t> cert(size);
    if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), &size, 0)) abort();
    cert.resize(size);
    if (cert != certificate) abort();
  }
  for (DWORD param : {KP_ALGID, KP_KEYLEN}) {
    DWORD value = 0, length = sizeof(value);
    CryptGetKeyParam(key.get(), param, reinterpret_cast<BYTE*>(&value), &length, 0);
  }
  size = 0;
  if (CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, nullptr, &size)) {
    std::vector<uint8_t> blob(size);
    if (!CryptExportKey(key.get(), 0, PUBLICKEYBLOB, 0, blob.data(), &size)) abort();
  }
  UniqueHCryptHash hash;
  if (!CryptCreateHash(prov.get(), k.alg == CALG_SM2_SIGN ? CALG_SM3 : CALG_SHA1, 0, 0, hash.put()))
    return;
  const BYTE message[] = "fuzz";
  if (!CryptHashData(hash.get(), message, sizeof(message), 0)) abort();
  size = 0;
  if (CryptSignHashW(hash.get(), k.spec, nullptr, 0, nullptr, &size)) {
    std::vector<uint8_t> signature(size);
    CryptSignHashW(hash.get(), k.spec, nullptr, 0, signature.data(), &size);
    if (size > signature.size()) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_state = std::make_unique<State>();
  for (const Keyed& k : kKeys) {
    UniqueHCryptProv prov;
    const std::u16string container = Wide(k.domainLike);
    if (!CryptAcquireContextW(prov.put(), container.c_str(), k.csp, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      abort();
    UniqueHCryptKey key;
    if (!CryptGenKey(prov.get(), k.alg, CRYPT_EXPORTABLE, key.put())) abort();
  }
  if (Database::Open(VenkUserHome() + "/user.db", true, &g_state->db)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  if (data[0] & 1)
    FuzzKeyRow(in);
  else
    FuzzRegistryValue(in);
  return 0;
}
