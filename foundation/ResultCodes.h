// Result codes: 0 success, the system's own codes 0xA0070000 + string id,
// platform codes unchanged.
#pragma once

#include <string>

#include "platform/types.h"

inline constexpr HRESULT VENK_OK = 0;

// The system's own codes (0xA0070000 + string-table id).
inline constexpr HRESULT VenkCode(uint16_t id) { return MakeHr(0xA0070000u + id); }

// x <= 0 unchanged; x > 0 becomes (x & 0xFFFF) | 0x80070000 | (x & 0x20000000).
HRESULT ResultFromCode(int32_t x);

// Text for a result code: the module's own string (customer-bit codes) or the
// system message, then "\n(0x%08x)"; at most 511 units.
std::u16string GetErrorDescription(HRESULT code, HMODULE module);
