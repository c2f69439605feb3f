// The Base64 decoder over arbitrary text never fails, never yields more than
// the text can carry, and what it yields survives encoding and decoding again
// under every option.
#include <cstdlib>
#include <vector>

#include "foundation/Misc.h"

namespace {

std::vector<uint8_t> Decode(const char* text, size_t size) {
  std::vector<uint8_t> bytes;
  DWORD count = 0;
  if (Base64DecodeEx(static_cast<int32_t>(size), bytes, text, count) != S_OK) abort();
  if (count != bytes.size() || bytes.size() > size / 4 * 3 + 2) abort();
  return bytes;
}

void ExpectRoundTrip(const std::vector<uint8_t>& bytes) {
  for (DWORD flags = 0; flags < 4; ++flags) {
    std::string text;
    DWORD len = 0;
    if (Base64EncodeEx(flags, text, bytes.data(), static_cast<DWORD>(bytes.size()), len) != S_OK)
      abort();
    if (len != text.size()) abort();
    if (bytes.empty()) continue;
    if (Decode(text.data(), text.size()) != bytes) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  ExpectRoundTrip(Decode(reinterpret_cast<const char*>(data), size));
  ExpectRoundTrip(std::vector<uint8_t>(data, data + size));
  return 0;
}
