// PKCS#11 modules, tokens, sessions and login for the pkcs11 CSP. A module is
// loaded and initialized once and stays for the process's life: its login
// state and open sessions are the process's, and unloading an initialized
// module under another user of it is never safe.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "platform/csp_pkcs11.h"
#include "platform/kernel.h"
#include "platform/token.h"
// After the PKCS#11 header, whose TRUE and FALSE macros it may not see again.
#include <p11-kit/p11-kit.h>
#undef TRUE
#undef FALSE

namespace venk::platform::csp::p11 {
namespace {

constexpr char kP11Kit[] = "p11-kit";
constexpr size_t kMaxPin = 256;

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}
// Deliberately never destroyed: a module is not finalized behind the back of
// code that may still run at exit. In static storage rather than on the heap,
// so that a library holding it leaves nothing behind once ForgetTokenModules
// has emptied it.
using ModuleCache = std::map<std::string, std::shared_ptr<Module>>;
ModuleCache& Cache() {
  alignas(ModuleCache) static unsigned char storage[sizeof(ModuleCache)];
  static ModuleCache* cache = new (storage) ModuleCache;
  return *cache;
}

TokenPinPrompt& Prompt() {
  static TokenPinPrompt prompt = nullptr;
  return prompt;
}

DWORD LoadOne(const std::string& path, std::shared_ptr<Module>* out) {
  std::lock_guard lock(CacheMutex());
  auto& cache = Cache();
  if (auto it = cache.find(path); it != cache.end()) {
    *out = it->second;
    return 0;
  }
  // Only a full path is loaded: a bare name would be looked up in whatever
  // library path the process happens to have.
  if (path.empty() || path[0] != '/') return Err(NTE_PROV_DLL_NOT_FOUND);
  HMODULE lib = LoadLibraryA(path.c_str());
  if (!lib) return Err(NTE_PROV_DLL_NOT_FOUND);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (!getList || getList(&f) != CKR_OK || !f || f->version.major != 2) {
    FreeLibrary(lib);
    return Err(NTE_PROV_DLL_NOT_FOUND);
  }
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = f->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    FreeLibrary(lib);
    return Err(NTE_PROV_DLL_NOT_FOUND);
  }
  auto module = std::make_shared<Module>();
  module->path = path;
  module->f = f;
  cache[path] = module;
  *out = std::move(module);
  return 0;
}

// The module files p11-kit's configuration lists. p11-kit (and libffi under
// it) is loaded only for this, and let go after: the hosts start often and
// most never list it, so they no longer map it at every start.
std::vector<std::string> P11KitModulePaths() {
  std::vector<std::string> paths;
  ScopedLibrary kit(LoadLibraryA("libp11-kit.so.0"));
  if (!kit) return paths;
  auto load = reinterpret_cast<decltype(&p11_kit_modules_load)>(
      GetProcAddress(kit.get(), "p11_kit_modules_load"));
  auto filename = reinterpret_cast<decltype(&p11_kit_module_get_filename)>(
      GetProcAddress(kit.get(), "p11_kit_module_get_filename"));
  auto release = reinterpret_cast<decltype(&p11_kit_modules_release)>(
      GetProcAddress(kit.get(), "p11_kit_modules_release"));
  if (!load || !filename || !release) return paths;
  CK_FUNCTION_LIST** modules = load(nullptr, P11_KIT_MODULE_UNMANAGED);
  if (!modules) return paths;
  for (CK_FUNCTION_LIST** m = modules; *m; ++m) {
    char* name = filename(*m);
    if (!name) continue;
    std::string path = name;
    std::free(name);
    if (path.find('/') == std::string::npos) path = std::string(P11_MODULE_PATH) + "/" + path;
    paths.push_back(std::move(path));
  }
  release(modules);
  return paths;
}

std::string Padded(const CK_UTF8CHAR* text, size_t size) {
  std::string out(reinterpret_cast<const char*>(text), size);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

DWORD OpenSession(Module& module, CK_SLOT_ID slot, Token* out) {
  out->module = &module;
  out->slot = slot;
  for (auto it = module.sessions.begin(); it != module.sessions.end(); ++it) {
    if (it->slot != slot) continue;
    CK_SESSION_INFO s{};
    if (module.f->C_GetSessionInfo(it->session, &s) == CKR_OK) {
      out->session = it->session;
      out->serial = it->serial;
      out->label = it->label;
      out->flags = it->flags;
      out->sessionNumber = it->number;
      return 0;
    }
    // The token was removed or replaced since: its session is dead.
    module.f->C_CloseSession(it->session);
    module.sessions.erase(it);
    break;
  }
  CK_TOKEN_INFO info{};
  CK_RV rv = module.f->C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) return ErrorOf(rv, kNoSmartcard);
  // A token nobody has initialized holds no keys.
  if (!(info.flags & CKF_TOKEN_INITIALIZED)) return kNoSmartcard;
  out->label = Padded(info.label, sizeof(info.label));
  out->serial = Padded(info.serialNumber, sizeof(info.serialNumber));
  out->flags = info.flags;
  CK_SESSION_HANDLE session = 0;
  rv = module.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &session);
  if (rv == CKR_TOKEN_WRITE_PROTECTED)
    rv = module.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) return ErrorOf(rv, kNoSmartcard);
  out->sessionNumber = ++module.opened;
  module.sessions.push_back(
      {slot, session, out->serial, out->label, out->flags, out->sessionNumber});
  out->session = session;
  return 0;
}

// One line from the descriptor VENK_PIN_FD names; nothing when it names none.
// The standard descriptors are never read: they carry a host's frames.
bool PinFromDescriptor(std::string* pin) {
  const char* text = std::getenv("VENK_PIN_FD");
  if (!text || !*text) return false;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (*end || fd <= 2 || fd > 65535) return false;
  pin->clear();
  char c = 0;
  while (pin->size() < kMaxPin) {
    ssize_t n = read(static_cast<int>(fd), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    pin->push_back(c);
  }
  if (!pin->empty() && pin->back() == '\r') pin->pop_back();
  return !pin->empty();
}

bool DisplayPresent() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

}  // namespace

DWORD ErrorOf(CK_RV rv, DWORD fallback) {
  switch (rv) {
    case CKR_OK:
      return 0;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return kWrongPin;
    case CKR_PIN_LOCKED:
      return kPinBlocked;
    case CKR_PIN_EXPIRED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_USER_PIN_NOT_INITIALIZED:
      return kNotAuthenticated;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
      return kRemovedCard;
    case CKR_TOKEN_NOT_RECOGNIZED:
      return kCardUnsupported;
    case CKR_FUNCTION_CANCELED:
      return kCancelledByUser;
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY:
      return Err(NTE_NO_MEMORY);
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
      return Err(NTE_BAD_ALGID);
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_HANDLE_INVALID:
      return Err(NTE_BAD_KEY);
    case CKR_TOKEN_WRITE_PROTECTED:
      return Err(NTE_PERM);
    default:
      return fallback;
  }
}

DWORD ModulesOf(const ProviderEntry& provider, std::vector<std::shared_ptr<Module>>* out) {
  out->clear();
  std::vector<std::string> paths;
  if (provider.module == kP11Kit)
    paths = P11KitModulePaths();
  else
    paths.push_back(provider.module);
  DWORD first = 0;
  for (const std::string& path : paths) {
    std::shared_ptr<Module> module;
    if (DWORD err = LoadOne(path, &module)) {
      // One broken entry of p11-kit's list does not hide the others.
      if (!first) first = err;
      continue;
    }
    out->push_back(std::move(module));
  }
  return out->empty() && first ? first : 0;
}

DWORD TokensOf(Module& module, std::vector<Token>* out) {
  out->clear();
  CK_ULONG count = 0;
  CK_RV rv = module.f->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) return ErrorOf(rv, Err(NTE_FAIL));
  std::vector<CK_SLOT_ID> slots(std::min<CK_ULONG>(count, 1024));
  count = slots.size();
  rv = module.f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) return ErrorOf(rv, Err(NTE_FAIL));
  slots.resize(std::min<size_t>(count, slots.size()));
  for (CK_SLOT_ID slot : slots) {
    Token token;
    if (OpenSession(module, slot, &token) == 0) out->push_back(std::move(token));
  }
  return 0;
}

DWORD Reopen(Module& module, CK_SLOT_ID slot, const std::string& serial, Token* out) {
  if (DWORD err = OpenSession(module, slot, out)) return err == kNoSmartcard ? kRemovedCard : err;
  return out->serial == serial ? 0 : kRemovedCard;
}

DWORD Login(const Token& token, bool silent) {
  CK_SESSION_INFO info{};
  CK_RV rv = token.f()->C_GetSessionInfo(token.session, &info);
  if (rv != CKR_OK) return ErrorOf(rv, kRemovedCard);
  if (info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS) return 0;
  // A token that says its PIN is locked gets none: a person asked would type
  // it for nothing, and the login would answer CKR_PIN_LOCKED.
  CK_TOKEN_INFO tokenInfo{};
  rv = token.f()->C_GetTokenInfo(token.slot, &tokenInfo);
  if (rv != CKR_OK) return ErrorOf(rv, kRemovedCard);
  if (tokenInfo.flags & CKF_USER_PIN_LOCKED) return ErrorOf(CKR_PIN_LOCKED, kNotAuthenticated);
  if (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    if (silent) return kSilentContext;
    rv = token.f()->C_Login(token.session, CKU_USER, nullptr, 0);
  } else {
    std::string pin;
    if (!PinFromDescriptor(&pin)) {
      if (silent || !Prompt() || !DisplayPresent()) return kSilentContext;
      if (DWORD err = Prompt()(token.label, &pin)) {
        OPENSSL_cleanse(pin.data(), pin.size());
        return err;
      }
    }
    rv = token.f()->C_Login(token.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()),
                            pin.size());
    OPENSSL_cleanse(pin.data(), pin.size());
  }
  if (rv == CKR_USER_ALREADY_LOGGED_IN) return 0;
  return ErrorOf(rv, kNotAuthenticated);
}

DWORD FindObjects(const Token& token, CK_OBJECT_CLASS cls, const std::vector<uint8_t>* id,
                  std::vector<CK_OBJECT_HANDLE>* out, size_t limit) {
  out->clear();
  CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, nullptr, 0}};
  CK_ULONG n = 1;
  if (id) {
    tmpl[1].pValue = const_cast<uint8_t*>(id->data());
    tmpl[1].ulValueLen = id->size();
    n = 2;
  }
  CK_RV rv = token.f()->C_FindObjectsInit(token.session, tmpl, n);
  if (rv != CKR_OK) return ErrorOf(rv, Err(NTE_FAIL));
  std::vector<CK_OBJECT_HANDLE> batch(32);
  while (out->size() < limit) {
    CK_ULONG got = 0;
    rv = token.f()->C_FindObjects(token.session, batch.data(), batch.size(), &got);
    if (rv != CKR_OK || got == 0) break;
    out->insert(out->end(), batch.begin(), batch.begin() + std::min<CK_ULONG>(got, batch.size()));
  }
  token.f()->C_FindObjectsFinal(token.session);
  return rv == CKR_OK ? 0 : ErrorOf(rv, Err(NTE_FAIL));
}

DWORD ReadAttribute(const Token& token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                    std::vector<uint8_t>* value) {
  constexpr CK_ULONG kMaxAttribute = 64 * 1024;
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = token.f()->C_GetAttributeValue(token.session, object, &a, 1);
  if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > kMaxAttribute)
    return rv == CKR_OK ? Err(NTE_BAD_DATA) : ErrorOf(rv, Err(NTE_BAD_DATA));
  value->resize(a.ulValueLen);
  a.pValue = value->data();
  rv = token.f()->C_GetAttributeValue(token.session, object, &a, 1);
  if (rv != CKR_OK) return ErrorOf(rv, Err(NTE_BAD_DATA));
  value->resize(std::min<size_t>(a.ulValueLen, value->size()));
  return 0;
}

std::string NameOfId(std::span<const uint8_t> id) {
  bool printable = !id.empty() && std::all_of(id.begin(), id.end(), [](uint8_t b) {
    return b > 0x20 && b < 0x7F && b != '\\';
  });
  if (printable) return std::string(id.begin(), id.end());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::vector<std::vector<uint8_t>> IdsOfName(const std::string& name) {
  std::vector<std::vector<uint8_t>> ids;
  if (name.empty()) return ids;  // no object has an empty CKA_ID for a container
  if (NameOfId({reinterpret_cast<const uint8_t*>(name.data()), name.size()}) == name)
    ids.emplace_back(name.begin(), name.end());
  if (name.empty() || name.size() % 2) return ids;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < name.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(name[i]), lo = nibble(name[i + 1]);
    if (hi < 0 || lo < 0) return ids;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (NameOfId(bytes) == name) ids.push_back(std::move(bytes));
  return ids;
}

}  // namespace venk::platform::csp::p11

void SetTokenPinPrompt(TokenPinPrompt prompt) { venk::platform::csp::p11::Prompt() = prompt; }

void ForgetTokenModules() {
  using namespace venk::platform::csp::p11;
  std::lock_guard lock(CacheMutex());
  Cache().clear();  // a key still open keeps its module's record
}
