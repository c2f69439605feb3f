/*
 * Tests the selection entry points without a display. It checks that one candidate is returned
 * without any window, and that two candidates or a forced dialog fail when no window can be made.
 * It also checks that missing arguments give their error codes. CustomCryptUIDlgSelectCertificate
 * takes the candidates as a list, while the store-based entry point takes a store.
 */
#include "dialog/CertificateDialogs.h"

#include <gtest/gtest.h>

#include "dialog/DialogTesting.h"

namespace {
using venk::test::CertHolder;
using venk::test::DialogModule;
using venk::test::NamedSpec;

TEST(SelectCertificate, OneCandidateIsTakenWithoutADialog) {
  CertHolder only(NamedSpec("Alice", "Org", 1));
  CUSTOM_SELECT_CERT_PARAMS params{DialogModule(), nullptr, FALSE};
  PCCERT_CONTEXT chosen = nullptr;
  // One candidate with the dialog not forced is chosen directly. The caller then owns the returned
  // context, hence the free below.
  ASSERT_EQ(CustomCryptUIDlgSelectCertificate(&params, &chosen, {only.get()}), S_OK);
  EXPECT_EQ(chosen, only.get());
  CertFreeCertificateContext(chosen);
}

// This test program never has a display: the window cannot be made.
TEST(SelectCertificate, WithoutADisplayTheWindowCannotBeMade) {
  // Both are cleared so GTK finds no display even when the test environment has one.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  CertHolder a(NamedSpec("Alice", "Org", 1)), b(NamedSpec("Bob", "Org", 2));
  struct Case {
    const char* name;
    std::vector<PCCERT_CONTEXT> candidates;
    BOOL force;
  } cases[] = {{"two candidates", {a.get(), b.get()}, FALSE},
               {"one candidate, dialog forced", {a.get()}, TRUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUSTOM_SELECT_CERT_PARAMS params{DialogModule(), nullptr, c.force};
    PCCERT_CONTEXT chosen = nullptr;
    // Both cases fail with the same code and leave chosen null.
    EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&params, &chosen, c.candidates),
              MakeHr(0x8007057E));
    EXPECT_EQ(chosen, nullptr);
  }
  SELECT_CERT_INIT init;
  PCCERT_CONTEXT chosen = nullptr;
  HRESULT error = S_OK;
  // A default init has no owner; the window still cannot be made. The dialog leaves no code of its
  // own, so the substituted error is what comes back.
  EXPECT_EQ(RunSelectCertificateDialog(&init, &chosen, &error), -1);
  EXPECT_EQ(error, 1406);
}

TEST(SelectCertificate, MissingArguments) {
  PCCERT_CONTEXT chosen = nullptr;
  CUSTOM_SELECT_CERT_PARAMS params{DialogModule(), nullptr, FALSE};
  EXPECT_EQ(CustomCryptUIDlgSelectCertificate(nullptr, &chosen, {}), E_INVALIDARG);
  EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&params, nullptr, {}), E_INVALIDARG);
  // Cleared first so the check proves the call itself set the last error.
  SetLastError(0);
  EXPECT_EQ(CustomCryptUIDlgSelectCertificateFromStore(&params, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
}

}  // namespace
