// Scoped holders for the platform's handles: one holder per handle type,
// releasing with the call that type needs.
#pragma once

#include <memory>
#include <type_traits>

#include "platform/registry.h"

struct HKeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
// Closes an open registry key; the predefined hive keys may be held too (closing
// them does nothing).
using UniqueHKey = std::unique_ptr<std::remove_pointer_t<HKEY>, HKeyCloser>;
