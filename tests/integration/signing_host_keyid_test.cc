// Reading a USB key's identifier through the signing host, with the simulated
// vendor library in the system folder, and the descriptions of each failure.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "nmhost/JSONUtility.h"
#include "tests/skfsim/SkfSim.h"
#include "tools/HostPipe.h"

namespace {

using venk::HostPipe;
using venk::test::SkfSim;

struct Reply {
  int errorcode = 0;
  std::string result;
};

Reply Ask(HostPipe& host, const std::string& request) {
  Reply r;
  EXPECT_TRUE(host.Send(request));
  std::string raw = host.Receive().value_or("");
  UniqueCJSON json(cJSON_Parse(raw.c_str()));
  EXPECT_TRUE(json) << raw;
  if (!json) return r;
  r.errorcode = cJSON_GetObjectItem(json.get(), "errorcode")->valueint;
  const char* text = cJSON_GetStringValue(cJSON_GetObjectItem(json.get(), "result"));
  r.result = text ? text : "";
  return r;
}

int Code(uint32_t code) { return static_cast<int>(code); }

TEST(SigningHostKeyID, DevicesAndDescriptions) {
  struct Case {
    const char* name;
    const char* keyType;
    const char* config;
    int errorcode;
    const char* keyId;
    const char* english;  // the description that follows, in each language
    const char* chinese;
  } cases[] = {
      {"one key", "ABC", "device key1 1 4b45593031\n", 0, "KEY01", nullptr, nullptr},
      // The signing host carries no texts for the device codes: only the suffix.
      {"no key", "ABC", "", Code(0xA0074005), "", "\n(0xa0074005)", "\n(0xa0074005)"},
      {"two keys", "ABC", "device key1 1 41\ndevice key2 1 42\n", Code(0xA0071601), "",
       "Too many Keys.\n(0xa0071601)", "多余一把Key\n(0xa0071601)"},
      {"key type naming another folder", "../ABC", "device key1 1 41\n", Code(0x80070057), "",
       "\r\n\n(0x80070057)", "\r\n\n(0x80070057)"},
      {"no library for the type", "XYZ", "device key1 1 41\n", Code(0x8007007E), "",
       "\r\n\n(0x8007007e)", "\r\n\n(0x8007007e)"},
  };
  for (const char* lang : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
    setenv("LANG", lang, 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lang) + ": " + c.name);
      SkfSim sim;
      sim.Install("ABC");
      sim.Configure(c.config);
      HostPipe host(SIGNING_HOST);
      Reply id =
          Ask(host, std::string(R"({"function":"GetKeyID","params":[")") + c.keyType + R"("]})");
      EXPECT_EQ(c.errorcode, id.errorcode);
      EXPECT_EQ(c.keyId, id.result);
      const char* expected = lang[0] == 'z' ? c.chinese : c.english;
      if (expected) {
        std::string desc = Ask(host, R"({"function":"GetLastErrorDesc","params":[]})").result;
        // Platform codes start with their system text; the end is fixed.
        std::string tail(expected);
        ASSERT_GE(desc.size(), tail.size()) << desc;
        EXPECT_EQ(tail, desc.substr(desc.size() - tail.size())) << desc;
        if (tail[0] == '\r') {
          EXPECT_GT(desc.size(), tail.size()) << "system text expected";
        }
      }
      host.CloseInput();
      EXPECT_EQ(0, host.Wait());
    }
  }
  unsetenv("LANG");
}

}  // namespace
