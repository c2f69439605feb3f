/*
 * Tests Misc's conversions with GoogleTest: table-driven cases for each function, randomized round
 * trips with fixed seeds so that failures repeat, and a comparison of Base64 output with OpenSSL's
 * EVP_EncodeBlock. Several tests fill outputs beforehand with a marker value, to show that results
 * replace it and that failures leave it alone. The last test drives the temporary-file dump
 * through the TMPDIR environment variable, checks the file with POSIX calls, and restores TMPDIR
 * afterwards.
 */
#include "foundation/Misc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TempState.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of s as raw bytes, so expected Base64 and list inputs can be written as
// string literals.
Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(UTFConversion, NarrowToWideAndBack) {
  struct Case {
    const char* name;
    std::string narrow;
    std::u16string wide;
  };
  // Each case must convert both ways; the non-BMP case checks that one four-byte UTF-8 sequence
  // becomes a surrogate pair of two units.
  const Case cases[] = {
      {"empty", "", u""},
      {"ascii", "CSP A||CSP B", u"CSP A||CSP B"},
      {"chinese", "\xE8\xAF\x81\xE4\xB9\xA6", u"\u8BC1\u4E66"},
      {"outside the BMP", "\xF0\x9F\x94\x91", u"\U0001F511"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale contents and a length of -1 show that a successful call replaces both outputs
    // rather than appending to them.
    std::u16string wide = u"stale";
    int32_t wideLen = -1;
    ASSERT_EQ(UTF8ToUTF16(c.narrow.c_str(), wide, wideLen), S_OK);
    EXPECT_EQ(wide, c.wide);
    EXPECT_EQ(wideLen, static_cast<int32_t>(c.wide.size()));
    std::string narrow = "stale";
    int32_t narrowLen = -1;
    ASSERT_EQ(UTF16ToUTF8(c.wide.c_str(), narrow, narrowLen), S_OK);
    EXPECT_EQ(narrow, c.narrow);
    EXPECT_EQ(narrowLen, static_cast<int32_t>(c.narrow.size()));
  }
}

// Ill-formed input is not rejected: each maximal ill-formed part becomes U+FFFD.
TEST(UTFConversion, IllFormedInputIsReplaced) {
  struct Case {
    const char* name;
    std::string narrow;
    std::u16string wide;
  };
  // The expected counts follow maximal ill-formed parts: the overlong "\xC0\xAF" gives two
  // replacements, the encoded surrogate three, and the sequence above U+10FFFF four, since none of
  // their bytes starts a valid prefix.
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence at the end", "a\xE8\xAF", u"a\uFFFD"},
      {"truncated sequence before ascii", "\xE8\xAFz", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid lead byte", "\xF5z", u"\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string wide;
    int32_t len = 0;
    ASSERT_EQ(UTF8ToUTF16(c.narrow.c_str(), wide, len), S_OK);
    EXPECT_EQ(wide, c.wide);
  }
  // An unpaired surrogate in wide text becomes EF BF BD.
  const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
  std::string narrow;
  int32_t len = 0;
  ASSERT_EQ(UTF16ToUTF8(loneHigh, narrow, len), S_OK);
  EXPECT_EQ(narrow,
            "a\xEF\xBF\xBD"
            "b");
  // One byte for 'a', three for EF BF BD and one for 'b' make 5.
  EXPECT_EQ(len, 5);
}

// Repairing UTF-8 in place gives what the conversion to UTF-16 and back gives,
// wherever the ill-formed part falls against the 32-byte steps of the scan.
TEST(UTFConversion, ReplacingIllFormedUtf8MatchesTheRoundTrip) {
  // Feeds the text through UTF8ToUTF16 and back with c_str, so the texts below must contain no NUL
  // before their end.
  auto roundTrip = [](const std::string& text) {
    std::u16string wide;
    std::string back;
    int32_t len = 0;
    EXPECT_EQ(UTF8ToUTF16(text.c_str(), wide, len), S_OK);
    EXPECT_EQ(UTF16ToUTF8(wide.c_str(), back, len), S_OK);
    return back;
  };
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\xE8\xAF\x81\xF0\x9F\x94\x91",
                                    "a\x80z",
                                    "a\xE8\xAF",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80",
                                    "\xF5z\xFF",
                                    "ok\xE2\x82\xAC"
                                    "bad\xE2\x82"};
  for (size_t at : {0u, 7u, 8u, 31u, 32u, 33u, 63u, 64u, 100u}) {
    // A four-byte sequence cut after three bytes, placed at the end of the text.
    texts.push_back(std::string(at, 'x') + "\xF0\x9F\x98");
    // A lone continuation byte followed by a long valid run, so scanning must carry on after the
    // replacement.
    texts.push_back(std::string(at, 'x') + "\x80" + std::string(40, 'y'));
    // A valid two-byte sequence at the offset, with an ill-formed byte at the very end after 40
    // more bytes.
    texts.push_back(std::string(at, 'x') + "\xC3\xA9" + std::string(40, 'y') + "\xFF");
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 80);
  for (int round = 0; round < 500; ++round) {
    std::string text(static_cast<size_t>(length(rng)), 'a');
    // Mostly ASCII, as real messages are, with a few bytes of any value.
    for (char& c : text) {
      // OR-ing with 1 makes every chosen byte non-zero, which keeps roundTrip's c_str conversion
      // from cutting the text short.
      if (byte(rng) < 24) c = static_cast<char>(byte(rng) | 1);
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string expected = roundTrip(text);
    // The sentinel shows that replaced is written only when changed is true.
    std::string replaced = "untouched";
    const bool changed = ReplaceIllFormedUtf8(text, replaced);
    // A change is reported exactly when the round trip gives different bytes.
    EXPECT_EQ(changed, expected != text);
    EXPECT_EQ(changed ? replaced : text, expected);
    if (!changed) {
      EXPECT_EQ(replaced, "untouched");
    }
  }
}

TEST(UTFConversion, NullSourceFailsWithInvalidPointer) {
  std::string narrow = "kept";
  std::u16string wide = u"kept";
  int32_t len = 7;
  EXPECT_EQ(UTF16ToUTF8(nullptr, narrow, len), E_POINTER);
  EXPECT_EQ(UTF8ToUTF16(nullptr, wide, len), E_POINTER);
  // A rejected null source leaves both outputs untouched.
  EXPECT_EQ(narrow, "kept");
  EXPECT_EQ(wide, u"kept");
}

TEST(UTFConversion, RandomCodePointsRoundTrip) {
  std::mt19937 rng(7);
  // Starting at 1 keeps U+0000 out, which would end the c_str text early.
  std::uniform_int_distribution<uint32_t> pick(1, 0x10FFFF);
  for (int round = 0; round < 200; ++round) {
    std::u16string wide;
    for (int i = 0; i < 20; ++i) {
      char32_t cp = pick(rng);
      // Surrogate code points are skipped, so a round can hold fewer than 20 characters.
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (cp >= 0x10000) {
        // Splits a supplementary code point into a pair: U+1F511 minus 0x10000 is 0xF511, giving
        // 0xD83D and 0xDD11.
        wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        wide += static_cast<char16_t>(cp);
      }
    }
    std::string narrow;
    std::u16string back;
    int32_t len = 0;
    ASSERT_EQ(UTF16ToUTF8(wide.c_str(), narrow, len), S_OK);
    ASSERT_EQ(UTF8ToUTF16(narrow.c_str(), back, len), S_OK);
    ASSERT_EQ(back, wide);
  }
}

TEST(Hexadecimal, BytesToText) {
  const Bytes bytes = {0x2C, 0x1B, 0x0A};
  struct Case {
    DWORD order;
    std::u16string text;
  };
  // Order 7 behaves like 0, since only the value 1 reverses the bytes.
  for (const Case& c : {Case{1, u"0a1b2c"}, Case{0, u"2c1b0a"}, Case{7, u"2c1b0a"}}) {
    SCOPED_TRACE(c.order);
    std::u16string text;
    ASSERT_EQ(ConvertBinaryDataToString(text, 3, bytes.data(), c.order), S_OK);
    EXPECT_EQ(text, c.text);
  }
  std::u16string enrollment;
  ASSERT_EQ(ConvertBinaryDataToString(enrollment, 3, bytes.data()), S_OK);
  EXPECT_EQ(enrollment, u"0a1b2c");
}

TEST(Hexadecimal, TextToBytes) {
  struct Case {
    const char16_t* text;
    Bytes bytes;
  };
  // "fF00" checks mixed-case digits and that the last pair becomes byte 0.
  const Case cases[] = {
      {u"0A1B2C", {0x2C, 0x1B, 0x0A}},
      {u"", {}},
      {u"abc", {0xAB}},  // odd last digit ignored
      {u"fF00", {0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    // Both outputs are prefilled so that the test shows they are overwritten, count included.
    DWORD count = 99;
    Bytes bytes = {0x55};
    ASSERT_EQ(ConvertStringToBinaryData(count, c.text, bytes), S_OK);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(count, c.bytes.size());
  }
}

TEST(Hexadecimal, InvalidTextIsRejected) {
  // Each holds a character outside 0-9, a-f, A-F somewhere.
  const char16_t* invalid[] = {u"0a1g", u"0x12", u"12 34", u"-1", u"\u0660\u0661"};
  for (const char16_t* text : invalid) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    DWORD count = 5;
    Bytes bytes = {0x55};
    EXPECT_EQ(ConvertStringToBinaryData(count, text, bytes), E_INVALIDARG);
    // The check of every character happens before the output is touched, so the prefilled byte
    // survives.
    EXPECT_EQ(bytes, Bytes{0x55});
  }
  DWORD count = 0;
  Bytes bytes;
  EXPECT_EQ(ConvertStringToBinaryData(count, nullptr, bytes), E_INVALIDARG);
}

// Text written last byte first reads back in the original order, because ConvertStringToBinaryData
// also fills from the last pair; size 0 covers the empty case.
TEST(Hexadecimal, BytesRoundTripThroughLastByteFirstText) {
  std::mt19937 rng(3);
  for (int size = 0; size < 40; ++size) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    std::u16string text;
    ASSERT_EQ(ConvertBinaryDataToString(text, size, bytes.data(), 1), S_OK);
    DWORD count = 0;
    Bytes back;
    ASSERT_EQ(ConvertStringToBinaryData(count, text.c_str(), back), S_OK);
    ASSERT_EQ(back, bytes);
  }
}

// Also checks that the reported length matches the text actually returned.
std::string Encode(DWORD flags, const Bytes& bytes) {
  std::string text;
  DWORD len = 0;
  EXPECT_EQ(Base64EncodeEx(flags, text, bytes.data(), static_cast<DWORD>(bytes.size()), len), S_OK);
  EXPECT_EQ(len, text.size());
  return text;
}

TEST(Base64, EncodeShortInputs) {
  struct Case {
    DWORD flags;
    const char* input;
    const char* text;
  };
  // "abcd" without padding ends in "ZA", the two characters that carry one trailing byte.
  const Case cases[] = {
      {0, "abc", "YWJj"},
      {0, "ab", "YWI="},
      {BASE64_NO_PADDING, "ab", "YWI"},
      {0, "a", "YQ=="},
      {BASE64_NO_PADDING, "a", "YQ"},
      {0, "", ""},
      {BASE64_NO_PADDING | BASE64_NO_LINE_BREAKS, "abcd", "YWJjZA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Encode(c.flags, ToBytes(c.input)), c.text);
  }
}

TEST(Base64, LineBreaksFollowEveryFullLine) {
  struct Case {
    size_t size;
    std::vector<size_t> lineLengths;  // lengths of the CR LF separated pieces
  };
  // 60 bytes are 20 groups: nineteen fill the first line and the twentieth makes a second line of
  // 4 characters.
  const Case cases[] = {
      {56, {76}},     // 18 groups and a tail: one line, no break
      {57, {76, 0}},  // a full last line keeps its CR LF
      {58, {76, 4}},  // the tail starts a new line
      {114, {76, 76, 0}}, {115, {76, 76, 4}}, {60, {76, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes input(c.size, 0x5A);
    std::string text = Encode(0, input);
    std::vector<size_t> lengths;
    size_t start = 0;
    // Splits the text at each CR LF; the piece after the last break is added below, so a trailing
    // break shows up as a final length of 0.
    for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
      lengths.push_back(at - start);
    }
    lengths.push_back(text.size() - start);
    EXPECT_EQ(lengths, c.lineLengths);
    EXPECT_EQ(Encode(BASE64_NO_LINE_BREAKS, input).find('\r'), std::string::npos);
    // The enrollment kit's form always pads and breaks lines.
    std::string enrollment;
    DWORD len = 0;
    ASSERT_EQ(Base64EncodeEx(enrollment, input.data(), static_cast<DWORD>(input.size()), len),
              S_OK);
    EXPECT_EQ(enrollment, text);
  }
}

TEST(Base64, EncodingMatchesOpenSSL) {
  std::mt19937 rng(11);
  for (int size = 0; size < 300; size += 7) {
    Bytes input(size);
    for (auto& b : input) b = static_cast<uint8_t>(rng());
    // EVP_EncodeBlock writes 4 characters per started group plus a NUL and no line breaks, which
    // is why the comparison uses BASE64_NO_LINE_BREAKS.
    std::string expected(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), input.data(), size);
    expected.resize(static_cast<size_t>(n));
    EXPECT_EQ(Encode(BASE64_NO_LINE_BREAKS, input), expected) << size;
  }
}

TEST(Base64, NullBytesWithCountFail) {
  std::string text = "kept";
  DWORD len = 0;
  EXPECT_EQ(Base64EncodeEx(0, text, nullptr, 3, len), E_POINTER);
  // The rejected call leaves the output text as it was.
  EXPECT_EQ(text, "kept");
}

TEST(Base64, DecodeSkipsWhatIsOutsideTheAlphabet) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  };
  // "YQ==YQ==" skips the '=' signs, so "YQYQ" forms one group: 011000 010000 011000 010000 gives
  // 0x61, 0x06, 0x10.
  const Case cases[] = {
      {"line break inside", "YW\r\nJj", "abc"},
      {"spaces", "Y W J j", "abc"},
      {"padding", "YWI=", "ab"},
      {"two characters", "YQ", "a"},
      {"single character gives nothing", "Y", ""},
      {"nothing in the alphabet", "=\r\n*", ""},
      {"padding in the middle is skipped", "YQ==YQ==", "a\x06\x10"},
      {"NUL at a group start stops", std::string("YWJj\0YWJj", 9), "abc"},
      {"NUL inside a group is skipped", std::string("YW\0Jj", 5), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = {0x55};
    DWORD count = 99;
    ASSERT_EQ(Base64DecodeEx(static_cast<int32_t>(c.text.size()), bytes, c.text.data(), count),
              S_OK);
    EXPECT_EQ(bytes, ToBytes(c.bytes));
    EXPECT_EQ(count, c.bytes.size());
  }
}

// Whole groups are decoded four characters at a time: a character outside the
// alphabet at any offset is skipped as it is alone.
TEST(Base64, NoiseAtEveryOffsetOfALongTextIsSkipped) {
  // 30 bytes are exactly ten groups, so clean has 40 characters with no padding and no breaks.
  Bytes input(30);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 37 + 1);
  const std::string clean = Encode(BASE64_NO_LINE_BREAKS, input);
  for (const std::string& noise : {std::string("\r\n"), std::string(" "), std::string("="),
                                   std::string("*"), std::string(2, '\0')}) {
    for (size_t at = 1; at < clean.size(); ++at) {
      SCOPED_TRACE(testing::Message() << "noise of " << noise.size() << " at " << at);
      const std::string text = clean.substr(0, at) + noise + clean.substr(at);
      Bytes bytes;
      DWORD count = 0;
      ASSERT_EQ(Base64DecodeEx(static_cast<int32_t>(text.size()), bytes, text.data(), count), S_OK);
      // A NUL where a group starts ends the text there.
      const bool ends = noise[0] == '\0' && at % 4 == 0;
      EXPECT_EQ(bytes, ends ? Bytes(input.begin(), input.begin() + at / 4 * 3) : input);
    }
  }
}

TEST(Base64, DecodeStopsAtTheGivenLength) {
  Bytes bytes;
  DWORD count = 0;
  // A length of 4 limits decoding to the first group although the text continues.
  ASSERT_EQ(Base64DecodeEx(4, bytes, "YWJjYWJj", count), S_OK);
  EXPECT_EQ(bytes, ToBytes("abc"));
}

TEST(Base64, DecodeArguments) {
  Bytes bytes = {0x55};
  DWORD count = 9;
  EXPECT_EQ(Base64DecodeEx(0, bytes, "YQ", count), E_FAIL);
  EXPECT_EQ(Base64DecodeEx(-4, bytes, "YQ", count), E_FAIL);
  // Both rejected calls leave the output untouched.
  EXPECT_EQ(bytes, Bytes{0x55});
  // A null text with a positive length gives nothing, successfully.
  EXPECT_EQ(Base64DecodeEx(4, bytes, nullptr, count), S_OK);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(count, 0u);
}

TEST(Base64, RandomBytesRoundTripUnderEveryOption) {
  std::mt19937 rng(5);
  // Flags 0 to 3 cover every combination of the two option bits.
  for (DWORD flags = 0; flags < 4; ++flags) {
    for (int size = 0; size < 200; size += 3) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " size " << size);
      Bytes input(size);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
      std::string text = Encode(flags, input);
      // An empty text would be rejected with E_FAIL, since the decoder refuses a non-positive
      // length.
      if (text.empty()) continue;
      Bytes back;
      DWORD count = 0;
      ASSERT_EQ(Base64DecodeEx(static_cast<int32_t>(text.size()), back, text.data(), count), S_OK);
      ASSERT_EQ(back, input);
    }
  }
}

TEST(ListSplitting, WideListsEndAtTheFirstEmptyToken) {
  struct Case {
    const char16_t* list;
    std::vector<std::u16string> tokens;
  };
  // "||A" ends at the empty first token and yields nothing; "A||||B" stops at the empty token
  // between the two separators, so B is never reached.
  const Case cases[] = {
      {u"CSP A||CSP B", {u"CSP A", u"CSP B"}},
      {u"CSP A|CSP B", {u"CSP A|CSP B"}},
      {u"A||", {u"A"}},
      {u"||A", {}},
      {u"A||||B", {u"A"}},
      {u"", {}},
      {u"A|||B", {u"A", u"|B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list, c.list + std::char_traits<char16_t>::length(c.list)));
    std::vector<std::u16string> tokens;
    SplitStrings(c.list, tokens);
    EXPECT_EQ(tokens, c.tokens);
  }
  std::vector<std::u16string> none;
  SplitStrings(nullptr, none);
  EXPECT_TRUE(none.empty());
}

TEST(ListSplitting, NarrowListsSkipEmptyPieces) {
  struct Case {
    const char* list;
    std::vector<std::string> tokens;
  };
  // Leading, repeated and trailing bars all produce empty pieces, which are dropped.
  const Case cases[] = {
      {"|a||b|", {"a", "b"}}, {"a|b", {"a", "b"}}, {"", {}}, {"|||", {}}, {"only", {"only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> tokens;
    EXPECT_EQ(SplitString(c.list, tokens), 0);
    EXPECT_EQ(tokens, c.tokens);
  }
  std::vector<std::string> none;
  EXPECT_EQ(SplitString(nullptr, none), 0);
  EXPECT_TRUE(none.empty());
}

TEST(InPlaceEdits, SwapByteOrderAndEraseComma) {
  // With five bytes the middle byte stays put while the others swap.
  Bytes odd = {1, 2, 3, 4, 5};
  SwapByteOrder(odd.data(), 5);
  EXPECT_EQ(odd, (Bytes{5, 4, 3, 2, 1}));
  Bytes even = {1, 2, 3, 4};
  SwapByteOrder(even.data(), 4);
  EXPECT_EQ(even, (Bytes{4, 3, 2, 1}));

  std::u16string text = u",CN=a,,O=b,";
  EraseCommaInWstr(text);
  EXPECT_EQ(text, u"CN=aO=b");
}

TEST(GuidText, RegistryFormAndFreshEachTime) {
  std::u16string first, second;
  ASSERT_EQ(CreateGUIDStr(first), S_OK);
  ASSERT_EQ(CreateGUIDStr(second), S_OK);
  EXPECT_NE(first, second);
  // 38 characters: two braces, 32 hexadecimal digits and four hyphens.
  ASSERT_EQ(first.size(), 38u);
  for (size_t i = 0; i < first.size(); ++i) {
    char16_t c = first[i];
    SCOPED_TRACE(i);
    if (i == 0) {
      EXPECT_EQ(c, u'{');
    } else if (i == 37) {
      EXPECT_EQ(c, u'}');
    } else if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(c, u'-');
    } else {
      // Digits outside 0-9 must be upper case.
      EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
    }
  }
}

}  // namespace

// The diagnostic copy: a new file in the temporary folder, owner-only, holding
// the bytes exactly; no copy (and an empty path) where the folder cannot take
// one.
TEST(TempFileDump, NewOwnerOnlyFileOrNothing) {
  // dir, the folder used as TMPDIR, lies under state.root().
  venk::test::TempState state;
  const std::string dir = state.root() + "/tmp";
  std::filesystem::create_directories(dir);
  // The previous TMPDIR is saved so it can be restored, or removed if it was unset, once the cases
  // are done.
  const char* saved = getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  struct Case {
    const char* name;
    std::string tmpdir;
    bool written;
  } cases[] = {
      {"writable folder", dir, true},
      {"folder with a trailing slash", dir + "/", true},
      {"missing folder", state.root() + "/missing", false},
  };
  const std::vector<uint8_t> data = {0x30, 0x03, 0x02, 0x01, 0x00, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test relies on the platform's temporary-path lookup reading TMPDIR.
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    std::u16string path = u"stale";
    DumpDatatoTempFile(path, data.data(), static_cast<DWORD>(data.size()));
    if (!c.written) {
      // When no file can be created, path keeps the value it had.
      EXPECT_EQ(path, u"stale");
      continue;
    }
    const std::string narrow(path.begin(), path.end());
    // With or without the trailing slash in TMPDIR, the path joins dir and the GUID with a single
    // '/'.
    ASSERT_EQ(narrow.rfind(dir + "/{", 0), 0u) << narrow;
    // The folder, one separator, the 38-character GUID and the 5-character ".VENK" suffix.
    EXPECT_EQ(narrow.size(), dir.size() + 1 + 38 + 5);
    EXPECT_EQ(narrow.substr(narrow.size() - 5), ".VENK");
    struct stat st {};
    ASSERT_EQ(lstat(narrow.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner can read and write the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = venk::test::ReadFileText(narrow);
    EXPECT_EQ(std::vector<uint8_t>(content.begin(), content.end()), data);
  }
  // Puts TMPDIR back so that later tests see the environment they started with.
  if (saved)
    setenv("TMPDIR", previous.c_str(), 1);
  else
    unsetenv("TMPDIR");
}
