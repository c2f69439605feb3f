#include "platform/trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sqlite_store.h"

namespace {

struct Registration {
  WMIDPREQUEST callback;
  void* context;
  GUID guid;
};

struct Logger {
  std::u16string name;
  std::string file;
  ULONG flags = 0;
  UCHAR level = 0;
};

// What an enable callback's Buffer points at.
struct EnableContext {
  TRACEHANDLE logger;
  ULONG flags;
  UCHAR level;
};

struct State {
  std::mutex mutex;
  TRACEHANDLE nextHandle = 1;
  std::map<TRACEHANDLE, Registration> registrations;
  std::map<TRACEHANDLE, Logger> loggers;
};

State& state() {
  static State* s = new State;  // outlives static destructors that may still trace
  return *s;
}

std::string Narrow(const char16_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

const char* FlagName(ULONG flags) {
  switch (flags) {
    case 0x1:
      return "ERROR";
    case 0x2:
      return "FAILURE";
    case 0x4:
      return "INFO";
    case 0x8:
      return "FUNCTION";
    default:
      return "EVENT";
  }
}

// Lines never carry a raw line break, so one event is one line of the file.
void AppendEscaped(std::string& line, const std::string& text) {
  for (char c : text) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else if (c == '\t')
      line += "\\t";
    else
      line += c;
  }
}

bool ReadGlobalLoggerFile(std::string& file) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD start = 0, size = sizeof(start), type = 0;
  bool running = RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start),
                                  &size) == ERROR_SUCCESS &&
                 type == REG_DWORD && start == 1;
  char16_t name[1024] = {};
  size = sizeof(name) - sizeof(char16_t);
  running = running &&
            RegQueryValueExW(key, u"FileName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ;
  RegCloseKey(key);
  if (!running) return false;
  file = Narrow(name);
  return !file.empty();
}

}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, void* RequestContext, LPCGUID ControlGuid,
                          TRACEHANDLE* RegistrationHandle) {
  if (!RequestAddress || !ControlGuid || !RegistrationHandle) return ERROR_INVALID_PARAMETER;
  State& s = state();
  std::lock_guard lock(s.mutex);
  TRACEHANDLE h = s.nextHandle++;
  s.registrations[h] = {RequestAddress, RequestContext, *ControlGuid};
  *RegistrationHandle = h;
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.registrations.erase(RegistrationHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

TRACEHANDLE GetTraceLoggerHandle(void* Buffer) {
  return Buffer ? static_cast<EnableContext*>(Buffer)->logger : 0;
}

ULONG GetTraceEnableFlags(TRACEHANDLE LoggerHandle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(LoggerHandle);
  return it == s.loggers.end() ? 0 : it->second.flags;
}

UCHAR GetTraceEnableLevel(TRACEHANDLE LoggerHandle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(LoggerHandle);
  return it == s.loggers.end() ? 0 : it->second.level;
}

ULONG StartTraceLogger(LPCWSTR LoggerName, const std::string& FileName, TRACEHANDLE* LoggerHandle) {
  if (!LoggerName || FileName.empty() || !LoggerHandle) return ERROR_INVALID_PARAMETER;
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (auto& [h, logger] : s.loggers) {
    if (logger.name == LoggerName) return ERROR_ALREADY_EXISTS;
  }
  TRACEHANDLE h = s.nextHandle++;
  s.loggers[h] = Logger{LoggerName, FileName};
  *LoggerHandle = h;
  return ERROR_SUCCESS;
}

ULONG QueryTraceLogger(LPCWSTR LoggerName, TRACEHANDLE* LoggerHandle) {
  if (!LoggerName || !LoggerHandle) return ERROR_INVALID_PARAMETER;
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    for (auto& [h, logger] : s.loggers) {
      if (logger.name == LoggerName) {
        *LoggerHandle = h;
        return ERROR_SUCCESS;
      }
    }
  }
  std::string file;
  if (std::u16string_view(LoggerName) != u"GlobalLogger" || !ReadGlobalLoggerFile(file))
    return ERROR_WMI_INSTANCE_NOT_FOUND;
  ULONG rc = StartTraceLogger(LoggerName, file, LoggerHandle);
  return rc == ERROR_ALREADY_EXISTS ? QueryTraceLogger(LoggerName, LoggerHandle) : rc;
}

ULONG StopTraceLogger(TRACEHANDLE LoggerHandle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.loggers.erase(LoggerHandle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

ULONG EnableTrace(BOOL Enable, ULONG EnableFlag, UCHAR EnableLevel, LPCGUID ControlGuid,
                  TRACEHANDLE LoggerHandle) {
  if (!ControlGuid) return ERROR_INVALID_PARAMETER;
  State& s = state();
  std::vector<Registration> targets;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.loggers.find(LoggerHandle);
    if (it == s.loggers.end()) return ERROR_INVALID_HANDLE;
    it->second.flags = Enable ? EnableFlag : 0;
    it->second.level = Enable ? EnableLevel : 0;
    for (auto& [h, reg] : s.registrations)
      if (reg.guid == *ControlGuid) targets.push_back(reg);
  }
  // Callbacks run without the lock: they may read the logger's settings back.
  EnableContext ctx{LoggerHandle, EnableFlag, EnableLevel};
  ULONG size = sizeof(ctx);
  for (const Registration& reg : targets)
    reg.callback(Enable ? WMI_ENABLE_EVENTS : WMI_DISABLE_EVENTS, reg.context, &size, &ctx);
  return ERROR_SUCCESS;
}

namespace {

// The administrator's trace file is not every user's to write: a user's
// process that may not write it keeps its lines in its own state folder.
int OpenUserTraceFile() {
  const std::string home = VenkUserHome();
  if (venk::platform::CreateStateDirectories(home) != ERROR_SUCCESS) return -1;
  return open(UserTraceFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

}  // namespace

std::string UserTraceFile() { return VenkUserHome() + "/trace.log"; }

ULONG TraceMessageArgs(TRACEHANDLE LoggerHandle, ULONG MessageFlags, USHORT MessageNumber,
                       std::span<const TRACE_ARG> Args) {
  std::string file;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.loggers.find(LoggerHandle);
    if (it == s.loggers.end()) return ERROR_INVALID_HANDLE;
    file = it->second.file;
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm utc{};
  gmtime_r(&tv.tv_sec, &utc);
  char head[96];
  snprintf(head, sizeof(head), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %d %s #%u", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(tv.tv_usec / 1000), static_cast<int>(getpid()), FlagName(MessageFlags),
           static_cast<unsigned>(MessageNumber));
  std::string line = head;
  for (const TRACE_ARG& arg : Args) {
    line += " | ";
    switch (arg.kind) {
      case TRACE_ARG::kNarrowText:
        AppendEscaped(line, arg.narrow ? arg.narrow : "NULL");
        break;
      case TRACE_ARG::kWideText:
        AppendEscaped(line, arg.wide ? Narrow(arg.wide) : "NULL");
        break;
      case TRACE_ARG::kInt32: {
        char num[32];
        snprintf(num, sizeof(num), "%d (0x%08x)", static_cast<int32_t>(arg.number),
                 static_cast<uint32_t>(arg.number));
        line += num;
        break;
      }
      case TRACE_ARG::kInt64:
        line += std::to_string(arg.number);
        break;
    }
  }
  line += '\n';
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EACCES) fd = OpenUserTraceFile();
  if (fd < 0) return ERROR_ACCESS_DENIED;
  ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  return written == static_cast<ssize_t>(line.size()) ? ERROR_SUCCESS : ERROR_BAD_LENGTH;
}
