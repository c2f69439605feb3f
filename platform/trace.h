// The trace facility: providers register a control GUID and an enable
// callback; a trace logger enables them with flags and a level; events sent to
// a logger land in the logger's file, one line each. Nothing is ever written to
// standard output or standard error.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/types.h"

using TRACEHANDLE = uint64_t;

enum WMIDPREQUESTCODE : uint32_t {
  WMI_GET_ALL_DATA = 0,
  WMI_ENABLE_EVENTS = 4,
  WMI_DISABLE_EVENTS = 5,
};
// The callback's Buffer identifies the enabling logger; read it with
// GetTraceLoggerHandle, GetTraceEnableFlags and GetTraceEnableLevel.
using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE RequestCode, void* RequestContext,
                               ULONG* BufferSize, void* Buffer);

ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, void* RequestContext, LPCGUID ControlGuid,
                          TRACEHANDLE* RegistrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
TRACEHANDLE GetTraceLoggerHandle(void* Buffer);
ULONG GetTraceEnableFlags(TRACEHANDLE LoggerHandle);
UCHAR GetTraceEnableLevel(TRACEHANDLE LoggerHandle);

// Loggers. A logger is a file that receives lines. "GlobalLogger" is the
// boot-time logger: it runs when the machine key of that name under
// SYSTEM\CurrentControlSet\Control\Wmi has "Start" = 1 and a "FileName".
inline constexpr char16_t kBootLoggerKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Wmi\\GlobalLogger";
ULONG StartTraceLogger(LPCWSTR LoggerName, const std::string& FileName, TRACEHANDLE* LoggerHandle);
// ERROR_WMI_INSTANCE_NOT_FOUND when the named logger is not running.
ULONG QueryTraceLogger(LPCWSTR LoggerName, TRACEHANDLE* LoggerHandle);
ULONG StopTraceLogger(TRACEHANDLE LoggerHandle);
// Where a process whose logger's file is refused (an administrator's, seen by
// a user, or one not safe to open) writes its lines instead: trace.log in the
// user's folder.
std::string UserTraceFile();
// Enables (or disables) every provider of this process registered for the GUID:
// their callbacks run with the logger, flags and level.
ULONG EnableTrace(BOOL Enable, ULONG EnableFlag, UCHAR EnableLevel, LPCGUID ControlGuid,
                  TRACEHANDLE LoggerHandle);

// One argument of a trace message.
struct TRACE_ARG {
  enum Kind { kNarrowText, kWideText, kInt32, kInt64 } kind;
  const char* narrow = nullptr;
  const char16_t* wide = nullptr;
  int64_t number = 0;
};
// Sends one event; the line written holds the time, the process id, the event's
// flag, the message number and the arguments in order, separated by " | ".
// The logger's file is opened without following links and created 0600; an
// existing file that is not a regular file of this user with one name is
// refused, and the line (after a note of the refusal) goes to trace.log in
// the user's state folder instead.
ULONG TraceMessageArgs(TRACEHANDLE LoggerHandle, ULONG MessageFlags, USHORT MessageNumber,
                       std::span<const TRACE_ARG> Args);

// A trace argument as written into a line: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 as \xHH or \uHHHH escapes (\n, \r and \t by
// name), the backslash and "|" preceded by a backslash.
std::string EscapeTraceText(std::string_view text);
// Trace file text for a terminal: the same escapes for control characters and
// non-UTF-8 bytes, line feeds kept, everything else unchanged.
std::string TraceTextForTerminal(std::string_view text);
