// Files of the kernel subset: a new file created exclusively, whole writes,
// and the wiping of secrets.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/kernel.h"

namespace {

// Maps a POSIX errno to the Win32 code callers read; ELOOP counts as an existing file because
// O_NOFOLLOW refuses a symlink in the last component, and any errno not listed becomes
// ERROR_WRITE_FAULT.
DWORD WinErrorOf(int e) {
  switch (e) {
    case EEXIST:
    case ELOOP:
      return ERROR_FILE_EXISTS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// A handle is the descriptor plus one, so that 0 never names an open file.
int DescriptorOf(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)) - 1; }

}  // namespace

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, void*,
                   DWORD dwCreationDisposition, DWORD, HANDLE hTemplateFile) {
  // Only exclusive creation with write access is accepted; a template handle, another disposition,
  // or a null or empty name fails with ERROR_INVALID_PARAMETER.
  if (!lpFileName || !*lpFileName || hTemplateFile || dwCreationDisposition != CREATE_NEW ||
      !(dwDesiredAccess & GENERIC_WRITE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // With input length -1 and no buffer, the call returns the UTF-8 size including the terminator,
  // so L"ab" gives 3.
  const int units = WideCharToMultiByte(CP_UTF8, 0, lpFileName, -1, nullptr, 0, nullptr, nullptr);
  if (units <= 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return nullptr;
  }
  std::string path(static_cast<size_t>(units), '\0');
  WideCharToMultiByte(CP_UTF8, 0, lpFileName, -1, path.data(), units, nullptr, nullptr);
  // Write access is certain after the check above; GENERIC_READ only widens it to read-write.
  const int access = (dwDesiredAccess & GENERIC_READ) ? O_RDWR : O_WRONLY;
  // O_EXCL fails if the name already exists, and the new file gets owner-only read and write.
  const int fd =
      open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    SetLastError(WinErrorOf(errno));
    return nullptr;
  }
  // Adding one keeps descriptor 0 from becoming a null handle, which means failure here.
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, void*) {
  if (!hFile || (!lpBuffer && nNumberOfBytesToWrite)) {
    SetLastError(hFile ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto* p = static_cast<const uint8_t*>(lpBuffer);
  DWORD done = 0;
  // Write may take fewer bytes than asked, so this loops until all are written; a zero-length
  // request succeeds without writing.
  while (done < nNumberOfBytesToWrite) {
    const ssize_t n = write(DescriptorOf(hFile), p + done, nNumberOfBytesToWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // On failure the count still reports the bytes already written.
      if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
      SetLastError(n < 0 && errno == EBADF ? ERROR_INVALID_HANDLE : WinErrorOf(errno));
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  // Any close failure is reported as ERROR_INVALID_HANDLE.
  if (!hObject || close(DescriptorOf(hObject)) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void SecureZeroMemory(void* ptr, size_t cnt) {
  if (ptr && cnt) OPENSSL_cleanse(ptr, cnt);
}
