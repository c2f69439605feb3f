/*
 * Tests the trace facility's text escaping and its handling of logger files. One table-driven test
 * runs EscapeTraceText and TraceTextForTerminal on the same inputs. The TraceFile fixture starts a
 * logger on the first SendTo and stops it in TearDown; TempState supplies a scratch root and a
 * user home, whose trace.log is the fallback file. The file tests check that new and existing own
 * files end up mode 0600, that unsafe targets are refused with the line sent to the fallback, and
 * that one argument cannot add fields or lines.
 */
#include "platform/trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/support/TempState.h"

namespace {

using venk::test::ReadFileText;

// Creates the file if absent without truncating it; returns false when open fails.
bool Touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Each case gives both forms: the field form escapes "|" and backslash and names line breaks,
// while the terminal form leaves those as they are and keeps a real line feed.
TEST(TraceEscape, ArgumentsCannotForgeFieldsOrDriveATerminal) {
  struct Case {
    const char* name;
    std::string text;
    const char* field;     // as written into a line
    const char* terminal;  // as shown by the trace reader
  } cases[] = {
      {"plain text and CJK unchanged", "abc 签名", "abc 签名", "abc 签名"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J", "\\x1b[2J"},
      {"bell and delete", "\a\x7f", "\\x07\\x7f", "\\x07\\x7f"},
      {"line breaks and tab by name", "a\r\nb\tc", "a\\r\\nb\\tc", "a\\r\nb\\tc"},
      {"field separator", "x | ERROR #8 | y", "x \\| ERROR #8 \\| y", "x | ERROR #8 | y"},
      {"backslash doubled in fields", "C:\\x1b", "C:\\\\x1b", "C:\\x1b"},
      {"C1 control in UTF-8",
       "\xc2\x9b"
       "31m",
       "\\u009b31m", "\\u009b31m"},
      {"bytes that are not UTF-8", "\x9b\xff", "\\x9b\\xff", "\\x9b\\xff"},
      {"cut sequence", "\xe7\xad", "\\xe7\\xad", "\\xe7\\xad"},
      {"zero byte", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.field, EscapeTraceText(c.text));
    EXPECT_EQ(c.terminal, TraceTextForTerminal(c.text));
  }
}

class TraceFile : public ::testing::Test {
 protected:
  void TearDown() override {
    // logger_ stays 0 until SendTo starts a logger, and UnsafeFilesRefused zeroes it after
    // stopping, so a logger is never stopped twice.
    if (logger_) StopTraceLogger(logger_);
  }

  // Starts a logger on `file` and sends one line carrying `text`.
  ULONG SendTo(const std::string& file, const char* text) {
    if (!logger_) {
      // Only the first call starts a logger; later calls reuse it whatever `file` they pass, so a
      // test that needs a new file must stop the logger and zero logger_ first.
      EXPECT_EQ(ERROR_SUCCESS, StartTraceLogger(u"file-test", file, &logger_));
    }
    TRACE_ARG arg{TRACE_ARG::kNarrowText, text};
    // Flag 0x4 and message number 1 appear in the line as "INFO #1", as LineFieldsCannotBeForged
    // expects.
    return TraceMessageArgs(logger_, 0x4, 1, std::span<const TRACE_ARG>(&arg, 1));
  }

  std::string Fallback() const { return state_.userHome() + "/trace.log"; }

  venk::test::TempState state_;
  TRACEHANDLE logger_ = 0;
};

TEST_F(TraceFile, CreatedPrivate) {
  std::string file = state_.root() + "/new.log";
  // With no umask, a 0600 result shows that the mode comes from the trace code rather than from
  // masking; 022 is set again afterwards.
  umask(0);
  EXPECT_EQ(ERROR_SUCCESS, SendTo(file, "first"));
  umask(022);
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(std::string::npos, ReadFileText(file).find("| first\n"));
}

TEST_F(TraceFile, OwnFileMadePrivate) {
  std::string file = state_.root() + "/open.log";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // fchmod undoes any umask masking, so the file really starts readable by others and the test
  // shows the trace code narrows it.
  fchmod(fd, 0644);
  close(fd);
  EXPECT_EQ(ERROR_SUCCESS, SendTo(file, "kept"));
  struct stat st {};
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_NE(std::string::npos, ReadFileText(file).find("| kept\n"));
}

// Files someone else prepared: the line never reaches them, and the refusal
// with the line lands in the user's own folder.
TEST_F(TraceFile, UnsafeFilesRefused) {
  // The file that the link cases point at; it must stay empty in every case.
  const std::string target = state_.root() + "/target";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> prepare;  // false: cannot be set up here
    const char* reason;
  } cases[] = {
      {"link to another file",
       [&](const std::string& f) {
         return Touch(target) && symlink(target.c_str(), f.c_str()) == 0;
       },
       "cannot be opened safely"},
      {"second name of a file",
       [&](const std::string& f) { return Touch(target) && link(target.c_str(), f.c_str()) == 0; },
       "has other names"},
      {"file of another user",
       [&](const std::string& f) {
         int fd = open(f.c_str(), O_CREAT | O_WRONLY, 0666);
         // Handing the file to another user id needs root; otherwise prepare reports false and the
         // case is skipped.
         bool ok = fd >= 0 && fchown(fd, 65534, 65534) == 0 && fchmod(fd, 0666) == 0;
         if (fd >= 0) close(fd);
         return ok;
       },
       "belongs to user 65534"},
      {"named pipe without reader",
       [&](const std::string& f) { return mkfifo(f.c_str(), 0600) == 0; },
       "cannot be opened safely"},
      {"directory", [&](const std::string& f) { return mkdir(f.c_str(), 0700) == 0; },
       "cannot be opened safely"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = state_.root() + "/case" + std::to_string(++n) + ".log";
    // Removed each round, so link cases start from a fresh target and each case checks only its
    // own writes.
    std::filesystem::remove(target);
    if (!c.prepare(file)) {
      // Only root can hand a file to another user.
      EXPECT_NE(0u, geteuid());
      continue;
    }
    std::string secret = std::string("page text ") + c.name;
    EXPECT_EQ(ERROR_SUCCESS, SendTo(file, secret.c_str()));
    // Stopping closes this case's logger, and zeroing lets the next SendTo start one on the next
    // case's file.
    StopTraceLogger(logger_);
    logger_ = 0;
    struct stat st{};
    // lstat does not follow a link, so only a plain regular file is read back; the link target is
    // checked below.
    if (lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(std::string::npos, ReadFileText(file).find(secret));
    }
    EXPECT_EQ("", ReadFileText(target));
    std::string fallback = ReadFileText(Fallback());
    // The note names the refused path and the reason expected for this case.
    EXPECT_NE(std::string::npos, fallback.find("Trace file " + file + " refused: " + c.reason))
        << fallback;
    EXPECT_NE(std::string::npos, fallback.find("| " + secret + "\n")) << fallback;
    // The fallback file must itself be private.
    ASSERT_EQ(0, stat(Fallback().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}

TEST_F(TraceFile, LineFieldsCannotBeForged) {
  std::string file = state_.root() + "/forge.log";
  // The text holds field separators, an escape sequence, a bell and a line feed followed by what
  // could pass for the start of a new line.
  EXPECT_EQ(ERROR_SUCCESS, SendTo(file, "x | ERROR #8 | y\x1b[31m\a\n2026 forged"));
  std::string log = ReadFileText(file);
  EXPECT_NE(std::string::npos,
            log.find("INFO #1 | x \\| ERROR #8 \\| y\\x1b[31m\\x07\\n2026 forged\n"))
      << log;
  // A single line feed shows that the embedded one did not start a second line.
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n'));
}

}  // namespace
