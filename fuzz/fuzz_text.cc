// UTF-8 and UTF-16 conversion over arbitrary input, read both as UTF-8 bytes
// and as UTF-16 units: the size query matches the conversion, a strict
// conversion succeeds exactly on well-formed text and then round-trips, a
// lenient one always gives well-formed text that converts back unchanged, and
// the in-place repair agrees with it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/Misc.h"
#include "fuzz/WellFormed.h"
#include "platform/kernel.h"

namespace {

bool WellFormedUtf16(const std::u16string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::u16string ToWide(const std::string& s, DWORD flags, bool& ok) {
  ok = false;
  if (s.empty()) return {};
  const int n = static_cast<int>(s.size());
  int size = MultiByteToWideChar(CP_UTF8, flags, s.data(), n, nullptr, 0);
  if (size == 0) return {};
  std::u16string out(static_cast<size_t>(size), u'\0');
  if (MultiByteToWideChar(CP_UTF8, flags, s.data(), n, out.data(), size) != size) abort();
  // One unit short is refused, not overrun.
  if (size > 1 && MultiByteToWideChar(CP_UTF8, flags, s.data(), n, out.data(), size - 1) != 0)
    abort();
  ok = true;
  return out;
}

std::string ToNarrow(const std::u16string& s, DWORD flags, bool& ok) {
  ok = false;
  if (s.empty()) return {};
  const int n = static_cast<int>(s.size());
  int size = WideCharToMultiByte(CP_UTF8, flags, s.data(), n, nullptr, 0, nullptr, nullptr);
  if (size == 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, flags, s.data(), n, out.data(), size, nullptr, nullptr) != size)
    abort();
  ok = true;
  return out;
}

constexpr DWORD kStrictWide = 0x80;  // WC_ERR_INVALID_CHARS

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 20)) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  bool ok = false;
  std::u16string strict = ToWide(bytes, MB_ERR_INVALID_CHARS, ok);
  if (ok != WellFormedUtf8(bytes)) abort();
  if (ok && ToNarrow(strict, kStrictWide, ok) != bytes) abort();
  std::u16string lenient = ToWide(bytes, 0, ok);
  if (!ok || !WellFormedUtf16(lenient)) abort();
  std::string back = ToNarrow(lenient, kStrictWide, ok);
  if (!ok || !WellFormedUtf8(back) || ToWide(back, MB_ERR_INVALID_CHARS, ok) != lenient) abort();
  // Repairing in place is that lenient round trip, and leaves well-formed
  // text alone.
  std::string repaired;
  const bool changed = ReplaceIllFormedUtf8(bytes, repaired);
  if (changed != (back != bytes) || (changed && repaired != back)) abort();

  // The same bytes as UTF-16 units.
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * 2);
  if (!units.empty()) {
    std::string narrow = ToNarrow(units, kStrictWide, ok);
    if (ok != WellFormedUtf16(units)) abort();
    if (ok && ToWide(narrow, MB_ERR_INVALID_CHARS, ok) != units) abort();
    narrow = ToNarrow(units, 0, ok);
    if (!ok || !WellFormedUtf8(narrow)) abort();
  }

  // The foundation's helpers stop at the first NUL, as the C strings they take.
  std::u16string wide;
  int32_t len = -1;
  if (UTF8ToUTF16(bytes.c_str(), wide, len) != 0) abort();
  if (len != static_cast<int32_t>(wide.size()) || wide.find(u'\0') != std::u16string::npos) abort();
  std::string narrow;
  std::u16string terminated = units + u'\0';
  if (UTF16ToUTF8(terminated.c_str(), narrow, len) != 0) abort();
  if (len != static_cast<int32_t>(narrow.size()) || !WellFormedUtf8(narrow)) abort();
  return 0;
}
