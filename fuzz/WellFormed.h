// What several fuzz targets check of the text they get back.
#pragma once

#include <string>

#include "platform/kernel.h"

inline bool WellFormedUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    bool ok = false;
    i += DecodeUtf8(p + i, s.size() - i, cp, ok);
    if (!ok) return false;
  }
  return true;
}
