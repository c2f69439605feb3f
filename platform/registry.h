// The registry: HKEY_CURRENT_USER in $VENK_USER_HOME/user.db and
// HKEY_LOCAL_MACHINE in $VENK_MACHINE_HOME/machine.db (SQLite, WAL, one
// transaction per change). Key paths use "\\", compare without case, and keep
// the case they were created with. Functions return Windows error numbers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"

using REGSAM = DWORD;
using LSTATUS = LONG;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002));

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Missing key or value: ERROR_FILE_NOT_FOUND. A write (create, set, delete) to
// a hive whose database the caller may not write: ERROR_ACCESS_DENIED.
// A data buffer too small: ERROR_MORE_DATA with *lpcbData set to the size.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      HKEY* phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired, void* lpSecurityAttributes,
                        HKEY* phkResult, DWORD* lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key that has no subkeys.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a key and everything below it.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Subkeys in creation order; lpcchName in and out in characters (without terminator
// on output; on ERROR_MORE_DATA the length needed); ERROR_NO_MORE_ITEMS past the end.
// A handle whose key was deleted meanwhile gets ERROR_KEY_DELETED, and a call the
// handle's access mask does not allow gets ERROR_ACCESS_DENIED.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                      LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                      DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);

// Every subkey of hKey that holds the value `valueName`: the subkey's name and
// the value's data, in enumeration order, read in one pass (a store of a
// thousand entries is one read, not a thousand). The handle needs
// KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE.
struct SubkeyValue {
  std::u16string name;
  std::vector<uint8_t> data;
};
LSTATUS RegReadSubkeyValues(HKEY hKey, LPCWSTR valueName, std::vector<SubkeyValue>* out);

// Reads of a hive made on this thread while a scope lives see one state of
// it, whatever other processes commit meanwhile: a store's entries are listed
// and read as one. Other threads of the process wait for the scope to end.
class RegistryReadScope {
 public:
  explicit RegistryReadScope(HKEY hive);
  ~RegistryReadScope();
  RegistryReadScope(const RegistryReadScope&) = delete;
  RegistryReadScope& operator=(const RegistryReadScope&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  void* db_ = nullptr;  // the connection whose read transaction this scope began
};
