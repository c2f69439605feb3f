/*
 * Turns positive integer codes into failure codes and renders result codes as text, taking the
 * module's string-table entry when bit 0x20000000 is set and the system message otherwise.
 */
#include "foundation/ResultCodes.h"

#include <cstdio>

#include "platform/kernel.h"

HRESULT ResultFromCode(int32_t x) {
  if (x <= 0) return x;
  uint32_t u = static_cast<uint32_t>(x);
  // Example: 5 gives 0x80070005, while 0x20000005 keeps its 0x20000000 bit and gives 0xA0070005.
  return static_cast<HRESULT>((u & 0xFFFFu) | 0x80070000u | (u & 0x20000000u));
}

std::u16string GetErrorDescription(HRESULT code, HMODULE module) {
  constexpr int kUnits = 512;
  char16_t text[kUnits] = {};
  uint32_t u = static_cast<uint32_t>(code);
  if (u & 0x20000000u) {
    LoadStringW(module, u & 0xFFFFu, text, kUnits);
  } else {
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, u, 0, text,
                   kUnits - 1, nullptr);
  }
  std::u16string out(text);
  char suffix[16];
  snprintf(suffix, sizeof(suffix), "\n(0x%08x)", u);
  for (const char* p = suffix; *p && out.size() < kUnits - 1; ++p) out += static_cast<char16_t>(*p);
  return out;
}
