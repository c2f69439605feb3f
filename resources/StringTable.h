// Builds a deliverable's string table at compile time from the shared rows, so
// each deliverable carries exactly the ids meant for it.
#pragma once

#include <array>

#include "platform/kernel.h"

namespace venk::res {

enum Carrier : unsigned {
  kSigningHost = 1,
  kSigningPlugin = 2,
  kEnrollmentHost = 4,
  kEnrollmentPlugin = 8,
  kSigning = kSigningHost | kSigningPlugin,
  kEnrollment = kEnrollmentHost | kEnrollmentPlugin,
};

struct Row {
  UINT id;
  unsigned carriers;
  const char16_t* enSigning;
  const char16_t* enEnrollment;
  const char16_t* zhSigning;
  const char16_t* zhEnrollment;
};

inline constexpr Row kResultRows[] = {
#define VENK_STRING(id, carriers, ens, ene, zhs, zhe) {id, carriers, ens, ene, zhs, zhe},
#include "resources/ResultStrings.inc"
#undef VENK_STRING
};

template <unsigned Deliverable>
constexpr size_t CountRows() {
  size_t n = 0;
  for (const Row& r : kResultRows)
    if (r.carriers & Deliverable) ++n;
  return n;
}

// Both languages of every row the deliverable carries.
template <unsigned Deliverable>
constexpr auto BuildStringTable() {
  std::array<RESOURCE_STRING, 2 * CountRows<Deliverable>()> out{};
  constexpr bool signing = (Deliverable & kSigning) != 0;
  size_t i = 0;
  for (const Row& r : kResultRows) {
    if (!(r.carriers & Deliverable)) continue;
    out[i++] = {LANG_ENGLISH_US, r.id, signing ? r.enSigning : r.enEnrollment};
    out[i++] = {LANG_CHINESE_SIMPLIFIED, r.id, signing ? r.zhSigning : r.zhEnrollment};
  }
  return out;
}

}  // namespace venk::res
