/*
 * Exercises the registry API end to end against the databases under a per-test temporary state. A
 * gtest fixture wraps the C-style calls in helpers that return owning handles, strings and byte
 * vectors, and each test builds keys and values, then checks what reads, enumerations, deletions
 * and the files on disk show. Several tests repoint VENK_USER_HOME or VENK_MACHINE_HOME with
 * setenv, which makes the registry drop its connection to one database and connect to another.
 * Some tests chmod folders to make a hive read-only or to check the modes each write sets.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "tests/support/TempState.h"

namespace {

namespace fs = std::filesystem;

// The helpers turn each status into a value a test can compare; Create records a failed create as
// a non-fatal expectation instead of returning the status, so the test goes on with whatever
// handle the call left.
class RegistryTest : public ::testing::Test {
 protected:
  // No disposition pointer is passed; the one test that needs the disposition calls
  // RegCreateKeyExW directly.
  static UniqueHKey Create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return UniqueHKey(key);
  }

  static LSTATUS Open(HKEY root, const char16_t* path, UniqueHKey* out, REGSAM sam = KEY_READ) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(root, path, 0, sam, &key);
    // Reset even on failure, so a handle already held in out is closed and out holds only what
    // this call produced.
    out->reset(key);
    return rc;
  }

  static LSTATUS SetString(HKEY key, const char16_t* name, std::u16string_view text) {
    std::u16string data(text);
    // The size counts the terminator: u"red" is 3 units, so (3 + 1) * 2 = 8 bytes; QueryString
    // strips that terminator again.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
  }

  static LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    // The value's bytes go in as they lie in memory, which is why the tests expect 42 to read back
    // as 42, 0, 0, 0.
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
  }

  // The value's type and bytes; type REG_NONE and empty data when missing.
  static LSTATUS Query(HKEY key, const char16_t* name, DWORD* type, std::vector<uint8_t>* data) {
    DWORD size = 0;
    // A first call with no buffer only asks for the size; a missing value or denied access ends
    // here with that status.
    if (LSTATUS rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size)) return rc;
    data->assign(size, 0);
    // For a zero-length value the vector stays empty; the second call still succeeds and reports
    // size 0.
    return RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
  }

  static std::u16string QueryString(HKEY key, const char16_t* name) {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    // Any failure and any type other than REG_SZ map to one marker string, so a test can compare a
    // single value.
    if (Query(key, name, &type, &data) != ERROR_SUCCESS || type != REG_SZ) return u"<missing>";
    // The byte count is halved into UTF-16 units; an 8-byte u"red" gives 4 units, and the trailing
    // terminator is then dropped.
    std::u16string text(data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(char16_t));
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }

  // Every name an enumeration call gives, index 0 up, until ERROR_NO_MORE_ITEMS.
  template <typename EnumCall>
  static std::vector<std::u16string> Names(EnumCall call) {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      // 256 units hold the longest name, 255 characters, plus its terminator.
      char16_t name[256];
      // Reset on every pass, since the call overwrites it with the length of the name it returned.
      DWORD cch = 256;
      LSTATUS rc = call(i, name, &cch);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, ERROR_SUCCESS);
      // Any error other than the end of the list is recorded and stops the loop, which would
      // otherwise ask for the same failing index forever.
      if (rc != ERROR_SUCCESS) break;
      names.emplace_back(name, cch);
    }
    return names;
  }

  static std::vector<std::u16string> SubKeys(HKEY key) {
    return Names([key](DWORD i, char16_t* name, DWORD* cch) {
      // Class, class length and write time are not asked for.
      return RegEnumKeyExW(key, i, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
  }

  static std::vector<std::u16string> ValueNames(HKEY key) {
    return Names([key](DWORD i, char16_t* name, DWORD* cch) {
      // Type and data are not asked for, so only the value names come back.
      return RegEnumValueW(key, i, name, cch, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Gives each test its own root folder and user and machine homes, which tests read to build
  // paths and to restore the environment after switching homes.
  venk::test::TempState state_;
};

TEST_F(RegistryTest, ValuesSurviveReopeningTheDatabase) {
  const std::vector<uint8_t> blob = {0, 1, 2, 0xFF};
  const uint64_t qword = 0x0102030405060708ULL;
  {
    UniqueHKey key = Create(HKEY_CURRENT_USER, u"Software\\Venk\\Test");
    ASSERT_EQ(SetString(key.get(), u"Name", u"caf\u00e9 \u8bc1\u4e66"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), u"Count", 42), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key.get(), u"Blob", 0, REG_BINARY, blob.data(), 4), ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key.get(), u"Q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&qword), 8),
        ERROR_SUCCESS);
    // A null data pointer with size 0 is accepted and stores an empty REG_BINARY value.
    ASSERT_EQ(RegSetValueExW(key.get(), u"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    // A null name sets the key's default value, which reads back below through the empty name.
    ASSERT_EQ(SetString(key.get(), nullptr, u"default"), ERROR_SUCCESS);
  }
  // Writing to another user home closes the first database; coming back reopens it.
  const std::string home = state_.userHome();
  // The other home has its own user.db, so the same key path there shows none of the values just
  // written.
  setenv("VENK_USER_HOME", (state_.root() + "/other").c_str(), 1);
  {
    UniqueHKey other = Create(HKEY_CURRENT_USER, u"Software\\Venk\\Test");
    EXPECT_EQ(QueryString(other.get(), u"Name"), u"<missing>");
  }
  // Switching back makes the registry connect to the first database again, so the reads below come
  // from the file on disk.
  setenv("VENK_USER_HOME", home.c_str(), 1);

  UniqueHKey key;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software\\Venk\\Test", &key), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(key.get(), u"Name"), u"caf\u00e9 \u8bc1\u4e66");
  EXPECT_EQ(QueryString(key.get(), u""), u"default");
  DWORD type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(Query(key.get(), u"Count", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<uint8_t>{42, 0, 0, 0}));
  ASSERT_EQ(Query(key.get(), u"Blob", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, blob);
  ASSERT_EQ(Query(key.get(), u"Q", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_QWORD);
  // The bytes come back in memory order, lowest byte first here, as the value was written.
  EXPECT_EQ(data, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  ASSERT_EQ(Query(key.get(), u"Empty", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(Query(key.get(), u"Missing", &type, &data), ERROR_FILE_NOT_FOUND);
}

// The machine hive's standard keys are made with its database; a program that
// connects to it later only to read commits nothing (another connection sees
// the same data version).
TEST_F(RegistryTest, StandardMachineKeysAreMadeOnceAndReconnectingWritesNothing) {
  {
    UniqueHKey key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Venk");
    ASSERT_EQ(SetDword(key.get(), u"Start", 1), ERROR_SUCCESS);
  }
  // A connection of the test's own, outside the registry, whose data version changes only when
  // some other connection commits to machine.db.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((state_.machineHome() + "/machine.db").c_str(), &raw,
                            SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> watcher(raw, sqlite3_close);
  auto dataVersion = [&] {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(watcher.get(), "PRAGMA data_version", -1, &st, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    const int64_t v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  // Another machine home and back: the first database is closed and connected anew.
  const std::string home = state_.machineHome();
  // Creating a key under another machine home makes the registry connect there; the Open after the
  // switch back then connects to the watched database anew. The create in the other home never
  // touches the watched file.
  auto reconnect = [&] {
    setenv("VENK_MACHINE_HOME", (state_.root() + "/other").c_str(), 1);
    Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Other");
    setenv("VENK_MACHINE_HOME", home.c_str(), 1);
    UniqueHKey key;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Venk", &key), ERROR_SUCCESS);
  };
  auto storeKeysPresent = [] {
    // The three store keys are checked in turn; the first one missing makes the check false.
    for (const char16_t* store : {u"ROOT", u"CA", u"MY"}) {
      const std::u16string path =
          u"SOFTWARE\\Microsoft\\SystemCertificates\\" + std::u16string(store) + u"\\Certificates";
      UniqueHKey certificates;
      if (Open(HKEY_LOCAL_MACHINE, path.c_str(), &certificates) != ERROR_SUCCESS) return false;
    }
    return true;
  };
  EXPECT_TRUE(storeKeysPresent());
  const int64_t before = dataVersion();
  reconnect();
  // An unchanged data version shows the new connection read the standard keys and committed
  // nothing.
  EXPECT_EQ(dataVersion(), before);

  // A standard key deleted by hand is made again by the next connection.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\SystemCertificates\\MY"),
            ERROR_SUCCESS);
  EXPECT_FALSE(storeKeysPresent());
  // The fresh connection finds the MY store key gone and makes it again.
  reconnect();
  EXPECT_TRUE(storeKeysPresent());
}

TEST_F(RegistryTest, HivesAreSeparateDatabases) {
  // The same path in both hives holds a separate value; each file exists only after its hive was
  // written.
  UniqueHKey user = Create(HKEY_CURRENT_USER, u"Shared");
  ASSERT_EQ(SetString(user.get(), u"Where", u"user"), ERROR_SUCCESS);
  UniqueHKey machine = Create(HKEY_LOCAL_MACHINE, u"Shared");
  ASSERT_EQ(SetString(machine.get(), u"Where", u"machine"), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(user.get(), u"Where"), u"user");
  EXPECT_EQ(QueryString(machine.get(), u"Where"), u"machine");
  EXPECT_TRUE(fs::exists(state_.userHome() + "/user.db"));
  EXPECT_TRUE(fs::exists(state_.machineHome() + "/machine.db"));
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  UniqueHKey created = Create(HKEY_CURRENT_USER, u"Software\\MyApp");
  ASSERT_EQ(SetString(created.get(), u"Colour", u"red"), ERROR_SUCCESS);

  UniqueHKey opened;
  // KEY_ALL_ACCESS is needed here because the overwrite below goes through this handle.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"SOFTWARE\\myapp", &opened, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(QueryString(opened.get(), u"COLOUR"), u"red");
  // Overwriting through another spelling replaces the value, keeping the first name.
  ASSERT_EQ(SetString(opened.get(), u"colour", u"blue"), ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(created.get()), std::vector<std::u16string>{u"Colour"});
  EXPECT_EQ(QueryString(created.get(), u"Colour"), u"blue");

  HKEY again = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\MYAPP", 0, nullptr, 0, KEY_READ, nullptr,
                            &again, &disposition),
            ERROR_SUCCESS);
  UniqueHKey againHolder(again);
  // A create whose path differs only in case opens the existing key instead of making a second
  // one.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  UniqueHKey software;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Software", &software), ERROR_SUCCESS);
  // Enumeration gives the name as first created, not as later spelled.
  EXPECT_EQ(SubKeys(software.get()), std::vector<std::u16string>{u"MyApp"});
}

TEST_F(RegistryTest, EnumerationFollowsCreationOrder) {
  UniqueHKey root = Create(HKEY_LOCAL_MACHINE, u"Order");
  // Each temporary handle closes at once; the keys stay in the database.
  for (const char16_t* name : {u"zeta", u"Alpha", u"mid"}) Create(root.get(), name);
  // 0u is ERROR_SUCCESS.
  for (const char16_t* name : {u"b", u"A", u"c"}) ASSERT_EQ(SetDword(root.get(), name, 1), 0u);
  // Deleting a key and creating another puts the new one last.
  ASSERT_EQ(RegDeleteKeyW(root.get(), u"Alpha"), ERROR_SUCCESS);
  Create(root.get(), u"new");

  // Alpha's place is not reused: new comes after mid, the last key created before it.
  EXPECT_EQ(SubKeys(root.get()), (std::vector<std::u16string>{u"zeta", u"mid", u"new"}));
  EXPECT_EQ(ValueNames(root.get()), (std::vector<std::u16string>{u"b", u"A", u"c"}));

  DWORD type = 0;
  BYTE data[4] = {};
  DWORD size = sizeof data;
  char16_t name[8];
  DWORD cch = 8;
  // Index 1 of the values, in creation order b, A, c, is A; 8 units of name and 4 bytes of data
  // are enough, so everything is filled in one call.
  ASSERT_EQ(RegEnumValueW(root.get(), 1, name, &cch, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, cch), u"A");
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(data[0], 1);
}

TEST_F(RegistryTest, ShortBuffersReportTheSizeNeeded) {
  UniqueHKey key = Create(HKEY_CURRENT_USER, u"Sizes");
  const std::vector<uint8_t> ten(10, 0xAB);
  ASSERT_EQ(RegSetValueExW(key.get(), u"Ten", 0, REG_BINARY, ten.data(), 10), ERROR_SUCCESS);

  struct Case {
    const char* name;
    bool withBuffer;
    DWORD bufferSize;
    LSTATUS status;
    bool copied;
  };
  // In every case the call reports the full size of 10 and the type; the data is copied only into
  // a buffer of at least 10 bytes.
  const Case cases[] = {
      {"null buffer asks for the size", false, 0, ERROR_SUCCESS, false},
      {"empty buffer", true, 0, ERROR_MORE_DATA, false},
      {"one byte short", true, 9, ERROR_MORE_DATA, false},
      {"exact size", true, 10, ERROR_SUCCESS, true},
      {"larger buffer", true, 64, ERROR_SUCCESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A zeroed 64-byte buffer shows whether anything was copied: an untouched buffer still reads
    // as ten zeros.
    std::vector<uint8_t> buffer(64, 0);
    DWORD size = c.bufferSize;
    DWORD type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(key.get(), u"Ten", nullptr, &type,
                               c.withBuffer ? buffer.data() : nullptr, &size),
              c.status);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10),
              c.copied ? ten : std::vector<uint8_t>(10, 0));
  }

  Create(key.get(), u"LongerName");
  char16_t name[16] = {};
  // LongerName has 10 characters, so 10 units leave none for the terminator.
  DWORD cch = 10;  // no room for the terminator
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the count reports the length needed without the terminator, 10, so one more
  // unit is the size to retry with.
  EXPECT_EQ(cch, 10u);
  cch = 11;
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongerName");
}

TEST_F(RegistryTest, DeleteKeyNeedsAnEmptyKeyAndDeleteTreeTakesAll) {
  UniqueHKey leaf = Create(HKEY_CURRENT_USER, u"Top\\Mid\\Leaf");
  ASSERT_EQ(SetDword(leaf.get(), u"v", 1), ERROR_SUCCESS);
  UniqueHKey top;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Top", &top, KEY_ALL_ACCESS), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(top.get(), u"kept?", 1), ERROR_SUCCESS);
  Create(HKEY_CURRENT_USER, u"Top2");  // a sibling that must survive

  // Top\Mid still has Leaf below it, so the delete is refused.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Top\\Mid"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Top\\Missing"), ERROR_FILE_NOT_FOUND);

  // Without a subkey the key stays, emptied.
  ASSERT_EQ(RegDeleteTreeW(top.get(), nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(SubKeys(top.get()).empty());
  EXPECT_TRUE(ValueNames(top.get()).empty());
  // A handle to a key that went away says so.
  EXPECT_EQ(SetDword(leaf.get(), u"v", 2), ERROR_KEY_DELETED);

  // Top still exists after being emptied, so keys can be made under it again.
  Create(top.get(), u"Again\\Deeper");
  // The path matches Top without regard to case; Top2 shares the prefix but is a separate key and
  // stays.
  ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"TOP"), ERROR_SUCCESS);
  UniqueHKey gone;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Top", &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Top2", &gone), ERROR_SUCCESS);

  // A recreated key of the same name is a new, empty key.
  UniqueHKey fresh = Create(HKEY_CURRENT_USER, u"Top\\Mid\\Leaf");
  EXPECT_TRUE(ValueNames(fresh.get()).empty());
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Top\\Mid\\Leaf"), ERROR_SUCCESS);
  // The Top handle refers to the key it opened, which went away with the tree; the recreated Top
  // at the same path is a different key.
  EXPECT_EQ(RegDeleteValueW(top.get(), u"kept?"), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ValueDeletion) {
  UniqueHKey key = Create(HKEY_CURRENT_USER, u"Values");
  ASSERT_EQ(SetDword(key.get(), u"One", 1), ERROR_SUCCESS);
  // The value is found whatever the case of its name; a second delete finds nothing.
  EXPECT_EQ(RegDeleteValueW(key.get(), u"ONE"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key.get(), u"One"), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(ValueNames(key.get()).empty());
}

TEST_F(RegistryTest, NeverWrittenHiveReadsEmptyAndCreatesNothing) {
  UniqueHKey key;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"Software", &key), ERROR_FILE_NOT_FOUND);
  // A missing value is reported even when the call is given no place for any result.
  EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, u"x", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  char16_t name[8];
  DWORD cch = 8;
  EXPECT_EQ(RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // Reads of a hive that was never written create neither database nor folder.
  EXPECT_TRUE(fs::is_empty(state_.userHome()));
  EXPECT_TRUE(fs::is_empty(state_.machineHome()));
}

TEST_F(RegistryTest, ReadOnlyMachineHomeRefusesChangesButReads) {
  {
    UniqueHKey key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Venk");
    ASSERT_EQ(SetDword(key.get(), u"Start", 1), ERROR_SUCCESS);
  }
  // As an administrator would leave it: nobody has the write bit (this holds for root too).
  ASSERT_EQ(chmod(state_.machineHome().c_str(), 0500), 0);

  UniqueHKey key;
  // Opening with full access still succeeds; the refusal comes with each write.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"software\\venk", &key, KEY_ALL_ACCESS), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<uint8_t> data;
  EXPECT_EQ(Query(key.get(), u"Start", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));

  HKEY created = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &created, nullptr),
            ERROR_ACCESS_DENIED);
  // A refused create leaves the caller's handle null.
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(SetDword(key.get(), u"Start", 0), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(key.get(), u"Start"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"), ERROR_ACCESS_DENIED);
  // None of the refused writes changed the stored value.
  EXPECT_EQ(Query(key.get(), u"Start", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));

  // The user's hive is unaffected.
  EXPECT_EQ(SetDword(Create(HKEY_CURRENT_USER, u"Mine").get(), u"v", 1), ERROR_SUCCESS);
  // Without the write bit, files in the folder could not be removed afterwards.
  chmod(state_.machineHome().c_str(), 0700);
}

TEST_F(RegistryTest, MissingMachineHomeUnderReadOnlyFolderIsReadOnly) {
  // With the root folder read-only, the missing machine home could not be created.
  ASSERT_EQ(chmod(state_.root().c_str(), 0500), 0);
  setenv("VENK_MACHINE_HOME", (state_.root() + "/absent/venk").c_str(), 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_ACCESS_DENIED);
  // The refused create made no part of the missing path.
  EXPECT_FALSE(fs::exists(state_.root() + "/absent"));
  chmod(state_.root().c_str(), 0700);
}

TEST_F(RegistryTest, StateIsPrivate) {
  // Both folders are new, so the create makes each of them with the user hive's mode.
  const std::string home = state_.root() + "/fresh/nested";
  setenv("VENK_USER_HOME", home.c_str(), 1);
  UniqueHKey key = Create(HKEY_CURRENT_USER, u"K");
  ASSERT_EQ(SetDword(key.get(), u"v", 1), ERROR_SUCCESS);

  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(state_.root() + "/fresh"), 0700u);
  EXPECT_EQ(mode(home), 0700u);
  // The user hive is private: folders 0700 and files 0600, including any new folder above the
  // home.
  EXPECT_EQ(mode(home + "/user.db"), 0600u);
  // The write-ahead log of the open connection.
  EXPECT_EQ(mode(home + "/user.db-wal"), 0600u);
}

// Modes are set on every write, whatever they were: a hive or folder left
// with other modes (made by hand, by an older version) is corrected.
TEST_F(RegistryTest, EveryWriteSetsTheHiveModes) {
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  // The user hive is private (0700 and 0600) and the machine hive shared (0755 and 0644); each
  // case starts from the other hive's modes, so every bit must change.
  const struct {
    const char* name;
    HKEY hive;
    std::string folder;
    const char* file;
    mode_t folderBefore, fileBefore, folderAfter, fileAfter;
  } cases[] = {
      {"user hive left readable", HKEY_CURRENT_USER, state_.userHome(), "/user.db", 0755, 0644,
       0700, 0600},
      {"machine hive left private", HKEY_LOCAL_MACHINE, state_.machineHome(), "/machine.db", 0700,
       0600, 0755, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first write makes the hive so there are files whose modes the test can change.
    ASSERT_EQ(SetDword(Create(c.hive, u"First").get(), u"v", 1), ERROR_SUCCESS);
    ASSERT_EQ(chmod(c.folder.c_str(), c.folderBefore), 0);
    ASSERT_EQ(chmod((c.folder + c.file).c_str(), c.fileBefore), 0);
    // The second write's change starts by setting the modes of the folder, the database and its
    // -wal and -shm files, so the wrong modes set just before are replaced.
    ASSERT_EQ(SetDword(Create(c.hive, u"Second").get(), u"v", 2), ERROR_SUCCESS);
    EXPECT_EQ(mode(c.folder), c.folderAfter);
    EXPECT_EQ(mode(c.folder + c.file), c.fileAfter);
    // The write-ahead log file gets the database file's mode too.
    EXPECT_EQ(mode(c.folder + c.file + "-wal"), c.fileAfter);
  }
}

TEST_F(RegistryTest, NewMachineHiveIsReadableByEveryone) {
  const std::string home = state_.root() + "/fresh/machine";
  setenv("VENK_MACHINE_HOME", home.c_str(), 1);
  ASSERT_EQ(SetDword(Create(HKEY_LOCAL_MACHINE, u"K").get(), u"v", 1), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(stat(home.c_str(), &st), 0);
  // A new machine home folder is readable and searchable by every user, its database readable by
  // every user.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((home + "/machine.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RegistryTest, FailedCreateLeavesNoPartOfThePath) {
  // One character over the longest allowed name.
  const std::u16string tooLong(256, u'x');
  const std::u16string path = u"First\\Second\\" + tooLong;
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_INVALID_PARAMETER);
  UniqueHKey first;
  EXPECT_EQ(Open(HKEY_CURRENT_USER, u"First", &first), ERROR_FILE_NOT_FOUND);
  // 255 characters is the longest name.
  Create(HKEY_CURRENT_USER, (u"First\\" + tooLong.substr(1)).c_str());
}

// One read of a key's subkeys with one value each: those without the value
// are left out, the rest come in enumeration order with the value's bytes.
TEST_F(RegistryTest, SubkeyValuesInOneRead) {
  UniqueHKey root = Create(HKEY_CURRENT_USER, u"Entries");
  // Creation order second, none, first is the enumeration order the result must follow.
  for (const char16_t* name : {u"second", u"none", u"first"}) Create(root.get(), name);
  // Create on an existing name reopens it; the value name BLOB still matches Blob, as names
  // compare without case.
  ASSERT_EQ(SetString(Create(root.get(), u"second").get(), u"BLOB", u"2"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(Create(root.get(), u"none").get(), u"Other", u"x"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(Create(root.get(), u"first").get(), u"Blob", u"1"), ERROR_SUCCESS);
  // The value on first\deeper is one level further down and is not part of the result, which takes
  // only direct subkeys.
  ASSERT_EQ(SetString(Create(root.get(), u"first\\deeper").get(), u"Blob", u"3"), ERROR_SUCCESS);

  std::vector<SubkeyValue> entries;
  ASSERT_EQ(RegReadSubkeyValues(root.get(), u"Blob", &entries), ERROR_SUCCESS);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"second");
  EXPECT_EQ(entries[1].name, u"first");
  // sizeof counts the terminator, so the expected data is the 4 bytes that SetString stored for
  // "1".
  const char16_t one[] = u"1";
  EXPECT_EQ(entries[1].data,
            std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(one),
                                 reinterpret_cast<const uint8_t*>(one) + sizeof one));

  UniqueHKey noEnumeration;
  // KEY_QUERY_VALUE alone lacks KEY_ENUMERATE_SUB_KEYS.
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Entries", &noEnumeration, KEY_QUERY_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(RegReadSubkeyValues(noEnumeration.get(), u"Blob", &entries), ERROR_ACCESS_DENIED);
  // The failed call leaves the vector empty, even though it held two entries from the earlier
  // call.
  EXPECT_TRUE(entries.empty());
}

TEST_F(RegistryTest, HandleAccessRightsAndValidity) {
  Create(HKEY_CURRENT_USER, u"Rights");
  UniqueHKey readOnly;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Rights", &readOnly, KEY_READ), ERROR_SUCCESS);
  // KEY_READ has neither KEY_SET_VALUE nor KEY_CREATE_SUB_KEY, so writing a value and making a
  // subkey are both refused.
  EXPECT_EQ(SetDword(readOnly.get(), u"v", 1), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(
      RegCreateKeyExW(readOnly.get(), u"Sub", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
      ERROR_ACCESS_DENIED);

  UniqueHKey writeOnly;
  ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Rights", &writeOnly, KEY_SET_VALUE), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(writeOnly.get(), u"v", 1), ERROR_SUCCESS);
  DWORD size = 0;
  // A handle opened only for setting values may not query them.
  EXPECT_EQ(RegQueryValueExW(writeOnly.get(), u"v", nullptr, nullptr, nullptr, &size),
            ERROR_ACCESS_DENIED);

  // Released so the holder does not close the handle a third time.
  HKEY raw = readOnly.release();
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);
  // Closing a predefined hive handle succeeds and leaves the hive usable.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

// Calls that name no place for their result.
TEST_F(RegistryTest, MissingOutParametersAreRejected) {
  UniqueHKey key = Create(HKEY_CURRENT_USER, u"Params");
  BYTE data[4];
  char16_t name[4];
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Params", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key.get(), u"v", nullptr, nullptr, data, nullptr),
            ERROR_INVALID_PARAMETER);
  // A null data pointer with a nonzero size is rejected; the same pointer with size 0 stores an
  // empty value.
  EXPECT_EQ(RegSetValueExW(key.get(), u"v", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, name, nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  // RegDeleteKeyW needs a subkey name, unlike RegDeleteTreeW, which with a null subkey empties the
  // handle's own key.
  EXPECT_EQ(RegDeleteKeyW(key.get(), nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
