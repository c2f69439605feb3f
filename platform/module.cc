// Dynamic libraries on dlopen, and the system folder the SKF libraries live in.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/kernel.h"

namespace {

// Goes up on each successful load and down on each successful free; LoadedLibraryHandles reads it.
std::atomic<size_t> g_openHandles{0};

// Two passes: the first returns the byte count with the terminator, the second fills the buffer,
// then the terminator is trimmed, so a size of 4 leaves a string of length 3.
bool ToUtf8(LPCWSTR text, std::string& out) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  out.assign(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr) != size)
    return false;
  out.resize(static_cast<size_t>(size) - 1);
  return true;
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (!lpLibFileName || !*lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // RTLD_NOW binds every symbol at load, so a library with unresolved symbols fails here rather
  // than at a later call.
  void* handle = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
  if (handle) ++g_openHandles;
  if (!handle) {
    // dlerror() does not tell a missing file from a broken one; stat does,
    // for the paths a caller spells out.
    struct stat st {};
    // Only paths with a slash are checked, so a bare name the loader searches for always reads as
    // not found; a folder passes stat and counts as a bad format.
    bool present = std::strchr(lpLibFileName, '/') && stat(lpLibFileName, &st) == 0;
    SetLastError(present ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(handle);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  std::string path;
  if (!lpLibFileName || !ToUtf8(lpLibFileName, path)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(path.c_str());
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!hModule || !lpProcName) {
    // A null module gets an invalid handle error; a valid module with a null name gets an invalid
    // parameter error.
    SetLastError(hModule ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(hModule, lpProcName);
  if (!symbol) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (!hLibModule || dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only a successful dlclose lowers the count.
  --g_openHandles;
  return TRUE;
}

size_t LoadedLibraryHandles() { return g_openHandles.load(); }

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  std::string folder = VenkSystemDir();
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, nullptr, 0);
  if (units <= 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // A missing or short buffer gets the size needed, with the terminator; success returns the
  // length without it.
  if (!lpBuffer || uSize < static_cast<UINT>(units)) return static_cast<UINT>(units);
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, folder.c_str(), -1, lpBuffer, units);
  return static_cast<UINT>(units - 1);
}
