#include "platform/sqlite_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "platform/kernel.h"

namespace venk::platform {
namespace {

constexpr int kBusyTimeoutMs = 5000;

mode_t FolderMode(StateAccess access) { return access == StateAccess::kShared ? 0755 : 0700; }
mode_t FileMode(StateAccess access) { return access == StateAccess::kShared ? 0644 : 0600; }

bool PathWritable(const std::string& path) {
  if (access(path.c_str(), W_OK) != 0) return false;
  if (geteuid() != 0) return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

DWORD WinErrorFromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
      return ERROR_DISK_FULL;
    default:
      return ERROR_OPEN_FAILED;
  }
}

// A "file:" URI of a path, with the characters a URI gives meaning escaped.
std::string FileUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri;
}

DWORD Connect(const std::string& name, int flags, UniqueSqlite* out) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  out->reset(raw);
  if (rc != SQLITE_OK) return WinErrorFromSqlite(rc);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return ERROR_SUCCESS;
}

}  // namespace

DWORD WinErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_LOCK_VIOLATION;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN:
      return ERROR_OPEN_FAILED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_FILE_CORRUPT;
    case SQLITE_IOERR:
      return ERROR_IO_DEVICE;
    case SQLITE_CONSTRAINT:
      return (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                 ? ERROR_ALREADY_EXISTS
                 : ERROR_INVALID_DATA;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
    case SQLITE_MISMATCH:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_INTERNAL_ERROR;
  }
}

bool StoreWritable(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path file(path);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    return PathWritable(file.string()) && PathWritable(file.parent_path().string());
  }
  // The file would be created, with any missing folders above it.
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir, ec)) return fs::is_directory(dir, ec) && PathWritable(dir.string());
    if (dir == dir.root_path()) break;
  }
  return false;
}

DWORD CreateStateDirectories(const std::string& dir, StateAccess access) {
  // Each prefix ending before a '/', then the whole path.
  for (size_t cut = dir.find('/', 1);; cut = dir.find('/', cut + 1)) {
    const std::string prefix = dir.substr(0, cut);
    if (mkdir(prefix.c_str(), FolderMode(access)) != 0 && errno != EEXIST)
      return WinErrorFromErrno(errno);
    if (cut == std::string::npos) break;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return WinErrorFromErrno(errno);
  return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

// The prepared statements a connection keeps, by their SQL text. A statement
// in use is out of the cache, so a nested use of the same text prepares its own.
class StatementCache {
 public:
  UniqueSqliteStmt Take(const char* sql) {
    auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    UniqueSqliteStmt stmt = std::move(it->second);
    idle_.erase(it);
    return stmt;
  }
  void Put(UniqueSqliteStmt stmt) {
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    std::string sql = sqlite3_sql(stmt.get());
    idle_.try_emplace(std::move(sql), std::move(stmt));
  }

 private:
  std::map<std::string, UniqueSqliteStmt, std::less<>> idle_;
};

Statement& Statement::operator=(Statement&& other) {
  if (this != &other) {
    GiveBack();
    stmt_ = std::move(other.stmt_);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { GiveBack(); }

void Statement::GiveBack() {
  if (!stmt_) return;
  if (auto home = home_.lock()) home->Put(std::move(stmt_));
  stmt_.reset();
}

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_.get(), index, value); }

void Statement::Bind(int index, std::string_view utf8) {
  sqlite3_bind_text(stmt_.get(), index, utf8.data(), static_cast<int>(utf8.size()),
                    SQLITE_TRANSIENT);
}

void Statement::Bind(int index, std::u16string_view utf16) {
  sqlite3_bind_text16(stmt_.get(), index, utf16.data(),
                      static_cast<int>(utf16.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
}

void Statement::Bind(int index, std::span<const uint8_t> blob) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const uint8_t kEmpty = 0;
  sqlite3_bind_blob(stmt_.get(), index, blob.empty() ? &kEmpty : blob.data(),
                    static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

DWORD Statement::Step(bool* row) {
  int rc = sqlite3_step(stmt_.get());
  *row = rc == SQLITE_ROW;
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return ERROR_SUCCESS;
  // The step's code is generic; the connection holds the extended one.
  return WinErrorFromSqlite(sqlite3_extended_errcode(sqlite3_db_handle(stmt_.get())));
}

DWORD Statement::Run() {
  bool row = true;
  while (row) {
    if (DWORD err = Step(&row)) return err;
  }
  return ERROR_SUCCESS;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

std::u16string Statement::Text16(int column) const {
  auto* text = static_cast<const char16_t*>(sqlite3_column_text16(stmt_.get(), column));
  int bytes = sqlite3_column_bytes16(stmt_.get(), column);
  return text ? std::u16string(text, bytes / sizeof(char16_t)) : std::u16string();
}

std::string Statement::Text(int column) const {
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  int bytes = sqlite3_column_bytes(stmt_.get(), column);
  return text ? std::string(text, bytes) : std::string();
}

std::vector<uint8_t> Statement::Blob(int column) const {
  auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  int bytes = sqlite3_column_bytes(stmt_.get(), column);
  return data ? std::vector<uint8_t>(data, data + bytes) : std::vector<uint8_t>();
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

namespace {
std::atomic<uint64_t> g_connections{0};
}  // namespace

Database::Database(UniqueSqlite db, std::string path, bool writable, bool snapshot,
                   StateAccess access)
    : db_(std::move(db)),
      statements_(std::make_shared<StatementCache>()),
      path_(std::move(path)),
      writable_(writable),
      snapshot_(snapshot),
      access_(access),
      serial_(++g_connections) {}

namespace {

// The two copies of the header at the start of the write-ahead log's index
// (the -shm file, as the connection maps it): every commit rewrites them, so
// equal bytes mean nothing was committed in between. Reading the mapping
// needs no lock and no system call, where a read transaction takes both.
bool ReadLogHeader(sqlite3* db, std::array<uint8_t, 96>* out) {
  constexpr int kIndexPage = 32768;  // the size SQLite maps the index in
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return false;
  volatile void* region = nullptr;
  // Without extending: a region the connection has not mapped is not made.
  if (file->pMethods->xShmMap(file, 0, kIndexPage, 0, &region) != SQLITE_OK || !region)
    return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  const auto* bytes = static_cast<const volatile uint8_t*>(region);
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] = bytes[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

DWORD Database::Mark(StateMark* out) {
  *out = StateMark{};
  if (InTransaction()) return ERROR_SUCCESS;
  const int64_t own = sqlite3_total_changes64(db_.get());
  // Taken before the data version is read: a commit in between then shows
  // as a changed header next time instead of hiding behind an old version.
  std::array<uint8_t, 96> header;
  const bool peeked = wal_ && ReadLogHeader(db_.get(), &header);
  if (peeked && lastMark_.valid && lastMark_.own == own && header == lastLogHeader_) {
    *out = lastMark_;
    return ERROR_SUCCESS;
  }
  lastMark_ = StateMark{};
  {
    Statement stmt;
    bool row = false;
    if (DWORD err = First("PRAGMA data_version", &stmt, &row)) return err;
    if (!row) return ERROR_INTERNAL_ERROR;
    *out = StateMark{serial_, stmt.Int(0), own, true};
  }
  if (peeked) {
    lastMark_ = *out;
    lastLogHeader_ = header;
  } else if (!wal_ && !snapshot_) {
    // Known once the connection has read: the journal mode stays while it is
    // open (a connection to a log-mode file keeps others from changing it).
    Statement mode;
    bool row = false;
    wal_ =
        First("PRAGMA journal_mode", &mode, &row) == ERROR_SUCCESS && row && mode.Text(0) == "wal";
  }
  return ERROR_SUCCESS;
}

std::string UserDatabasePath() { return VenkUserHome() + "/user.db"; }
std::string MachineDatabasePath() { return VenkMachineHome() + "/machine.db"; }

DWORD Database::Open(const std::string& path, bool writable, std::unique_ptr<Database>* out,
                     StateAccess access) {
  out->reset();
  int flags = SQLITE_OPEN_READONLY;
  if (writable) {
    if (DWORD err =
            CreateStateDirectories(std::filesystem::path(path).parent_path().string(), access))
      return err;
    // Created here rather than by SQLite so that it has its mode from the
    // start; SQLite gives its -wal and -shm files the database file's mode.
    // Only a file that does not exist yet is opened here: closing any other
    // descriptor of an existing database would drop the locks this process's
    // open connections hold on it, and another process closing last would then
    // take the write-ahead log away from under them.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FileMode(access));
    if (fd >= 0)
      close(fd);
    else if (errno != EEXIST)
      return WinErrorFromErrno(errno);
    flags = SQLITE_OPEN_READWRITE;
  }
  UniqueSqlite db;
  if (DWORD err = Connect(path, flags, &db)) return err;
  // The file's identity as the connection opened it, to tell it from a file
  // made again at the path later.
  struct stat identity {};
  if (stat(path.c_str(), &identity) != 0) return WinErrorFromErrno(errno);
  bool snapshot = false;
  if (!writable) {
    // Reading a WAL database needs its shared-memory file, which a reader in a
    // folder it may not write cannot create once the last writer has closed.
    // The file is then complete, and is read as an unchanging snapshot.
    int rc =
        sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if ((rc & 0xFF) == SQLITE_READONLY || (rc & 0xFF) == SQLITE_CANTOPEN) {
      if (DWORD err = Connect(FileUri(path) + "?immutable=1", flags | SQLITE_OPEN_URI, &db))
        return err;
      snapshot = true;
    } else if (rc != SQLITE_OK) {
      return WinErrorFromSqlite(rc);
    }
  }
  std::unique_ptr<Database> opened(new Database(std::move(db), path, writable, snapshot, access));
  opened->dev_ = identity.st_dev;
  opened->ino_ = identity.st_ino;
  if (writable) {
    if (DWORD err = opened->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) return err;
  }
  *out = std::move(opened);
  return ERROR_SUCCESS;
}

DWORD Database::EnforceModes() const {
  auto set = [](const std::string& target, mode_t mode, bool required) -> DWORD {
    struct stat st;
    if (stat(target.c_str(), &st) != 0) return required ? WinErrorFromErrno(errno) : 0;
    // A sticky folder is a scratch folder everyone shares (/tmp), never a
    // state folder of ours: its mode is not ours to change.
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return 0;
    if ((st.st_mode & 07777) == mode || chmod(target.c_str(), mode) == 0) return 0;
    return ERROR_ACCESS_DENIED;
  };
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  if (DWORD err = set(folder, FolderMode(access_), true)) return err;
  if (DWORD err = set(path_, FileMode(access_), true)) return err;
  for (const char* suffix : {"-wal", "-shm"})
    if (DWORD err = set(path_ + suffix, FileMode(access_), false)) return err;
  return ERROR_SUCCESS;
}

namespace {

struct SharedEntry {
  std::unique_ptr<Database> db;
  std::set<const Schema*> schemas;
};

struct SharedPool {
  std::map<std::string, SharedEntry> entries;
  pid_t owner = 0;
};

SharedPool& Pool() {
  static SharedPool pool;
  return pool;
}

// The pool asks on every use whether it was inherited across a fork; getpid
// is a system call each time, so the answer is kept and renewed in the child.
std::atomic<pid_t> g_pid{0};
void RememberPid() { g_pid.store(getpid(), std::memory_order_relaxed); }
pid_t CurrentPid() {
  static const bool registered = [] {
    RememberPid();
    return pthread_atfork(nullptr, nullptr, RememberPid) == 0;
  }();
  return registered ? g_pid.load(std::memory_order_relaxed) : getpid();
}

}  // namespace

std::recursive_mutex& StateMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

DWORD SharedDatabase(const std::string& path, bool writable, StateAccess access,
                     std::initializer_list<const Schema*> schemas, Database** out) {
  SharedPool& pool = Pool();
  if (pool.owner != CurrentPid()) {
    // Inherited across fork: closing them here would drop the parent's locks.
    for (auto& [name, entry] : pool.entries) (void)entry.db.release();
    pool.entries.clear();
    pool.owner = CurrentPid();
  }
  auto it = pool.entries.find(path);
  if (it != pool.entries.end()) {
    Database& db = *it->second.db;
    struct stat st;
    // A snapshot would hide later changes, so it serves one call only; a
    // connection inside a change is kept whatever happens to the file. One to
    // a file removed and made again would read and write the removed one.
    bool usable = db.InTransaction() || (!db.snapshot() && (db.writable() || !writable) &&
                                         stat(path.c_str(), &st) == 0 && db.IsFile(st));
    if (!usable) {
      pool.entries.erase(it);
      it = pool.entries.end();
    }
  }
  if (it == pool.entries.end()) {
    std::unique_ptr<Database> db;
    if (DWORD err = Database::Open(path, writable, &db, access)) return err;
    const std::string current[2] = {UserDatabasePath(), MachineDatabasePath()};
    std::erase_if(pool.entries, [&](const auto& entry) {
      return entry.first != current[0] && entry.first != current[1] &&
             !entry.second.db->InTransaction();
    });
    it = pool.entries.emplace(path, SharedEntry{std::move(db), {}}).first;
  }
  SharedEntry& entry = it->second;
  for (const Schema* schema : schemas) {
    if (!entry.db->writable() || entry.schemas.contains(schema)) continue;
    bool present = false;
    if (schema->present) {
      Statement probe;
      bool row = false;
      if (DWORD err = entry.db->First(schema->present, &probe, &row)) return err;
      present = row && probe.Int(0) != 0;
    }
    if (!present) {
      if (DWORD err = entry.db->Exec(schema->sql)) return err;
    }
    entry.schemas.insert(schema);
  }
  *out = entry.db.get();
  return ERROR_SUCCESS;
}

DWORD SharedStateMark(const std::string& path, StateAccess access, StateMark* out) {
  *out = StateMark{};
  SharedPool& pool = Pool();
  auto it = pool.entries.find(path);
  Database* db = nullptr;
  if (pool.owner == CurrentPid() && it != pool.entries.end() && !it->second.db->snapshot()) {
    db = it->second.db.get();
  } else {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // No database: a mark of its own, valid until one is made.
      if (errno != ENOENT) return WinErrorFromErrno(errno);
      out->valid = true;
      return ERROR_SUCCESS;
    }
    if (DWORD err = SharedDatabase(path, StoreWritable(path), access, {}, &db)) return err;
    // A snapshot never sees later changes, so nothing read through it is kept.
    if (db->snapshot()) return ERROR_SUCCESS;
  }
  return db->Mark(out);
}

DWORD Database::Prepare(const char* sql, Statement* out) {
  UniqueSqliteStmt stmt = statements_->Take(sql);
  if (!stmt) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    stmt.reset(raw);
    if (rc != SQLITE_OK) return WinErrorFromSqlite(rc);
  }
  *out = Statement(std::move(stmt), statements_);
  return ERROR_SUCCESS;
}

DWORD Database::Exec(const char* sql) {
  return WinErrorFromSqlite(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr));
}

Transaction::Transaction(Database& db) : db_(db), nested_(db.InTransaction()) {
  if (nested_) {
    status_ = db_.Exec("SAVEPOINT venk_change");
  } else {
    // IMMEDIATE takes the write lock up front, so a busy database waits here
    // (busy timeout) instead of failing part way through the change.
    status_ = db_.writable() ? db_.EnforceModes() : ERROR_SUCCESS;
    if (status_ == ERROR_SUCCESS) status_ = db_.Exec("BEGIN IMMEDIATE");
  }
  open_ = status_ == ERROR_SUCCESS;
}

Transaction::~Transaction() {
  if (open_) db_.Exec(nested_ ? "ROLLBACK TO venk_change; RELEASE venk_change" : "ROLLBACK");
}

DWORD Transaction::Commit() {
  if (!open_) return status_ ? status_ : ERROR_INVALID_FUNCTION;
  DWORD err = db_.Exec(nested_ ? "RELEASE venk_change" : "COMMIT");
  if (err == ERROR_SUCCESS) open_ = false;
  return err;
}

UserStateChange::UserStateChange() : lock_(StateMutex()) {
  const std::string path = UserDatabasePath();
  Database* db = nullptr;
  status_ = StoreWritable(path) ? SharedDatabase(path, true, StateAccess::kPrivate, {}, &db)
                                : ERROR_ACCESS_DENIED;
  if (status_ == ERROR_SUCCESS) {
    tx_ = std::make_unique<Transaction>(*db);
    status_ = tx_->status();
  }
}

UserStateChange::~UserStateChange() = default;

DWORD UserStateChange::Commit() {
  if (status_) return status_;
  return tx_->Commit();
}

}  // namespace venk::platform
