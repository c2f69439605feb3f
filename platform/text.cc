// UTF-8 <-> UTF-16 conversion with the code-page converter's contract: size
// queries, -1 lengths that include the terminator, and U+FFFD for ill-formed
// input unless the caller asks for strict conversion.
#include <cstring>
#include <string>

#include "platform/kernel.h"

namespace {

constexpr DWORD kErrorInvalidFlags = 1004;
constexpr DWORD kWcErrInvalidChars = 0x80;
constexpr char32_t kReplacement = 0xFFFD;

bool InRange(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

}  // namespace

// Each ill-formed prefix becomes one U+FFFD in the converters below.
size_t DecodeUtf8(const uint8_t* s, size_t n, char32_t& cp, bool& ok) {
  ok = false;
  uint8_t b0 = s[0];
  if (b0 < 0x80) {
    cp = b0;
    ok = true;
    return 1;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (InRange(b0, 0xC2, 0xDF)) {
    need = 2;
  } else if (InRange(b0, 0xE0, 0xEF)) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (InRange(b0, 0xF0, 0xF4)) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  char32_t value = b0 & (0xFF >> (need + 1));
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return i;
    uint8_t b = s[i];
    if (i == 1 ? !InRange(b, lo, hi) : !InRange(b, 0x80, 0xBF)) return i;
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  ok = true;
  return need;
}

namespace {

// Writers that either count the units a conversion needs or store them into
// the caller's buffer, so a conversion never holds a second copy of the text.
struct Utf16Out {
  char16_t* buffer = nullptr;  // null: count only
  size_t used = 0;
  void Put(char32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      Unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      Unit(static_cast<char16_t>(cp));
    }
  }
  void Unit(char16_t u) {
    if (buffer) buffer[used] = u;
    ++used;
  }
  void Ascii(const uint8_t* s, size_t n) {
    if (buffer)
      for (size_t i = 0; i < n; ++i) buffer[used + i] = s[i];
    used += n;
  }
};

struct Utf8Out {
  char* buffer = nullptr;  // null: count only
  size_t used = 0;
  void Put(char32_t cp) {
    if (cp < 0x80) {
      Unit(cp);
    } else if (cp < 0x800) {
      Unit(0xC0 | (cp >> 6));
      Unit(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      Unit(0xE0 | (cp >> 12));
      Unit(0x80 | ((cp >> 6) & 0x3F));
      Unit(0x80 | (cp & 0x3F));
    } else {
      Unit(0xF0 | (cp >> 18));
      Unit(0x80 | ((cp >> 12) & 0x3F));
      Unit(0x80 | ((cp >> 6) & 0x3F));
      Unit(0x80 | (cp & 0x3F));
    }
  }
  void Unit(char32_t b) {
    if (buffer) buffer[used] = static_cast<char>(b);
    ++used;
  }
  void Ascii(const char16_t* w, size_t n) {
    if (buffer)
      for (size_t i = 0; i < n; ++i) buffer[used + i] = static_cast<char>(w[i]);
    used += n;
  }
};

// Texts are mostly ASCII: runs of it are found eight bytes at a time and
// copied without decoding.
constexpr size_t kRun = 8;

size_t AsciiRun(const uint8_t* s, size_t n) {
  size_t i = 0;
  for (uint64_t word; i + kRun <= n; i += kRun) {
    std::memcpy(&word, s + i, kRun);
    if (word & 0x8080808080808080ULL) break;
  }
  return i;
}

size_t AsciiRun(const char16_t* w, size_t n) {
  size_t i = 0;
  for (uint64_t word; i + kRun / 2 <= n; i += kRun / 2) {
    std::memcpy(&word, w + i, kRun);
    if (word & 0xFF80FF80FF80FF80ULL) break;
  }
  return i;
}

}  // namespace

size_t WellFormedUtf8Prefix(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // Four words at a time first: a long ASCII text costs one test per 32
    // bytes.
    for (uint64_t w[4]; i + 4 * kRun <= n; i += 4 * kRun) {
      std::memcpy(w, s + i, sizeof(w));
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
    }
    i += AsciiRun(s + i, n - i);
    if (i >= n) break;
    char32_t cp = 0;
    bool ok = false;
    const size_t used = DecodeUtf8(s + i, n - i, cp, ok);
    if (!ok) return i;
    i += used;
  }
  return n;
}

namespace {

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Converts the input into `out`; false when strict and the input is ill-formed.
bool FromUtf8(const uint8_t* s, size_t n, bool strict, Utf16Out& out) {
  for (size_t i = 0; i < n;) {
    if (const size_t run = AsciiRun(s + i, n - i)) {
      out.Ascii(s + i, run);
      i += run;
      continue;
    }
    char32_t cp = 0;
    bool ok = false;
    i += DecodeUtf8(s + i, n - i, cp, ok);
    if (!ok) {
      if (strict) return false;
      cp = kReplacement;
    }
    out.Put(cp);
  }
  return true;
}

bool FromUtf16(const char16_t* w, size_t n, bool strict, Utf8Out& out) {
  for (size_t i = 0; i < n; ++i) {
    if (const size_t run = AsciiRun(w + i, n - i)) {
      out.Ascii(w + i, run);
      i += run - 1;
      continue;
    }
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (strict) return false;
      cp = kReplacement;
    }
    out.Put(cp);
  }
  return true;
}

// A size query, or the conversion into the caller's buffer once the count
// says it fits.
template <typename Out, typename Unit, typename Convert>
int Deliver(Convert convert, Unit* buffer, int capacity) {
  Out count;
  if (!convert(count)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  if (count.used > static_cast<size_t>(INT32_MAX)) return Fail(ERROR_INVALID_PARAMETER);
  const int size = static_cast<int>(count.used);
  if (capacity == 0) return size;
  if (size > capacity) return Fail(ERROR_INSUFFICIENT_BUFFER);
  Out out;
  out.buffer = buffer;
  convert(out);
  return size;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  if (CodePage != CP_UTF8) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) return Fail(kErrorInvalidFlags);
  if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (cchWideChar > 0 && lpWideCharStr == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* s = reinterpret_cast<const uint8_t*>(lpMultiByteStr);
  const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
  return Deliver<Utf16Out>([&](Utf16Out& out) { return FromUtf8(s, n, strict, out); },
                           lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
  if (CodePage != CP_UTF8) return Fail(ERROR_INVALID_PARAMETER);
  if ((dwFlags & ~kWcErrInvalidChars) != 0) return Fail(kErrorInvalidFlags);
  // A default character has no meaning for UTF-8: every code point maps.
  if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (cbMultiByte > 0 && lpMultiByteStr == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t n = cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1
                               : static_cast<size_t>(cchWideChar);
  const bool strict = (dwFlags & kWcErrInvalidChars) != 0;
  return Deliver<Utf8Out>([&](Utf8Out& out) { return FromUtf16(lpWideCharStr, n, strict, out); },
                          lpMultiByteStr, cbMultiByte);
}
