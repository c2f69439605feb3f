/*
 * Tests the dialog's layout arithmetic and its init, OK and cancel steps without a window. A table
 * of card counts and screen heights checks FitLayout. DialogLogic puts three certificates into a
 * memory store, feeds them through OnInitDialog, and inspects the cards, texts, layout, result and
 * error code. Each test sets the UI language, which decides which resource texts are expected.
 */
#include "dialog/SelectCertificateDlg.h"

#include <gtest/gtest.h>

#include <memory>

#include "dialog/DialogTesting.h"

namespace {
using venk::test::CertHolder;
using venk::test::DialogModule;
using venk::test::NamedSpec;
using venk::test::SetUiLanguage;

TEST(FitLayout, ListShowsWhatTheScreenHolds) {
  const DIALOG_LAYOUT t = TemplateLayout();
  // Pins the template, so each case's expected change is its list height minus 429.
  ASSERT_EQ(t.list.height, 429);
  ASSERT_EQ(t.height, 535);
  struct Case {
    const char* name;
    size_t cards;
    int screen;
    int listHeight;
  } cases[] = {
      {"three on 1080", 3, 1080, 246},          {"seven on 1080", 7, 1080, 566},
      {"twenty on 1080: seven", 20, 1080, 566}, {"one", 1, 1080, 86},
      {"five on 768: three", 5, 768, 246},      {"too low a screen still shows one", 4, 400, 86},
  };
  // Each expected list is 80 pixels per visible card plus 6 for the frame. Seven on 1080 is min(7,
  // 580 / 80 = 7), giving 566, and twenty is capped at those 7. Five on 768 is min(5, 268 / 80 =
  // 3), giving 246. A 400 screen gives a negative fit and falls back to one card, 86.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DIALOG_LAYOUT l = t;
    FitLayout(l, c.cards, c.screen);
    const int delta = c.listHeight - t.list.height;
    EXPECT_EQ(l.list.height, c.listHeight);
    EXPECT_EQ(l.height, t.height + delta);
    EXPECT_EQ(l.ok.y, t.ok.y + delta);
    EXPECT_EQ(l.cancel.y, t.cancel.y + delta);
    // Centring uses the new height, for example (1080 - 352) / 2 = 364 for three cards.
    EXPECT_EQ(l.screenY, (c.screen - l.height) / 2);
    EXPECT_EQ(l.width, t.width);  // width and left edges stay
    EXPECT_EQ(l.list.x, t.list.x);
    EXPECT_EQ(l.ok.x, t.ok.x);
    EXPECT_EQ(l.list.y, t.list.y);
  }
}

struct StoreDeleter {
  // Closes the memory store when store_ releases it.
  void operator()(void* s) const { CertCloseStore(s, 0); }
};
using StorePtr = std::unique_ptr<void, StoreDeleter>;

// Three candidates in a memory store, added in an order the sort changes.
class DialogLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUiLanguage("en_US.UTF-8");
    // Opens an empty in-memory store; the three certificates go in below in their declared order.
    store_.reset(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    ASSERT_NE(store_, nullptr);
    for (const auto& c : certs_)
      ASSERT_TRUE(
          CertAddCertificateContextToStore(store_.get(), c->get(), CERT_STORE_ADD_ALWAYS, nullptr));
    init_.hInstance = DialogModule();
    init_.hStore = store_.get();
  }
  // Restores English so that a test which switched language does not change the next test's
  // resource texts.
  void TearDown() override { SetUiLanguage("en_US.UTF-8"); }
  // Reads the card names in display order from the list the dialog initialised.
  static std::vector<std::u16string> Names(CSelectCertificateDlg& dlg) {
    std::vector<std::u16string> names;
    for (const CERT_CARD& c : dlg.List().Cards()) names.push_back(c.wstrName);
    return names;
  }
  // Declared out of order, so sorting must move Alice to the front and carol to the end.
  std::unique_ptr<CertHolder> certs_[3] = {
      std::make_unique<CertHolder>(NamedSpec("carol", "Org C", 3)),
      std::make_unique<CertHolder>(NamedSpec("Alice", "Org A", 1)),
      std::make_unique<CertHolder>(NamedSpec("bob", "Org B", 2))};
  StorePtr store_;
  SELECT_CERT_INIT init_;
};

// At 1080 pixels all three cards fit, so the list is 246 and the window is 535 - 183 = 352.
TEST_F(DialogLogic, InitialisationShowsSortedCardsWithTheFirstSelected) {
  CSelectCertificateDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog(&init_, 1080));
  EXPECT_EQ(dlg.GetErrorCode(), S_OK);
  EXPECT_EQ(Names(dlg), (std::vector<std::u16string>{u"Alice", u"bob", u"carol"}));
  EXPECT_EQ(dlg.List().Cards()[0].wstrIssuer, u"Issuer: Org A");
  EXPECT_EQ(dlg.List().GetCurSel(), 0);
  EXPECT_EQ(dlg.Heading(), u"Select a Certificate");
  EXPECT_EQ(dlg.Texts().title, u"Windows Security");
  EXPECT_EQ(dlg.Layout().list.height, 246);
  EXPECT_EQ(dlg.Layout().height, 352);
}

TEST_F(DialogLogic, RecordTextsReplaceTheResourceTexts) {
  // Simplified Chinese makes the resource texts differ from the English record texts, so each
  // replacement can be told apart from the text it replaces.
  SetUiLanguage("zh_CN.UTF-8");
  const std::u16string longHeading(200, u'h');
  struct Case {
    const char* name;
    const char16_t *title, *heading, *ok, *cancel;
    DIALOG_TEXTS texts;
    std::u16string expectedHeading;
  } cases[] = {
      {"resource texts",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {u"Windows 安全", u"确定", u"取消"},
       u"选择证书"},
      {"given texts",
       u"Sign",
       u"Pick one",
       u"Use",
       u"Stop",
       {u"Sign", u"Use", u"Stop"},
       u"Pick one"},
      {"heading cut to 127",
       nullptr,
       longHeading.c_str(),
       nullptr,
       nullptr,
       {u"Windows 安全", u"确定", u"取消"},
       std::u16string(127, u'h')},
  };
  // Each case copies the fixture's record and uses a fresh dialog, so no text carries over from
  // one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SELECT_CERT_INIT init = init_;
    init.pwszTitle = c.title;
    init.pwszHeading = c.heading;
    init.pwszOK = c.ok;
    init.pwszCancel = c.cancel;
    CSelectCertificateDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog(&init, 1080));
    EXPECT_EQ(dlg.Texts().title, c.texts.title);
    EXPECT_EQ(dlg.Texts().ok, c.texts.ok);
    EXPECT_EQ(dlg.Texts().cancel, c.texts.cancel);
    EXPECT_EQ(dlg.Heading(), c.expectedHeading);
  }
}

TEST_F(DialogLogic, OkReturnsTheSelectedCardsCertificate) {
  CSelectCertificateDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog(&init_, 1080));
  // Down moves the selection from Alice to bob, which is certs_[2] in declaration order.
  dlg.List().OnKeyDown(GDK_KEY_Down);
  dlg.OnOK();
  EXPECT_EQ(dlg.Result(), IDOK);
  EXPECT_EQ(dlg.GetErrorCode(), S_OK);
  PCCERT_CONTEXT chosen = dlg.GetSelectedCertificate();
  ASSERT_NE(chosen, nullptr);
  const PCCERT_CONTEXT bob = certs_[2]->get();
  // Compares the returned context with bob's by length and encoded bytes.
  ASSERT_EQ(chosen->cbCertEncoded, bob->cbCertEncoded);
  EXPECT_EQ(memcmp(chosen->pbCertEncoded, bob->pbCertEncoded, bob->cbCertEncoded), 0);
  EXPECT_EQ(dlg.GetSelectedCertificate(), nullptr);  // handed over once
  // The caller owns the handed-over reference and frees it.
  CertFreeCertificateContext(chosen);
}

TEST_F(DialogLogic, CancelRecordsTheCancelCode) {
  CSelectCertificateDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog(&init_, 1080));
  dlg.OnCancel();
  EXPECT_EQ(dlg.Result(), IDCANCEL);
  EXPECT_EQ(dlg.GetErrorCode(), MakeHr(0x20001002));
  EXPECT_EQ(dlg.GetSelectedCertificate(), nullptr);
}

// Failed initialisation ends through the cancel path.
TEST_F(DialogLogic, InitialisationFailuresEndAsCancelled) {
  // Clearing the module makes init fail at a resource-loading step, and clearing the store makes
  // LoadCertificates return E_INVALIDARG.
  SELECT_CERT_INIT noResources = init_;
  noResources.hInstance = nullptr;
  SELECT_CERT_INIT noStore = init_;
  noStore.hStore = nullptr;
  struct Case {
    const char* name;
    const SELECT_CERT_INIT* init;
  } cases[] = {{"no record", nullptr}, {"no resources", &noResources}, {"no store", &noStore}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSelectCertificateDlg dlg;
    EXPECT_FALSE(dlg.OnInitDialog(c.init, 1080));
    EXPECT_EQ(dlg.Result(), IDCANCEL);
    // Whichever step failed, the recorded code is the cancel code and no cards remain.
    EXPECT_EQ(dlg.GetErrorCode(), MakeHr(0x20001002));
    EXPECT_TRUE(dlg.List().Cards().empty());
  }
}

}  // namespace
