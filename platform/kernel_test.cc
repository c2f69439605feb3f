/*
 * Exercises the kernel subset through its public calls: the per-thread last error, GUID creation
 * and text, module handles, UI language choice, string and data resources, system message texts,
 * folder paths and owner-only file creation. Most tests run a table of cases under SCOPED_TRACE.
 * EnvGuard saves the locale or folder variables first and restores them when the test ends, so
 * each test can set the environment freely. The Resources fixture registers a fixed table under a
 * made-up handle and chooses the language through LANG alone, having cleared LC_ALL and
 * LC_MESSAGES, which outrank it.
 */
#include "platform/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/TempState.h"

namespace {

// Sets environment variables for one test and puts the old values back after.
class EnvGuard {
 public:
  // Each value is captured at construction, with nullopt for an unset variable, so the destructor
  // can tell "was unset" from "was empty".
  EnvGuard(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) Set(name.c_str(), value ? value->c_str() : nullptr);
  }
  // A null value unsets the variable.
  static void Set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes UTF-16 text printable in failure messages: ASCII passes through and every other unit
// becomes '?'.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The other thread reads its value before setting anything, and must see ERROR_SUCCESS because
// each thread's last error starts there; its own SetLastError must then not reach this thread.
TEST(LastError, BelongsToTheThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByOther = 1;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_INVALID_PARAMETER);
  }).join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Guid, TextHasRegistryForm) {
  const GUID guid = {0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};
  char16_t text[40];
  EXPECT_EQ(StringFromGUID2(guid, text, 40), 39);
  EXPECT_EQ(std::u16string(text), u"{5C8F2A58-369A-44F0-9235-C05ECB1DD73E}");
  // 38 units hold the 38 visible characters but not the terminator, so the call writes nothing and
  // returns 0.
  EXPECT_EQ(StringFromGUID2(guid, text, 38), 0);  // no room for the terminator
}

// Sixteen GUIDs must each carry version nibble 4 and variant bits 10, and their sixteen texts must
// all differ.
TEST(Guid, NewGuidsAreRandomVersion4) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 16; ++i) {
    GUID guid{};
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    EXPECT_EQ(guid.Data3 >> 12, 4);
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
    char16_t text[39];
    ASSERT_EQ(StringFromGUID2(guid, text, 39), 39);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

// Its address lies inside the test program, so it anchors the lookup of the program's own handle.
void FunctionInThisProgram() {}

TEST(ModuleHandle, ProgramAndAddresses) {
  HMODULE program = GetModuleHandleW(nullptr);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(GetModuleHandleFromAddress(reinterpret_cast<const void*>(&FunctionInThisProgram)),
            program);
  // The C library is another module.
  HMODULE libc = GetModuleHandleFromAddress(reinterpret_cast<const void*>(&getenv));
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(libc, program);

  SetLastError(0);
  // Any name fails, with ERROR_MOD_NOT_FOUND left in the last error; a null address fails as well.
  EXPECT_EQ(GetModuleHandleW(u"other.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleFromAddress(nullptr), nullptr);
}

TEST(UiLanguage, FirstSetLocaleVariableDecides) {
  EnvGuard env({"LC_ALL", "LC_MESSAGES", "LANG"});
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    LANGID expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, 1033},
      {nullptr, nullptr, "zh_CN.UTF-8", 2052},
      {nullptr, nullptr, "en_US.UTF-8", 1033},
      {"zh_CN.GB18030", nullptr, "en_US.UTF-8", 2052},
      {"C", nullptr, "zh_CN.UTF-8", 1033},
      {"", "zh_TW.UTF-8", "en_US.UTF-8", 2052},  // an empty variable does not count
      {"", "", "zh_SG", 2052},
      {nullptr, "de_DE.UTF-8", "zh_CN.UTF-8", 1033},
  };
  // Each case sets all three variables, so no value carries over from the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " / " +
                 (c.lcMessages ? c.lcMessages : "-") + " / " + (c.lang ? c.lang : "-"));
    EnvGuard::Set("LC_ALL", c.lcAll);
    EnvGuard::Set("LC_MESSAGES", c.lcMessages);
    EnvGuard::Set("LANG", c.lang);
    EXPECT_EQ(GetUserDefaultUILanguage(), c.expected);
  }
}

// A module's resources under a handle of our own, with the UI language chosen
// per case.
class Resources : public ::testing::Test {
 protected:
  // Clearing LC_ALL and LC_MESSAGES leaves LANG, set through UseLanguage, as the only deciding
  // variable. The table is registered again before each test, and a repeat registration replaces
  // the same entry.
  void SetUp() override {
    EnvGuard::Set("LC_ALL", nullptr);
    EnvGuard::Set("LC_MESSAGES", nullptr);
    RegisterModuleResourcesAs(kModule, &kTable);
  }
  void UseLanguage(const char* lang) { EnvGuard::Set("LANG", lang); }

  // This value serves only as a registry key and is never treated as an address, so no module
  // needs to lie behind it.
  static inline HMODULE const kModule = reinterpret_cast<HMODULE>(0x1000);
  // Id 1 exists in both languages, id 2 in English only and id 3 in Chinese only. This covers an
  // exact match, the fallback to 1033 and the lack of any fallback to Chinese.
  static constexpr RESOURCE_STRING kStrings[] = {
      {1033, 1, u"Certificate is not ready."},
      {2052, 1, u"\u8bc1\u4e66\u6ca1\u6709\u51c6\u5907\u597d"},
      {1033, 2, u"English only"},
      {2052, 3, u"\u53ea\u6709\u4e2d\u6587"},
  };
  static constexpr uint8_t kPngEn[] = {1, 2, 3};
  static constexpr uint8_t kPngZh[] = {4, 5};
  static constexpr uint8_t kChain[] = {'<', 'x', '/', '>'};
  // PNG 10 exists in two languages to test ranking. CERTIFICATE 208 exists only in language 0,
  // which ranks last yet is still found.
  static constexpr RESOURCE_DATA kData[] = {
      {"PNG", 10, 1033, kPngEn},
      {"PNG", 10, 2052, kPngZh},
      {"CERTIFICATE", 208, 0, kChain},
  };
  static inline const MODULE_RESOURCES kTable = {kStrings, kData};

  // This member is built before SetUp runs, so whatever SetUp and the test change is put back when
  // the fixture is destroyed.
  EnvGuard env_{"LC_ALL", "LC_MESSAGES", "LANG"};
};

// Truncation keeps bufferUnits - 1 units: 5 gives "Cert", 1 gives only the terminator, and 13 fits
// the 12 units of "English only" exactly. A missing id yields an empty string because the first
// unit is cleared.
TEST_F(Resources, StringsByLanguageWithEnglishFallbackAndTruncation) {
  const struct {
    const char* name;
    const char* lang;
    UINT id;
    int bufferUnits;
    std::u16string text;
  } cases[] = {
      {"english", "en_US.UTF-8", 1, 64, u"Certificate is not ready."},
      {"chinese", "zh_CN.UTF-8", 1, 64, u"\u8bc1\u4e66\u6ca1\u6709\u51c6\u5907\u597d"},
      {"chinese falls back to english", "zh_CN.UTF-8", 2, 64, u"English only"},
      {"english does not take chinese", "en_US.UTF-8", 3, 64, u""},
      {"truncated to the buffer", "en_US.UTF-8", 1, 5, u"Cert"},
      {"one unit holds the terminator only", "en_US.UTF-8", 1, 1, u""},
      {"exact fit", "en_US.UTF-8", 2, 13, u"English only"},
      {"missing id", "en_US.UTF-8", 99, 64, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseLanguage(c.lang);
    // The '#' fill lets buffer[bufferUnits] prove that nothing was written past cchBufferMax; the
    // 65th unit is that sentinel for the 64-unit cases.
    std::array<char16_t, 65> buffer;  // one unit past the largest case
    buffer.fill(u'#');
    EXPECT_EQ(LoadStringW(kModule, c.id, buffer.data(), c.bufferUnits),
              static_cast<int>(c.text.size()));
    // Reading the buffer as a terminated string also checks that every case, missing ones
    // included, wrote a terminator.
    EXPECT_EQ(std::u16string(buffer.data()), c.text);
    EXPECT_EQ(buffer[c.bufferUnits], u'#');  // nothing written past the buffer
  }
}

TEST_F(Resources, MissingStringsSayWhy) {
  UseLanguage("en_US.UTF-8");
  char16_t buffer[8];
  SetLastError(0);
  // Id 99 is absent from a registered table, so the error is about the name; handle 0x2000 below
  // was never registered, so the error is about the data.
  EXPECT_EQ(LoadStringW(kModule, 99, buffer, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadStringW(reinterpret_cast<HMODULE>(0x2000), 1, buffer, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST_F(Resources, ZeroBufferGivesThePointerToTheString) {
  UseLanguage("en_US.UTF-8");
  const char16_t* text = nullptr;
  // The buffer argument is really the address of a pointer. The result 12 is the length, and the
  // text is read with that length because it need not be terminated.
  EXPECT_EQ(LoadStringW(kModule, 2, reinterpret_cast<LPWSTR>(&text), 0), 12);
  EXPECT_EQ(std::u16string(text, 12), u"English only");
}

TEST_F(Resources, ProgramResourcesAreTheNullModule) {
  // A static of this program anchors the registration to the program's handle, which both the null
  // handle and GetModuleHandleW(nullptr) must then reach.
  static const int anchor = 0;
  RegisterModuleResources(&anchor, &kTable);
  UseLanguage("en_US.UTF-8");
  char16_t buffer[32];
  EXPECT_EQ(LoadStringW(nullptr, 2, buffer, 32), 12);
  EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 2, buffer, 32), 12);
}

TEST_F(Resources, DataByTypeIdAndLanguage) {
  // A Chinese UI picks the 2052 PNG; English with a lowercase "png" then picks the 1033 one,
  // showing that type names compare without regard to case.
  UseLanguage("zh_CN.UTF-8");
  auto png = LoadResourceData(kModule, "PNG", 10);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.end()), (std::vector<uint8_t>{4, 5}));
  UseLanguage("en_US.UTF-8");
  png = LoadResourceData(kModule, "png", 10);
  EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.end()), (std::vector<uint8_t>{1, 2, 3}));
  // A resource kept in one language only is found from any UI language.
  EXPECT_EQ(LoadResourceData(kModule, "CERTIFICATE", 208).size(), 4u);

  SetLastError(0);
  // CERTIFICATE exists but lacks id 209, so the error is name-not-found; XML is an unknown type,
  // so the error is type-not-found.
  EXPECT_TRUE(LoadResourceData(kModule, "CERTIFICATE", 209).empty());
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_TRUE(LoadResourceData(kModule, "XML", 208).empty());
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

// The buffer is zeroed so that n matching the string length proves a terminator was written; on
// failure both are 0. units passes a smaller nSize while the real buffer stays 512 units.
std::u16string SystemText(DWORD code, DWORD lang, DWORD units = 512) {
  char16_t buffer[512] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, lang, buffer, units, nullptr);
  EXPECT_EQ(n, std::char_traits<char16_t>::length(buffer));
  return std::u16string(buffer, n);
}

// 0x8007000E reaches 14 and 0x800704C7 reaches 1223 through the facility-7 retry, since neither is
// listed in full.
TEST(SystemMessages, TextsInBothLanguages) {
  const struct {
    DWORD code;
    DWORD lang;
    std::u16string text;
  } cases[] = {
      {0, 1033, u"The operation completed successfully.\r\n"},
      {0, 2052, u"\u64cd\u4f5c\u6210\u529f\u5b8c\u6210\u3002\r\n"},
      {87, 1033, u"The parameter is incorrect.\r\n"},
      {0x80070057, 1033, u"The parameter is incorrect.\r\n"},  // facility 7 finds 87
      {0x80070057, 2052, u"\u53c2\u6570\u9519\u8bef\u3002\r\n"},
      {0x8007000E, 1033, u"Not enough memory is available to complete this operation.\r\n"},
      {0x80090016, 1033, u"Keyset does not exist.\r\n"},
      {0x800704C7, 1033, u"The operation was canceled by the user.\r\n"},
      {0x80092004, 2052, u"\u627e\u4e0d\u5230\u5bf9\u8c61\u6216\u5c5e\u6027\u3002\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " in " << std::dec << c.lang);
    EXPECT_EQ(SystemText(c.code, c.lang), c.text);
  }
}

TEST(SystemMessages, EveryPlatformCodeHasBothTexts) {
  const DWORD codes[] = {0,          0x80070057, 87,         0x8007000E, 14,         8,
                         0x80004005, 0x80004003, 0x80004001, 0x80090005, 0x80090008, 0x8009002D,
                         0x80092004, 0x80092005, 0x80070002, 2,          0x80070005, 5,
                         0x8007007E, 126,        0x8007007F, 127,        0x80090016, 0x8009000F,
                         0x80090020, 0x80090009, 0x8009000D, 0x80090006, 0x80070490, 0x8007057E,
                         0x800704C7};
  for (DWORD code : codes) {
    SCOPED_TRACE(testing::Message() << std::hex << code);
    const std::u16string en = SystemText(code, 1033);
    const std::u16string zh = SystemText(code, 2052);
    // More than 2 units means there is text before the trailing "\r\n".
    EXPECT_GT(en.size(), 2u);
    EXPECT_TRUE(en.ends_with(u"\r\n")) << Narrow(en);
    EXPECT_TRUE(zh.ends_with(u"\r\n"));
    // The Chinese text is not the English one.
    EXPECT_NE(en, zh) << Narrow(en);
  }
}

TEST(SystemMessages, DefaultLanguageIsTheUiLanguage) {
  EnvGuard env({"LC_ALL", "LC_MESSAGES", "LANG"});
  EnvGuard::Set("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(SystemText(5, 0), SystemText(5, 2052));
  // Any locale not starting with "zh", such as en_GB, gives the English text.
  EnvGuard::Set("LC_ALL", "en_GB.UTF-8");
  EXPECT_EQ(SystemText(5, 0), u"Access is denied.\r\n");
}

// Calls that produce no text, and the reason each leaves in the last error.
TEST(SystemMessages, Failures) {
  constexpr DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // 0xA0071001 has high word 0xA007, not 0x8007, so it gets no retry. 0x8007270F retries as 0x270F
  // = 9999, which the table lacks. 1041 is neither supported language.
  const struct {
    const char* name;
    DWORD flags;
    DWORD code;
    DWORD lang;
    DWORD units;
    DWORD error;
  } cases[] = {
      {"the system's own code", kSystem, 0xA0071001, 0, 512, ERROR_MR_MID_NOT_FOUND},
      {"unknown Win32 number", kSystem, 9999, 0, 512, ERROR_MR_MID_NOT_FOUND},
      {"unknown facility-7 code", kSystem, 0x8007270F, 0, 512, ERROR_MR_MID_NOT_FOUND},
      {"language without a table", kSystem, 5, 1041, 512, ERROR_RESOURCE_LANG_NOT_FOUND},
      {"buffer lacks the terminator", kSystem, 5, 1033, 19, ERROR_INSUFFICIENT_BUFFER},
      {"not from the system", FORMAT_MESSAGE_IGNORE_INSERTS, 5, 1033, 512, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t buffer[512] = {};
    // The last error is cleared first, so each check shows the error that this failure set.
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(c.flags, nullptr, c.code, c.lang, buffer, c.units, nullptr), 0u);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // "Access is denied.\r\n" is 19 units: 20 fit it and its terminator.
  EXPECT_EQ(SystemText(5, 1033, 20), u"Access is denied.\r\n");
}

TEST(Folders, FromTheEnvironmentOnEveryCall) {
  EnvGuard env({"VENK_USER_HOME", "XDG_DATA_HOME", "HOME", "VENK_MACHINE_HOME", "VENK_SYSTEM_DIR"});
  // The first case checks that VENK_USER_HOME wins over XDG_DATA_HOME and that one or two trailing
  // slashes are stripped. The third shows that empty strings behave like unset variables.
  const struct {
    const char* userHome;
    const char* xdgData;
    const char* machineHome;
    const char* systemDir;
    std::string user;
    std::string machine;
    std::string system;
  } cases[] = {
      {"/s/user/", "/xdg", "/s/machine//", "/s/sys", "/s/user", "/s/machine", "/s/sys"},
      {nullptr, "/xdg", nullptr, nullptr, "/xdg/venk", "/var/lib/venk", "/usr/local/lib/venk"},
      {"", "", "", "", "/home/u/.local/share/venk", "/var/lib/venk", "/usr/local/lib/venk"},
      {nullptr, nullptr, nullptr, nullptr, "/home/u/.local/share/venk", "/var/lib/venk",
       "/usr/local/lib/venk"},
  };
  // HOME is set once, so every case without a user or XDG value falls through to
  // /home/u/.local/share/venk.
  EnvGuard::Set("HOME", "/home/u");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EnvGuard::Set("VENK_USER_HOME", c.userHome);
    EnvGuard::Set("XDG_DATA_HOME", c.xdgData);
    EnvGuard::Set("VENK_MACHINE_HOME", c.machineHome);
    EnvGuard::Set("VENK_SYSTEM_DIR", c.systemDir);
    EXPECT_EQ(VenkUserHome(), c.user);
    EXPECT_EQ(VenkMachineHome(), c.machine);
    EXPECT_EQ(VenkSystemDir(), c.system);
  }
}

TEST(Folders, TempPathEndsWithSlash) {
  EnvGuard env({"TMPDIR"});
  const struct {
    const char* tmpdir;
    std::u16string path;
  } cases[] = {
      {nullptr, u"/tmp/"},
      {"/var/tmp", u"/var/tmp/"},
      {"/var/tmp//", u"/var/tmp/"},
      {"/t/\u00e9t\u00e9", u"/t/\u00e9t\u00e9/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "unset");
    EnvGuard::Set("TMPDIR", c.tmpdir);
    char16_t buffer[64] = {};
    // The count is in UTF-16 units without the terminator, so each accented letter in the last
    // case counts once.
    EXPECT_EQ(GetTempPathW(64, buffer), c.path.size());
    EXPECT_EQ(std::u16string(buffer), c.path);
    // Too small: the size to allocate, terminator included, and nothing written.
    char16_t small[2] = {u'#', u'#'};
    // The size to allocate includes the terminator, and small[0] keeping its '#' shows nothing was
    // written.
    EXPECT_EQ(GetTempPathW(2, small), c.path.size() + 1);
    EXPECT_EQ(small[0], u'#');
  }
}

}  // namespace

// A file the kernel subset creates is new, owner-only, and never reached
// through a name that exists already, a planted link included.
TEST(Files, CreateNewOnlyNeverThroughALink) {
  venk::test::TempState state;
  const std::string root = state.root();
  const std::string target = root + "/target", link = root + "/link.VENK",
                    existing = root + "/existing.VENK", fresh = root + "/fresh.VENK";
  { std::ofstream(target) << "keep"; }
  { std::ofstream(existing) << "old"; }
  // The link points at target, so any call that followed it would overwrite "keep".
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // Widens the path byte by byte into UTF-16 units.
  auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  struct Case {
    const char* name;
    std::string path;
    DWORD error;
  } cases[] = {
      {"planted link", link, ERROR_FILE_EXISTS},
      {"existing file", existing, ERROR_FILE_EXISTS},
      {"missing folder", root + "/none/x.VENK", ERROR_PATH_NOT_FOUND},
      {"new name", fresh, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE file = CreateFileW(wide(c.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.error) {
      // A failure yields a null handle, not INVALID_HANDLE_VALUE.
      EXPECT_EQ(file, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_NE(file, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(CloseHandle(file));
    struct stat st {};
    // lstat reads the new entry itself, whose permission bits must be exactly 0600.
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The file behind the link and the existing file keep their contents, showing that neither
  // failed call opened them.
  EXPECT_EQ(venk::test::ReadFileText(target), "keep");
  EXPECT_EQ(venk::test::ReadFileText(existing), "old");
  EXPECT_EQ(venk::test::ReadFileText(fresh), "abc");
  // Closing a null handle fails and leaves ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
