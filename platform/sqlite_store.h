// Storage of the platform's persistent state (registry hives, key containers):
// one SQLite database per file, WAL journal, explicit transactions, every value
// bound as a statement parameter. Failures are Windows error numbers.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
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

// Who may read a state database. A user's state (registry hive and key
// containers) is the user's alone: folder 0700, files 0600. The machine's
// state is read by every user and written by administrators: folder 0755,
// files 0644. The modes are set when a database is created and again before
// every change, so a file or folder left with other modes is corrected.
enum class StateAccess { kPrivate, kShared };

// Creates `dir` and its missing parents with the folder mode of `access`.
DWORD CreateStateDirectories(const std::string& dir, StateAccess access = StateAccess::kPrivate);

// The databases behind the two hives: the user's (also holding the key
// containers) and the machine's, where the environment points now.
std::string UserDatabasePath();
std::string MachineDatabasePath();

class StatementCache;

// A prepared statement. Bind() takes the parameters in order; Step() advances.
// One its connection keeps goes back to it, reset, when this is done with it.
class Statement {
 public:
  Statement() = default;
  explicit Statement(UniqueSqliteStmt stmt, std::weak_ptr<StatementCache> home = {})
      : stmt_(std::move(stmt)), home_(std::move(home)) {}
  Statement(Statement&&) = default;
  Statement& operator=(Statement&& other);
  ~Statement();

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
  void GiveBack();

  UniqueSqliteStmt stmt_;
  std::weak_ptr<StatementCache> home_;
};

// A cheap mark of a database's content, read without touching the file
// system beyond SQLite's own read lock: it differs once any connection, of
// this process or another, has committed a change, and once this connection
// has made one. Inside an open transaction nothing is marked (`valid` false),
// since what is read there may still be undone.
struct StateMark {
  uint64_t connection = 0;  // which connection read it: each gets a new number
  int64_t version = 0;      // PRAGMA data_version: others' commits
  int64_t own = 0;          // this connection's changes
  bool valid = false;
  // Whether what was read under `before` still holds now.
  static bool Same(const StateMark& before, const StateMark& now) {
    return before.valid && now.valid && before.connection == now.connection &&
           before.version == now.version && before.own == now.own;
  }
};

class Database {
 public:
  // Opens the database at `path`. With `writable`, the directory is created
  // (0700), the file is created 0600 when missing and the journal switched to
  // WAL; without, the file must exist and is opened read-only, as a snapshot
  // when the folder's state does not allow a live reader (see snapshot()).
  static DWORD Open(const std::string& path, bool writable, std::unique_ptr<Database>* out,
                    StateAccess access = StateAccess::kPrivate);

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  // A read-only view of the file as it was when opened: later changes by
  // writers are not seen, so such a connection is not kept for long.
  bool snapshot() const { return snapshot_; }
  // Whether `st` (of the path) is the file this connection opened: a file
  // removed and made again is another one.
  bool IsFile(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  // A statement of `sql`; the connection keeps it prepared for the next call
  // with the same text.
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
  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  // Sets the folder's and the files' modes of the database's access;
  // ERROR_ACCESS_DENIED when they cannot be set.
  DWORD EnforceModes() const;

  DWORD Mark(StateMark* out);

 private:
  Database(UniqueSqlite db, std::string path, bool writable, bool snapshot, StateAccess access);

  UniqueSqlite db_;
  // Declared after db_: its statements are finalized before the connection closes.
  std::shared_ptr<StatementCache> statements_;
  std::string path_;
  bool writable_;
  bool snapshot_;
  StateAccess access_;
  uint64_t serial_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // Mark() without a read transaction: the last mark read, and the log
  // index's header as it was just before; equal header bytes mean no commit
  // since. Only for a connection whose journal is the write-ahead log.
  bool wal_ = false;
  StateMark lastMark_;
  std::array<uint8_t, 96> lastLogHeader_{};
};

// Statements a writable connection runs once before its first use. When
// `present` is given, a query whose first column is nonzero once what `sql`
// makes is there, `sql` runs only when it answers zero: a program that starts
// often then neither parses nor runs statements that would change nothing.
struct Schema {
  const char* sql;
  const char* present = nullptr;
};

// The process's connections to the state databases, one per file, shared by
// the registry and the key containers so that one change can span both. Hold
// StateMutex() while using them. A connection is reused while its file is
// there (the same file, not one made again at the path) and it can do what is
// asked (`writable`); each of `schemas` is set up once, in order, on a
// writable connection. Connections to files the hives no longer point at are
// closed.
std::recursive_mutex& StateMutex();
DWORD SharedDatabase(const std::string& path, bool writable, StateAccess access,
                     std::initializer_list<const Schema*> schemas, Database** out);
// The mark of the state database at `path` through the process's connection
// (opened as the registry would when there is none yet). A database that does
// not exist has a valid mark of its own, so its creation is a change too.
// Hold StateMutex().
DWORD SharedStateMark(const std::string& path, StateAccess access, StateMark* out);

// One change: begun (write lock taken) on construction, rolled back on
// destruction unless committed, so a failure part way leaves nothing behind.
// Begun while the connection is already in a transaction, it is a part of
// that one (a savepoint): committing it keeps it for the outer commit,
// dropping it undoes only its own writes.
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
  bool nested_;
};

// One change of the user's state made of several platform calls: a key pair,
// its certificate, a store entry and its key-provider record. Every write the
// calls make joins it; other processes see none of it, and a crash keeps none
// of it, until Commit(). Without Commit() it is all undone. It holds
// StateMutex() for its life, so other threads of the process wait; it is
// meant for a single-threaded tool.
class UserStateChange {
 public:
  UserStateChange();
  ~UserStateChange();
  UserStateChange(const UserStateChange&) = delete;
  UserStateChange& operator=(const UserStateChange&) = delete;

  // The result of beginning; nothing may be done when it is not 0.
  DWORD status() const { return status_; }
  DWORD Commit();

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  std::unique_ptr<Transaction> tx_;
  DWORD status_ = ERROR_SUCCESS;
};

}  // namespace venk::platform
