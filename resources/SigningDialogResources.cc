// The selection dialog's binary resources, shared by both signing deliverables:
// dialog 101's texts and the card images.
#include <array>
#include <cstdint>
#include <span>

#include "resources/Resources.h"

extern const std::span<const uint8_t> kPngSystemCertificate;
extern const std::span<const uint8_t> kPngKeyCertificate;
extern const std::span<const uint8_t> kPngCardFrame;

namespace venk::res {
namespace {
// A dialog's texts: the title, then the caption of each button in id order, one
// UTF-8 line each.
template <size_t N>
std::span<const uint8_t> Bytes(const char (&text)[N]) {
  return {reinterpret_cast<const uint8_t*>(text), N - 1};
}
}  // namespace

std::span<const RESOURCE_DATA> SigningDialogData() {
  static const std::array<RESOURCE_DATA, 5> data = {{
      {"DIALOG", 101, LANG_ENGLISH_US, Bytes("Windows Security\nOK\nCancel")},
      {"DIALOG", 101, LANG_CHINESE_SIMPLIFIED, Bytes("Windows 安全\n确定\n取消")},
      {"PNG", 105, LANG_NEUTRAL_DEFAULT, kPngSystemCertificate},
      {"PNG", 106, LANG_NEUTRAL_DEFAULT, kPngKeyCertificate},
      {"PNG", 107, LANG_NEUTRAL_DEFAULT, kPngCardFrame},
  }};
  return data;
}
}  // namespace venk::res
