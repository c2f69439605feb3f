// venkctl trace: the boot-time trace logger that every deliverable attaches to
// at start-up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "foundation/Misc.h"
#include "foundation/Trace.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/trace.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

std::string DefaultFile() { return VenkMachineHome() + "/trace.log"; }

// Reads FileName from the boot logger key, giving empty if the key or value is missing. The size
// leaves the last char16_t of the zeroed buffer untouched, so the text stays terminated even when
// the stored value is not. The value's type is not checked.
std::string ConfiguredFile() {
  UniqueHKey key;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, KEY_READ, &raw) != ERROR_SUCCESS)
    return {};
  key.reset(raw);
  char16_t name[1024] = {};
  DWORD size = sizeof(name) - sizeof(char16_t), type = 0;
  if (RegQueryValueExW(raw, u"FileName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) !=
      ERROR_SUCCESS)
    return {};
  std::string out;
  int32_t len = 0;
  UTF16ToUTF8(name, out, len);
  return out;
}

// Options come as name/value pairs, so an odd count is a usage error. Later pairs override earlier
// ones, and --file takes any text.
int On(const Args& args) {
  std::string file = DefaultFile();
  DWORD flags = TRACE_FLAG_ERROR | TRACE_FLAG_FAILURE | TRACE_FLAG_INFO | TRACE_FLAG_FUNCTION;
  DWORD level = 4;
  constexpr const char* kUsage = "trace on [--file PATH] [--flags N] [--level N]";
  // strtoul with base 0 takes decimal, 0x hex or leading-zero octal, so "--flags 0x10" gives 16.
  // Empty text, trailing characters, ERANGE and values above 32 bits are rejected.
  auto number = [](const std::string& text, DWORD* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    *out = static_cast<DWORD>(value);
    return !text.empty() && *end == '\0' && errno == 0 && value <= 0xFFFFFFFFul;
  };
  if (args.size() % 2) return Usage(kUsage);
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--file")
      file = args[i + 1];
    else if (!(args[i] == "--flags" && number(args[i + 1], &flags)) &&
             !(args[i] == "--level" && number(args[i + 1], &level)))
      return Usage(kUsage);
  }
  HKEY raw = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS) return Fail("opening the logger key", rc);
  UniqueHKey key(raw);
  std::u16string wideFile = Wide(file);
  // The size counts the terminator, so the stored REG_SZ is terminated.
  rc = RegSetValueExW(raw, u"FileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(wideFile.c_str()),
                      static_cast<DWORD>((wideFile.size() + 1) * sizeof(char16_t)));
  if (rc == ERROR_SUCCESS) rc = SetDword(raw, u"Start", 1);
  if (rc != ERROR_SUCCESS) return Fail("writing the logger settings", rc);
  HKEY rawGuid = nullptr;
  // Flags and Level live in a provider subkey under the logger key.
  rc = RegCreateKeyExW(raw, TraceProviderKeyName().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       &rawGuid, nullptr);
  if (rc != ERROR_SUCCESS) return Fail("opening the provider key", rc);
  UniqueHKey guidKey(rawGuid);
  if ((rc = SetDword(rawGuid, u"Flags", flags)) != ERROR_SUCCESS ||
      (rc = SetDword(rawGuid, u"Level", level)) != ERROR_SUCCESS)
    return Fail("writing the provider settings", rc);
  std::printf("trace on: %s (flags 0x%x, level %u)\n", file.c_str(), flags, level);
  return 0;
}

// A missing logger key means there is nothing to stop, so this returns success without printing.
// Only Start is cleared; FileName stays, so show can still find the file.
int Off() {
  HKEY raw = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, KEY_ALL_ACCESS, &raw);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != ERROR_SUCCESS) return Fail("opening the logger key", rc);
  UniqueHKey key(raw);
  if ((rc = SetDword(raw, u"Start", 0)) != ERROR_SUCCESS) return Fail("stopping the logger", rc);
  std::printf("trace off\n");
  return 0;
}

int Show() {
  std::string file = ConfiguredFile();
  if (file.empty())
    return Fail("finding the trace file (trace was never on)", ERROR_FILE_NOT_FOUND);
  std::ifstream in(file, std::ios::binary);
  // errno is captured straight after opening the configured file, before the fallback open can
  // change it. EACCES maps to access denied and anything else to not found. The error names the
  // configured file even when both opens failed.
  const DWORD error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  // A user's processes that could not write the administrator's file kept
  // their lines in the user's own.
  if (!in) in.open(UserTraceFile(), std::ios::binary);
  if (!in) return Fail("reading " + file, error);
  // Whoever wrote the file, nothing in it drives the terminal.
  std::string line;
  while (std::getline(in, line)) {
    std::cout << TraceTextForTerminal(line);
    // A newline is written back only when getline stopped at one. A last line with no newline is
    // reproduced as it was.
    if (!in.eof()) std::cout << '\n';
  }
  return 0;
}

}  // namespace

int TraceCommand(const Args& args) {
  // "on" takes the remaining arguments as options, while off and show accept none.
  if (!args.empty() && args[0] == "on") return On(Args(args.begin() + 1, args.end()));
  if (args.size() == 1 && args[0] == "off") return Off();
  if (args.size() == 1 && args[0] == "show") return Show();
  return Usage("trace on [--file PATH] [--flags N] [--level N] | trace off | trace show");
}

}  // namespace venkctl
