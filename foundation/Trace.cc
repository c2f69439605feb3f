/*
 * A process-wide trace provider. TraceProviderStart registers ControlCallback, which records the
 * enabling logger, flags and level in atomics; failing that, it attaches a boot-time logger
 * described in the registry. Every emitter first asks Enabled, then Send forwards a message number
 * and typed arguments while keeping the last error. TraceProviderStop unregisters and clears the
 * shared state.
 */
#include "foundation/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/trace.h"

namespace {

// Message numbers, one per event shape.
enum : USHORT {
  kMsgNarrow = 1,
  kMsgWide = 2,
  kMsgTwoWide = 3,
  kMsgResult = 4,
  kMsgInt = 5,
  kMsgInt2 = 6,
  kMsgInt64 = 7,
  kMsgEvent = 8,
  kMsgEnterW = 10,
  kMsgLeaveW = 11,
  kMsgEnterA = 12,
  kMsgLeaveA = 13,
};

// Units per composed line including the terminator, so text is cut at 511 units.
constexpr size_t kLineUnits = 512;

// Written by the enable callback and read by emitters without a lock; a race
// only decides whether one event is kept.
std::atomic<TRACEHANDLE> g_registration{0};
std::atomic<TRACEHANDLE> g_logger{0};
std::atomic<ULONG> g_flags{0};
std::atomic<UCHAR> g_level{0};

ULONG ControlCallback(WMIDPREQUESTCODE code, void*, ULONG*, void* buffer) {
  switch (code) {
    case WMI_ENABLE_EVENTS: {
      TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
      // Flags and level are stored before the logger, and Enabled loads the logger first, so an
      // emitter that sees the new logger also sees the new flags.
      g_flags = GetTraceEnableFlags(logger);
      g_level = GetTraceEnableLevel(logger);
      g_logger = logger;
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      g_logger = 0;
      g_flags = 0;
      g_level = 0;
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// ok is false, and the result 0, when the value is missing or not REG_DWORD.
DWORD ReadDword(HKEY key, const char16_t* name, bool& ok) {
  DWORD value = 0, size = sizeof(value), type = 0;
  ok = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
           ERROR_SUCCESS &&
       type == REG_DWORD;
  return ok ? value : 0;
}

void AttachBootTimeLogger() {
  HKEY key = nullptr;
  // Without this key, tracing stays off until a logger enables the provider.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  bool ok = false;
  DWORD start = ReadDword(key, u"Start", ok);
  if (ok && start != 0) {
    const std::u16string sub = TraceProviderKeyName();
    HKEY guidKey = nullptr;
    DWORD flags = 0, level = 0;
    if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &guidKey) == ERROR_SUCCESS) {
      // A missing subkey or value leaves flags and level at 0. The ok from these reads is ignored,
      // so Start alone decides whether to attach.
      flags = ReadDword(guidKey, u"Flags", ok);
      level = ReadDword(guidKey, u"Level", ok);
      RegCloseKey(guidKey);
    }
    TRACEHANDLE logger = 0;
    // Only Start == 1 attaches; the test shows that 2 leaves tracing off even though it is
    // nonzero.
    if (start == 1) {
      ULONG rc = QueryTraceLogger(u"GlobalLogger", &logger);
      if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && logger != 0) {
        // The top bit is dropped, so registry flags 0x80000004 become 0x4 (INFO only); level 0x105
        // keeps 0x05.
        g_flags = flags & 0x7FFFFFFF;
        g_level = static_cast<UCHAR>(level & 0xFF);
        g_logger = logger;
      }
    }
  }
  RegCloseKey(key);
}

bool Enabled(ULONG flag) { return g_logger.load() != 0 && (g_flags.load() & flag) != 0; }

// Tracing never disturbs the caller's last error.
void Send(ULONG flag, USHORT number, std::initializer_list<TRACE_ARG> args) {
  DWORD saved = GetLastError();
  TraceMessageArgs(g_logger.load(), flag, number,
                   std::span<const TRACE_ARG>(args.begin(), args.size()));
  SetLastError(saved);
}

TRACE_ARG Narrow(const char* text) { return {TRACE_ARG::kNarrowText, text ? text : "NULL"}; }
TRACE_ARG Wide(const char16_t* text) {
  TRACE_ARG a{TRACE_ARG::kWideText};
  // Null becomes "NULL" and an empty string becomes "<NULL>", so the two stay distinguishable in
  // the log.
  a.wide = !text ? u"NULL" : (*text ? text : u"<NULL>");
  return a;
}
TRACE_ARG Number(int64_t v, bool wide64 = false) {
  TRACE_ARG a{wide64 ? TRACE_ARG::kInt64 : TRACE_ARG::kInt32};
  a.number = v;
  return a;
}

// A fixed 512-unit line; appends past the end are cut.
class WideLine {
 public:
  // Copies stop at 511 units and the terminator is rewritten after each append, so a full line
  // drops later appends but stays terminated.
  WideLine& Text(const char16_t* s) {
    for (; s && *s && used_ < kLineUnits - 1; ++s) buf_[used_++] = *s;
    buf_[used_] = 0;
    return *this;
  }
  WideLine& Ascii(const char* s) {
    for (; s && *s && used_ < kLineUnits - 1; ++s) buf_[used_++] = static_cast<char16_t>(*s);
    buf_[used_] = 0;
    return *this;
  }
  WideLine& Int(int v) {
    char num[16];
    snprintf(num, sizeof(num), "%d", v);
    return Ascii(num);
  }
  const char16_t* c_str() const { return buf_; }

 private:
  char16_t buf_[kLineUnits] = {};
  size_t used_ = 0;
};

// Only negative codes count as failures: E_INVALIDARG goes to FAILURE, while S_FALSE (1) and 0 go
// to INFO.
ULONG ResultFlag(HRESULT code) { return code < 0 ? TRACE_FLAG_FAILURE : TRACE_FLAG_INFO; }

}  // namespace

std::u16string TraceProviderKeyName() {
  char16_t text[40] = {};
  StringFromGUID2(kTraceControlGuid, text, 40);
  // StringFromGUID2 writes the braced 38-character form. The range [1, 37) drops both braces, and
  // only A-F are lowercased.
  std::u16string name(text + 1, text + 37);
  for (char16_t& c : name)
    if (c >= u'A' && c <= u'F') c = static_cast<char16_t>(c - u'A' + u'a');
  return name;
}

void TraceProviderStart() {
  TRACEHANDLE reg = 0;
  if (RegisterTraceGuidsW(ControlCallback, nullptr, &kTraceControlGuid, &reg) != ERROR_SUCCESS)
    return;
  g_registration = reg;
  // The registry is consulted only while no logger has been recorded, so one set by
  // ControlCallback wins.
  if (g_logger.load() == 0) AttachBootTimeLogger();
}

void TraceProviderStop() {
  // exchange makes a second Stop, as the test's repeated TearDown does, skip unregistering.
  if (TRACEHANDLE reg = g_registration.exchange(0)) UnregisterTraceGuids(reg);
  g_logger = 0;
  g_flags = 0;
  g_level = 0;
}

bool TraceIsEnabled(ULONG flag) { return Enabled(flag); }

void TraceTextA(ULONG flag, const char* text) {
  if (Enabled(flag)) Send(flag, kMsgNarrow, {Narrow(text)});
}
void TraceTextW(ULONG flag, const char16_t* text) {
  if (Enabled(flag)) Send(flag, kMsgWide, {Wide(text)});
}
void TraceTwoTextW(ULONG flag, const char16_t* first, const char16_t* second) {
  if (Enabled(flag)) Send(flag, kMsgTwoWide, {Wide(first), Wide(second)});
}
void TraceResultW(ULONG flag, const char16_t* text, HRESULT code) {
  if (Enabled(flag)) Send(flag, kMsgResult, {Wide(text), Number(code)});
}
void TraceInt(ULONG flag, int32_t value) {
  if (Enabled(flag)) Send(flag, kMsgInt, {Number(value)});
}
void TraceInt2(ULONG flag, int32_t first, int32_t second) {
  if (Enabled(flag)) Send(flag, kMsgInt2, {Number(first), Number(second)});
}
void TraceInt64(ULONG flag, int64_t value) {
  if (Enabled(flag)) Send(flag, kMsgInt64, {Number(value, true)});
}
void TraceEvent(ULONG flag, const char* eventName) {
  if (Enabled(flag)) Send(flag, kMsgEvent, {Narrow(eventName)});
}

void TraceStep(const char16_t* operation, const char16_t* step) {
  // The check comes before formatting, so a disabled provider costs no string building; the line
  // goes out with code 0 at INFO.
  if (!Enabled(TRACE_FLAG_INFO)) return;
  WideLine line;
  line.Text(operation).Ascii(" - ").Text(step);
  TraceResultW(TRACE_FLAG_INFO, line.c_str(), 0);
}

void TraceFailure(const char16_t* unit, int lineNo, const char16_t* operation, const char16_t* step,
                  const char16_t* reason, HRESULT code) {
  // The flag follows the code's sign. Example: "Unit", 12 and E_INVALIDARG give "[Unit(12):] Op -
  // Step [Reason:...]" under FAILURE.
  if (!Enabled(ResultFlag(code))) return;
  WideLine line;
  line.Ascii("[").Text(unit).Ascii("(").Int(lineNo).Ascii("):] ").Text(operation).Ascii(" - ");
  line.Text(step).Ascii(" [Reason:").Text(reason).Ascii("]");
  TraceResultW(ResultFlag(code), line.c_str(), code);
}

void TraceResultLine(const char16_t* text, HRESULT code) {
  TraceResultW(ResultFlag(code), text, code);
}

void TraceOkA(const char* unit, int line, const char* function, const char* step) {
  if (!Enabled(TRACE_FLAG_INFO)) return;
  char buf[kLineUnits];
  snprintf(buf, sizeof(buf), "[%s(%d)]:(%s -- %s)\t\t--OK\n", unit, line, function, step);
  TraceTextA(TRACE_FLAG_INFO, buf);
}

void TraceFailedA(const char* unit, int line, const char* function, const char* step, HRESULT code,
                  const char* reason) {
  // Unlike TraceFailure, this uses the ERROR flag whatever the code's sign.
  if (!Enabled(TRACE_FLAG_ERROR)) return;
  char buf[kLineUnits];
  snprintf(buf, sizeof(buf), "[%s(%d):](%s -- %s)\t\t--Failed:(0x%08x) [Reason:%s]\n", unit, line,
           function, step, static_cast<unsigned>(code), reason);
  TraceTextA(TRACE_FLAG_ERROR, buf);
}

// Only the pointer is kept, so the name must outlive the object; entry and exit check the flag
// separately.
TraceHelper::TraceHelper(const char16_t* functionName) : m_pwszFunctionName(functionName) {
  if (Enabled(TRACE_FLAG_FUNCTION))
    Send(TRACE_FLAG_FUNCTION, kMsgEnterW, {Wide(m_pwszFunctionName)});
}

TraceHelper::~TraceHelper() {
  if (Enabled(TRACE_FLAG_FUNCTION))
    Send(TRACE_FLAG_FUNCTION, kMsgLeaveW, {Wide(m_pwszFunctionName)});
}

TraceHelperA::TraceHelperA(const char* functionName) : m_pszFunctionName(functionName) {
  if (Enabled(TRACE_FLAG_INFO)) Send(TRACE_FLAG_INFO, kMsgEnterA, {Narrow(m_pszFunctionName)});
}

TraceHelperA::~TraceHelperA() {
  if (Enabled(TRACE_FLAG_INFO)) Send(TRACE_FLAG_INFO, kMsgLeaveA, {Narrow(m_pszFunctionName)});
}
