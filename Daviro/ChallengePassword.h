// The challenge password of double-certificate requests: a machine setting,
// written by an administrator with venkctl and read by the enrollment agent.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace daviro {

inline constexpr char16_t kEnrollmentSettingsKey[] = u"SOFTWARE\\Quilm\\Daviro";
inline constexpr char16_t kChallengePasswordValue[] = u"ChallengePassword";
inline constexpr char kDefaultChallengePassword[] = "572946";
inline constexpr size_t kChallengePasswordLength = 6;

// Six characters of the PrintableString alphabet, the type it is encoded as.
template <typename Char>
bool IsValidChallengePassword(std::basic_string_view<Char> text) {
  auto printable = [](Char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::u16string_view(u" '()+,-./:=?").find(static_cast<char16_t>(c)) !=
               std::u16string_view::npos;
  };
  return text.size() == kChallengePasswordLength &&
         std::all_of(text.begin(), text.end(), printable);
}

// The setting, or the default when none is set. 0x8007000D when the stored
// value is not a valid password (it is never replaced by the default then).
HRESULT GetChallengePassword(std::string& password);

}  // namespace daviro
