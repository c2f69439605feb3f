// The installed providers: keys under the machine's Defaults\Provider key, each
// with its "Type" and the built-in "Implementation" that serves it.
#include <algorithm>
#include <array>
#include <mutex>

#include "platform/csp_internal.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sqlite_store.h"

namespace venk::platform::csp {
namespace {

// Path of the key under HKEY_LOCAL_MACHINE whose subkeys are the provider entries; each subkey
// name is a provider name.
constexpr char16_t kProviders[] = u"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr char16_t kTypeValue[] = u"Type";
constexpr char16_t kImplValue[] = u"Implementation";
constexpr char16_t kModuleValue[] = u"Module";
// DWORD value on the providers key that OpenOrSeed writes only after every default entry is in
// place; while it is missing the list is treated as unseeded.
constexpr char16_t kSeededValue[] = u"Seeded";

// One default provider: its name, its provider type and the built-in implementation that serves
// it.
struct Seed {
  const char16_t* name;
  DWORD type;
  Impl impl;
};
// Written in this order by every seeding process, so concurrent seeders produce the same entries.
constexpr std::array<Seed, 6> kSeeds = {{
    {u"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, Impl::kSoftwareRsa},
    {u"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, Impl::kSoftwareRsa},
    {u"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL, Impl::kSoftwareRsa},
    {u"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, Impl::kSoftwareRsa},
    {u"Quilm RSA Token Cryptographic Service Provider", PROV_RSA_FULL, Impl::kRsaToken},
    {u"Quilm SM2 Token Cryptographic Service Provider", PROV_RSA_FULL, Impl::kSm2Token},
}};

// Creates or opens the entry's subkey and writes Type as REG_DWORD and Implementation as REG_SZ.
// Module is written only when the entry has one, so software entries get no Module value. The
// first failing registry call's code is returned, which can leave an entry partly written.
DWORD WriteEntry(HKEY providers, const ProviderEntry& entry) {
  HKEY raw = nullptr;
  if (DWORD err = RegCreateKeyExW(providers, entry.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &raw, nullptr))
    return err;
  UniqueHKey key(raw);
  if (DWORD err = RegSetValueExW(key.get(), kTypeValue, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&entry.type), sizeof(DWORD)))
    return err;
  // The implementation name is widened one char at a time, so it must be ASCII, as ImplName's
  // names are.
  std::u16string impl;
  for (const char* c = ImplName(entry.impl); *c; ++c) impl.push_back(static_cast<char16_t>(*c));
  if (DWORD err = RegSetValueExW(key.get(), kImplValue, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(impl.c_str()),
                                 static_cast<DWORD>((impl.size() + 1) * sizeof(char16_t))))
    return err;
  if (entry.module.empty()) return 0;
  std::u16string module = Utf16Of(entry.module);
  return RegSetValueExW(key.get(), kModuleValue, 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(module.c_str()),
                        static_cast<DWORD>((module.size() + 1) * sizeof(char16_t)));
}

std::vector<ProviderEntry> Defaults() {
  std::vector<ProviderEntry> out;
  // Seeds carry no module path, so none of the defaults is a pkcs11 entry.
  for (const Seed& s : kSeeds) out.push_back({s.name, s.type, s.impl, {}});
  return out;
}

// Seeds the defaults on first use. Several processes may do it at once, so
// the entries are written by whoever finds no completion mark (the writes are
// the same, and every writer creates them in the same order) and the mark is
// set last; a reader never takes a half-seeded list for the whole one. A
// machine state the caller may not write, and that holds no list, still sees
// the defaults, from memory.
DWORD OpenOrSeed(REGSAM sam, UniqueHKey* out, bool* seededInMemory) {
  *seededInMemory = false;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProviders, 0, sam | KEY_QUERY_VALUE, &raw) ==
      ERROR_SUCCESS) {
    out->reset(raw);
    DWORD mark = 0, size = sizeof(mark);
    if (RegQueryValueExW(raw, kSeededValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&mark),
                         &size) == ERROR_SUCCESS)
      return 0;
  }
  // Reached when the key is missing or has no mark. Creating with full access fails for a caller
  // that may not write machine state.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProviders, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                      nullptr) != ERROR_SUCCESS) {
    *seededInMemory = !*out;
    return 0;
  }
  out->reset(raw);
  for (const ProviderEntry& e : Defaults())
    if (DWORD err = WriteEntry(raw, e)) return err;
  DWORD mark = 1;
  return RegSetValueExW(raw, kSeededValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mark),
                        sizeof(mark));
}

// Returns false for any entry ReadProviders should skip: a missing subkey, a non-DWORD Type, a
// non-string or unknown Implementation, or a pkcs11 entry with no module path.
bool ReadEntry(HKEY providers, const std::u16string& name, ProviderEntry* out) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(providers, name.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) return false;
  UniqueHKey key(raw);
  DWORD type = 0, size = sizeof(type), valueType = 0;
  if (RegQueryValueExW(key.get(), kTypeValue, nullptr, &valueType, reinterpret_cast<BYTE*>(&type),
                       &size) != ERROR_SUCCESS ||
      valueType != REG_DWORD)
    return false;
  char16_t impl[32] = {};
  // One unit is held back so the value stays zero-terminated even when the stored string fills the
  // buffer.
  size = sizeof(impl) - sizeof(char16_t);
  if (RegQueryValueExW(key.get(), kImplValue, nullptr, &valueType, reinterpret_cast<BYTE*>(impl),
                       &size) != ERROR_SUCCESS ||
      valueType != REG_SZ)
    return false;
  std::string narrow;
  for (const char16_t* c = impl; *c; ++c) narrow.push_back(static_cast<char>(*c));
  auto which = ImplFromName(narrow);
  if (!which) return false;
  *out = {name, type, *which, {}};
  if (*which != Impl::kPkcs11) return true;
  // A module path is at most PATH_MAX bytes; a provider without one is unusable.
  std::u16string module(4097, u'\0');
  size = static_cast<DWORD>((module.size() - 1) * sizeof(char16_t));
  if (RegQueryValueExW(key.get(), kModuleValue, nullptr, &valueType,
                       reinterpret_cast<BYTE*>(module.data()), &size) != ERROR_SUCCESS ||
      valueType != REG_SZ)
    return false;
  // Cuts the buffer at the first zero, dropping the unused tail of the 4097 units.
  module.resize(std::char_traits<char16_t>::length(module.c_str()));
  out->module = Utf8Of(module);
  return !out->module.empty();
}

DWORD ReadProviders(std::vector<ProviderEntry>* out) {
  out->clear();
  UniqueHKey providers;
  bool inMemory = false;
  if (DWORD err = OpenOrSeed(KEY_READ, &providers, &inMemory)) return err;
  if (inMemory) {
    *out = Defaults();
    return 0;
  }
  // Enumerates until the registry reports no more subkeys; the index always advances, so a failing
  // subkey is passed over rather than retried.
  for (DWORD index = 0;; ++index) {
    char16_t name[260];
    DWORD cch = 260;
    DWORD err =
        RegEnumKeyExW(providers.get(), index, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (err == ERROR_NO_MORE_ITEMS) break;
    if (err) continue;  // a name too long for a provider is not one of ours
    ProviderEntry entry;
    // Entries without a usable type or implementation are skipped.
    if (ReadEntry(providers.get(), std::u16string(name, cch), &entry))
      out->push_back(std::move(entry));
  }
  return 0;
}

// The list as last read, while the machine's database is unchanged: every
// acquisition looks its provider up.
DWORD CachedProviders(std::vector<ProviderEntry>* out) {
  // The state mark of the machine database when list was last read; a default mark never matches,
  // so the first call reads.
  static StateMark readAt;
  static std::vector<ProviderEntry> list;
  std::lock_guard lock(StateMutex());
  StateMark now;
  if (DWORD err = SharedStateMark(MachineDatabasePath(), StateAccess::kShared, &now)) return err;
  if (!StateMark::Same(readAt, now)) {
    // Cleared before the read so that a failed ReadProviders forces another read on the next call
    // instead of serving a half-filled list.
    readAt = StateMark{};
    if (DWORD err = ReadProviders(&list)) return err;
    readAt = now;
  }
  *out = list;
  return 0;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  // Only ASCII a to z is folded, so "abc" equals "ABC" but non-ASCII letters must match exactly.
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

}  // namespace

const char* ImplName(Impl impl) {
  switch (impl) {
    case Impl::kSoftwareRsa:
      return "software-rsa";
    case Impl::kRsaToken:
      return "rsa-token";
    case Impl::kSm2Token:
      return "sm2-token";
    case Impl::kPkcs11:
      return "pkcs11";
  }
  return "";
}

std::optional<Impl> ImplFromName(std::string_view name) {
  for (Impl i : {Impl::kSoftwareRsa, Impl::kRsaToken, Impl::kSm2Token, Impl::kPkcs11})
    if (name == ImplName(i)) return i;
  return std::nullopt;
}

DWORD ListProviders(std::vector<ProviderEntry>* out) { return CachedProviders(out); }

DWORD FindProvider(std::u16string_view name, ProviderEntry* out) {
  // Names compare as registry key names do.
  std::vector<ProviderEntry> all;
  if (DWORD err = CachedProviders(&all)) return err;
  for (ProviderEntry& e : all)
    if (SameName(e.name, name)) {
      *out = std::move(e);
      // The caller's spelling replaces the stored one, so a lookup of "X" for stored "x" hands
      // back "X".
      out->name = std::u16string(name);
      return 0;
    }
  return Err(NTE_KEYSET_NOT_DEF);
}

// Returns the first entry of the requested type in the order ReadProviders enumerated them.
DWORD FindDefaultProvider(DWORD type, ProviderEntry* out) {
  std::vector<ProviderEntry> all;
  if (DWORD err = ListProviders(&all)) return err;
  for (ProviderEntry& e : all)
    if (e.type == type) {
      *out = std::move(e);
      return 0;
    }
  return Err(NTE_PROV_TYPE_NOT_DEF);
}

DWORD InstallProvider(const ProviderEntry& entry) {
  // The name becomes a subkey name: it may not contain a backslash, and must stay under the
  // 260-unit buffer ReadProviders enumerates with.
  if (entry.name.empty() || entry.name.size() >= 260 ||
      entry.name.find(u'\\') != std::u16string::npos)
    return ERROR_INVALID_PARAMETER;
  // A pkcs11 entry must have a module path and any other entry must not; 4096 units is the most
  // ReadEntry's 4097-unit buffer reads back.
  if ((entry.impl == Impl::kPkcs11) != !entry.module.empty() || entry.module.size() > 4096)
    return ERROR_INVALID_PARAMETER;
  UniqueHKey providers;
  bool inMemory = false;
  if (DWORD err = OpenOrSeed(KEY_READ | KEY_WRITE, &providers, &inMemory)) return err;
  // Defaults held only in memory cannot be extended, since nothing can be written.
  if (inMemory) return ERROR_ACCESS_DENIED;
  return WriteEntry(providers.get(), entry);
}

}  // namespace venk::platform::csp
