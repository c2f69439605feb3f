/*
 * Implements a Win32-style kernel subset over POSIX: a per-thread last error that the failing
 * calls here set, random GUIDs and their text form, module handles taken from load addresses, and
 * lookups into resource tables that deliverables register under those handles. LoadStringW and
 * LoadResourceData both go through ResourcesOf, which maps a null handle to the running program
 * and reads the shared registry under one mutex, so a table must be registered before it can be
 * found. The locale environment variables choose the language for resources and for the system
 * message texts of FormatMessageW. Folder paths are read from the environment again on each call.
 */
#include "platform/kernel.h"

#include <dlfcn.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/auxv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Each thread starts at ERROR_SUCCESS, so a thread that never failed reads 0 and one thread's
// SetLastError never shows in another.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// An unset variable and one set to the empty string both give the fallback, so HOME="" behaves as
// if HOME were missing.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  return value && *value ? std::string(value) : fallback;
}

// Strips every trailing slash but keeps a lone "/": "/s/machine//" becomes "/s/machine", and "///"
// becomes "/" rather than the empty string.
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
  // Precedence is VENK_USER_HOME, then XDG_DATA_HOME with "/venk" appended, then HOME with
  // "/.local/share/venk"; an empty variable is skipped like an unset one.
  if (const char* home = getenv("VENK_USER_HOME"); home && *home) return WithoutTrailingSlash(home);
  if (const char* data = getenv("XDG_DATA_HOME"); data && *data)
    return WithoutTrailingSlash(std::string(data) + "/venk");
  // With HOME unset or empty the result is "/.local/share/venk".
  return WithoutTrailingSlash(EnvOr("HOME", "") + "/.local/share/venk");
}

std::string VenkMachineHome() {
  // Trailing slashes in the variable are stripped; the built-in default has none to strip.
  return WithoutTrailingSlash(EnvOr("VENK_MACHINE_HOME", "/var/lib/venk"));
}

std::string VenkSystemDir() {
  return WithoutTrailingSlash(EnvOr("VENK_SYSTEM_DIR", "/usr/local/lib/venk"));
}

// --- GUIDs

HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  uint8_t bytes[16];
  // RAND_bytes returns 1 on success; any other result reports E_FAIL and leaves *pguid untouched.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return E_FAIL;
  // The 16 random bytes fill the whole GUID in memory order, so every field is random before the
  // version and variant bits are forced.
  std::memcpy(pguid, bytes, sizeof bytes);
  // A random (version 4) identifier of the standard variant.
  pguid->Data3 = static_cast<uint16_t>((pguid->Data3 & 0x0FFF) | 0x4000);
  // Worked example: Data3 0xABCD keeps 0x0BCD and gains 0x4000, giving 0x4BCD; Data4[0] 0xFF keeps
  // 0x3F and gains 0x80, giving 0xBF, whose top two bits read 10.
  pguid->Data4[0] = static_cast<uint8_t>((pguid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

int StringFromGUID2(const GUID& guid, LPWSTR lpsz, int cchMax) {
  constexpr int kChars = 39;  // braces, 32 digits, 4 dashes, terminator
  // The buffer must hold all 39 units, terminator included: cchMax 38 returns 0 with nothing
  // written. A null buffer also returns 0, and neither case touches the last error.
  if (!lpsz || cchMax < kChars) return 0;
  char text[kChars];
  // Uppercase hex in 8-4-4-4-12 groups: the first two bytes of Data4 form the fourth group and the
  // remaining six form the fifth.
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
           guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
           guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  // The loop also copies the terminator that snprintf wrote at index 38, widening each ASCII byte
  // to one UTF-16 unit.
  for (int i = 0; i < kChars; ++i) lpsz[i] = static_cast<char16_t>(text[i]);
  return kChars;
}

// --- Modules and their resources

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  // Only the null name, meaning the running program, is supported; any name, even the program's
  // own, fails.
  if (lpModuleName) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The program headers of the main program lie inside its own mapping.
  return GetModuleHandleFromAddress(reinterpret_cast<const void*>(getauxval(AT_PHDR)));
}

// dladdr maps any address inside a loaded object to that object's base, so all addresses in one
// program or library give the same handle. The tests use this to tell the program apart from the C
// library.
HMODULE GetModuleHandleFromAddress(const void* address) {
  Dl_info info{};
  if (!address || dladdr(address, &info) == 0 || !info.dli_fbase) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(info.dli_fbase);
}

namespace {

// std::mutex has a constexpr constructor, so this lock is ready for other units' static
// initialisers before any dynamic initialisation runs.
std::mutex g_resourcesMutex;
// Built on first use: a library registers its tables from its own static
// initialisers, which may run before this unit's.
std::map<HMODULE, const MODULE_RESOURCES*>& Resources() {
  static std::map<HMODULE, const MODULE_RESOURCES*> resources;
  return resources;
}

// A null handle stands for the running program. The pointer returned is the registered one: the
// registry keeps no copy, so a table must outlive its registration.
const MODULE_RESOURCES* ResourcesOf(HMODULE module) {
  if (!module) module = GetModuleHandleW(nullptr);
  std::lock_guard lock(g_resourcesMutex);
  auto it = Resources().find(module);
  return it == Resources().end() ? nullptr : it->second;
}

}  // namespace

// If the anchor lies in no loaded module, nothing is registered and only the last error records
// it.
void RegisterModuleResources(const void* anchorInModule, const MODULE_RESOURCES* resources) {
  if (HMODULE module = GetModuleHandleFromAddress(anchorInModule))
    RegisterModuleResourcesAs(module, resources);
}

// Registering a handle again replaces its earlier table.
void RegisterModuleResourcesAs(HMODULE module, const MODULE_RESOURCES* resources) {
  std::lock_guard lock(g_resourcesMutex);
  Resources()[module] = resources;
}

int LoadStringW(HMODULE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const MODULE_RESOURCES* resources = ResourcesOf(hInstance);
  const char16_t* text = nullptr;
  // There are two passes: the exact UI language first, then 1033. When the UI language already is
  // 1033, the second pass repeats the first. Within a pass the first matching entry wins.
  if (resources) {
    const LANGID ui = GetUserDefaultUILanguage();
    for (LANGID lang : {ui, LANG_ENGLISH_US}) {
      for (const RESOURCE_STRING& s : resources->strings) {
        if (s.id == uID && s.lang == lang) {
          text = s.text;
          break;
        }
      }
      if (text) break;
    }
  }
  const size_t length = text ? std::char_traits<char16_t>::length(text) : 0;
  // An entry with empty text counts as missing. A module that has a table but lacks the id reports
  // ERROR_RESOURCE_NAME_NOT_FOUND; a module with no table reports ERROR_RESOURCE_DATA_NOT_FOUND.
  // The buffer is cleared only when it has at least one unit.
  if (length == 0) {
    SetLastError(resources ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_DATA_NOT_FOUND);
    if (cchBufferMax > 0) lpBuffer[0] = u'\0';
    return 0;
  }
  if (cchBufferMax == 0) {
    // No room given: the caller receives a pointer to the string itself, which
    // is not terminated in general.
    *reinterpret_cast<const char16_t**>(lpBuffer) = text;
    return static_cast<int>(length);
  }
  // A negative size is rejected only once a string was found; for a missing string the earlier
  // branch has already returned 0 with the resource error.
  if (cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // One unit is kept for the terminator. For the 25-unit "Certificate is not ready." with
  // cchBufferMax 5, copied is min(25, 4) = 4, giving "Cert". With cchBufferMax 1, nothing is
  // copied and only the terminator is written.
  const size_t copied = std::min(length, static_cast<size_t>(cchBufferMax) - 1);
  std::memcpy(lpBuffer, text, copied * sizeof(char16_t));
  lpBuffer[copied] = u'\0';
  return static_cast<int>(copied);
}

std::span<const uint8_t> LoadResourceData(HMODULE hModule, const char* type, UINT id) {
  const MODULE_RESOURCES* resources = ResourcesOf(hModule);
  // A missing table gives ERROR_RESOURCE_DATA_NOT_FOUND; a table with a null type gives
  // ERROR_INVALID_PARAMETER.
  if (!resources || !type) {
    SetLastError(resources ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_DATA_NOT_FOUND);
    return {};
  }
  const RESOURCE_DATA* best = nullptr;
  bool typeSeen = false;
  // The UI language first, then English, then whichever language the id has.
  auto rank = [ui = GetUserDefaultUILanguage()](LANGID lang) {
    return lang == ui ? 0 : lang == LANG_ENGLISH_US ? 1 : 2;
  };
  // The whole list is scanned, and a strictly better rank replaces the current pick, so the first
  // entry wins among equal ranks. With UI language 2052, PNG 10 in 1033 ranks 1 and in 2052 ranks
  // 0, so the 2052 bytes win. An entry in any other language ranks 2 but is still returned when it
  // is the only one.
  for (const RESOURCE_DATA& d : resources->data) {
    if (strcasecmp(d.type, type) != 0) continue;
    // typeSeen is set by any entry of the type, whatever its id. The error can then separate an
    // unknown type (1813) from a known type that lacks the id (1814).
    typeSeen = true;
    if (d.id == id && (!best || rank(d.lang) < rank(best->lang))) best = &d;
  }
  if (!best) {
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return {};
  }
  // The span views the registrant's bytes; nothing is copied.
  return best->data;
}

// --- Language and system messages

LANGID GetUserDefaultUILanguage() {
  // The first set, non-empty variable decides even when it names another language: LC_ALL="C" with
  // LANG="zh_CN.UTF-8" gives 1033. Only the first two characters are compared, so zh_CN, zh_TW and
  // zh_SG all give 2052.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value && *value)
      return strncmp(value, "zh", 2) == 0 ? LANG_CHINESE_SIMPLIFIED : LANG_ENGLISH_US;
  }
  return LANG_ENGLISH_US;
}

namespace {

// One row of the system table. The code is either a Win32 number or a full HRESULT. Both texts
// lack a line break, which FormatMessageW appends.
struct SystemMessage {
  DWORD code;
  const char16_t* english;
  const char16_t* chinese;
};

// The platform's message table: the Win32 error numbers and HRESULTs this
// platform returns. An HRESULT of facility 7 finds its Win32 number here.
constexpr SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully.", u"操作成功完成。"},
    {1, u"Incorrect function.", u"函数不正确。"},
    {2, u"The system cannot find the file specified.", u"系统找不到指定的文件。"},
    {3, u"The system cannot find the path specified.", u"系统找不到指定的路径。"},
    {5, u"Access is denied.", u"拒绝访问。"},
    {6, u"The handle is invalid.", u"句柄无效。"},
    {8, u"Not enough memory is available to process this command.", u"内存不足，无法处理此命令。"},
    {13, u"The data is invalid.", u"数据无效。"},
    {14, u"Not enough memory is available to complete this operation.",
     u"内存不足，无法完成此操作。"},
    {24, u"The command length is incorrect.", u"命令长度不正确。"},
    {33, u"The file cannot be accessed because another process has locked part of it.",
     u"另一个进程锁定了文件的一部分，无法访问该文件。"},
    {50, u"The request is not supported.", u"不支持该请求。"},
    {80, u"The file exists.", u"文件已存在。"},
    {87, u"The parameter is incorrect.", u"参数错误。"},
    {110, u"The system cannot open the device or file specified.",
     u"系统无法打开指定的设备或文件。"},
    {112, u"There is not enough space on the disk.", u"磁盘空间不足。"},
    {122, u"The data area passed to a system call is too small.",
     u"传递给系统调用的数据区域太小。"},
    {126, u"The specified module could not be found.", u"找不到指定的模块。"},
    {127, u"The specified procedure could not be found.", u"找不到指定的过程。"},
    {183, u"Cannot create a file when that file already exists.", u"文件已存在，无法创建。"},
    {234, u"More data is available.", u"有更多数据可用。"},
    {259, u"No more data is available.", u"没有更多数据可用。"},
    {1018, u"The registry key has been deleted; the operation is not allowed on it.",
     u"注册表项已被删除，不允许对其执行该操作。"},
    {1113, u"The Unicode character has no mapping in the target code page.",
     u"目标代码页中没有该 Unicode 字符的映射。"},
    {1117, u"The request could not be performed because of an I/O device error.",
     u"由于 I/O 设备错误，无法执行该请求。"},
    {1168, u"Element not found.", u"找不到元素。"},
    {1223, u"The operation was canceled by the user.", u"用户取消了该操作。"},
    {1359, u"An internal error occurred.", u"发生内部错误。"},
    {1392, u"The file or directory is corrupted and unreadable.", u"文件或目录已损坏，无法读取。"},
    {1406, u"Cannot create a top-level child window.", u"无法创建顶级子窗口。"},
    {1407, u"Cannot find window class.", u"找不到窗口类。"},
    {1812, u"The module contains no resources.", u"该模块不包含资源。"},
    {1813, u"The specified resource type cannot be found in the module.",
     u"在模块中找不到指定的资源类型。"},
    {1814, u"The specified resource name cannot be found in the module.",
     u"在模块中找不到指定的资源名称。"},
    {1815, u"The specified resource language cannot be found in the module.",
     u"在模块中找不到指定的资源语言。"},
    {4201, u"The instance name was not recognized by the data provider.",
     u"数据提供程序无法识别该实例名称。"},
    {0x80004001, u"Not implemented.", u"未实现。"},
    {0x80004003, u"Invalid pointer.", u"指针无效。"},
    {0x80004005, u"Unspecified error.", u"未指定的错误。"},
    {0x80090001, u"Bad UID.", u"UID 错误。"},
    {0x80090002, u"Bad hash.", u"哈希错误。"},
    {0x80090003, u"Bad key.", u"密钥错误。"},
    {0x80090004, u"Bad length.", u"长度错误。"},
    {0x80090005, u"Bad data.", u"数据错误。"},
    {0x80090006, u"Invalid signature.", u"签名无效。"},
    {0x80090008, u"Invalid algorithm specified.", u"指定的算法无效。"},
    {0x80090009, u"Invalid flags specified.", u"指定的标志无效。"},
    {0x8009000A, u"Invalid type specified.", u"指定的类型无效。"},
    {0x8009000B, u"Key not valid for use in specified state.", u"密钥在指定状态下不可用。"},
    {0x8009000C, u"Hash not valid for use in specified state.", u"哈希在指定状态下不可用。"},
    {0x8009000D, u"Key does not exist.", u"密钥不存在。"},
    {0x8009000E, u"Not enough memory is available for the operation.",
     u"内存不足，无法执行该操作。"},
    {0x8009000F, u"Object already exists.", u"对象已存在。"},
    {0x80090010, u"Access denied.", u"访问被拒绝。"},
    {0x80090013, u"Invalid provider specified.", u"指定的提供程序无效。"},
    {0x80090014, u"Invalid provider type specified.", u"指定的提供程序类型无效。"},
    {0x80090016, u"Keyset does not exist.", u"密钥集不存在。"},
    {0x80090017, u"Provider type not defined.", u"未定义提供程序类型。"},
    {0x80090019, u"The keyset is not defined.", u"未定义密钥集。"},
    {0x8009001B, u"Provider type does not match registered value.",
     u"提供程序类型与注册的值不匹配。"},
    {0x8009001E, u"Provider DLL could not be found.", u"找不到提供程序 DLL。"},
    {0x8009001F, u"The Keyset parameter is invalid.", u"密钥集参数无效。"},
    {0x80090020, u"An internal error occurred.", u"发生内部错误。"},
    {0x80090022, u"Provider could not perform the action since the context was acquired as silent.",
     u"提供程序无法执行该操作，因为上下文是以静默方式获取的。"},
    {0x8009002D, u"An internal consistency check failed.", u"内部一致性检查失败。"},
    {0x80092004, u"Cannot find object or property.", u"找不到对象或属性。"},
    {0x80092005, u"The object or property already exists.", u"对象或属性已存在。"},
    {0x8010000C,
     u"The operation requires a Smart Card, but no Smart Card is currently in the device.",
     u"此操作需要智能卡，但设备中当前没有智能卡。"},
    {0x8010001C, u"The smart card does not meet minimal requirements for support.",
     u"智能卡不满足支持的最低要求。"},
    {0x80100069, u"The smart card has been removed, so that further communication is not possible.",
     u"智能卡已被移除，无法继续通信。"},
    {0x8010006B, u"The card cannot be accessed because the wrong PIN was presented.",
     u"提供的 PIN 错误，无法访问智能卡。"},
    {0x8010006C,
     u"The card cannot be accessed because the maximum number of PIN entry attempts has been "
     u"reached.",
     u"PIN 输入次数已达上限，无法访问智能卡。"},
    {0x8010006E, u"The action was cancelled by the user.", u"用户取消了该操作。"},
    {0x8010006F, u"No PIN was presented to the smart card.", u"未向智能卡提供 PIN。"},
};

// The exact code is searched first, so an HRESULT listed in full wins. Otherwise a code whose high
// word is 0x8007 is retried with its low 16 bits: 0x80070057 becomes 0x57 = 87, "The parameter is
// incorrect." The recursion goes at most one level deep, because the low word alone never has that
// high word.
const SystemMessage* FindSystemMessage(DWORD code) {
  for (const SystemMessage& m : kSystemMessages)
    if (m.code == code) return &m;
  if ((code & 0xFFFF0000u) == 0x80070000u) return FindSystemMessage(code & 0xFFFFu);
  return nullptr;
}

}  // namespace

// The checks run in a fixed order: flags and buffer, then language, then code, then size. The last
// error therefore names the first problem found, and nothing is written to the buffer unless all
// four pass.
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, void* arguments) {
  // Only the system table is kept, and its texts have no inserts to expand.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      (dwFlags & ~(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS)) || !lpBuffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An id other than 1033 or 2052 fails even when the code has a text.
  const LANGID lang = dwLanguageId == 0 ? GetUserDefaultUILanguage() : dwLanguageId;
  if (lang != LANG_ENGLISH_US && lang != LANG_CHINESE_SIMPLIFIED) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const SystemMessage* message = FindSystemMessage(dwMessageId);
  if (!message) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const std::u16string text =
      std::u16string(lang == LANG_CHINESE_SIMPLIFIED ? message->chinese : message->english) +
      u"\r\n";
  // The buffer must hold the text, the "\r\n" and the terminator. "Access is denied." is 17 units,
  // or 19 with the line break, so nSize 19 fails and nSize 20 succeeds.
  if (text.size() + 1 > nSize) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpBuffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(text.size());
}

// --- Folders

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  // Trailing slashes are dropped and one is added back, so "/var/tmp//" gives "/var/tmp/"; a
  // TMPDIR of "/" stays "/" rather than becoming "//".
  std::string path = WithoutTrailingSlash(EnvOr("TMPDIR", "/tmp"));
  if (path != "/") path += '/';
  // Length -1 makes the count include the terminator: "/tmp/" gives 6 units.
  const int units = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (units <= 0) return 0;
  // Too small: the size needed, terminator included, as the caller must allocate.
  if (!lpBuffer || nBufferLength < static_cast<DWORD>(units)) return static_cast<DWORD>(units);
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, lpBuffer, units);
  // On success the terminator is left out of the count, so "/tmp/" reports 5; a too-small buffer
  // reported 6.
  return static_cast<DWORD>(units - 1);
}
