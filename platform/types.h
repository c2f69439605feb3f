// Fixed-width stand-ins for the Windows types the system is written against.
// DWORD/LONG/HRESULT/BOOL are 32-bit whatever the host's `long` is; wide text
// is UTF-16 (`char16_t`), never `wchar_t`.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using HRESULT = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LANGID = uint16_t;
using ALG_ID = uint32_t;

// BOOL is a 32-bit integer, so these are plain int32 values, not the C++ bool.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Opaque handles. HMODULE is the load address of a module.
using HANDLE = void*;
// HINSTANCE__ and HKEY__ are declared but never defined, so HMODULE and HKEY are distinct pointer
// types that cannot be passed one for the other without a cast.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;
struct HKEY__;
using HKEY = HKEY__*;

// 16 bytes in the field order of a Windows GUID.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// Compares field by field, so two GUIDs are equal only when all four fields, including all eight
// Data4 bytes, match.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
using LPCGUID = const GUID*;

// A 64-bit value split into halves; combine as (uint64_t(dwHighDateTime) << 32) | dwLowDateTime.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// 16-bit Boolean of the agents' front ends: -1 is true.
using VARIANT_BOOL = int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD x) {
  // Zero and values that are already negative as LONG pass through unchanged; a positive error
  // keeps its low 16 bits under 0x8007, so ERROR_ACCESS_DENIED (5) gives 0x80070005, the same
  // value as E_ACCESSDENIED.
  return static_cast<LONG>(x) <= 0 ? static_cast<HRESULT>(x)
                                   : static_cast<HRESULT>((x & 0xFFFFu) | 0x80070000u);
}
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Turns an unsigned literal into the signed HRESULT, so a value with the top bit set, such as
// 0x80004005, is negative and FAILED reports it.
constexpr HRESULT MakeHr(uint32_t v) { return static_cast<HRESULT>(v); }

// Windows error numbers (GetLastError values).
inline constexpr DWORD ERROR_SUCCESS = 0;
// The list is not in numeric order, so check for an existing number before adding a constant; a
// duplicate value would compile without complaint.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_WMI_INSTANCE_NOT_FOUND = 4201;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_OPEN_FAILED = 110;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_FILE_CORRUPT = 1392;

// HRESULTs the system returns.
inline constexpr HRESULT S_OK = 0;
// S_FALSE is positive, so SUCCEEDED is true for it just as for S_OK.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001);
inline constexpr HRESULT E_POINTER = MakeHr(0x80004003);
inline constexpr HRESULT E_FAIL = MakeHr(0x80004005);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);
inline constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005);
inline constexpr HRESULT NTE_BAD_DATA = MakeHr(0x80090005);
inline constexpr HRESULT NTE_BAD_ALGID = MakeHr(0x80090008);
inline constexpr HRESULT NTE_FAIL = MakeHr(0x80090020);
inline constexpr HRESULT NTE_INTERNAL_ERROR = MakeHr(0x8009002D);
inline constexpr HRESULT CRYPT_E_NOT_FOUND = MakeHr(0x80092004);
inline constexpr HRESULT CRYPT_E_EXISTS = MakeHr(0x80092005);

// Language identifiers the resources are kept in.
inline constexpr LANGID LANG_ENGLISH_US = 1033;
inline constexpr LANGID LANG_CHINESE_SIMPLIFIED = 2052;
inline constexpr LANGID LANG_NEUTRAL_DEFAULT = 0;
