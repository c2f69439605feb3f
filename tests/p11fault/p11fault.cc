// A PKCS#11 module for tests that stands in front of a real one and makes the
// faults a software token cannot: a locked PIN, a token pulled out, a device
// that drops off in the middle of an operation.
//
// VENK_P11FAULT_MODULE names the real module (full path). VENK_P11FAULT_CONTROL
// names a control file, read again on every call it concerns, so a test can
// change the faults while a program keeps the module loaded. Lines:
//   locked=1             the token's information says the user PIN is locked
//   present=0            no token: the slot list leaves it out, token calls
//                        answer CKR_TOKEN_NOT_PRESENT; going from 1 to 0 closes
//                        the real module's sessions, so the login goes too
//   C_Login=CKR_PIN_LOCKED
//   C_Sign=CKR_DEVICE_REMOVED@2
//                        that function answers the code once it has been
//                        called N times (0 when no @N) since the file changed
// Anything else in the file is ignored; no file, no faults.
//
// A token put back numbers its objects anew, as some do: after each return
// the handles it gives out differ from those of before, and a handle of an
// earlier insertion names no key that may sign or decrypt any more. Only the
// calls a CSP makes with handles are wrapped.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_list;
std::mutex g_mutex;

struct Control {
  std::string text;  // the file as last read
  bool present = true;
  bool locked = false;
  struct Fault {
    CK_RV rv = CKR_OK;
    unsigned long after = 0;
    unsigned long calls = 0;
  };
  std::map<std::string, Fault> faults;
};
Control g_control;
// Insertions after the first: the high bits of every handle given out.
CK_ULONG g_insertion = 0;
constexpr int kInsertionShift = 24;

const std::map<std::string, CK_RV>& Codes() {
  static const std::map<std::string, CK_RV> codes = {
      {"CKR_PIN_LOCKED", CKR_PIN_LOCKED},
      {"CKR_PIN_INCORRECT", CKR_PIN_INCORRECT},
      {"CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT},
      {"CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED},
      {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR},
      {"CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID},
      {"CKR_SESSION_CLOSED", CKR_SESSION_CLOSED},
      {"CKR_FUNCTION_CANCELED", CKR_FUNCTION_CANCELED},
  };
  return codes;
}

std::string ReadControl() {
  const char* path = std::getenv("VENK_P11FAULT_CONTROL");
  if (!path) return "";
  FILE* f = std::fopen(path, "r");
  if (!f) return "";
  std::string text;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

void CloseRealSessions() {
  CK_ULONG count = 0;
  if (g_real->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return;
  std::vector<CK_SLOT_ID> slots(count);
  if (g_real->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return;
  for (CK_ULONG i = 0; i < count && i < slots.size(); ++i) g_real->C_CloseAllSessions(slots[i]);
}

// Brings g_control in line with the file. Called with g_mutex held.
void Refresh() {
  std::string text = ReadControl();
  if (text == g_control.text) return;
  const bool wasPresent = g_control.present;
  g_control = Control{};
  g_control.text = text;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "present" || key == "locked") {
      (key == "present" ? g_control.present : g_control.locked) = value != "0";
      continue;
    }
    Control::Fault fault;
    if (size_t at = value.find('@'); at != std::string::npos) {
      fault.after = std::strtoul(value.c_str() + at + 1, nullptr, 10);
      value.resize(at);
    }
    auto code = Codes().find(value);
    if (code == Codes().end()) continue;
    fault.rv = code->second;
    g_control.faults[key] = fault;
  }
  if (wasPresent && !g_control.present) CloseRealSessions();
  if (!wasPresent && g_control.present) ++g_insertion;
}

bool Present() {
  std::lock_guard lock(g_mutex);
  Refresh();
  return g_control.present;
}

// The code a call of `fn` answers instead of the real module's, or CKR_OK.
CK_RV Injected(const char* fn) {
  std::lock_guard lock(g_mutex);
  Refresh();
  auto it = g_control.faults.find(fn);
  if (it == g_control.faults.end()) return CKR_OK;
  return it->second.calls++ < it->second.after ? CKR_OK : it->second.rv;
}

CK_OBJECT_HANDLE Out(CK_OBJECT_HANDLE real) {
  std::lock_guard lock(g_mutex);
  return real | g_insertion << kInsertionShift;
}
// The real handle, or false when the handle is of an earlier insertion.
bool In(CK_OBJECT_HANDLE given, CK_OBJECT_HANDLE* real) {
  std::lock_guard lock(g_mutex);
  *real = given & ((CK_ULONG{1} << kInsertionShift) - 1);
  return given >> kInsertionShift == g_insertion;
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  CK_RV rv = g_real->C_FindObjects(session, objects, max, count);
  if (rv == CKR_OK && objects && count)
    for (CK_ULONG i = 0; i < *count && i < max; ++i) objects[i] = Out(objects[i]);
  return rv;
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
  CK_RV rv = g_real->C_CreateObject(session, tmpl, count, object);
  if (rv == CKR_OK && object) *object = Out(*object);
  return rv;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pub,
                      CK_ULONG pubCount, CK_ATTRIBUTE_PTR priv, CK_ULONG privCount,
                      CK_OBJECT_HANDLE_PTR pubKey, CK_OBJECT_HANDLE_PTR privKey) {
  CK_RV rv =
      g_real->C_GenerateKeyPair(session, mech, pub, pubCount, priv, privCount, pubKey, privKey);
  if (rv == CKR_OK && pubKey) *pubKey = Out(*pubKey);
  if (rv == CKR_OK && privKey) *privKey = Out(*privKey);
  return rv;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
  CK_OBJECT_HANDLE real = 0;
  if (!In(object, &real)) return CKR_OBJECT_HANDLE_INVALID;
  return g_real->C_GetAttributeValue(session, real, tmpl, count);
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                        CK_ULONG count) {
  CK_OBJECT_HANDLE real = 0;
  if (!In(object, &real)) return CKR_OBJECT_HANDLE_INVALID;
  return g_real->C_SetAttributeValue(session, real, tmpl, count);
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  CK_OBJECT_HANDLE real = 0;
  if (!In(object, &real)) return CKR_OBJECT_HANDLE_INVALID;
  return g_real->C_DestroyObject(session, real);
}

// An old number now names an object of another kind.
template <auto Init>
CK_RV KeyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  CK_OBJECT_HANDLE real = 0;
  if (!In(key, &real)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return (g_real->*Init)(session, mech, real);
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (tokenPresent && !Present()) {
    if (!count) return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
  }
  return g_real->C_GetSlotList(tokenPresent, list, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  CK_RV rv = g_real->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && !Present()) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
  return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (!Present()) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  std::lock_guard lock(g_mutex);
  if (rv == CKR_OK && g_control.locked) info->flags |= CKF_USER_PIN_LOCKED;
  return rv;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  if (!Present()) return CKR_TOKEN_NOT_PRESENT;
  if (CK_RV rv = Injected("C_OpenSession")) return rv;
  return g_real->C_OpenSession(slot, flags, app, notify, session);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  if (!Present()) return CKR_DEVICE_REMOVED;
  if (CK_RV rv = Injected("C_Login")) return rv;
  return g_real->C_Login(session, user, pin, len);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sigLen) {
  if (!Present()) return CKR_DEVICE_REMOVED;
  if (CK_RV rv = Injected("C_Sign")) {
    // The real operation still ends, as the init that began it expects.
    std::vector<CK_BYTE> scratch(8192);
    CK_ULONG size = scratch.size();
    g_real->C_Sign(session, data, len, scratch.data(), &size);
    return rv;
  }
  return g_real->C_Sign(session, data, len, sig, sigLen);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR out) {
  if (!out) return CKR_ARGUMENTS_BAD;
  std::lock_guard lock(g_mutex);
  if (!g_real) {
    const char* path = std::getenv("VENK_P11FAULT_MODULE");
    void* lib = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST* real = nullptr;
    if (!get || get(&real) != CKR_OK || !real) return CKR_GENERAL_ERROR;
    g_real = real;
    g_list = *real;
    g_list.C_GetSlotList = GetSlotList;
    g_list.C_GetSlotInfo = GetSlotInfo;
    g_list.C_GetTokenInfo = GetTokenInfo;
    g_list.C_OpenSession = OpenSession;
    g_list.C_Login = Login;
    g_list.C_Sign = Sign;
    g_list.C_FindObjects = FindObjects;
    g_list.C_CreateObject = CreateObject;
    g_list.C_GenerateKeyPair = GenerateKeyPair;
    g_list.C_GetAttributeValue = GetAttributeValue;
    g_list.C_SetAttributeValue = SetAttributeValue;
    g_list.C_DestroyObject = DestroyObject;
    g_list.C_SignInit = KeyInit<&CK_FUNCTION_LIST::C_SignInit>;
    g_list.C_VerifyInit = KeyInit<&CK_FUNCTION_LIST::C_VerifyInit>;
    g_list.C_EncryptInit = KeyInit<&CK_FUNCTION_LIST::C_EncryptInit>;
    g_list.C_DecryptInit = KeyInit<&CK_FUNCTION_LIST::C_DecryptInit>;
  }
  *out = &g_list;
  return CKR_OK;
}
