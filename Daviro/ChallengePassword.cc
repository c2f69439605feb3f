// Reads the challenge password from a machine-wide registry value. It falls back to the built-in
// default when either the key or the value is absent. It refuses a stored value that is not a
// REG_SZ of six valid characters, and converts an accepted value to UTF-8 in the caller's string.
#define VENK_TRACE_UNIT "ChallengePassword"

#include "Daviro/ChallengePassword.h"

#include "foundation/Misc.h"
#include "foundation/Trace.h"
#include "platform/handles.h"
#include "platform/registry.h"

namespace daviro {

HRESULT GetChallengePassword(std::string& password) {
  static constexpr LPCWSTR kOperation = u"GetChallengePassword";
  TraceHelper scope(kOperation);
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnrollmentSettingsKey, 0, KEY_QUERY_VALUE, &raw) !=
      ERROR_SUCCESS) {
    password = kDefaultChallengePassword;
    return S_OK;
  }
  UniqueHKey key(raw);
  char16_t value[16] = {};
  // The size passed leaves out the last element, so the zero-filled buffer always keeps a
  // terminator and the view below stops there. A longer stored value makes the query fail with
  // more-data rather than being cut, and is then refused below.
  DWORD type = 0, size = sizeof(value) - sizeof(char16_t);
  LSTATUS rc = RegQueryValueExW(raw, kChallengePasswordValue, nullptr, &type,
                                reinterpret_cast<BYTE*>(value), &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    password = kDefaultChallengePassword;
    return S_OK;
  }
  // A value someone wrote past venkctl is refused, never replaced silently.
  constexpr HRESULT kInvalidSetting = MakeHr(0x8007000D);
  if (rc != ERROR_SUCCESS || type != REG_SZ ||
      !IsValidChallengePassword(std::u16string_view(value))) {
    VENK_TRACE_FAILURE(kOperation, u"RegQueryValueExW", u"invalid challenge password setting",
                       kInvalidSetting);
    // On refusal the caller's password is left as it was.
    return kInvalidSetting;
  }
  int32_t len = 0;
  return UTF16ToUTF8(value, password, len);
}

}  // namespace daviro
