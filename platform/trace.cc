/*
 * Provides in-process event tracing: providers register callbacks under a control GUID, loggers
 * are named entries each bound to a file, and EnableTrace stores a logger's flags and level and
 * then calls each callback registered for that GUID. Registrations and loggers share one
 * process-wide State under a mutex and draw handles from the same counter. TraceMessageArgs builds
 * a timestamped line, escapes its text arguments, and appends the line to the logger's file, which
 * is opened and checked again for every line. When that file is refused, the line goes to a
 * per-user fallback file, preceded once by a note of the refusal. The logger named GlobalLogger is
 * made on demand from the machine's registry setting and dropped when the last registration goes.
 */
#include "platform/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/sqlite_store.h"

namespace {

// A provider's callback, the context handed back to it, and the GUID EnableTrace matches against.
struct Registration {
  WMIDPREQUEST callback;
  void* context;
  GUID guid;
};

// Logger names are unique, since StartTraceLogger rejects a second one; flags and level stay 0
// until EnableTrace sets them.
struct Logger {
  std::u16string name;
  std::string file;
  ULONG flags = 0;
  UCHAR level = 0;
  bool implicit = false;  // started on demand from the machine's setting, not by a caller
};

// What an enable callback's Buffer points at.
struct EnableContext {
  // Returned by GetTraceLoggerHandle, so a callback can read the logger's flags and level back.
  TRACEHANDLE logger;
  ULONG flags;
  UCHAR level;
};

// Handles start at 1 and are never reused, so 0, which GetTraceLoggerHandle gives for a null
// buffer, never finds an entry.
struct State {
  std::mutex mutex;
  TRACEHANDLE nextHandle = 1;
  std::map<TRACEHANDLE, Registration> registrations;
  std::map<TRACEHANDLE, Logger> loggers;
};

State& state() {
  // Never destroyed, so static destructors that still trace find it; kept in static storage
  // rather than on the heap so that a library holding it leaves nothing behind when unloaded.
  alignas(State) static unsigned char storage[sizeof(State)];
  // Function-local static initialization runs the placement new once, even with concurrent first
  // calls.
  static State* s = new (storage) State;
  return *s;
}

// The size query counts the terminator because of -1, and the resize drops it: u"ab" gives n = 3
// and then "ab"; a failed query gives an empty string.
std::string Narrow(const char16_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Exact matches only: a combination such as 0x3 is written as "EVENT".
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

void AppendHexEscape(std::string& out, const char* form, unsigned value) {
  char esc[8];
  snprintf(esc, sizeof(esc), form, value);
  out += esc;
}

// Control characters and bytes that are not UTF-8 become escapes; with
// `field`, the backslash and the field separator too, so a value cannot forge
// a field or a line.
void AppendSafe(std::string& out, std::string_view text, bool field) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool ok = false;
    // For an ill-formed prefix `used` is its length, so each of its bytes is escaped once: a cut
    // three-byte sequence gives two \x escapes.
    size_t used = DecodeUtf8(s + i, text.size() - i, cp, ok);
    if (!ok) {
      for (size_t k = 0; k < used; ++k) AppendHexEscape(out, "\\x%02x", s[i + k]);
    } else if (cp == '\n' && !field) {
      out += '\n';
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendHexEscape(out, "\\x%02x", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      AppendHexEscape(out, "\\u%04x", static_cast<unsigned>(cp));
    } else if (field && (cp == '\\' || cp == '|')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      // Any other character is copied as its original bytes.
      out.append(text.data() + i, used);
    }
    i += used;
  }
}

// Opens a trace file for appending without following a link or waiting on a
// pipe, creating it 0600; an existing file must be a regular file of ours with no other name,
// so nobody else can read the lines or have them written elsewhere.
// Returns the descriptor, or -1 with the reason.
int OpenTraceFile(const std::string& file, std::string& reason) {
  // O_NOFOLLOW refuses a symbolic link as the last component, O_NONBLOCK keeps a FIFO from
  // blocking the open, and the 0600 mode applies only when the file is created.
  int fd =
      open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    reason = std::string("cannot be opened safely (") + strerror(errno) + ")";
    return -1;
  }
  struct stat st {};
  // The checks run on the open descriptor, so they describe the very file that will be written.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "is not a regular file";
  } else if (st.st_uid != geteuid()) {
    reason = "belongs to user " + std::to_string(st.st_uid);
  } else if (st.st_nlink != 1) {
    reason = "has other names";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(fd, 0600) != 0) {
    reason = "cannot be made private";
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

// Repeats short writes and retries calls interrupted by signals; a write of zero bytes counts as
// failure, and empty text succeeds at once.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// True only when Start is the DWORD 1 and FileName is a non-empty REG_SZ.
bool ReadGlobalLoggerFile(std::string& file) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD start = 0, size = sizeof(start), type = 0;
  bool running = RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start),
                                  &size) == ERROR_SUCCESS &&
                 type == REG_DWORD && start == 1;
  char16_t name[1024] = {};
  // One unit is held back so the zero-filled array stays terminated even when the value fills the
  // rest.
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
  // Several registrations may share one GUID; EnableTrace calls each of them.
  s.registrations[h] = {RequestAddress, RequestContext, *ControlGuid};
  *RegistrationHandle = h;
  return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.registrations.erase(RegistrationHandle)) return ERROR_INVALID_HANDLE;
  // The machine's logger is only our copy of its setting: with no provider left, drop it (it is
  // read again when next asked for), so a library that holds this state leaves nothing when
  // unloaded.
  if (s.registrations.empty())
    std::erase_if(s.loggers, [](const auto& entry) { return entry.second.implicit; });
  return ERROR_SUCCESS;
}

// Buffer is valid only during the callback, since EnableTrace passes the address of a local.
TRACEHANDLE GetTraceLoggerHandle(void* Buffer) {
  return Buffer ? static_cast<EnableContext*>(Buffer)->logger : 0;
}

// 0 for an unknown handle, the same as a logger that is not enabled.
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

// The file is only recorded here; it is opened and checked when a message is written.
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
  // Another thread started the logger in between, so its entry is looked up again.
  if (rc == ERROR_ALREADY_EXISTS) return QueryTraceLogger(LoggerName, LoggerHandle);
  if (rc == ERROR_SUCCESS) {
    std::lock_guard lock(s.mutex);
    // Looked up afresh because the lock was released after the start.
    if (auto it = s.loggers.find(*LoggerHandle); it != s.loggers.end()) it->second.implicit = true;
  }
  return rc;
}

// Providers are not called back; their registrations stay, and messages to the handle fail from
// then on.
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
    // Disabling zeroes the stored settings, but callbacks still receive the flag and level passed
    // in.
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

std::string UserTraceFile() { return VenkUserHome() + "/trace.log"; }

// The file name is copied under the lock; formatting and writing run without it.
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
  // Holds a UTC time with milliseconds, the process id, the flag name and the message number.
  snprintf(head, sizeof(head), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %d %s #%u", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(tv.tv_usec / 1000), static_cast<int>(getpid()), FlagName(MessageFlags),
           static_cast<unsigned>(MessageNumber));
  std::string line = head;
  for (const TRACE_ARG& arg : Args) {
    line += " | ";
    switch (arg.kind) {
      case TRACE_ARG::kNarrowText:
        // A null pointer is written as the text NULL.
        AppendSafe(line, arg.narrow ? arg.narrow : "NULL", true);
        break;
      case TRACE_ARG::kWideText:
        AppendSafe(line, arg.wide ? Narrow(arg.wide) : "NULL", true);
        break;
      case TRACE_ARG::kInt32: {
        char num[32];
        // Both readings of the low 32 bits: -1 gives "-1 (0xffffffff)".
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
  std::string reason;
  int fd = OpenTraceFile(file, reason);
  if (fd < 0) {
    // The refusal goes first into the fallback, once per process and file.
    static std::mutex refusedMutex;
    static std::set<std::string> refused;
    std::string fallback = UserTraceFile();
    // When the fallback is the refused file itself, or its directory cannot be made, the line is
    // dropped with ERROR_ACCESS_DENIED.
    if (fallback == file || venk::platform::CreateStateDirectories(VenkUserHome()) != ERROR_SUCCESS)
      return ERROR_ACCESS_DENIED;
    std::string fallbackReason;
    fd = OpenTraceFile(fallback, fallbackReason);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    std::lock_guard lock(refusedMutex);
    // insert reports true only on the first refusal of this file.
    if (refused.insert(file).second) {
      std::string note = std::string(head) + " | Trace file ";
      AppendSafe(note, file, true);
      note += " refused: ";
      AppendSafe(note, reason, true);
      note += '\n';
      WriteAll(fd, note);
    }
  }
  bool written = WriteAll(fd, line);
  close(fd);
  // A partial write leaves part of the line in the file and reports ERROR_BAD_LENGTH.
  return written ? ERROR_SUCCESS : ERROR_BAD_LENGTH;
}

// The escaping used for message fields: line breaks, backslashes and '|' are escaped.
std::string EscapeTraceText(std::string_view text) {
  std::string out;
  AppendSafe(out, text, true);
  return out;
}

// The same escaping, except that line breaks stay real and '|' and backslashes are left as they
// are.
std::string TraceTextForTerminal(std::string_view text) {
  std::string out;
  AppendSafe(out, text, false);
  return out;
}
