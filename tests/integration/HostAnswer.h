// One request to a host program and its answer, read with cJSON.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "nmhost/JSONUtility.h"
#include "tools/HostPipe.h"

namespace venk::test {

struct Answer {
  int errorcode = 0;
  std::string text;   // "result" when it is a string
  bool flag = false;  // "result" when it is a boolean
  std::string raw;
};

inline Answer Ask(HostPipe& host, const std::string& request) {
  Answer a;
  EXPECT_TRUE(host.Send(request));
  a.raw = host.Receive().value_or("");
  UniqueCJSON json(cJSON_Parse(a.raw.c_str()));
  EXPECT_TRUE(json) << a.raw;
  if (!json) return a;
  a.errorcode = cJSON_GetObjectItem(json.get(), "errorcode")->valueint;
  const cJSON* result = cJSON_GetObjectItem(json.get(), "result");
  if (cJSON_IsString(result)) a.text = result->valuestring;
  a.flag = cJSON_IsTrue(result);
  return a;
}

}  // namespace venk::test
