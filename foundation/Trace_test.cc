/*
 * Drives the tracer against an in-process logger that writes a file, then checks the text that
 * lands there. The tests cover one expected line per event shape, flag selection and disabling,
 * the 511-unit cut, and the boot-time registry path. TearDown stops the provider and both named
 * loggers.
 */
#include "foundation/Trace.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/trace.h"
#include "tests/support/TempState.h"

namespace {

using venk::test::ReadFileText;

class TraceTest : public ::testing::Test {
 protected:
  // BootTimeLogger also calls this by hand between cases; the first stop exchanges the
  // registration to 0, so a second stop skips unregistering.
  void TearDown() override {
    TraceProviderStop();
    for (const char16_t* name : {u"test", u"GlobalLogger"}) {
      TRACEHANDLE h = 0;
      if (QueryTraceLogger(name, &h) == ERROR_SUCCESS) StopTraceLogger(h);
    }
  }

  // Starts the provider and enables it from an in-process logger.
  std::string EnableWith(ULONG flags) {
    std::string file = state_.root() + "/trace.log";
    TRACEHANDLE logger = 0;
    EXPECT_EQ(ERROR_SUCCESS, StartTraceLogger(u"test", file, &logger));
    TraceProviderStart();
    // This runs after TraceProviderStart, so ControlCallback records this logger and the given
    // flags.
    EXPECT_EQ(ERROR_SUCCESS, EnableTrace(TRUE, flags, 4, &kTraceControlGuid, logger));
    logger_ = logger;
    return file;
  }

  venk::test::TempState state_;
  TRACEHANDLE logger_ = 0;
};

// One call per event shape. The two scope objects end at return, so their leave events follow
// their entry events.
void EmitEveryShape() {
  TraceStep(u"Op", u"Step");
  TraceFailure(u"Unit", 12, u"Op", u"Step", u"FAILED(hResult)", E_INVALIDARG);
  TraceFailure(u"Unit", 13, u"Op", u"Step", u"S_FALSE == hResult", 1);
  TraceOkA("IOStream", 3, "Read", "ReadFile");
  TraceFailedA("IOStream", 4, "Read", "ReadFile", E_INVALIDARG, "nReadSize <= 0");
  TraceTextW(TRACE_FLAG_INFO, u"");
  TraceTextW(TRACE_FLAG_INFO, nullptr);
  TraceTextA(TRACE_FLAG_INFO, nullptr);
  TraceTwoTextW(TRACE_FLAG_INFO, u"a", u"b");
  TraceInt2(TRACE_FLAG_INFO, 1, -1);
  TraceInt64(TRACE_FLAG_INFO, 1LL << 40);
  TraceEvent(TRACE_FLAG_ERROR, "Unknown function");
  TraceHelper scope(u"CCryptoAgent::SelectCertificate");
  TraceHelperA scopeA("MsgHandleProc");
}

TEST_F(TraceTest, NothingWithoutLogger) {
  TraceProviderStart();
  for (ULONG flag : {TRACE_FLAG_ERROR, TRACE_FLAG_FAILURE, TRACE_FLAG_INFO, TRACE_FLAG_FUNCTION})
    EXPECT_FALSE(TraceIsEnabled(flag));
  // No logger has enabled the provider, so every shape returns early and leaves the last error
  // untouched.
  SetLastError(1234);
  EmitEveryShape();
  EXPECT_EQ(1234u, GetLastError());
}

TEST_F(TraceTest, LinesOfEveryShape) {
  std::string file = EnableWith(0xF);
  SetLastError(77);
  EmitEveryShape();
  EXPECT_EQ(77u, GetLastError()) << "tracing must keep the last error";
  std::string log = ReadFileText(file);
  // A line is the flag name, '#' and the message number, then the arguments joined by " | ".
  // 32-bit numbers appear in decimal and hex, so E_INVALIDARG shows as -2147024809 (0x80070057).
  const char* expected[] = {
      "INFO #4 | Op - Step | 0 (0x00000000)",
      "FAILURE #4 | [Unit(12):] Op - Step [Reason:FAILED(hResult)] | -2147024809 (0x80070057)",
      "INFO #4 | [Unit(13):] Op - Step [Reason:S_FALSE == hResult] | 1 (0x00000001)",
      "INFO #1 | [IOStream(3)]:(Read -- ReadFile)\\t\\t--OK\\n",
      "ERROR #1 | [IOStream(4):](Read -- ReadFile)\\t\\t--Failed:(0x80070057) [Reason:nReadSize <= "
      "0]\\n",
      "INFO #2 | <NULL>\n",
      "INFO #2 | NULL\n",
      "INFO #1 | NULL\n",
      "INFO #3 | a | b\n",
      "INFO #6 | 1 (0x00000001) | -1 (0xffffffff)",
      "INFO #7 | 1099511627776",
      "ERROR #8 | Unknown function",
      "FUNCTION #10 | CCryptoAgent::SelectCertificate",
      "FUNCTION #11 | CCryptoAgent::SelectCertificate",
      "INFO #12 | MsgHandleProc",
      "INFO #13 | MsgHandleProc",
  };
  for (const char* line : expected) EXPECT_NE(std::string::npos, log.find(line)) << line;
}

TEST_F(TraceTest, FlagsSelectEvents) {
  // With only FAILURE on, the E_INVALIDARG TraceFailure line is the sole expected survivor;
  // S_FALSE, the narrow helpers, the event and the function shapes stay out.
  std::string file = EnableWith(TRACE_FLAG_FAILURE);
  EmitEveryShape();
  std::string log = ReadFileText(file);
  EXPECT_NE(std::string::npos, log.find("[Reason:FAILED(hResult)]"));
  for (const char* absent : {"#10", "Op - Step |", "S_FALSE", "--OK", "--Failed", "Unknown"})
    EXPECT_EQ(std::string::npos, log.find(absent)) << absent;

  // Disabled: nothing more arrives.
  ASSERT_EQ(ERROR_SUCCESS, EnableTrace(FALSE, 0, 0, &kTraceControlGuid, logger_));
  EXPECT_FALSE(TraceIsEnabled(TRACE_FLAG_FAILURE));
  EmitEveryShape();
  // After disabling, the file must be unchanged byte for byte.
  EXPECT_EQ(log, ReadFileText(file));
}

TEST_F(TraceTest, LinesAreCutAt511Units) {
  std::string file = EnableWith(TRACE_FLAG_INFO);
  std::u16string longName(600, u'x');
  TraceStep(longName.c_str(), u"Step");
  std::string log = ReadFileText(file);
  // The 511 x's are followed directly by the argument separator, which shows that " - Step" was
  // cut along with the x's from the 512th on.
  EXPECT_NE(std::string::npos, log.find(std::string(511, 'x') + " | 0 ")) << log;
  EXPECT_EQ(std::string::npos, log.find(std::string(512, 'x')));
}

// Writes the boot-time logger key with Start and FileName, plus the provider subkey, named by the
// lowercase control GUID, with Flags and Level.
void WriteBootLogger(DWORD start, const std::string& file, DWORD flags, DWORD level) {
  HKEY raw = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                           u"SYSTEM\\CurrentControlSet\\Control\\Wmi\\GlobalLogger",
                                           0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr));
  UniqueHKey key(raw);
  std::u16string wide(file.begin(), file.end());
  RegSetValueExW(raw, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4);
  RegSetValueExW(raw, u"FileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                 static_cast<DWORD>((wide.size() + 1) * 2));
  HKEY rawGuid = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(raw, u"5c8f2a58-369a-44f0-9235-c05ecb1dd73e", 0, nullptr,
                                           0, KEY_ALL_ACCESS, nullptr, &rawGuid, nullptr));
  UniqueHKey guidKey(rawGuid);
  RegSetValueExW(rawGuid, u"Flags", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flags), 4);
  RegSetValueExW(rawGuid, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
}

TEST_F(TraceTest, BootTimeLogger) {
  // Each case gives Start, the registry flags, and which of INFO and FAILURE should end up
  // enabled.
  struct Case {
    const char* name;
    DWORD start;
    DWORD flags;
    bool info, failure;
  } cases[] = {
      {"started, top bit of flags dropped", 1, 0x80000004, true, false},
      {"all flags", 1, 0xF, true, true},
      {"not started", 0, 0xF, false, false},
      {"other start value", 2, 0xF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = state_.root() + "/boot.log";
    // Level 0x105 is stored, and AttachBootTimeLogger keeps only its low byte.
    WriteBootLogger(c.start, file, c.flags, 0x105);
    TraceProviderStart();
    EXPECT_EQ(c.info, TraceIsEnabled(TRACE_FLAG_INFO));
    EXPECT_EQ(c.failure, TraceIsEnabled(TRACE_FLAG_FAILURE));
    // 0x80000000 is never enabled because the top flag bit is masked off on attach.
    EXPECT_FALSE(TraceIsEnabled(0x80000000));
    TraceStep(u"Boot", u"Attach");
    EXPECT_EQ(c.info, ReadFileText(file).find("Boot - Attach") != std::string::npos);
    // The explicit TearDown detaches and stops GlobalLogger, so the next case starts from a fresh
    // registration.
    TearDown();
    std::remove(file.c_str());
  }
}

// With no enabled logger, Start finds nothing to attach and leaves every flag off.
TEST_F(TraceTest, NoLoggerKeyLeavesTracingOff) {
  TraceProviderStart();
  EXPECT_FALSE(TraceIsEnabled(TRACE_FLAG_INFO));
}

}  // namespace
