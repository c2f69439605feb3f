/*
 * Tests for the request parsers, the argument readers and the response builders, each mostly a
 * table of cases run in a loop under SCOPED_TRACE. The envelope tests check which requests are
 * accepted and which codes the rejected ones give. The in-place parse is compared with cJSON_Parse
 * through the printed trees, at three minimums. The reader tests cover values given directly and
 * values wrapped as {"param": value}. The response tests check member order, escaping, UTF-8
 * replacement and that the fixed error envelope stays valid JSON.
 */
#include "nmhost/JSONUtility.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Owns the tree so each test frees it; it holds null when the text does not parse.
UniqueCJSON Parse(const char* text) { return UniqueCJSON(cJSON_Parse(text)); }

TEST(ParseRequest, AcceptedEnvelopes) {
  struct Case {
    const char* name;
    const char* text;
    const char* function;
    // Null means the id must be absent, which differs from an empty id: see "empty id kept as
    // empty".
    const char* randomId;  // null: not present
    // JSONArgsCount counts children whatever the type: params 5 has none, so 0, and {"a":1,"b":2}
    // has 2.
    int params;
  } cases[] = {
      {"plain", R"({"function":"GetVersion","params":[],"randomId":"7"})", "GetVersion", "7", 0},
      {"member names ignore case", R"({"Function":"GetVersion","PARAMS":[]})", "GetVersion",
       nullptr, 0},
      {"first match wins", R"({"function":"A","FUNCTION":"B","params":[1]})", "A", nullptr, 1},
      {"params of any type", R"({"function":"F","params":5})", "F", nullptr, 0},
      {"object params count members", R"({"function":"F","params":{"a":1,"b":2}})", "F", nullptr,
       2},
      {"empty id kept as empty", R"({"function":"F","params":[],"randomId":""})", "F", "", 0},
      {"trailing text ignored", R"({"function":"F","params":[]}{"function":"G"})", "F", nullptr, 0},
      {"leading blanks and controls", "\x01\t {\"function\":\"F\",\"params\":[]}", "F", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> fn, id;
    UniqueCJSON params;
    // An ASSERT returns from the whole test, so one failing case skips the cases after it.
    ASSERT_EQ(0, ParseRequestMsgToJSON(&fn, &params, c.text, &id));
    // value_or turns a missing name into a visible mismatch rather than a bad_optional_access.
    EXPECT_EQ(c.function, fn.value_or("<none>"));
    if (c.randomId)
      EXPECT_EQ(c.randomId, id.value_or("<none>"));
    else
      EXPECT_FALSE(id.has_value());
    // params was detached from the root, so it outlives the document that ReadRequest released.
    ASSERT_TRUE(params);
    EXPECT_EQ(c.params, JSONArgsCount(params.get()));
  }
}

TEST(ParseRequest, RejectedEnvelopes) {
  struct Case {
    const char* name;
    const char* text;
    HRESULT code;
  } cases[] = {
      {"missing text", nullptr, 87},
      {"empty text", "", 87},
      {"not JSON", "{function", 255},
      {"no function", R"({"params":[]})", 255},
      {"function not a string", R"({"function":1,"params":[]})", 255},
      {"no params", R"({"function":"F"})", 255},
      {"randomId a number", R"({"function":"F","params":[],"randomId":7})", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> fn, id;
    // params may be null because every out-parameter is optional; fn stays unset because the name
    // is copied only after every check has passed.
    EXPECT_EQ(c.code, ParseRequestMsgToJSON(&fn, nullptr, c.text, &id));
    EXPECT_FALSE(fn.has_value());
  }
}

// The parser stops at the first NUL, and c_str() hands it the text only up to that byte, so the
// garbage after it is never read.
TEST(ParseRequest, BodyEndsAtZeroByte) {
  std::string body = R"({"function":"F","params":[]})";
  body += '\0';
  body += "garbage";
  std::optional<std::string> fn;
  EXPECT_EQ(0, ParseRequestMsgToJSON(&fn, nullptr, body.c_str(), nullptr));
  EXPECT_EQ("F", *fn);
}

std::string Printed(const cJSON* item) {
  std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(item), &cJSON_free);
  return text ? text.get() : "<none>";
}

// The in-place parse reads the document the library reads, whatever mix of
// escapes, member names, nesting and trailing text surrounds the strings it
// leaves where they lie; and it does leave the long ones there.
TEST(ParseInPlace, SameDocumentAsTheLibrary) {
  // 300 bytes is over kInPlaceMinimum (256), so with the default minimum these literals are left
  // in place.
  const std::string big(300, 'm');
  std::string escapes;
  // Each repetition holds escaped quotes and backslashes, so its literal is never kept in place,
  // and the long run of escapes exercises the resumed quote search in FindLiterals.
  for (int i = 0; i < 100; ++i) escapes += "\\\"x\\\\";
  const std::string cases[] = {
      R"({"function":"SignMsgPKCS7","params":[")" + big + R"(","SHA-256",true]})",
      R"({"function":"F","params":[")" + big + R"(\"quoted\"",")" + big + R"("]})",
      R"({")" + big + R"(":")" + big + R"(","params":{")" + big + R"(":[[")" + big + R"("]]}})",
      R"({"function":"F","params":["", "a", 1.5e3, null, false, {"":""}]})",
      R"({"function":"F","params":[")" + big + R"("]} "trailing \" )" + big + R"(" ")",
      R"({"function":"F","params":[")" + big + R"(")",
      R"({"function":"F","params":[")" + big + R"(\)",
      R"({"function":"F" "params":[")" + big + R"("]})",
      R"(")" + big + R"(")",
      "\xEF\xBB\xBF{\"function\":\"" + big + "\xFF\",\"params\":[]}",
      R"({"function":"F","params":["\u00e9)" + big + R"(", ")" + big + R"(\u0000tail"]})",
      R"({"function":"F","params":[")" + escapes + R"(",")" + big + escapes + R"(",")" + big +
          R"("]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    UniqueCJSON expected(cJSON_Parse(text.c_str()));
    // Minimum 0 keeps even empty literals in place and 1 keeps nearly all of them, so the ordinal
    // matching is also tested on short strings.
    for (size_t minimum : {size_t{0}, size_t{1}, kInPlaceMinimum}) {
      SCOPED_TRACE(minimum);
      std::string buffer = text;
      UniqueCJSON parsed = ParseJSONInPlace(buffer.data(), minimum);
      // Both parses must fail together; when the two readings differ the in-place parse falls back
      // to cJSON_Parse, so the result should always agree.
      ASSERT_EQ(!expected, !parsed);
      if (expected) {
        EXPECT_EQ(Printed(expected.get()), Printed(parsed.get()));
      }
    }
  }
  // A fresh copy is taken because the in-place parse overwrites closing quotes with NULs in the
  // buffer it is given.
  std::string buffer = cases[0];
  UniqueCJSON parsed = ParseJSONInPlace(buffer.data());
  ASSERT_TRUE(parsed);
  const cJSON* message = cJSON_GetArrayItem(cJSON_GetObjectItem(parsed.get(), "params"), 0);
  ASSERT_TRUE(cJSON_IsString(message));
  // The string must point into buffer where big begins, which shows it was not copied; buffer has
  // to outlive parsed.
  EXPECT_EQ(message->valuestring, buffer.data() + cases[0].find(big)) << "copied";
  EXPECT_EQ(big, message->valuestring);
}

TEST(ArgumentReaders, Strings) {
  // Index 1 and 4 are wrapped in "param", index 3 is an object with no "param", and the array has
  // 6 elements, so index 6 is past the end.
  UniqueCJSON params = Parse(R"(["a", {"param":"abc"}, 5, {"other":"x"}, {"param":5}, null])");
  struct Case {
    const char* name;
    int index;
    HRESULT code;
    const char* value;
  } cases[] = {
      {"direct", 0, 0, "a"},
      {"wrapped", 1, 0, "abc"},
      {"number", 2, MakeHr(0xA0073204), nullptr},
      // An object without "param" has nothing to read.
      {"object without param", 3, MakeHr(0xA0073204), nullptr},
      {"wrapped number", 4, MakeHr(0xA0073204), nullptr},
      {"null", 5, MakeHr(0xA0073204), nullptr},
      {"index past end", 6, 87, nullptr},
      {"negative index", -1, 87, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On failure only the returned code is checked, not whether out was changed.
    std::string out = "unchanged";
    EXPECT_EQ(c.code, ConverJSONArrayItemtoNULLEndString(c.index, params.get(), out));
    if (c.value) {
      EXPECT_EQ(c.value, out);
    }
  }
  std::string out;
  // A null array, an empty array and an index equal to the count each fail in CheckIndex with the
  // same code as an index past the end.
  EXPECT_EQ(87, ConverJSONArrayItemtoNULLEndString(0, nullptr, out));
  UniqueCJSON empty = Parse("[]");
  EXPECT_EQ(87, ConverJSONArrayItemtoNULLEndString(0, empty.get(), out));
  UniqueCJSON two = Parse(R"(["a","b"])");
  EXPECT_EQ(87, ConverJSONArrayItemtoNULLEndString(2, two.get(), out));
}

TEST(ArgumentReaders, BooleansAndIntegers) {
  // 42.9 reads as 42, its integer part, and -3e12 lies below the int32 range, so it saturates to
  // INT32_MIN.
  UniqueCJSON params = Parse(R"([true, {"param":false}, 1, "true", 42.9, {"param":-7}, -3e12])");
  struct BoolCase {
    int index;
    HRESULT code;
    bool value;
  } bools[] = {
      {0, 0, true}, {1, 0, false}, {2, MakeHr(0xA0073204), false}, {3, MakeHr(0xA0073204), false}};
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.index);
    // out starts as the opposite value, so a success that did not write it would fail the check.
    bool out = !c.value;
    EXPECT_EQ(c.code, ConverJSONArrayItemtobool(c.index, params.get(), out));
    if (c.code == 0) {
      EXPECT_EQ(c.value, out);
    }
  }
  struct IntCase {
    int index;
    HRESULT code;
    int32_t value;
  } ints[] = {{2, 0, 1},
              {4, 0, 42},
              {5, 0, -7},
              {6, 0, INT32_MIN},  // saturated like the library's own integer view
              {0, MakeHr(0xA0073204), 0},
              {3, MakeHr(0xA0073204), 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.index);
    // The 12345 sentinel differs from every expected value, so an unwritten result shows up.
    int32_t out = 12345;
    EXPECT_EQ(c.code, ConverJSONArrayItemtoint(c.index, params.get(), out));
    if (c.code == 0) {
      EXPECT_EQ(c.value, out);
    }
  }
}

// A null fn or id becomes an absent optional; 0 is always expected because
// ConvertJSONToResponseMsg returns 0 in every path.
std::string Respond(const char* fn, const char* id, UniqueCJSON response) {
  std::string text;
  std::optional<std::string> name, rid;
  if (fn) name = fn;
  if (id) rid = id;
  EXPECT_EQ(0, ConvertJSONToResponseMsg(name, rid, std::move(response), text));
  return text;
}

TEST(Response, ValueKindsAndMemberOrder) {
  // The byte decides the result and kValueTrue does not: kind kValueTrue with byte 0 prints false.
  const uint8_t yes = 1, no = 0;
  const double number = 2.5;
  const int32_t integer = -2147024809;
  struct Case {
    const char* name;
    HRESULT errorcode;
    int kind;
    const void* value;
    const char* id;
    const char* expected;
  } cases[] = {
      {"true", 0, kValueTrue, &yes, nullptr, R"({"function":"F","errorcode":0,"result":true})"},
      {"byte zero", 0, kValueTrue, &no, nullptr,
       R"({"function":"F","errorcode":0,"result":false})"},
      {"double", 0, kValueNumber, &number, nullptr,
       R"({"function":"F","errorcode":0,"result":2.5})"},
      {"text with escapes", 0, kValueString, "a\"b\\c\nd\x01\xe4\xb8\xad", nullptr,
       "{\"function\":\"F\",\"errorcode\":0,\"result\":\"a\\\"b\\\\c\\nd\\u0001\xe4\xb8\xad\"}"},
      {"int", 0, kValueInt, &integer, "7",
       R"({"function":"F","errorcode":0,"result":-2147024809,"randomId":"7"})"},
      {"no value", 0, kValueInt, nullptr, "", R"({"function":"F","errorcode":0})"},
      {"id not UTF-8", 0, kValueInt, &integer, "7\xed\xa0\x80",
       "{\"function\":\"F\",\"errorcode\":0,\"result\":-2147024809,\"randomId\":"
       "\"7\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"failure hides value", -1, kValueString, "x", nullptr,
       R"({"function":"F","errorcode":-1,"result":false})"},
  };
  // randomId is added only in ConvertJSONToResponseMsg, after "result", so it comes last in the
  // printed text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueCJSON response;
    ASSERT_EQ(0, ConstructResponseJSON(response, "F", c.errorcode, c.kind, c.value));
    EXPECT_EQ(c.expected, Respond("F", c.id, std::move(response)));
  }
}

TEST(Response, ConstructionFailures) {
  UniqueCJSON response;
  const int32_t v = 1;
  EXPECT_EQ(87, ConstructResponseJSON(response, nullptr, 0, kValueInt, &v));
  EXPECT_EQ(87, ConstructResponseJSON(response, "", 0, kValueInt, &v));
  // Kind 2 is not one of the value kinds, so the call returns -1, and response stays null because
  // it is reset at the start.
  EXPECT_EQ(-1, ConstructResponseJSON(response, "F", 0, 2, &v));
  EXPECT_FALSE(response);
  // A failure code never reads the value, whatever its kind.
  EXPECT_EQ(0, ConstructResponseJSON(response, "F", 5, 2, &v));
  // With a nonzero error code the object carries "result":false and no value.
  EXPECT_TRUE(response);
}

// The errorcode is NTE_INTERNAL_ERROR as printed by std::to_string, and this envelope separates
// members with ", ", unlike cJSON's own print.
TEST(Response, ErrorEnvelope) {
  struct Case {
    const char* name;
    const char* fn;
    const char* id;
    const char* expected;
  } cases[] = {
      {"with id", "Nope", "9",
       R"({"function":"Nope", "errorcode":-2146893779, "result":false, "randomId":"9"})"},
      {"empty id", "Nope", "", R"({"function":"Nope", "errorcode":-2146893779, "result":false})"},
      {"no name", nullptr, nullptr, R"({"function":"", "errorcode":-2146893779, "result":false})"},
      // Quotes in a name cannot break out of the envelope's string.
      {"hostile name", "x\", \"errorcode\":0, \"a\":\"", nullptr,
       R"({"function":"x\", \"errorcode\":0, \"a\":\"", "errorcode":-2146893779, "result":false})"},
      // Ill-formed UTF-8 is echoed as U+FFFD, one per maximal ill-formed prefix.
      {"name and id not UTF-8", "a\xff\xe4\xb8", "\xc0\x80\xe4\xb8\xad",
       "{\"function\":\"a\xef\xbf\xbd\xef\xbf\xbd\", \"errorcode\":-2146893779, \"result\":false, "
       "\"randomId\":\"\xef\xbf\xbd\xef\xbf\xbd\xe4\xb8\xad\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null response object forces the fixed envelope.
    std::string text = Respond(c.fn, c.id, nullptr);
    EXPECT_EQ(c.expected, text);
    // The envelope is parsed again to prove that escaping kept it valid JSON whatever the name and
    // id held.
    UniqueCJSON parsed(cJSON_Parse(text.c_str()));
    EXPECT_TRUE(parsed) << "envelope must stay valid JSON";
  }
}

}  // namespace
