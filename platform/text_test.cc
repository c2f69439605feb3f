/*
 * Tests the UTF-8/UTF-16 converters only through their two public entry points, checking results,
 * written buffers and the error left by SetLastError. The cases cover size queries with and
 * without the counted terminator, buffers one size too small, the strict flags, ASCII runs meeting
 * other characters at every offset within the block size, and rejected arguments. Each failing
 * call is expected to return 0, and GetLastError is reset to 0 beforehand so that a stale error
 * cannot pass the check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel.h"

namespace {

// Must equal the value the converters fail with for flag bits they do not accept, since the test
// compares GetLastError against it.
constexpr DWORD kErrorInvalidFlags = 1004;

// The literals are split after the escapes because a hex escape would otherwise swallow the
// following 'a' as another digit.
TEST(TextConversion, SizeQueryCountsTheTerminatorOnlyForMinusOne) {
  // With -1 the five bytes include the terminator: the three-byte character, 'a' and the zero each
  // give one UTF-16 unit, so the size is 3; with a length of 4 the terminator is not read and the
  // size is 2.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0,
                                "\xE8\xAF\x81"
                                "a",
                                -1, nullptr, 0),
            3);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0,
                                "\xE8\xAF\x81"
                                "a",
                                4, nullptr, 0),
            2);
  // 3 bytes for the character, 1 for 'a' and 1 for the terminator give 5; the two units of a
  // surrogate pair on the next line become one four-byte sequence.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u8BC1a", -1, nullptr, 0, nullptr, nullptr), 5);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\U0001F511", 2, nullptr, 0, nullptr, nullptr), 4);

  // The buffer is filled with ones so that the check below shows the terminator was really written
  // as a zero unit.
  char16_t wide[3] = {1, 1, 1};
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0,
                                "\xE8\xAF\x81"
                                "a",
                                -1, wide, 3),
            3);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"\u8BC1a\0", 3));
}

TEST(TextConversion, BufferTooSmall) {
  // "abc" with -1 needs 4 units against a capacity of 2, and the character in the second call
  // needs 3 bytes against 2, so both fail before anything is stored.
  char16_t wide[2] = {7, 7};
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char narrow[3] = {};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u8BC1", 1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(TextConversion, StrictFlagRejectsIllFormedInput) {
  SetLastError(0);
  // "a\xFF" with -1 is three bytes; 0xFF can start no sequence, so strict conversion refuses it
  // instead of writing U+FFFD.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", -1, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // A low surrogate with no high one before it is ill-formed UTF-16.
  const char16_t lone[] = {0xDC00, 0};
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0x80 /* WC_ERR_INVALID_CHARS */, lone, -1, nullptr, 0,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  // Without the flag the same input converts.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", -1, nullptr, 0), 3);
}

// ASCII runs are copied in blocks: whatever stands next to a run, at any
// offset, converts as it does alone.
TEST(TextConversion, AsciiRunsMeetOtherCharactersAtAnyOffset) {
  // One character, or one ill-formed sequence, placed between ASCII text of varying lengths.
  struct Piece {
    const char* name;
    std::string utf8;
    std::u16string utf16;  // what the UTF-8 reads as
    bool wellFormed;
  };
  const Piece pieces[] = {
      {"two-byte", "\xC3\xA9", u"\u00E9", true},
      {"three-byte", "\xE8\xAF\x81", u"\u8BC1", true},
      {"four-byte", "\xF0\x9F\x94\x91", u"\U0001F511", true},
      {"ill-formed byte", "\xFF", u"\uFFFD", false},
      {"cut sequence", "\xE8\xAF", u"\uFFFD", false},
  };
  for (const Piece& piece : pieces) {
    // Up to 17 leading bytes put the piece at every offset within the first two eight-byte blocks
    // and just past them; 9 trailing bytes make one full block plus one byte.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0u, 3u, 8u, 9u}) {
        SCOPED_TRACE(std::string(piece.name) + " after " + std::to_string(before) +
                     " ASCII, before " + std::to_string(after));
        const std::string head(before, 'h'), tail(after, 't');
        const std::string utf8 = head + piece.utf8 + tail;
        const std::u16string expected =
            std::u16string(before, u'h') + piece.utf16 + std::u16string(after, u't');
        // One unit more than needed, so the test also shows that the returned count, not the
        // capacity, limits what is written.
        std::u16string wide(expected.size() + 1, u'\0');
        ASSERT_EQ(
            MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0),
            static_cast<int>(expected.size()));
        ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      wide.data(), static_cast<int>(wide.size())),
                  static_cast<int>(expected.size()));
        EXPECT_EQ(wide.substr(0, expected.size()), expected);
        // Ill-formed pieces cannot round-trip: U+FFFD encodes back to bytes different from the
        // input.
        if (!piece.wellFormed) continue;
        // Sized exactly to the expected output, so a count that is off by one fails with
        // ERROR_INSUFFICIENT_BUFFER.
        std::string narrow(utf8.size(), '\0');
        ASSERT_EQ(
            WideCharToMultiByte(CP_UTF8, 0, expected.data(), static_cast<int>(expected.size()),
                                narrow.data(), static_cast<int>(narrow.size()), nullptr, nullptr),
            static_cast<int>(utf8.size()));
        EXPECT_EQ(narrow, utf8);
      }
    }
  }
  // A lone surrogate inside a run of ASCII still becomes U+FFFD.
  std::u16string lone = std::u16string(9, u'a') + char16_t(0xD800) + std::u16string(9, u'b');
  std::string narrow(64, '\0');
  // The surrogate sits at index 9, inside the third four-unit block, so the block scan must stop
  // before it and hand it to the per-unit path.
  const int n = WideCharToMultiByte(CP_UTF8, 0, lone.data(), static_cast<int>(lone.size()),
                                    narrow.data(), 64, nullptr, nullptr);
  EXPECT_EQ(narrow.substr(0, static_cast<size_t>(n)),
            std::string(9, 'a') + "\xEF\xBF\xBD" + std::string(9, 'b'));
}

TEST(TextConversion, InvalidArguments) {
  char16_t wide[4];
  char narrow[4];
  BOOL used = FALSE;
  // Each case pairs a call expected to fail with the error it must leave behind.
  struct Case {
    const char* name;
    std::function<int()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"other code page", [&] { return MultiByteToWideChar(1252, 0, "a", -1, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "a", -1, wide, 4); },
       kErrorInvalidFlags},
      {"null source", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"zero source length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"negative buffer size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, wide, -2); },
       ERROR_INVALID_PARAMETER},
      {"null buffer with a size",
       [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"default char with UTF-8",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"used-default flag with UTF-8",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -1, narrow, 4, nullptr, &used); },
       ERROR_INVALID_PARAMETER},
      {"wide unknown flag",
       [&] { return WideCharToMultiByte(CP_UTF8, 0x400, u"a", -1, narrow, 4, nullptr, nullptr); },
       kErrorInvalidFlags},
      {"wide source length below -1",
       [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", -3, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
  };
  // Every call must return 0 and set exactly the listed error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

}  // namespace
