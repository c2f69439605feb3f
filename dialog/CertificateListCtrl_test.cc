/*
 * Tests the certificate list control and the viewer's rows through their public functions. It
 * checks how SortCards orders cards, what PaintCard paints (read back pixel by pixel from a Cairo
 * image surface), and how CCertificateList handles hit testing, key selection, hover and
 * double-click. It also checks how CertificateViewerRows pairs labels with values in each UI
 * language. The CardPixels tests load three PNG images once in SetUp, and each Paint call replaces
 * the previous surface, so pixel reads always see the last card painted. The ListTest fixture
 * starts from a three-card list; its hit-test cases put each card 80 pixels high, so the cards
 * cover y 0 to 240.
 */
#include "dialog/CertificateListCtrl.h"

#include <gtest/gtest.h>

#include "dialog/CertificateViewer.h"
#include "dialog/DialogTesting.h"

namespace {
using venk::test::DialogModule;

// Only the name and key flag are set; tests that need issuer, serial or validity lines fill them
// in afterwards.
CERT_CARD Card(const char16_t* name, DWORD keyFlag) {
  CERT_CARD c;
  c.wstrName = name;
  c.dwKeyFlag = keyFlag;
  return c;
}

// Cards with a nonzero key flag come first, then names compare without case. In "both groups
// sorted", plain code-unit order would put "B" (66) before "a" (97), but the expected order is a,
// B.
TEST(SortCards, DeviceKeysFirstThenNamesWithoutCase) {
  struct Case {
    const char* name;
    std::vector<CERT_CARD> cards;
    std::vector<std::u16string> order;
  } cases[] = {
      {"device key first though its name sorts later",
       {Card(u"alice", 0), Card(u"Zed", 1), Card(u"bob", 0)},
       {u"Zed", u"alice", u"bob"}},
      {"case does not count",
       {Card(u"bob", 0), Card(u"Alice", 0), Card(u"carol", 0)},
       {u"Alice", u"bob", u"carol"}},
      {"both groups sorted",
       {Card(u"d", 1), Card(u"B", 0), Card(u"C", 1), Card(u"a", 0)},
       {u"C", u"d", u"a", u"B"}},
      {"empty name first in its group", {Card(u"x", 0), Card(u"", 0)}, {u"", u"x"}},
      {"one card", {Card(u"only", 0)}, {u"only"}},
  };
  // Taken by non-const reference because SortCards reorders the vector in place.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortCards(c.cards);
    std::vector<std::u16string> names;
    for (const CERT_CARD& card : c.cards) names.push_back(card.wstrName);
    EXPECT_EQ(names, c.order);
  }
}

// Paints one card into an image surface and reads pixels back.
class CardPixels : public ::testing::Test {
 protected:
  static constexpr int kWidth = 390;
  void SetUp() override {
    // An ASSERT in SetUp ends the test before Paint could pass a missing image to PaintCard.
    ASSERT_EQ(LoadImageFromResource(DialogModule(), 105, system_), S_OK);
    ASSERT_EQ(LoadImageFromResource(DialogModule(), 106, key_), S_OK);
    ASSERT_EQ(LoadImageFromResource(DialogModule(), 107, frame_), S_OK);
  }
  void Paint(const CERT_CARD& card, CardState state, bool bVista = true) {
    // reset frees the previous picture, so each Paint starts on a fresh surface of kWidth by
    // kCardHeight.
    surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kCardHeight));
    CairoPtr cr(cairo_create(surface_.get()));
    PaintCard(cr.get(), kWidth, kCardHeight, card, state, {system_.get(), key_.get(), frame_.get()},
              bVista);
    // The flush completes pending drawing before At reads the surface memory directly.
    cairo_surface_flush(surface_.get());
  }
  RGB_COLOR At(int x, int y) const {
    const uint8_t* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    // In CAIRO_FORMAT_RGB24 each pixel is a native-endian 32-bit word with red in bits 16 to 23,
    // green in 8 to 15 and blue in 0 to 7. Reading a whole word makes the shifts independent of
    // byte order.
    uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  }
  // uint8_t operands promote to int, so each difference can be negative before std::abs.
  static bool Near(RGB_COLOR a, RGB_COLOR b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
  }
  // Pixels darker than mid grey in the rectangle: where text was drawn.
  int DarkPixels(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        RGB_COLOR c = At(x, y);
        // A channel sum under 384 means an average channel below 128.
        if (c.r + c.g + c.b < 3 * 128) ++n;
      }
    return n;
  }
  CairoSurfacePtr system_, key_, frame_, surface_;
};

TEST_F(CardPixels, StatesHaveTheirGradientAndBorder) {
  struct Case {
    const char* name;
    CardState state;
    RGB_COLOR top, bottom, border;
  } cases[] = {
      {"selected", CardState::kSelected, {221, 236, 253}, {194, 220, 253}, {125, 182, 206}},
      {"under the mouse", CardState::kHover, {253, 254, 255}, {185, 215, 252}, {243, 248, 255}},
      {"normal", CardState::kNormal, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
  };
  // With kWidth 390 this samples column 382.
  const int mid = kWidth - 8;  // right of the text, left of the rounded corner
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paint(Card(u"", 0), c.state);
    EXPECT_TRUE(Near(At(mid, 1), c.top, 1));
    EXPECT_TRUE(Near(At(mid, kCardHeight - 2), c.bottom, 1));
    // The midpoint must be the mean of top and bottom, which expects a linear vertical gradient;
    // for selected that is (207, 228, 253).
    const RGB_COLOR middle = At(mid, kCardHeight / 2);
    EXPECT_TRUE(Near(middle,
                     {static_cast<uint8_t>((c.top.r + c.bottom.r) / 2),
                      static_cast<uint8_t>((c.top.g + c.bottom.g) / 2),
                      static_cast<uint8_t>((c.top.b + c.bottom.b) / 2)},
                     2));
    // Two samples lie on the top and bottom edges at column mid, and two on the left and right
    // edges at row 40.
    for (auto [x, y] : {std::pair{mid, 0}, {mid, kCardHeight - 1}, {0, 40}, {kWidth - 1, 40}})
      EXPECT_TRUE(Near(At(x, y), c.border, 1)) << x << "," << y;
    // Outside the rounded corner the card stays white.
    EXPECT_TRUE(Near(At(0, 0), {255, 255, 255}, 0));
  }
}

// The centre sample (38, 38) is 14 + 48 / 2. The frame ring starts at (80 - 62) / 2 = 9, so x 11
// lies two pixels into it. A tolerance of 8 leaves room for scaling and blending.
TEST_F(CardPixels, ImageFollowsTheKeyFlagAndTheFrameLiesOverIt) {
  struct Case {
    DWORD keyFlag;
    RGB_COLOR centre;  // middle of the 48-pixel square at (14, 14)
  } cases[] = {{0, {250, 250, 240}}, {1, {210, 160, 30}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyFlag);
    Paint(Card(u"", c.keyFlag), CardState::kNormal);
    EXPECT_TRUE(Near(At(38, 38), c.centre, 8));
    // The 62-pixel frame centred in the 80-pixel square: its ring starts at 9.
    EXPECT_TRUE(Near(At(11, 40), {90, 130, 190}, 8));
  }
}

TEST_F(CardPixels, TextLinesStayBetweenTheImageAndTheRightMargin) {
  // 200 wide 'W' characters run far past the right margin, so clipping shows up as ink or no ink.
  CERT_CARD card = Card(std::u16string(200, u'W').c_str(), 0);
  card.wstrIssuer = u"Issuer: Quilm CA";
  card.wstrSerial = u"SN: 0a1b2c";
  card.wstrValidity = u"Valid From: 2021/03/04 to 2030/07/01";
  // Both values of bVista must place the four text lines in the same bands.
  for (bool vista : {true, false}) {
    SCOPED_TRACE(vista);
    Paint(card, CardState::kSelected, vista);
    EXPECT_GT(DarkPixels(80, 5, kWidth - 15, 25), 0);      // name
    EXPECT_GT(DarkPixels(80, 25, kWidth - 15, 40), 0);     // issuer line
    EXPECT_GT(DarkPixels(80, 40, kWidth - 15, 55), 0);     // serial line
    EXPECT_GT(DarkPixels(80, 55, kWidth - 15, 79), 0);     // validity line
    // Past column 375 (kWidth - 15) no dark pixel may appear, however long the name is.
    EXPECT_EQ(DarkPixels(kWidth - 15, 0, kWidth, 80), 0);  // the long name is clipped
    // Columns 64 to 79 must hold no dark pixel: text begins at column 80 or later.
    EXPECT_EQ(DarkPixels(64, 0, 80, 80), 0);               // nothing between image and text
  }
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<CERT_CARD> cards = {Card(u"a", 0), Card(u"b", 0), Card(u"c", 0)};
    // Initialize must succeed here, or every list test stops before use.
    ASSERT_EQ(list_.Initialize(DialogModule(), true, cards), S_OK);
  }
  CCertificateList list_;
};

// Each card covers [80k, 80k + 80): 79.9 is still card 0 and 80 is card 1. Both 240 (past the
// third card) and a negative coordinate give -1.
TEST_F(ListTest, PointsFindTheirCard) {
  struct Case {
    double x, y;
    int index;
  } cases[] = {{5, 0, 0},    {5, 79.9, 0}, {5, 80, 1},  {300, 239, 2},
               {5, 240, -1}, {5, -1, -1},  {-1, 10, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(list_.HitTest(c.x, c.y), c.index);
  }
}

// The selection starts at 0 and is clamped at both ends: Up at the top and Down at the bottom
// leave it unchanged, and an unhandled key such as 'a' leaves it at 2.
TEST_F(ListTest, KeysMoveTheSelectionWithinTheCards) {
  struct Case {
    guint key;
    int expected;
  } steps[] = {{GDK_KEY_Up, 0},   {GDK_KEY_Down, 1}, {GDK_KEY_Down, 2}, {GDK_KEY_Down, 2},
               {GDK_KEY_Home, 0}, {GDK_KEY_End, 2},  {GDK_KEY_a, 2}};
  EXPECT_EQ(list_.GetCurSel(), 0);
  for (const Case& s : steps) {
    list_.OnKeyDown(s.key);
    EXPECT_EQ(list_.GetCurSel(), s.expected) << s.key;
  }
}

TEST_F(ListTest, HoverSetsTheTooltipToTheNameAndDoubleClickOpensTheCard) {
  // y 90 lies in [80, 160), so card 1 is hovered.
  list_.OnMouseMove(10, 90);
  EXPECT_EQ(list_.GetHover(), 1);
  CairoSurfacePtr s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 300, 240));
  CairoPtr cr(cairo_create(s.get()));
  // The tooltip is read only after a draw, the point at which the test expects it to follow the
  // hovered card.
  list_.OnDrawItems(cr.get(), 300);
  EXPECT_EQ(list_.TooltipText(), u"b");
  list_.OnMouseLeave();
  EXPECT_EQ(list_.GetHover(), -1);

  std::vector<std::u16string> opened;
  list_.onOpenCard = [&](const CERT_CARD& c) { opened.push_back(c.wstrName); };
  // y 170 hits card 2 ("c"); y 250 is below all three cards and must not call onOpenCard.
  list_.OnLButtonDblClk(10, 170);
  list_.OnLButtonDblClk(10, 250);  // below the cards
  EXPECT_EQ(opened, std::vector<std::u16string>{u"c"});
  EXPECT_EQ(list_.GetCurSel(), 0);  // double-click does not select
}

// Seven details values: the row count must equal them, so the label string must split into exactly
// seven labels.
TEST(CertificateViewer, LabelsPairWithTheCardsValues) {
  CERT_CARD card;
  card.details = {u"CN=A", u"CN=CA", u"0a", u"from", u"to", u"1.2.3", u"ab"};
  struct Case {
    const char* lang;
    std::u16string firstLabel, lastLabel;
  } cases[] = {{"en_US.UTF-8", u"Subject", u"SHA-1 thumbprint"},
               {"zh_CN.UTF-8", u"使用者", u"SHA-1 指纹"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    // Restored to English at the end so later tests see English texts.
    venk::test::SetUiLanguage(c.lang);
    std::vector<std::pair<std::u16string, std::u16string>> rows;
    ASSERT_EQ(CertificateViewerRows(DialogModule(), card, rows), S_OK);
    ASSERT_EQ(rows.size(), card.details.size());
    EXPECT_EQ(rows.front(), std::make_pair(c.firstLabel, std::u16string(u"CN=A")));
    EXPECT_EQ(rows.back(), std::make_pair(c.lastLabel, std::u16string(u"ab")));
  }
  venk::test::SetUiLanguage("en_US.UTF-8");
}

// A null module has no resources, so image loading fails and Initialize returns that loader's
// code.
TEST(CertificateList, MissingImageFailsInitialisation) {
  CCertificateList list;
  EXPECT_EQ(list.Initialize(nullptr, true, {Card(u"a", 0)}), MakeHr(0x80070714));
}

}  // namespace
