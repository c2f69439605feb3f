/*
 * Checks the loader wrappers against the system math library and temporary files: export lookup,
 * the error each kind of failed load sets, null arguments, and how a scoped holder shares load
 * handles. The last test checks how GetSystemDirectoryW reports sizes, and that a folder name that
 * is not UTF-8 counts as a translation error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/kernel.h"
#include "tests/support/TempState.h"

namespace {

// Widens one byte at a time, so it is only right for ASCII input.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(LoadLibrary, ResolvesExportsOfALoadedLibrary) {
  HMODULE module = LoadLibraryW(u"libm.so.6");
  ASSERT_NE(module, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(module, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);

  // Cleared so the check below sees the error this lookup sets, not one left by an earlier call.
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(module, "no_such_export_here"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(LoadLibrary, FailuresCarryTheLoaderError) {
  venk::test::TempState state;
  const std::string garbage = state.root() + "/not-a-library.so";
  std::ofstream(garbage) << "plain text, no ELF header";

  // A bare name is never checked with stat, so it reads as not found; a folder passes stat but
  // cannot load, so it is a bad format.
  struct Case {
    const char* name;
    std::string path;
    DWORD error;
  } cases[] = {
      {"missing file", state.root() + "/absent.so", ERROR_MOD_NOT_FOUND},
      {"missing in search path", "libvenk-absent-library.so", ERROR_MOD_NOT_FOUND},
      {"not a library", garbage, ERROR_BAD_EXE_FORMAT},
      {"a folder", state.root(), ERROR_BAD_EXE_FORMAT},
      {"empty name", "", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(c.path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    // LoadLibraryW converts to UTF-8 and hands off to LoadLibraryA, so it must report the same
    // error.
    EXPECT_EQ(LoadLibraryW(Wide(c.path).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(FreeLibrary(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ScopedLibrary, FreesItsHandleOnceAndMovesOwnership) {
  // Each load raises the loader's count; a holder must drop exactly one.
  HMODULE first = LoadLibraryA("libm.so.6");
  ASSERT_NE(first, nullptr);
  {
    // Loading the same library again returns the same handle and raises the loader's count, so
    // this equals first.
    ScopedLibrary held(LoadLibraryA("libm.so.6"));
    ASSERT_EQ(held.get(), first);
    ScopedLibrary moved(std::move(held));
    // After the move only the new holder owns the handle, so it is freed once, at the end of the
    // scope.
    EXPECT_EQ(held.get(), nullptr);
    EXPECT_EQ(moved.get(), first);
  }
  // cos still resolves here, so the holder released only its own load and left first open.
  EXPECT_NE(GetProcAddress(first, "cos"), nullptr);
  EXPECT_EQ(FreeLibrary(first), TRUE);
}

TEST(GetSystemDirectoryW, ReportsTheSystemFolderAndTheSizeItNeeds) {
  venk::test::TempState state;
  const std::u16string expected = Wide(state.systemDir());
  // The needed size counts the terminator: a folder of 10 characters needs 11 units.
  const UINT needed = static_cast<UINT>(expected.size() + 1);

  EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), needed);
  std::u16string small(expected.size(), u'x');
  // A buffer one unit short gets back the needed size, not a length.
  EXPECT_EQ(GetSystemDirectoryW(small.data(), needed - 1), needed);

  std::u16string buffer(needed, u'x');
  ASSERT_EQ(GetSystemDirectoryW(buffer.data(), needed), needed - 1);
  EXPECT_EQ(buffer, expected + u'\0');

  // Bytes that are not valid UTF-8 make the conversion fail, so the call returns 0 and sets this
  // error.
  setenv("VENK_SYSTEM_DIR", "/tmp/\xff\xfe", 1);  // not UTF-8
  SetLastError(0);
  EXPECT_EQ(GetSystemDirectoryW(buffer.data(), needed), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

}  // namespace
