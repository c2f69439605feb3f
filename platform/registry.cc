#include "platform/registry.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel.h"
#include "platform/sqlite_store.h"

using venk::platform::Database;
using venk::platform::Schema;
using venk::platform::StateAccess;
using venk::platform::Statement;
using venk::platform::Transaction;

namespace {

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// A key is a row of its parent (the hive's root is id 0, without a row); values
// are rows of their key. Row ids grow, so ordering by id is creation order;
// key ids are never reused, so a handle to a deleted key cannot reach a newer
// one. NOCASE folds ASCII letters, which is what names compare by.
constexpr Schema kSchema{R"(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  written INTEGER NOT NULL,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, name));
)"};

// The open key behind an HKEY that RegOpenKeyExW/RegCreateKeyExW handed out. It
// names its database by path, so it stays on the hive it was opened in even
// when the environment later points the hive elsewhere.
struct OpenKey {
  std::string dbPath;
  StateAccess access;
  int64_t id;
  REGSAM sam;
};

// Guards the handles and, shared with the key containers, the connections.
std::recursive_mutex& Mutex() { return venk::platform::StateMutex(); }
std::set<OpenKey*> g_openKeys;

DWORD Resolve(HKEY hKey, OpenKey* out) {
  if (hKey == HKEY_CURRENT_USER) {
    *out = OpenKey{venk::platform::UserDatabasePath(), StateAccess::kPrivate, 0, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  if (hKey == HKEY_LOCAL_MACHINE) {
    *out = OpenKey{venk::platform::MachineDatabasePath(), StateAccess::kShared, 0, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  auto* key = reinterpret_cast<OpenKey*>(hKey);
  if (!g_openKeys.contains(key)) return ERROR_INVALID_HANDLE;
  *out = *key;
  return ERROR_SUCCESS;
}

bool Allows(const OpenKey& key, REGSAM needed) { return (key.sam & needed) == needed; }

HKEY NewHandle(const OpenKey& at, int64_t id, REGSAM sam) {
  auto* key = new OpenKey{at.dbPath, at.access, id, sam};
  g_openKeys.insert(key);
  return reinterpret_cast<HKEY>(key);
}

// Keys every machine has, as a Windows installation does: the system stores
// that installers write into by registry path rather than through a store.
constexpr const char* kMachineKeys[][5] = {
    {"SOFTWARE", "Microsoft", "SystemCertificates", "ROOT", "Certificates"},
    {"SOFTWARE", "Microsoft", "SystemCertificates", "CA", "Certificates"},
    {"SOFTWARE", "Microsoft", "SystemCertificates", "MY", "Certificates"},
};

// The machine hive's database also holds those keys: made with it, and again
// when one is missing; keys already there are left as they are. Not INSERT OR
// IGNORE: on a table with AUTOINCREMENT that rewrites the sequence row even
// when it inserts nothing, so every program start would commit to the hive.
// Each path's last key stands for the whole path (a key is only deleted with
// its subkeys).
const Schema& MachineKeys() {
  static const std::array<std::string, 2> sql = [] {
    std::string make, present = "SELECT 1";
    for (const auto& path : kMachineKeys) {
      std::string parent = "0";
      for (const char* name : path) {
        const std::string row = "parent = " + parent + " AND name = '" + name + "'";
        make += "INSERT INTO reg_keys(parent, name, written) SELECT " + parent + ", '" + name +
                "', (CAST(strftime('%s', 'now') AS INTEGER) + 11644473600) * 10000000 "
                "WHERE NOT EXISTS (SELECT 1 FROM reg_keys WHERE " +
                row + ");\n";
        parent = "(SELECT id FROM reg_keys WHERE " + row + ")";
      }
      present += " AND " + parent + " IS NOT NULL";
    }
    return std::array<std::string, 2>{make, present};
  }();
  static const Schema schema{sql[0].c_str(), sql[1].c_str()};
  return schema;
}

DWORD Connect(const OpenKey& key, bool writable, Database** out) {
  if (key.dbPath == venk::platform::MachineDatabasePath())
    return venk::platform::SharedDatabase(key.dbPath, writable, key.access,
                                          {&kSchema, &MachineKeys()}, out);
  return venk::platform::SharedDatabase(key.dbPath, writable, key.access, {&kSchema}, out);
}

// A hive that has never been written has no database: it reads as empty, and
// reading it creates nothing. *out is null then. A database the caller may not
// even look at is an error, not an empty hive.
DWORD ConnectForRead(const OpenKey& key, Database** out) {
  *out = nullptr;
  struct stat st;
  if (stat(key.dbPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return ERROR_SUCCESS;
    return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
  }
  return Connect(key, venk::platform::StoreWritable(key.dbPath), out);
}

// Writes need a database the caller may write; checked on every change, since
// a connection opened earlier outlives a change of the folder's mode.
DWORD ConnectForWrite(const OpenKey& key, Database** out) {
  if (!venk::platform::StoreWritable(key.dbPath)) return ERROR_ACCESS_DENIED;
  return Connect(key, true, out);
}

int64_t FileTimeNow() {
  using namespace std::chrono;
  // 100 ns intervals since 1601-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 +
         kEpochDelta;
}

std::vector<std::u16string_view> SplitPath(LPCWSTR subKey) {
  std::vector<std::u16string_view> parts;
  if (!subKey) return parts;
  std::u16string_view rest(subKey);
  while (!rest.empty()) {
    size_t cut = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::u16string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return parts;
}

DWORD KeyExists(Database& db, int64_t id) {
  if (id == 0) return ERROR_SUCCESS;
  Statement stmt;
  bool row = false;
  if (DWORD err = db.First("SELECT 1 FROM reg_keys WHERE id = ?", &stmt, &row, id)) return err;
  return row ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// *found is 0 when the child does not exist.
DWORD FindChild(Database& db, int64_t parent, std::u16string_view name, int64_t* found) {
  Statement stmt;
  bool row = false;
  if (DWORD err = db.First("SELECT id FROM reg_keys WHERE parent = ? AND name = ?", &stmt, &row,
                           parent, name))
    return err;
  *found = row ? stmt.Int(0) : 0;
  return ERROR_SUCCESS;
}

DWORD FindKey(Database& db, int64_t start, LPCWSTR subKey, int64_t* found) {
  if (DWORD err = KeyExists(db, start)) return err;
  int64_t id = start;
  for (std::u16string_view part : SplitPath(subKey)) {
    if (DWORD err = FindChild(db, id, part, &id)) return err;
    if (id == 0) return ERROR_FILE_NOT_FOUND;
  }
  *found = id;
  return ERROR_SUCCESS;
}

// The start of every read: the key behind hKey, with the rights the call needs,
// still there. *db is null when the hive has no database yet.
DWORD BeginRead(HKEY hKey, REGSAM needed, OpenKey* key, Database** db) {
  if (DWORD err = Resolve(hKey, key)) return err;
  if (!Allows(*key, needed)) return ERROR_ACCESS_DENIED;
  if (DWORD err = ConnectForRead(*key, db)) return err;
  return *db ? KeyExists(**db, key->id) : ERROR_SUCCESS;
}

// One change to the key behind hKey (which must still be there), in one
// transaction committed when `body(db, key)` succeeds. The caller holds Mutex().
template <typename Body>
DWORD Change(HKEY hKey, REGSAM needed, Body body) {
  OpenKey key;
  if (DWORD err = Resolve(hKey, &key)) return err;
  if (!Allows(key, needed)) return ERROR_ACCESS_DENIED;
  Database* db = nullptr;
  if (DWORD err = ConnectForWrite(key, &db)) return err;
  Transaction tx(*db);
  if (DWORD err = tx.status()) return err;
  if (DWORD err = KeyExists(*db, key.id)) return err;
  if (DWORD err = body(*db, key)) return err;
  return tx.Commit();
}

DWORD TouchKey(Database& db, int64_t id) {
  return db.Run("UPDATE reg_keys SET written = ? WHERE id = ?", FileTimeNow(), id);
}

std::u16string_view ValueName(LPCWSTR name) { return name ? std::u16string_view(name) : u""; }

// Copies a name into a caller's buffer of *cch units (terminator included). On
// a short buffer *cch becomes the length needed, without the terminator.
DWORD CopyName(const std::u16string& name, LPWSTR buffer, DWORD* cch) {
  if (name.size() + 1 > *cch) {
    *cch = static_cast<DWORD>(name.size());
    return ERROR_MORE_DATA;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
  buffer[name.size()] = u'\0';
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// The data half of RegQueryValueExW and RegEnumValueW: a null buffer asks for
// the size; a short one gets ERROR_MORE_DATA and the size.
DWORD CopyValue(DWORD type, const std::vector<uint8_t>& data, DWORD* lpType, BYTE* lpData,
                DWORD* lpcbData) {
  if (lpType) *lpType = type;
  if (!lpcbData) return ERROR_SUCCESS;
  DWORD size = static_cast<DWORD>(data.size());
  if (lpData && size > *lpcbData) {
    *lpcbData = size;
    return ERROR_MORE_DATA;
  }
  if (lpData && size) std::memcpy(lpData, data.data(), size);
  *lpcbData = size;
  return ERROR_SUCCESS;
}

// Row `index` (creation order) of an enumeration `sql` over the key's children;
// its first column, the name, goes to the caller's buffer.
DWORD EnumRow(HKEY hKey, REGSAM needed, const char* sql, DWORD index, LPWSTR name, DWORD* cch,
              Statement* stmt) {
  OpenKey key;
  Database* db = nullptr;
  if (DWORD err = BeginRead(hKey, needed, &key, &db)) return err;
  if (!db) return ERROR_NO_MORE_ITEMS;
  bool row = false;
  if (DWORD err = db->First(sql, stmt, &row, key.id, int64_t{index})) return err;
  return row ? CopyName(stmt->Text16(0), name, cch) : ERROR_NO_MORE_ITEMS;
}

// Deletes the values and subkeys below `id`, and the key itself with `withSelf`.
DWORD DeleteBelow(Database& db, int64_t id, bool withSelf) {
  constexpr const char* kTree =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
      "SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) ";
  const std::string values = std::string(kTree) + "DELETE FROM reg_values WHERE key IN tree";
  const std::string keys =
      std::string(kTree) + "DELETE FROM reg_keys WHERE id IN tree AND (id <> ?1 OR ?2)";
  if (DWORD err = db.Run(values.c_str(), id)) return err;
  return db.Run(keys.c_str(), id, int64_t{withSelf});
}

// RegDeleteKeyW and RegDeleteTreeW: the key hKey\lpSubKey, with all below it
// (`tree`) or only when it has no subkeys; the key itself too with `withSelf`.
DWORD DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree, bool withSelf) {
  std::lock_guard lock(Mutex());
  return Change(hKey, 0, [&](Database& db, const OpenKey& parent) -> DWORD {
    int64_t id = 0;
    if (DWORD err = FindKey(db, parent.id, lpSubKey, &id)) return err;
    // A hive's root cannot go.
    if (id == 0 && withSelf) return ERROR_ACCESS_DENIED;
    if (!tree) {
      Statement stmt;
      bool hasChild = false;
      if (DWORD err = db.First("SELECT 1 FROM reg_keys WHERE parent = ?", &stmt, &hasChild, id))
        return err;
      if (hasChild) return ERROR_ACCESS_DENIED;
    }
    return DeleteBelow(db, id, withSelf);
  });
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      HKEY* phkResult) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::lock_guard lock(Mutex());
  OpenKey parent;
  Database* db = nullptr;
  if (DWORD err = BeginRead(hKey, 0, &parent, &db)) return err;
  int64_t id = 0;
  if (db) {
    if (DWORD err = FindKey(*db, parent.id, lpSubKey, &id)) return err;
  } else if (parent.id != 0 || !SplitPath(lpSubKey).empty()) {
    return ERROR_FILE_NOT_FOUND;
  }
  *phkResult = NewHandle(parent, id, samDesired);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired, void* lpSecurityAttributes,
                        HKEY* phkResult, DWORD* lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  std::lock_guard lock(Mutex());
  OpenKey at;
  int64_t id = 0;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  DWORD err = Change(hKey, KEY_CREATE_SUB_KEY, [&](Database& db, const OpenKey& parent) -> DWORD {
    at = parent;
    id = parent.id;
    for (std::u16string_view part : SplitPath(lpSubKey)) {
      int64_t child = 0;
      if (DWORD err = FindChild(db, id, part, &child)) return err;
      if (child == 0) {
        if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        if (DWORD err = db.Run("INSERT INTO reg_keys(parent, name, written) VALUES(?, ?, ?)", id,
                               part, FileTimeNow()))
          return err;
        child = db.LastInsertRowId();
        disposition = REG_CREATED_NEW_KEY;
      }
      id = child;
    }
    return ERROR_SUCCESS;
  });
  if (err) return err;
  *phkResult = NewHandle(at, id, samDesired);
  if (lpdwDisposition) *lpdwDisposition = disposition;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::lock_guard lock(Mutex());
  auto* key = reinterpret_cast<OpenKey*>(hKey);
  if (g_openKeys.erase(key) == 0) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData) {
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Mutex());
  OpenKey key;
  Database* db = nullptr;
  if (DWORD err = BeginRead(hKey, KEY_QUERY_VALUE, &key, &db)) return err;
  if (!db) return ERROR_FILE_NOT_FOUND;
  Statement stmt;
  bool row = false;
  if (DWORD err = db->First("SELECT type, data FROM reg_values WHERE key = ? AND name = ?", &stmt,
                            &row, key.id, ValueName(lpValueName)))
    return err;
  if (!row) return ERROR_FILE_NOT_FOUND;
  return CopyValue(static_cast<DWORD>(stmt.Int(0)), stmt.Blob(1), lpType, lpData, lpcbData);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData) {
  if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = ValueName(lpValueName);
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Mutex());
  return Change(hKey, KEY_SET_VALUE, [&](Database& db, const OpenKey& key) -> DWORD {
    // Overwriting keeps the value's place in the enumeration and its name's case.
    if (DWORD err = db.Run(
            "INSERT INTO reg_values(key, name, type, data) VALUES(?, ?, ?, ?) "
            "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data",
            key.id, name, int64_t{dwType}, std::span<const uint8_t>(lpData, cbData)))
      return err;
    return TouchKey(db, key.id);
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  std::lock_guard lock(Mutex());
  return Change(hKey, KEY_SET_VALUE, [&](Database& db, const OpenKey& key) -> DWORD {
    if (DWORD err = db.Run("DELETE FROM reg_values WHERE key = ? AND name = ?", key.id,
                           ValueName(lpValueName)))
      return err;
    if (db.Changes() == 0) return ERROR_FILE_NOT_FOUND;
    return TouchKey(db, key.id);
  });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKey(hKey, lpSubKey, false, true);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  // Without a subkey, the key itself stays and is emptied.
  return DeleteKey(hKey, lpSubKey, true, !SplitPath(lpSubKey).empty());
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved,
                      LPWSTR lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
  if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Mutex());
  Statement stmt;
  if (DWORD err = EnumRow(
          hKey, KEY_ENUMERATE_SUB_KEYS,
          "SELECT name, written FROM reg_keys WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?",
          dwIndex, lpName, lpcchName, &stmt))
    return err;
  // Keys carry no class.
  if (lpcchClass) {
    if (lpClass && *lpcchClass) lpClass[0] = u'\0';
    *lpcchClass = 0;
  }
  if (lpftLastWriteTime) {
    auto written = static_cast<uint64_t>(stmt.Int(1));
    lpftLastWriteTime->dwLowDateTime = static_cast<DWORD>(written);
    lpftLastWriteTime->dwHighDateTime = static_cast<DWORD>(written >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegReadSubkeyValues(HKEY hKey, LPCWSTR valueName, std::vector<SubkeyValue>* out) {
  out->clear();
  if (!valueName || !out) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Mutex());
  OpenKey key;
  Database* db = nullptr;
  if (DWORD err = BeginRead(hKey, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key, &db)) return err;
  if (!db) return ERROR_SUCCESS;
  Statement stmt;
  bool row = false;
  DWORD err = db->First(
      "SELECT k.name, v.data FROM reg_keys k JOIN reg_values v ON v.key = k.id AND v.name = ?2 "
      "WHERE k.parent = ?1 ORDER BY k.id",
      &stmt, &row, key.id, std::u16string_view(valueName));
  while (!err && row) {
    out->push_back({stmt.Text16(0), stmt.Blob(1)});
    err = stmt.Step(&row);
  }
  if (err) out->clear();
  return err;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                      DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  if (!lpValueName || !lpcchValueName || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Mutex());
  Statement stmt;
  if (DWORD err = EnumRow(
          hKey, KEY_QUERY_VALUE,
          "SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?",
          dwIndex, lpValueName, lpcchValueName, &stmt))
    return err;
  return CopyValue(static_cast<DWORD>(stmt.Int(1)), stmt.Blob(2), lpType, lpData, lpcbData);
}

RegistryReadScope::RegistryReadScope(HKEY hive) : lock_(Mutex()) {
  OpenKey key;
  Database* db = nullptr;
  if (Resolve(hive, &key) != ERROR_SUCCESS || ConnectForRead(key, &db) != ERROR_SUCCESS || !db ||
      db->InTransaction())
    return;
  // A deferred transaction's first read fixes the state every later read sees.
  if (db->Exec("BEGIN") == ERROR_SUCCESS) db_ = db;
}

RegistryReadScope::~RegistryReadScope() {
  if (db_) static_cast<Database*>(db_)->Exec("COMMIT");
}
