// Kernel facilities the system calls: the thread's last error, GUIDs, module
// handles and their compiled-in resources, system message texts, the UI language.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "platform/types.h"

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// GUIDs
HRESULT CoCreateGuid(GUID* pguid);
// Registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; returns the characters
// written including the terminator, 0 when cchMax is too small.
int StringFromGUID2(const GUID& guid, LPWSTR lpsz, int cchMax);

// Modules. A module handle is the load address of the program or library.
// GetModuleHandleW(nullptr) is the running program; any other name fails.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
// The module that contains `address` (what a library uses for its own handle).
HMODULE GetModuleHandleFromAddress(const void* address);

// Resources compiled into a deliverable: strings (RT_STRING) and typed binary
// blobs (PNG images, chain documents) keyed by type name, id and language.
struct RESOURCE_STRING {
  LANGID lang;
  UINT id;
  const char16_t* text;
};
struct RESOURCE_DATA {
  const char* type;  // "PNG", "CERTIFICATE", ...
  UINT id;
  LANGID lang;
  std::span<const uint8_t> data;
};
struct MODULE_RESOURCES {
  std::span<const RESOURCE_STRING> strings;
  std::span<const RESOURCE_DATA> data;
};
// Called once by each deliverable (from a static initialiser in its resource
// unit) with an address inside itself.
void RegisterModuleResources(const void* anchorInModule, const MODULE_RESOURCES* resources);
// The same under a given handle: lets one test program hold several
// deliverables' tables side by side.
void RegisterModuleResourcesAs(HMODULE module, const MODULE_RESOURCES* resources);

// Copies string `uID` of the module's table (null hInstance: the program), in
// the current UI language (falling back to 1033), truncated to cchBufferMax - 1
// units and terminated. Returns the units copied, 0 and last error 1814 when
// the id is missing (1812 for a module without resources). With cchBufferMax
// 0, lpBuffer receives a pointer to the (unterminated) string itself.
int LoadStringW(HMODULE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
// Finds typed binary data (type names compare without case), in the UI
// language, else 1033, else any; empty span and last error 1813/1814 when
// missing.
std::span<const uint8_t> LoadResourceData(HMODULE hModule, const char* type, UINT id);

// User interface language: 2052 when LC_ALL, LC_MESSAGES or LANG (first set
// one wins) names Chinese (zh...), else 1033.
LANGID GetUserDefaultUILanguage();

// FormatMessageW subset: FORMAT_MESSAGE_FROM_SYSTEM | IGNORE_INSERTS over the
// platform's message table (English and Chinese; each text ends with "\r\n").
// dwLanguageId 0 is the UI language; other than 0, 1033 and 2052 fails with
// 1815. A facility-7 HRESULT finds the text of its Win32 number. Returns units
// written (without terminator); 0 and last error 317 when the code has no
// text, 122 when nSize cannot hold text and terminator.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, void* arguments);

// Text conversion (code page 65001 only; other code pages fail with 87).
// Ill-formed input is replaced by U+FFFD unless MB_ERR_INVALID_CHARS is given.
// cbMultiByte/cchWideChar of -1 mean "up to and including the terminator".
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);
// Decodes the UTF-8 sequence at s[0..n) (n > 0); returns the bytes consumed (at
// least 1). An ill-formed sequence consumes its maximal well-formed prefix and
// sets `ok` false.
size_t DecodeUtf8(const uint8_t* s, size_t n, char32_t& cp, bool& ok);
// Length of the longest well-formed UTF-8 prefix of s[0..n): n when the whole
// text is well-formed.
size_t WellFormedUtf8Prefix(const uint8_t* s, size_t n);

// Folders, read from the environment on every call, as UTF-8 without a
// trailing slash: $VENK_USER_HOME (else $XDG_DATA_HOME/venk, else
// ~/.local/share/venk), $VENK_MACHINE_HOME (else /var/lib/venk),
// $VENK_SYSTEM_DIR (else /usr/local/lib/venk). The temp path is $TMPDIR or
// /tmp; it fits: units written without terminator; it does not: the units
// needed with terminator.
std::string VenkUserHome();
std::string VenkMachineHome();
std::string VenkSystemDir();
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);  // ends with "/"

// Files (CreateFileW subset): CREATE_NEW only, so an existing name (a file, or
// a link someone planted) fails with ERROR_FILE_EXISTS and is never followed;
// the new file is readable by its owner alone (0600). Null (INVALID_HANDLE_VALUE
// is not used) on failure, with the last error set.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Writes all of the buffer or fails.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, void* lpOverlapped);
// Closes a handle from CreateFileW; ERROR_INVALID_HANDLE for null.
BOOL CloseHandle(HANDLE hObject);

// Overwrites memory that held a secret, in a way the compiler keeps.
void SecureZeroMemory(void* ptr, size_t cnt);

// Dynamic libraries (dlopen). A handle from LoadLibrary is the loader's own
// handle: it serves GetProcAddress and FreeLibrary, not the resource lookups.
// A path with a "/" is opened as it is; other names go through the loader's
// search. Failure: null and last error 126 when the file is missing (or, for
// a bare name, not found), 193 when it exists but cannot be loaded (not a
// library, or a library it needs is missing), 87 for null or empty.
// LoadLibraryA takes the UTF-8 bytes of the path.
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
// Cast to the export's real type before calling.
using FARPROC = void (*)();
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// Null and last error 127 when the library does not export the name.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// FALSE and last error 6 for a null or unknown handle.
BOOL FreeLibrary(HMODULE hLibModule);
// Handles LoadLibrary handed out in this process that FreeLibrary has not
// released yet. Whether the loader then unloads a library is its own choice,
// so this is how a caller's release is observed.
size_t LoadedLibraryHandles();

// Frees a LoadLibrary handle once, when the holder goes.
struct LibraryFreer {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};
using ScopedLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

// The system folder ($VENK_SYSTEM_DIR, see VenkSystemDir) as UTF-16. Fits:
// units written without terminator; does not: units needed with terminator;
// 0 and last error 1113 when the folder's name is not UTF-8.
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
