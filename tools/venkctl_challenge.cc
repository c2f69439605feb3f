// venkctl challenge: the challenge password the enrollment kit puts into
// double-certificate requests, a machine setting.
#include <cstdio>
#include <iterator>

#include "Daviro/ChallengePassword.h"
#include "foundation/Misc.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

int Show() {
  HKEY raw = nullptr;
  // The default array ends in its terminating null, which the -1 leaves out of the string.
  std::u16string value(std::begin(daviro::kDefaultChallengePassword),
                       std::end(daviro::kDefaultChallengePassword) - 1);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, daviro::kEnrollmentSettingsKey, 0, KEY_QUERY_VALUE, &raw) ==
      ERROR_SUCCESS) {
    UniqueHKey key(raw);
    char16_t stored[64] = {};
    // Leaving one char16_t out of size keeps a value of up to 63 units terminated by the zeroed
    // buffer; a longer value fails the query with an error other than not-found.
    DWORD type = 0, size = sizeof(stored) - sizeof(char16_t);
    LSTATUS rc = RegQueryValueExW(raw, daviro::kChallengePasswordValue, nullptr, &type,
                                  reinterpret_cast<BYTE*>(stored), &size);
    // A value of another type is ignored and the default shown, and any error besides a missing
    // value is reported.
    if (rc == ERROR_SUCCESS && type == REG_SZ)
      value = stored;
    else if (rc != ERROR_FILE_NOT_FOUND)
      return Fail("reading the challenge password", rc);
  }
  std::string text;
  int32_t len = 0;
  UTF16ToUTF8(value.c_str(), text, len);
  std::printf("%s\n", text.c_str());
  return 0;
}

int Set(const std::string& password) {
  // The accepted set is the one in the message below; anything else is refused before the registry
  // is touched.
  if (!daviro::IsValidChallengePassword(std::string_view(password))) {
    std::fprintf(stderr,
                 "venkctl: the challenge password must be six characters of A-Z a-z 0-9 and "
                 "space ' ( ) + , - . / : = ?\n");
    // This is the same value as kExitUsage.
    return 2;
  }
  HKEY raw = nullptr;
  // The key is created when absent; writing under HKEY_LOCAL_MACHINE needs administrative rights.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, daviro::kEnrollmentSettingsKey, 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS) return Fail("opening the enrollment settings", rc);
  UniqueHKey key(raw);
  const std::u16string wide = Wide(password);
  rc = RegSetValueExW(raw, daviro::kChallengePasswordValue, 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(wide.c_str()),
                      static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
  if (rc != ERROR_SUCCESS) return Fail("writing the challenge password", rc);
  return 0;
}

}  // namespace

int ChallengeCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "show") return Show();
  if (args.size() == 2 && args[0] == "set") return Set(args[1]);
  std::fprintf(stderr, "venkctl: challenge show | challenge set PASSWORD\n");
  return 2;
}

}  // namespace venkctl
