// The trace logger settings and trace text over arbitrary input. The boot-time
// logger's values ("Start", "FileName", "Flags", "Level") take any type and
// bytes (the file name stays inside a throw-away folder); whatever they hold,
// start-up never fails, and every line that reaches a file is one line of
// UTF-8 without control characters whose last field gives back the text.
// The escapes themselves are checked to be reversible and to leave no
// control character and no bare field separator.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Trace.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "platform/trace.h"
#include "tests/support/TempState.h"

namespace {

std::unique_ptr<venk::test::TempState> g_state;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  abort();
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {  // only C1 controls are written as \u escapes
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) abort();
    switch (s[i]) {
      case '\\':
      case '|':
        out += s[i];
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'x':
        if (i + 2 >= s.size()) abort();
        out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
        i += 2;
        break;
      case 'u':
        if (i + 4 >= s.size()) abort();
        AppendUtf8(out, char32_t(Hex(s[i + 1]) << 12 | Hex(s[i + 2]) << 8 | Hex(s[i + 3]) << 4 |
                                 Hex(s[i + 4])));
        i += 4;
        break;
      default:
        abort();
    }
  }
  return out;
}

bool SafeForTerminal(const std::string& s, bool lineFeeds) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    bool ok = false;
    i += DecodeUtf8(p + i, s.size() - i, cp, ok);
    if (!ok || ((cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) && !(lineFeeds && cp == '\n')))
      return false;
  }
  return true;
}

void CheckEscapes(const std::string& text) {
  const std::string field = EscapeTraceText(text);
  if (!SafeForTerminal(field, false) || Unescape(field) != text) abort();
  for (size_t i = field.find('|'); i != std::string::npos; i = field.find('|', i + 1)) {
    size_t slashes = 0;
    while (slashes < i && field[i - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) abort();  // a separator the text could forge
  }
  if (!SafeForTerminal(TraceTextForTerminal(text), true)) abort();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  std::vector<uint8_t> Bytes() {
    size_t len = Byte();
    if (len > n) len = n;
    std::vector<uint8_t> out(p, p + len);
    p += len;
    n -= len;
    return out;
  }
};

void SetValue(HKEY key, const char16_t* name, DWORD type, const std::vector<uint8_t>& data) {
  RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

void StopEverything() {
  TraceProviderStop();
  TRACEHANDLE logger = 0;
  if (QueryTraceLogger(u"GlobalLogger", &logger) == ERROR_SUCCESS) StopTraceLogger(logger);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_state = std::make_unique<venk::test::TempState>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const std::string logDir = g_state->root() + "/logs";
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBootLoggerKey);
  HKEY raw = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootLoggerKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &raw, nullptr) != ERROR_SUCCESS)
    abort();
  UniqueHKey key(raw);
  HKEY rawProvider = nullptr;
  if (RegCreateKeyExW(raw, TraceProviderKeyName().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &rawProvider, nullptr) != ERROR_SUCCESS)
    abort();
  UniqueHKey provider(rawProvider);

  SetValue(raw, u"Start", in.Byte() % 12, in.Bytes());
  // The file name: the folder, then any units but a slash, with or without a
  // terminator, possibly an odd number of bytes.
  const uint8_t nameType = in.Byte();
  std::vector<uint8_t> suffix = in.Bytes();
  std::u16string prefix(logDir.begin(), logDir.end());
  prefix += u"/log-";
  std::vector<uint8_t> name(reinterpret_cast<const uint8_t*>(prefix.data()),
                            reinterpret_cast<const uint8_t*>(prefix.data() + prefix.size()));
  for (size_t i = 0; i + 1 < suffix.size(); i += 2) {
    if ((suffix[i] == '/' && suffix[i + 1] == 0)) continue;
    name.push_back(suffix[i]);
    name.push_back(suffix[i + 1]);
  }
  if (nameType & 0x10) name.insert(name.end(), {0, 0});
  if (nameType & 0x20) name.push_back('x');
  SetValue(raw, u"FileName", nameType & 0x0F, name);
  SetValue(rawProvider, u"Flags", in.Byte() % 12, in.Bytes());
  SetValue(rawProvider, u"Level", in.Byte() % 12, in.Bytes());
  key.reset();
  provider.reset();

  const std::string text(reinterpret_cast<const char*>(in.p), in.n);
  CheckEscapes(text);

  mkdir(logDir.c_str(), 0700);
  TraceProviderStart();
  const bool enabled = TraceIsEnabled(TRACE_FLAG_INFO);
  TraceTextA(TRACE_FLAG_INFO, text.c_str());
  StopEverything();

  // Every file the logger wrote (the fallback in the user's folder included):
  // safe text, whole lines, the event's line ending in the escaped text.
  std::vector<std::string> files = {g_state->userHome() + "/trace.log"};
  if (DIR* dir = opendir(logDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' && (!entry->d_name[1] || entry->d_name[1] == '.')) continue;
      files.push_back(logDir + "/" + entry->d_name);
    }
    closedir(dir);
  }
  const std::string expected = "| " + EscapeTraceText(text.c_str());
  size_t lines = 0;
  for (const std::string& path : files) {
    const std::string log = venk::test::ReadFileText(path);
    unlink(path.c_str());
    if (log.empty()) continue;
    if (!SafeForTerminal(log, true) || log.back() != '\n') abort();
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at);
      if (line.size() >= expected.size() &&
          line.compare(line.size() - expected.size(), expected.size(), expected) == 0)
        ++lines;
      at = end + 1;
    }
  }
  if (lines != (enabled ? 1u : 0u)) abort();
  return 0;
}
