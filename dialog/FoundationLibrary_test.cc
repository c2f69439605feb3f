/*
 * Tests the dialog helpers. They cover dialog-unit conversion, FormatResourceText with matching
 * and mismatched arguments, and dialog texts and strings in English and Chinese loaded through the
 * test resource module. They also check that Chinese texts draw as glyphs, that the PNG images
 * have their sizes, and which codes missing or broken resources give. Tests that change the UI
 * language set it back to English before they end.
 */
#include "dialog/FoundationLibrary.h"

#include <gtest/gtest.h>

#include "dialog/DialogTesting.h"

namespace {
using venk::test::DialogModule;
using venk::test::SetUiLanguage;

// For 13 units: x = (78 + 2) / 4 = 20 and y = (169 + 4) / 8 = 21. For 1 unit: x = 8 / 4 = 2 and y
// = 17 / 8 = 2.
TEST(DialogUnits, MapToPixelsByTheDialogFontsBaseUnits) {
  struct Case {
    int du, x, y;
  } cases[] = {{0, 0, 0},       {1, 2, 2},       {4, 6, 7},       {8, 12, 13},  {13, 20, 21},
               {282, 423, 458}, {329, 494, 535}, {264, 396, 429}, {50, 75, 81}, {14, 21, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.du);
    EXPECT_EQ(DialogUnitsToPixelsX(c.du), c.x);
    EXPECT_EQ(DialogUnitsToPixelsY(c.du), c.y);
  }
}

TEST(FormatResourceText, FillsTheStringTablesConversions) {
  struct Case {
    const char* name;
    std::u16string format;
    std::vector<FormatArg> args;
    size_t max;
    std::u16string expected;
  } cases[] = {
      {"text", u"Issuer: %ws", {std::u16string_view(u"Org")}, 255, u"Issuer: Org"},
      {"empty text", u"Issuer: %ws", {std::u16string_view(u"")}, 255, u"Issuer: "},
      {"zero padded", u"%04d/%02d/%02d", {7, 3, 4}, 255, u"0007/03/04"},
      {"wider than the field", u"%02d", {2030}, 255, u"2030"},
      {"space padded", u"[%3d]", {5}, 255, u"[  5]"},
      {"negative", u"%04d", {-5}, 255, u"-005"},
      {"percent sign", u"100%% %d", {1}, 255, u"100% 1"},
      {"cut to the limit", u"SN: %ws", {std::u16string_view(u"0a1b2c")}, 6, u"SN: 0a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatResourceText(c.format, c.args, c.max), c.expected);
  }
}

// A translated format that does not match its arguments must not read past them.
TEST(FormatResourceText, MismatchedArgumentsLeaveTheirPlaceEmpty) {
  struct Case {
    const char* name;
    std::u16string format;
    std::vector<FormatArg> args;
    std::u16string expected;
  } cases[] = {
      {"missing argument", u"%ws and %d", {std::u16string_view(u"a")}, u"a and "},
      {"integer for text", u"<%ws>", {3}, u"<>"},
      {"unknown conversion kept", u"%x", {3}, u"%x"},
      {"trailing percent", u"50%", {}, u"50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatResourceText(c.format, c.args, 255), c.expected);
  }
}

TEST(DialogResources, TextsInBothLanguages) {
  struct Case {
    const char* lang;
    DIALOG_TEXTS dialog;
    std::u16string heading;
  } cases[] = {
      {"en_US.UTF-8", {u"Windows Security", u"OK", u"Cancel"}, u"Select a Certificate"},
      {"zh_CN.UTF-8", {u"Windows 安全", u"确定", u"取消"}, u"选择证书"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    SetUiLanguage(c.lang);
    DIALOG_TEXTS texts;
    // Dialog resource 101 must hold exactly three lines, or loading fails with invalid data.
    ASSERT_EQ(LoadDialogTexts(DialogModule(), 101, texts), S_OK);
    EXPECT_EQ(texts.title, c.dialog.title);
    EXPECT_EQ(texts.ok, c.dialog.ok);
    EXPECT_EQ(texts.cancel, c.dialog.cancel);
    std::u16string heading;
    ASSERT_EQ(LoadResourceString(DialogModule(), 203, 127, heading), S_OK);
    EXPECT_EQ(heading, c.heading);
  }
  SetUiLanguage("en_US.UTF-8");
}

// The Chinese texts of the dialog draw as glyphs, not as boxes: a face with
// the glyphs is installed and found, and the glyphs leave ink.
TEST(DialogText, ChineseTextsDrawAsGlyphs) {
  SetUiLanguage("zh_CN.UTF-8");
  DIALOG_TEXTS texts;
  ASSERT_EQ(LoadDialogTexts(DialogModule(), 101, texts), S_OK);
  std::u16string heading;
  ASSERT_EQ(LoadResourceString(DialogModule(), 203, 127, heading), S_OK);
  SetUiLanguage("en_US.UTF-8");
  for (const std::u16string& text : {texts.title, texts.ok, texts.cancel, heading}) {
    SCOPED_TRACE(ToUtf8(text));
    // The surface starts white, so only drawn text can lower a pixel.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 400, 40);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    EXPECT_EQ(
        DrawTextLine(cr, text, TEXT_FONT{"Microsoft YaHei", 22, 8}, RGB_COLOR{0, 0, 0}, 4, 4, 396),
        0);
    cairo_surface_flush(surface);
    int ink = 0;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 400; ++x)
        if (data[y * stride + 4 * x] < 128) ++ink;
    // More than 20 dark pixels per UTF-16 unit.
    EXPECT_GT(ink, 20 * static_cast<int>(text.size()));
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
}

TEST(DialogResources, ImagesHaveTheirSizes) {
  struct Case {
    UINT id;
    int side;
  } cases[] = {{105, 128}, {106, 128}, {107, 62}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    CairoSurfacePtr image;
    ASSERT_EQ(LoadImageFromResource(DialogModule(), c.id, image), S_OK);
    EXPECT_EQ(cairo_image_surface_get_width(image.get()), c.side);
    EXPECT_EQ(cairo_image_surface_get_height(image.get()), c.side);
  }
}

TEST(DialogResources, MissingOrBrokenResourcesGiveTheirCodes) {
  CairoSurfacePtr image;
  // A missing id and a null module give different codes, so a caller can tell them apart.
  EXPECT_EQ(LoadImageFromResource(DialogModule(), 108, image), MakeHr(0x80070716));  // 1814
  EXPECT_EQ(LoadImageFromResource(nullptr, 105, image), MakeHr(0x80070714));  // 1812: no resources
  const uint8_t notPng[] = {0x89, 'P', 'N', 'G', 0, 0};
  // The bytes start like a PNG but end early; ReadPng refuses the next read and the result is
  // invalid data.
  EXPECT_EQ(_LoadImageFromData(notPng, sizeof(notPng), image), MakeHr(0x8007000D));
  // The failed decode left image unassigned, and it was still null from the calls above.
  EXPECT_EQ(image, nullptr);
  DIALOG_TEXTS texts;
  // Neither a dialog resource 102 nor a string 208 exists, so both calls fail with the loader's
  // not-found code.
  EXPECT_EQ(LoadDialogTexts(DialogModule(), 102, texts), MakeHr(0x80070716));
  std::u16string text;
  EXPECT_EQ(LoadResourceString(DialogModule(), 208, 127, text), MakeHr(0x80070716));
}

}  // namespace
