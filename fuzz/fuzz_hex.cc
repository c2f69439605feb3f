// Hexadecimal text over arbitrary UTF-16 input: accepted exactly when every
// unit is a hex digit, and the bytes it gives print back as the same digits.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Misc.h"

namespace {

bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'F' ? c - u'A' + u'a' : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  text.resize(std::char_traits<char16_t>::length(text.c_str()));  // up to the first NUL

  bool valid = true;
  for (char16_t c : text) valid = valid && IsHex(c);
  DWORD count = 0;
  std::vector<uint8_t> bytes;
  HRESULT hr = ConvertStringToBinaryData(count, text.c_str(), bytes);
  if ((hr == S_OK) != valid) abort();
  if (hr != S_OK) return 0;
  if (count != text.size() / 2 || bytes.size() != count) abort();

  std::u16string printed;
  if (ConvertBinaryDataToString(printed, count, bytes.data(), 1) != S_OK) abort();
  std::u16string expected = text.substr(0, 2 * count);
  for (char16_t& c : expected) c = Lower(c);
  if (printed != expected) abort();

  // Any bytes print and read back unchanged.
  std::vector<uint8_t> raw(data, data + size);
  if (ConvertBinaryDataToString(printed, static_cast<DWORD>(raw.size()), raw.data(), 1) != S_OK)
    abort();
  if (ConvertStringToBinaryData(count, printed.c_str(), bytes) != S_OK || bytes != raw) abort();
  return 0;
}
