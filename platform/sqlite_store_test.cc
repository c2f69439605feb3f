#include "platform/sqlite_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "tests/support/TempState.h"

namespace {

using venk::platform::Database;
using venk::platform::Schema;
using venk::platform::SharedDatabase;
using venk::platform::StateAccess;
using venk::platform::Statement;
using venk::platform::StoreWritable;
using venk::platform::Transaction;
using venk::platform::WinErrorFromSqlite;

class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Database::Open(path_, true, &db_), ERROR_SUCCESS);
    ASSERT_EQ(db_->Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB NOT NULL)"), ERROR_SUCCESS);
  }

  int64_t Count() {
    Statement stmt;
    EXPECT_EQ(db_->Prepare("SELECT count(*) FROM t", &stmt), ERROR_SUCCESS);
    bool row = false;
    EXPECT_EQ(stmt.Step(&row), ERROR_SUCCESS);
    return row ? stmt.Int(0) : -1;
  }

  venk::test::TempState state_;
  std::string path_ = state_.root() + "/store/test.db";
  std::unique_ptr<Database> db_;
};

TEST_F(SqliteStoreTest, BoundValuesRoundTrip) {
  const std::vector<uint8_t> bytes = {0, 'a', 0, 0xFF};
  // Text that would break a formatted statement goes in as a value.
  ASSERT_EQ(db_->Run("INSERT INTO t VALUES(?, ?)", std::string_view("it's; DROP TABLE t"),
                     std::span<const uint8_t>(bytes)),
            ERROR_SUCCESS);
  ASSERT_EQ(db_->Run("INSERT INTO t VALUES(?, ?)", std::u16string_view(u"\u8bc1"),
                     std::span<const uint8_t>()),
            ERROR_SUCCESS);

  Statement stmt;
  ASSERT_EQ(db_->Prepare("SELECT k, v FROM t ORDER BY rowid", &stmt), ERROR_SUCCESS);
  bool row = false;
  ASSERT_EQ(stmt.Step(&row), ERROR_SUCCESS);
  ASSERT_TRUE(row);
  EXPECT_EQ(stmt.Text(0), "it's; DROP TABLE t");
  EXPECT_EQ(stmt.Blob(1), bytes);
  ASSERT_EQ(stmt.Step(&row), ERROR_SUCCESS);
  ASSERT_TRUE(row);
  EXPECT_EQ(stmt.Text16(0), u"\u8bc1");
  EXPECT_EQ(stmt.Text(0), "\xe8\xaf\x81");
  EXPECT_FALSE(stmt.IsNull(1));  // an empty blob is not NULL (the column refuses NULL)
  ASSERT_EQ(stmt.Step(&row), ERROR_SUCCESS);
  EXPECT_FALSE(row);
}

TEST_F(SqliteStoreTest, UncommittedOrFailedChangeLeavesNothing) {
  {
    Transaction tx(*db_);
    ASSERT_EQ(tx.status(), ERROR_SUCCESS);
    ASSERT_EQ(
        db_->Run("INSERT INTO t VALUES(?, ?)", std::string_view("a"), std::span<const uint8_t>()),
        ERROR_SUCCESS);
    // The second row breaks the key's uniqueness; the change is abandoned.
    EXPECT_EQ(
        db_->Run("INSERT INTO t VALUES(?, ?)", std::string_view("a"), std::span<const uint8_t>()),
        ERROR_ALREADY_EXISTS);
  }
  EXPECT_EQ(Count(), 0);
  {
    Transaction tx(*db_);
    ASSERT_EQ(
        db_->Run("INSERT INTO t VALUES(?, ?)", std::string_view("b"), std::span<const uint8_t>()),
        ERROR_SUCCESS);
    ASSERT_EQ(tx.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(Count(), 1);
}

TEST_F(SqliteStoreTest, ReaderIsNotBlockedByAnOpenWrite) {
  std::unique_ptr<Database> other;
  ASSERT_EQ(Database::Open(path_, true, &other), ERROR_SUCCESS);
  Transaction tx(*db_);
  ASSERT_EQ(
      db_->Run("INSERT INTO t VALUES(?, ?)", std::string_view("x"), std::span<const uint8_t>()),
      ERROR_SUCCESS);
  // WAL: a reader is not blocked by the open write and does not see it.
  Statement stmt;
  ASSERT_EQ(other->Prepare("SELECT count(*) FROM t", &stmt), ERROR_SUCCESS);
  bool row = false;
  ASSERT_EQ(stmt.Step(&row), ERROR_SUCCESS);
  EXPECT_EQ(stmt.Int(0), 0);
  ASSERT_EQ(tx.Commit(), ERROR_SUCCESS);
}

// A mark may be answered from the log index without a read transaction: it
// must still move with every commit, whoever makes it, and only then.
TEST_F(SqliteStoreTest, MarkMovesWithEveryCommitAndOnlyThen) {
  std::unique_ptr<Database> other;
  ASSERT_EQ(Database::Open(path_, true, &other), ERROR_SUCCESS);
  auto insert = [](Database& db, const char* key) {
    return db.Run("INSERT INTO t VALUES(?, ?)", std::string_view(key), std::span<const uint8_t>());
  };
  auto commitInChild = [&](const char* key) {
    pid_t child = fork();
    if (child == 0) {
      std::unique_ptr<Database> db;
      _exit(Database::Open(path_, true, &db) == ERROR_SUCCESS && insert(*db, key) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  };
  struct Step {
    const char* name;
    std::function<bool()> change;  // null: nothing changes
  } steps[] = {
      {"nothing", nullptr},
      {"own commit", [&] { return insert(*db_, "own") == ERROR_SUCCESS; }},
      {"nothing after it", nullptr},
      {"another connection's commit", [&] { return insert(*other, "other") == ERROR_SUCCESS; }},
      {"another process's commit", [&] { return commitInChild("child"); }},
      {"another process's second commit", [&] { return commitInChild("child2"); }},
      {"nothing at the end", nullptr},
  };
  venk::platform::StateMark before;
  ASSERT_EQ(db_->Mark(&before), ERROR_SUCCESS);
  // Once more, so that the next marks may take the path without a transaction.
  ASSERT_EQ(db_->Mark(&before), ERROR_SUCCESS);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) {
      ASSERT_TRUE(step.change());
    }
    venk::platform::StateMark now;
    ASSERT_EQ(db_->Mark(&now), ERROR_SUCCESS);
    EXPECT_EQ(venk::platform::StateMark::Same(before, now), step.change == nullptr);
    before = now;
  }
  EXPECT_EQ(Count(), 4);
}

// A state file removed and made again (its folder emptied by hand while a
// program runs) is another database: the shared connection moves to it
// instead of reading and writing the removed one.
TEST_F(SqliteStoreTest, SharedConnectionFollowsAFileMadeAgain) {
  std::lock_guard lock(venk::platform::StateMutex());
  static constexpr Schema kSchema{
      "CREATE TABLE IF NOT EXISTS t(k TEXT PRIMARY KEY, v BLOB NOT NULL);"};
  const std::string path = state_.root() + "/shared/state.db";
  auto firstKey = [&](Database& db) {
    Statement stmt;
    bool row = false;
    EXPECT_EQ(db.First("SELECT k FROM t", &stmt, &row), ERROR_SUCCESS);
    return row ? stmt.Text(0) : std::string();
  };
  Database* before = nullptr;
  ASSERT_EQ(SharedDatabase(path, true, StateAccess::kPrivate, {&kSchema}, &before), ERROR_SUCCESS);
  ASSERT_EQ(before->Run("INSERT INTO t VALUES(?, ?)", std::string_view("old"),
                        std::span<const uint8_t>()),
            ERROR_SUCCESS);
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  {
    std::unique_ptr<Database> remade;  // another program's, on a file of its own
    ASSERT_EQ(Database::Open(path, true, &remade), ERROR_SUCCESS);
    ASSERT_EQ(remade->Exec("CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB NOT NULL);"
                           "INSERT INTO t VALUES('new', x'')"),
              ERROR_SUCCESS);
  }
  Database* after = nullptr;
  ASSERT_EQ(SharedDatabase(path, true, StateAccess::kPrivate, {&kSchema}, &after), ERROR_SUCCESS);
  EXPECT_EQ(firstKey(*after), "new");
  // And the same connection while nothing is made again.
  Database* again = nullptr;
  ASSERT_EQ(SharedDatabase(path, true, StateAccess::kPrivate, {&kSchema}, &again), ERROR_SUCCESS);
  EXPECT_EQ(again, after);
}

TEST_F(SqliteStoreTest, ReadOnlyOpenNeedsAnExistingFile) {
  std::unique_ptr<Database> db;
  EXPECT_NE(Database::Open(state_.root() + "/missing.db", false, &db), ERROR_SUCCESS);
  EXPECT_EQ(db, nullptr);
  EXPECT_FALSE(std::filesystem::exists(state_.root() + "/missing.db"));

  ASSERT_EQ(Database::Open(path_, false, &db), ERROR_SUCCESS);
  EXPECT_FALSE(db->writable());
  EXPECT_EQ(
      db->Run("INSERT INTO t VALUES(?, ?)", std::string_view("r"), std::span<const uint8_t>()),
      ERROR_ACCESS_DENIED);
}

// Someone else's database (an administrator's machine state): readable, in a
// folder the reader may not write, so no live WAL reader can be set up. The
// read runs in a child process that, under root, drops to an unprivileged user.
TEST_F(SqliteStoreTest, ReaderWithoutWriteAccessReadsASnapshot) {
  ASSERT_EQ(
      db_->Run("INSERT INTO t VALUES(?, ?)", std::string_view("k"), std::span<const uint8_t>()),
      ERROR_SUCCESS);
  db_.reset();  // the last writer closes; the WAL is folded into the file
  const std::string dir = state_.root() + "/store";
  ASSERT_EQ(chmod(state_.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);

  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    std::unique_ptr<Database> db;
    if (StoreWritable(path_)) _exit(11);
    if (Database::Open(path_, false, &db) != ERROR_SUCCESS) _exit(12);
    if (!db->snapshot()) _exit(13);
    Statement stmt;
    bool row = false;
    if (db->First("SELECT count(*) FROM t", &stmt, &row) != ERROR_SUCCESS || !row) _exit(14);
    if (stmt.Int(0) != 1) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the reader (10 is dropping root)";
  chmod(dir.c_str(), 0700);
}

TEST(SqliteErrors, MapToWindowsErrors) {
  const struct {
    int rc;
    DWORD win;
  } cases[] = {
      {SQLITE_OK, ERROR_SUCCESS},
      {SQLITE_DONE, ERROR_SUCCESS},
      {SQLITE_READONLY, ERROR_ACCESS_DENIED},
      {SQLITE_READONLY_DBMOVED, ERROR_ACCESS_DENIED},
      {SQLITE_BUSY, ERROR_LOCK_VIOLATION},
      {SQLITE_NOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {SQLITE_FULL, ERROR_DISK_FULL},
      {SQLITE_NOTADB, ERROR_FILE_CORRUPT},
      {SQLITE_CONSTRAINT_UNIQUE, ERROR_ALREADY_EXISTS},
      {SQLITE_CONSTRAINT_NOTNULL, ERROR_INVALID_DATA},
      {SQLITE_ERROR, ERROR_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sqlite3_errstr(c.rc));
    EXPECT_EQ(WinErrorFromSqlite(c.rc), c.win);
  }
}

TEST(StoreWritableRule, FollowsWriteBitsEvenForRoot) {
  venk::test::TempState state;
  const std::string root = state.root();
  std::filesystem::create_directories(root + "/rw");
  std::filesystem::create_directories(root + "/ro");
  std::ofstream(root + "/rw/ro.db") << "";
  std::ofstream(root + "/rw/rw.db") << "";
  chmod((root + "/rw/ro.db").c_str(), 0400);
  chmod((root + "/ro").c_str(), 0500);

  const struct {
    const char* path;
    bool writable;
  } cases[] = {
      {"/rw/rw.db", true},  {"/rw/new.db", true},  {"/rw/new/deeper/new.db", true},
      {"/rw/ro.db", false}, {"/ro/new.db", false}, {"/ro/new/deeper/new.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(StoreWritable(root + c.path), c.writable);
  }
  chmod((root + "/ro").c_str(), 0700);
}

}  // namespace
