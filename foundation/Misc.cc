/*
 * Converts text between UTF-16 and UTF-8, bytes to and from hexadecimal or Base64 text, splits
 * delimited lists, and makes GUID texts and temporary dump files on top of the platform's
 * Win32-style calls. The HRESULT functions build their result in a local object and move it into
 * the caller's reference only once every step has succeeded, so a failed call leaves that output
 * as it was. Base64 encoding reads a constant alphabet. Decoding uses two tables built at compile
 * time from one character classifier: one per character for the slow path, one per group place for
 * whole groups. DumpDatatoTempFile builds its file name from CreateGUIDStr and GetTempDirPath.
 */
#include "foundation/Misc.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"

#define VENK_TRACE_UNIT "Misc"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Nineteen 3-byte groups make one line, so 57 input bytes become 76 characters before each CR LF.
constexpr size_t kBase64GroupsPerLine = 19;
// Buffer size in UTF-16 units for StringFromGUID2; the registry form needs 39 units including its
// terminator.
constexpr size_t kGuidChars = 64;

// The plain conversion of a last-error value, kept even for 0 so that a
// failed call never reads as success.
HRESULT PlainWin32Result(DWORD error) { return MakeHr(0x80070000u | (error & 0xFFFFu)); }

// Maps a byte to its index in kBase64Alphabet, or -1 for anything outside it, such as '=', CR, LF
// and NUL. Being constexpr lets both decode tables below be filled at compile time.
constexpr int8_t Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

struct Base64Table {
  // Indexed by the unsigned byte value, so every byte, high ones included, has an entry.
  int8_t value[256];
  constexpr Base64Table() : value() {
    for (int c = 0; c < 256; ++c) value[c] = Base64Value(static_cast<unsigned char>(c));
  }
};
// Per-character lookup for the slow path of Base64DecodeEx.
constexpr Base64Table kBase64Decode;

// The value of a character in each place of a group, shifted there; a
// character outside the alphabet sets the top bit in every place.
struct Base64GroupTable {
  uint32_t place[4][256];
  constexpr Base64GroupTable() : place() {
    for (int p = 0; p < 4; ++p)
      for (int c = 0; c < 256; ++c) {
        const int8_t v = Base64Value(static_cast<unsigned char>(c));
        // Place p holds its 6 bits starting at bit 18 - 6p: 'B', value 1, in place 1 gives 1 << 12
        // = 4096. Since 63 << 18 stays below bit 24, the top-bit marker never comes from a valid
        // character, and OR-ing four places keeps it if any one of them is invalid.
        place[p][c] = v < 0 ? 0x80000000u : static_cast<uint32_t>(v) << (18 - 6 * p);
      }
  }
};
constexpr Base64GroupTable kBase64Groups;

// Only ASCII hexadecimal digits of either case get a value; every other UTF-16 unit gives -1,
// which ConvertStringToBinaryData treats as invalid input.
int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

// A first WideCharToMultiByte call sizes the output and a second fills it. Both count the
// terminator, because length -1 makes them convert through the NUL. An empty source gives size 1,
// so out becomes empty and len 0.
HRESULT UTF16ToUTF8(const char16_t* src, std::string& out, int32_t& len) {
  TraceHelper scope(u"UTF16ToUTF8");
  if (src == nullptr) {
    VENK_TRACE_FAILURE(u"UTF16ToUTF8", u"Check parameter", u"NULL == pwszSource", E_POINTER);
    return E_POINTER;
  }
  int size = WideCharToMultiByte(CP_UTF8, 0, src, -1, nullptr, 0, nullptr, nullptr);
  if (size == 0) {
    HRESULT hr = PlainWin32Result(GetLastError());
    VENK_TRACE_FAILURE(u"UTF16ToUTF8", u"WideCharToMultiByte(size)", u"0 == nSize", hr);
    return hr;
  }
  // Allocation failure is caught and returned as E_OUTOFMEMORY rather than escaping as an
  // exception.
  std::string converted;
  try {
    converted.assign(static_cast<size_t>(size), '\0');
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"UTF16ToUTF8", u"New Memory", u"NULL == pszTarget", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  if (WideCharToMultiByte(CP_UTF8, 0, src, -1, converted.data(), size, nullptr, nullptr) == 0) {
    HRESULT hr = PlainWin32Result(GetLastError());
    VENK_TRACE_FAILURE(u"UTF16ToUTF8", u"WideCharToMultiByte", u"0 == nResult", hr);
    return hr;
  }
  // size includes the NUL written into the last slot; dropping it makes the string's length equal
  // len.
  converted.resize(static_cast<size_t>(size - 1));
  out = std::move(converted);
  len = size - 1;
  return VENK_OK;
}

// Mirrors UTF16ToUTF8 using MultiByteToWideChar: the same two-call sizing and the same removal of
// the counted terminator. len is in UTF-16 code units, so a character outside the BMP counts as 2.
HRESULT UTF8ToUTF16(const char* src, std::u16string& out, int32_t& len) {
  TraceHelper scope(u"UTF8ToUTF16");
  if (src == nullptr) {
    VENK_TRACE_FAILURE(u"UTF8ToUTF16", u"Check parameter", u"NULL == pszSource", E_POINTER);
    return E_POINTER;
  }
  int size = MultiByteToWideChar(CP_UTF8, 0, src, -1, nullptr, 0);
  if (size == 0) {
    HRESULT hr = PlainWin32Result(GetLastError());
    VENK_TRACE_FAILURE(u"UTF8ToUTF16", u"MultiByteToWideChar(size)", u"0 == nSize", hr);
    return hr;
  }
  std::u16string converted;
  try {
    converted.assign(static_cast<size_t>(size), u'\0');
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"UTF8ToUTF16", u"New Memory", u"NULL == pwszTarget", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  if (MultiByteToWideChar(CP_UTF8, 0, src, -1, converted.data(), size) == 0) {
    HRESULT hr = PlainWin32Result(GetLastError());
    VENK_TRACE_FAILURE(u"UTF8ToUTF16", u"MultiByteToWideChar", u"0 == nResult", hr);
    return hr;
  }
  converted.resize(static_cast<size_t>(size - 1));
  out = std::move(converted);
  len = size - 1;
  return VENK_OK;
}

// Returns at once when the whole text is well formed, so the usual case allocates and copies
// nothing. Otherwise the loop alternates: copy the well-formed run [i, good), append EF BF BD,
// move i past the bytes DecodeUtf8 reports for the sequence at good, then measure the next
// well-formed run from there.
bool ReplaceIllFormedUtf8(std::string_view text, std::string& replaced) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  size_t good = WellFormedUtf8Prefix(s, text.size());
  if (good == text.size()) return false;
  std::string out;
  // Room for the text plus the two extra bytes of one replacement, since one bad byte becomes
  // three; further replacements let the string grow.
  out.reserve(text.size() + 2);
  for (size_t i = 0;;) {
    out.append(text, i, good - i);
    // Leaving only after the copy makes sure the final well-formed run reaches out.
    if (good == text.size()) break;
    char32_t cp = 0;
    bool ok = false;
    i = good + DecodeUtf8(s + good, text.size() - good, cp, ok);
    // U+FFFD encoded in UTF-8.
    out += "\xEF\xBF\xBD";
    good = i + WellFormedUtf8Prefix(s + i, text.size() - i);
  }
  replaced = std::move(out);
  return true;
}

// Writes two hexadecimal digits per byte, high nibble first. Order 1 walks the bytes from the end,
// and any other value walks from the start. For {0x2C, 0x1B, 0x0A}, order 1 gives "0a1b2c" and
// order 0 gives "2c1b0a". A zero count with a null pointer is accepted and gives an empty string.
HRESULT ConvertBinaryDataToString(std::u16string& out, DWORD count, const BYTE* data, DWORD order) {
  TraceHelper scope(u"ConvertBinaryDataToString");
  if (count > 0 && data == nullptr) {
    VENK_TRACE_FAILURE(u"ConvertBinaryDataToString", u"Check parameter", u"NULL == pbyData",
                       E_POINTER);
    return E_POINTER;
  }
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text;
  try {
    // Widening to size_t before doubling keeps 2 * count from wrapping in 32 bits.
    text.assign(2 * static_cast<size_t>(count), u'\0');
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"ConvertBinaryDataToString", u"New Memory", u"Dispatch memory failed.",
                       E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  for (DWORD i = 0; i < count; ++i) {
    BYTE b = order == 1 ? data[count - 1 - i] : data[i];
    text[2 * i] = kDigits[b >> 4];
    text[2 * i + 1] = kDigits[b & 0x0F];
  }
  out = std::move(text);
  return VENK_OK;
}

HRESULT ConvertBinaryDataToString(std::u16string& out, DWORD count, const BYTE* data) {
  return ConvertBinaryDataToString(out, count, data, 1);
}

// Every character is checked before anything is allocated, so an odd last digit must also be
// hexadecimal even though it is then dropped. The n / 2 pairs fill result from the last pair
// backwards: for "0A1B2C", result[0] comes from "2C" at offset 4, giving {0x2C, 0x1B, 0x0A}. For
// "abc", bytes is 1 and only "ab" at offset 0 is read.
HRESULT ConvertStringToBinaryData(DWORD& count, const char16_t* hex, std::vector<uint8_t>& out) {
  TraceHelper scope(u"ConvertStringToBinaryData");
  if (hex == nullptr) {
    VENK_TRACE_FAILURE(u"ConvertStringToBinaryData", u"Check parameter", u"NULL == pwszHex",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  size_t n = 0;
  for (; hex[n] != 0; ++n) {
    if (HexDigitValue(hex[n]) < 0) {
      VENK_TRACE_FAILURE(u"ConvertStringToBinaryData", u"Check hex characters",
                         u"wstrHex != wstrValid", E_INVALIDARG);
      return E_INVALIDARG;
    }
  }
  size_t bytes = n / 2;
  // Keeps the byte count representable in the DWORD written to count.
  if (bytes > UINT32_MAX) return E_INVALIDARG;
  std::vector<uint8_t> result;
  try {
    result.resize(bytes);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"ConvertStringToBinaryData", u"New Memory", u"Dispatch memory failed.",
                       E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < bytes; ++i) {
    // at is the offset of the pair that belongs in result[i], counting pairs from the end of the
    // text.
    size_t at = 2 * (bytes - i - 1);
    result[i] = static_cast<uint8_t>(HexDigitValue(hex[at]) << 4 | HexDigitValue(hex[at + 1]));
  }
  out = std::move(result);
  count = static_cast<DWORD>(bytes);
  return VENK_OK;
}

// Sizes the text for the padded, line-broken case, writes through a raw pointer, then trims to
// what was written; the trim drops the unused padding slots under BASE64_NO_PADDING. For 58 bytes
// there are 19 groups and a tail of 1, so size is 76 + 4 + 2 = 82: one CR LF after the full first
// line, then two characters and two '='.
HRESULT Base64EncodeEx(DWORD flags, std::string& out, const BYTE* data, DWORD count, DWORD& len) {
  TraceHelper scope(u"Base64EncodeEx");
  if (data == nullptr && count > 0) {
    VENK_TRACE_FAILURE(u"Base64EncodeEx", u"Check parameter", u"NULL == pbyData", E_POINTER);
    return E_POINTER;
  }
  const bool lineBreaks = (flags & BASE64_NO_LINE_BREAKS) == 0;
  const bool padding = (flags & BASE64_NO_PADDING) == 0;
  const size_t groups = count / 3;
  const size_t tail = count % 3;
  size_t size = 4 * groups + (tail ? 4 : 0);
  // A break follows only each 19th group, giving groups / 19 breaks: 56 bytes (18 groups) get none
  // and 57 bytes get one.
  if (lineBreaks) size += 2 * (groups / kBase64GroupsPerLine);
  std::string text;
  try {
    text.resize(size);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"Base64EncodeEx", u"New Memory", u"NULL == pszText", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  char* w = text.data();
  const BYTE* p = data;
  for (size_t g = 0; g < groups; ++g, p += 3) {
    // Three bytes form a 24-bit value that is read as four 6-bit indices, most significant first.
    uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    *w++ = kBase64Alphabet[v >> 18];
    *w++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *w++ = kBase64Alphabet[(v >> 6) & 0x3F];
    *w++ = kBase64Alphabet[v & 0x3F];
    // Every full line keeps its break, the last one too: only the break after
    // a partial (or empty) last line is taken back.
    if (lineBreaks && (g + 1) % kBase64GroupsPerLine == 0) {
      *w++ = '\r';
      *w++ = '\n';
    }
  }
  if (tail) {
    // Missing tail bytes count as zero bits, so the last character written ends in zero bits.
    uint32_t v =
        static_cast<uint32_t>(p[0]) << 16 | (tail == 2 ? static_cast<uint32_t>(p[1]) << 8 : 0);
    *w++ = kBase64Alphabet[v >> 18];
    *w++ = kBase64Alphabet[(v >> 12) & 0x3F];
    // A one-byte tail gives two characters and a two-byte tail gives three; padding, when on,
    // fills the group up to four.
    if (tail == 2) *w++ = kBase64Alphabet[(v >> 6) & 0x3F];
    if (padding) {
      for (size_t i = tail; i < 3; ++i) *w++ = '=';
    }
  }
  // w - text.data() equals size except when padding was left out.
  text.resize(static_cast<size_t>(w - text.data()));
  len = static_cast<DWORD>(text.size());
  out = std::move(text);
  return VENK_OK;
}

HRESULT Base64EncodeEx(std::string& out, const BYTE* data, DWORD count, DWORD& len) {
  return Base64EncodeEx(0, out, data, count, len);
}

// A non-positive length is rejected before text is looked at, and a null text with a positive
// length succeeds with no bytes. textLen / 4 * 3 + 2 bytes is enough, because 4q + r characters,
// with r at most 3, yield at most 3q + 2 bytes. The fast path decodes whole groups four characters
// at a time. Whatever it stops on is taken one character at a time, with k counting the characters
// gathered in bits.
HRESULT Base64DecodeEx(int32_t textLen, std::vector<uint8_t>& out, const char* text, DWORD& count) {
  TraceHelper scope(u"Base64DecodeEx");
  if (textLen <= 0) {
    VENK_TRACE_FAILURE(u"Base64DecodeEx", u"Check parameter", u"nTextLen <= 0", E_FAIL);
    return E_FAIL;
  }
  std::vector<uint8_t> bytes;
  if (text == nullptr) {
    out = std::move(bytes);
    count = 0;
    return VENK_OK;
  }
  try {
    bytes.resize(static_cast<size_t>(textLen) / 4 * 3 + 2);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"Base64DecodeEx", u"New Memory", u"NULL == pbyData", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  uint8_t* w = bytes.data();
  uint32_t bits = 0;
  int k = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  for (int32_t i = 0; i < textLen; ++i) {
    // Whole groups of four alphabet characters, nearly all of a text, at once;
    // anything else (a break, padding, a NUL) goes the way below.
    while (k == 0 && textLen - i >= 4) {
      const uint32_t group = kBase64Groups.place[0][s[i]] | kBase64Groups.place[1][s[i + 1]] |
                             kBase64Groups.place[2][s[i + 2]] | kBase64Groups.place[3][s[i + 3]];
      // If any of these four characters is outside the alphabet, decoding falls back to one
      // character at a time, with i still at the group's start.
      if (group & 0x80000000u) break;
      w[0] = static_cast<uint8_t>(group >> 16);
      w[1] = static_cast<uint8_t>(group >> 8);
      w[2] = static_cast<uint8_t>(group);
      w += 3;
      i += 4;
    }
    if (i >= textLen) break;
    // A NUL ends decoding only where a group would start; inside a group it is skipped below like
    // any other character outside the alphabet.
    if (k == 0 && s[i] == 0) break;
    int8_t v = kBase64Decode.value[s[i]];
    if (v < 0) continue;
    bits = bits << 6 | static_cast<uint32_t>(v);
    if (++k == 4) {
      *w++ = static_cast<uint8_t>(bits >> 16);
      *w++ = static_cast<uint8_t>(bits >> 8);
      *w++ = static_cast<uint8_t>(bits);
      bits = 0;
      k = 0;
    }
  }
  // A short last group of k characters carries floor(6k / 8) whole bytes.
  if (k >= 2) {
    // Left-aligns the 6k collected bits in the 24-bit group. For "YQ" (values 24 and 16), bits is
    // 1552; shifted by 12 it becomes 0x610000, whose top byte is 0x61, 'a'. A lone character (k ==
    // 1) holds fewer than 8 bits and yields no byte.
    bits <<= 6 * (4 - k);
    *w++ = static_cast<uint8_t>(bits >> 16);
    if (k == 3) *w++ = static_cast<uint8_t>(bits >> 8);
  }
  bytes.resize(static_cast<size_t>(w - bytes.data()));
  count = static_cast<DWORD>(bytes.size());
  out = std::move(bytes);
  return VENK_OK;
}

// Cuts the view at each "||" and appends the tokens to out without clearing it. A single '|' stays
// inside a token: "A|||B" gives A and "|B", because the first "||" is found at offset 1.
void SplitStrings(const char16_t* list, std::vector<std::u16string>& out) {
  TraceHelper scope(u"SplitStrings");
  if (list == nullptr) return;
  std::u16string_view rest(list);
  while (true) {
    size_t at = rest.find(u"||");
    std::u16string_view token = rest.substr(0, at);
    if (token.empty()) return;
    out.emplace_back(token);
    if (at == std::u16string_view::npos) return;
    rest.remove_prefix(at + 2);
  }
}

// Appends each non-empty piece between single '|' characters, keeping what out already holds; a
// null or empty list adds nothing.
int SplitString(const char* list, std::vector<std::string>& out) {
  TraceHelperA scope("SplitString");
  if (list == nullptr) return 0;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t at = rest.find('|');
    std::string_view piece = rest.substr(0, at);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  VENK_TRACE_OK_A("SplitString", "strtok");
  return 0;
}

void SwapByteOrder(BYTE* buffer, DWORD length) {
  // Reverses length bytes in place; with an odd length the middle byte stays where it is, and a
  // null buffer is ignored.
  if (buffer != nullptr) std::reverse(buffer, buffer + length);
}

// Removes every comma, so ",CN=a,,O=b," becomes "CN=aO=b".
void EraseCommaInWstr(std::u16string& text) { std::erase(text, u','); }

HRESULT CreateGUIDStr(std::u16string& out) {
  TraceHelper scope(u"CreateGUIDStr");
  GUID guid{};
  HRESULT hr = CoCreateGuid(&guid);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(u"CreateGUIDStr", u"CoCreateGuid", u"FAILED(hResult)", hr);
    return hr;
  }
  char16_t buffer[kGuidChars] = {};
  // On success the NUL-terminated text in buffer is copied into out up to its terminator.
  if (StringFromGUID2(guid, buffer, static_cast<int>(kGuidChars)) == 0) {
    hr = PlainWin32Result(GetLastError());
    VENK_TRACE_FAILURE(u"CreateGUIDStr", u"StringFromGUID2", u"0 == nResult", hr);
    return hr;
  }
  out = buffer;
  return VENK_OK;
}

HRESULT GetTempDirPath(std::u16string& dir) {
  constexpr DWORD kMaxPath = 260;
  char16_t buffer[kMaxPath] = {};
  const DWORD units = GetTempPathW(kMaxPath, buffer);
  // GetTempPathW returns the length without the terminator when the path fits, and the size it
  // needs when it does not. So units >= kMaxPath means the path was not written, and it is
  // reported as ERROR_INSUFFICIENT_BUFFER.
  if (units == 0 || units >= kMaxPath) {
    HRESULT hr = ResultFromCode(
        static_cast<int32_t>(units == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER));
    VENK_TRACE_FAILURE(u"GetTempDirPath", u"GetTempPath", u"0 == dwRet", hr);
    return hr;
  }
  dir.assign(buffer, units);
  return VENK_OK;
}

// Builds dir + guid + ".VENK", writes data in one call and sets path only when that write
// succeeded, so every earlier failure leaves path as the caller left it. A GUID or temp-directory
// failure returns without tracing here.
void DumpDatatoTempFile(std::u16string& path, const BYTE* data, DWORD length) {
  static constexpr LPCWSTR kOperation = u"DumpDatatoTempFile";
  TraceHelper scope(kOperation);
  std::u16string guid, dir;
  if (FAILED(CreateGUIDStr(guid)) || FAILED(GetTempDirPath(dir))) return;
  const std::u16string name = dir + guid + u".VENK";
  // A new name every time: an existing file is left alone, never replaced.
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!file) {
    VENK_TRACE_FAILURE(kOperation, u"CreateFile", u"INVALID_HANDLE_VALUE == hFile",
                       PlainWin32Result(GetLastError()));
    return;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data, length, &written, nullptr);
  if (!ok)
    VENK_TRACE_FAILURE(kOperation, u"WriteFile", u"FALSE == bResult",
                       PlainWin32Result(GetLastError()));
  // The handle is closed whether or not the write succeeded, before path is set.
  CloseHandle(file);
  if (ok) path = name;
}
