// Container names of token keys: the CKA_ID as text when it reads as text,
// else its hexadecimal digits, and every name leads back to its id.
#include "platform/csp_pkcs11.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using venk::platform::csp::p11::IdsOfName;
using venk::platform::csp::p11::NameOfId;
using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string Repeat(const std::string& text, int times) {
  std::string out;
  while (times-- > 0) out += text;
  return out;
}

TEST(TokenContainerNames, NameOfIdAndBack) {
  struct Case {
    const char* name;
    Bytes id;
    std::string text;
  } cases[] = {
      {"one binary byte", {0x01}, "01"},
      {"a SHA-1 sized binary id", Bytes(20, 0xAB), Repeat("ab", 20)},
      {"a container name we wrote", Of("{0C5E5C2B-8F41-4A36-9A3E-2D3C2E1F0A9B}"),
       "{0C5E5C2B-8F41-4A36-9A3E-2D3C2E1F0A9B}"},
      {"text with a space reads as hex", Of("a b"), "612062"},
      {"a backslash reads as hex", Of("a\\b"), "615c62"},
      {"high bytes read as hex", {0xC3, 0xA9}, "c3a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameOfId(c.id), c.text);
    auto ids = IdsOfName(c.text);
    EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end());
    for (const Bytes& id : ids) EXPECT_EQ(NameOfId(id), c.text);
  }
}

// A name that is both text and hex digits may stand for two ids; one that
// no id yields stands for none.
TEST(TokenContainerNames, NamesOfNoId) {
  EXPECT_EQ(IdsOfName("01"), (std::vector<Bytes>{Of("01"), {0x01}}));
  EXPECT_TRUE(IdsOfName("").empty());
  EXPECT_TRUE(IdsOfName("a b").empty());
  EXPECT_EQ(IdsOfName("0"), std::vector<Bytes>{Of("0")});  // odd: no hex reading
}

}  // namespace
