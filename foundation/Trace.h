// The system's one diagnostic channel: a trace provider whose events cost
// nothing until a trace logger enables it. Lines carry fixed program names only.
#pragma once

#include <string>

#include "platform/types.h"

inline constexpr ULONG TRACE_FLAG_ERROR = 0x1;
inline constexpr ULONG TRACE_FLAG_FAILURE = 0x2;
inline constexpr ULONG TRACE_FLAG_INFO = 0x4;
inline constexpr ULONG TRACE_FLAG_FUNCTION = 0x8;

// {5C8F2A58-369A-44F0-9235-C05ECB1DD73E}
inline constexpr GUID kTraceControlGuid = {
    0x5C8F2A58, 0x369A, 0x44F0, {0x92, 0x35, 0xC0, 0x5E, 0xCB, 0x1D, 0xD7, 0x3E}};

// The provider's subkey under the boot-time logger's key (kBootLoggerKey):
// the control GUID, lower case, without braces.
std::u16string TraceProviderKeyName();

// Provider lifecycle: once per process (host main entry, plug-in initialise).
void TraceProviderStart();
void TraceProviderStop();
bool TraceIsEnabled(ULONG flag);

// Event shapes. Each tests the enabled state and flag first.
void TraceTextA(ULONG flag, const char* text);
void TraceTextW(ULONG flag, const char16_t* text);
void TraceTwoTextW(ULONG flag, const char16_t* first, const char16_t* second);
void TraceResultW(ULONG flag, const char16_t* text, HRESULT code);
void TraceInt(ULONG flag, int32_t value);
void TraceInt2(ULONG flag, int32_t first, int32_t second);
void TraceInt64(ULONG flag, int64_t value);
void TraceEvent(ULONG flag, const char* eventName);  // argument-less fixed event

// Line helpers.
void TraceStep(const char16_t* operation, const char16_t* step);
void TraceFailure(const char16_t* unit, int line, const char16_t* operation, const char16_t* step,
                  const char16_t* reason, HRESULT code);
void TraceResultLine(const char16_t* text, HRESULT code);
void TraceOkA(const char* unit, int line, const char* function, const char* step);
void TraceFailedA(const char* unit, int line, const char* function, const char* step, HRESULT code,
                  const char* reason);

// Scope of one operation: entry and exit events; keeps the thread's last error.
class TraceHelper {
 public:
  explicit TraceHelper(const char16_t* functionName);
  virtual ~TraceHelper();
  TraceHelper(const TraceHelper&) = delete;
  TraceHelper& operator=(const TraceHelper&) = delete;

 private:
  const char16_t* m_pwszFunctionName;
};

class TraceHelperA {
 public:
  explicit TraceHelperA(const char* functionName);
  virtual ~TraceHelperA();
  TraceHelperA(const TraceHelperA&) = delete;
  TraceHelperA& operator=(const TraceHelperA&) = delete;

 private:
  const char* m_pszFunctionName;
};

// A source file defines VENK_TRACE_UNIT (its unit name, a narrow literal)
// before using these.
#define VENK_TRACE_FAILURE(operation, step, reason, code) \
  TraceFailure(u"" VENK_TRACE_UNIT, __LINE__, operation, step, reason, code)
#define VENK_TRACE_OK_A(function, step) TraceOkA(VENK_TRACE_UNIT, __LINE__, function, step)
#define VENK_TRACE_FAILED_A(function, step, code, reason) \
  TraceFailedA(VENK_TRACE_UNIT, __LINE__, function, step, code, reason)
