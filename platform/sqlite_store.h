// Storage of the platform's persistent state (registry hives, key containers):
// one SQLite database per file, WAL journal, explicit transactions, every value
// bound as a statement parameter. Failures are Windows error numbers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace venk::platform {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using UniqueSqlite = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteStmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using UniqueSqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalizer>;

// The one place a SQLite result code becomes a Windows error number.
DWORD WinErrorFromSqlite(int rc);

// True when the caller may write the database at `path` (or create it): the
// file, when present, and its directory (or, when missing, the nearest existing
// ancestor) pass access(W_OK). Root passes access() on anything, so for root a
// file or directory also needs a write bit for someone in its mode: an
// administrator marks a state folder read-only with chmod a-w.
bool StoreWritable(const std::string& path);

// Creates `dir` and its missing parents with mode 0700.
DWORD CreatePrivateDirectories(const std::string& dir);

// A prepared statement. Bind() takes the parameters in order; Step() advances.
class Statement {
 public:
  Statement() = default;
  explicit Statement(UniqueSqliteStmt stmt) : stmt_(std::move(stmt)) {}

  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view utf8);
  void Bind(int index, std::u16string_view utf16);
  void Bind(int index, std::span<const uint8_t> blob);

  template <typename... Args>
  void BindAll(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
  }

  // *row is true while a result row is available. Returns a Windows error.
  DWORD Step(bool* row);
  // Runs to completion, ignoring rows.
  DWORD Run();

  int64_t Int(int column) const;
  std::u16string Text16(int column) const;
  std::string Text(int column) const;
  std::vector<uint8_t> Blob(int column) const;
  bool IsNull(int column) const;

 private:
  UniqueSqliteStmt stmt_;
};

class Database {
 public:
  // Opens the database at `path`. With `writable`, the directory is created
  // (0700), the file is created 0600 when missing and the journal switched to
  // WAL; without, the file must exist and is opened read-only, as a snapshot
  // when the folder's state does not allow a live reader (see snapshot()).
  static DWORD Open(const std::string& path, bool writable, std::unique_ptr<Database>* out);

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  // A read-only view of the file as it was when opened: later changes by
  // writers are not seen, so such a connection is not kept for long.
  bool snapshot() const { return snapshot_; }

  DWORD Prepare(const char* sql, Statement* out);
  // Runs one or more statements without parameters (schema set-up).
  DWORD Exec(const char* sql);

  // Prepares `sql`, binds `args` in order and runs it to completion.
  template <typename... Args>
  DWORD Run(const char* sql, const Args&... args) {
    Statement stmt;
    if (DWORD err = Prepare(sql, &stmt)) return err;
    stmt.BindAll(args...);
    return stmt.Run();
  }

  // Prepares `sql`, binds `args` in order and steps to the first row; *row says
  // whether there is one (read it, and any further rows, from *stmt).
  template <typename... Args>
  DWORD First(const char* sql, Statement* stmt, bool* row, const Args&... args) {
    *row = false;
    if (DWORD err = Prepare(sql, stmt)) return err;
    stmt->BindAll(args...);
    return stmt->Step(row);
  }

  int64_t LastInsertRowId() const { return sqlite3_last_insert_rowid(db_.get()); }
  int Changes() const { return sqlite3_changes(db_.get()); }

 private:
  Database(UniqueSqlite db, std::string path, bool writable, bool snapshot)
      : db_(std::move(db)), path_(std::move(path)), writable_(writable), snapshot_(snapshot) {}

  UniqueSqlite db_;
  std::string path_;
  bool writable_;
  bool snapshot_;
};

// One change: begun (write lock taken) on construction, rolled back on
// destruction unless committed, so a failure part way leaves nothing behind.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // The result of beginning; nothing may be done when it is not 0.
  DWORD status() const { return status_; }
  DWORD Commit();

 private:
  Database& db_;
  DWORD status_;
  bool open_;
};

}  // namespace venk::platform
