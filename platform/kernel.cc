#include "platform/kernel.h"

#include <cstdlib>
#include <string>

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// The folders are read from the environment on every call: a process never
// caches where its state lives.
std::string VenkUserHome() {
  if (const char* home = getenv("VENK_USER_HOME"); home && *home) return WithoutTrailingSlash(home);
  if (const char* data = getenv("XDG_DATA_HOME"); data && *data)
    return WithoutTrailingSlash(std::string(data) + "/venk");
  return WithoutTrailingSlash(EnvOr("HOME", "") + "/.local/share/venk");
}

std::string VenkMachineHome() {
  return WithoutTrailingSlash(EnvOr("VENK_MACHINE_HOME", "/var/lib/venk"));
}

std::string VenkSystemDir() {
  return WithoutTrailingSlash(EnvOr("VENK_SYSTEM_DIR", "/usr/local/lib/venk"));
}
