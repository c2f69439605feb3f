/*
 * Runs GetKeyID against a simulated SKF library installed as the "ABC" key type in a temporary
 * system folder. Each check compares the result code, the identifier handed back and the log of
 * SKF calls the simulator recorded. The table cases also check that the count of loaded library
 * handles is unchanged afterwards. As the cases show, a config line "device <name> <state> <serial
 * hex>" adds a device, where state 0 means not present, and "fail <call> <code>" makes one call
 * return an SKF error.
 */
#include "Orvana/KeyID.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Misc.h"
#include "tests/skfsim/SkfSim.h"
#include "tests/support/TempState.h"

namespace orvana {
namespace {

using venk::test::SkfSim;

// UTF-8 to UTF-16 through UTF8ToUTF16; the length it reports is dropped, so only the text is used
// to build expected identifiers and paths.
std::u16string Utf16(const std::string& text) {
  std::u16string out;
  int32_t len = 0;
  UTF8ToUTF16(text.c_str(), out, len);
  return out;
}

// The full log of a single-device read. DisConnectDev key1 stays in it when GetDevInfo fails,
// because the connect step lets the device go on any later failure.
constexpr const char* kOneKeyCalls =
    "EnumDev size; EnumDev list; GetDevState key1; ConnectDev key1; GetDevInfo key1; "
    "DisConnectDev key1";

// variant picks a simulator build, some lacking one export; config sets its devices and faults;
// calls is the expected call log, empty when no SKF call may happen.
struct Case {
  const char* name;
  const char* variant;
  std::string config;
  HRESULT expected;
  std::u16string keyId;
  const char* calls;
};

TEST(GetKeyID, ReadsTheSerialNumberOfTheOnePresentDevice) {
  // SKF errors come back through SkfErrorToResult, e.g. 0x0A000023 & 0x0F0000FF = 0x0A000023, |
  // 0xA0000000 = 0xAA000023. A size answer of 2 is refused before any listing, with 0xA0074005.
  // 4294967295 exceeds SKF_MAX_NAME_LIST and is refused before any allocation, with 0xA0074004. A
  // failed disconnect after a successful read still gives S_OK.
  const Case cases[] = {
      {"one device", "full", "device key1 1 534e30303031\n", S_OK, u"SN0001", kOneKeyCalls},
      {"one device among empty names", "full", "device key1 1 41\nlist 006b657931000000\n", S_OK,
       u"A", kOneKeyCalls},
      {"size query larger than the list", "full", "device key1 1 41\nlistsize 40\n", S_OK, u"A",
       kOneKeyCalls},
      {"no device listed", "full", "", MakeHr(0xA0074005), u"", "EnumDev size"},
      {"only empty names", "full", "list 000000\n", MakeHr(0x80070004), u"",
       "EnumDev size; EnumDev list"},
      {"two devices", "full", "device key1 1 41\ndevice key2 1 42\n", MakeHr(0xA0071601), u"",
       "EnumDev size; EnumDev list"},
      {"device not present", "full", "device key1 0 41\n", MakeHr(0xA0074005), u"",
       "EnumDev size; EnumDev list; GetDevState key1"},
      // Name lists the library gets wrong.
      {"size query of two bytes", "full", "device key1 1 41\nlistsize 2\n", MakeHr(0xA0074005), u"",
       "EnumDev size"},
      {"listing of two bytes", "full", "device key1 1 41\nlistclaim 2\n", MakeHr(0xA0074005), u"",
       "EnumDev size; EnumDev list"},
      {"list without its final zeros", "full", "list 6b6579310041\n", MakeHr(0xA0074004), u"",
       "EnumDev size; EnumDev list"},
      {"listing claims more than its buffer", "full", "device key1 1 41\nlistclaim 4096\n",
       MakeHr(0xA0074004), u"", "EnumDev size; EnumDev list"},
      {"size query beyond any name list", "full", "device key1 1 41\nlistsize 4294967295\n",
       MakeHr(0xA0074004), u"", "EnumDev size"},
      {"size query too small", "full", "device key1 1 41\nlistsize 4\n", MakeHr(0xAA000020), u"",
       "EnumDev size; EnumDev list"},
      // Each SKF call failing.
      {"size query fails", "full", "device key1 1 41\nfail EnumDevSize 0A000023\n",
       MakeHr(0xAA000023), u"", "EnumDev size"},
      {"listing fails", "full", "device key1 1 41\nfail EnumDevList 0A000001\n", MakeHr(0xAA000001),
       u"", "EnumDev size; EnumDev list"},
      {"state query fails", "full", "device key1 1 41\nfail GetDevState 0A000002\n",
       MakeHr(0xAA000002), u"", "EnumDev size; EnumDev list; GetDevState key1"},
      {"connect fails", "full", "device key1 1 41\nfail ConnectDev 0A000023\n", MakeHr(0xAA000023),
       u"", "EnumDev size; EnumDev list; GetDevState key1; ConnectDev key1"},
      {"device information fails and the device is let go", "full",
       "device key1 1 41\nfail GetDevInfo 0A000004\n", MakeHr(0xAA000004), u"", kOneKeyCalls},
      {"disconnect fails after the serial was read", "full",
       "device key1 1 534e\nfail DisConnectDev 0A000005\n", S_OK, u"SN", kOneKeyCalls},
      // Libraries without some export.
      {"without SKF_EnumDev", "without_SKF_EnumDev", "device key1 1 41\n", MakeHr(0xA0074003), u"",
       ""},
      {"without SKF_GetDevState", "without_SKF_GetDevState", "device key1 1 41\n",
       MakeHr(0xA0074003), u"", "EnumDev size; EnumDev list"},
      {"without SKF_ConnectDev", "without_SKF_ConnectDev", "device key1 1 41\n", MakeHr(0xA0074003),
       u"", "EnumDev size; EnumDev list"},
      {"without SKF_GetDevInfo", "without_SKF_GetDevInfo", "device key1 1 41\n",
       KEYID_E_NO_DEVICE_INFO, u"",
       "EnumDev size; EnumDev list; GetDevState key1; ConnectDev key1; DisConnectDev key1"},
      {"without SKF_DisConnectDev", "without_SKF_DisConnectDev", "device key1 1 41\n", S_OK, u"A",
       "EnumDev size; EnumDev list; GetDevState key1; ConnectDev key1; GetDevInfo key1"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh simulator. keyId starts as "stale" to prove GetKeyID overwrites it,
    // with the empty string on failure.
    SCOPED_TRACE(c.name);
    SkfSim sim;
    sim.Install("ABC", c.variant);
    sim.Configure(c.config);
    std::u16string keyId = u"stale";
    // Taken just before the call, so any module left loaded on any path, failures included, shows
    // as a difference.
    const size_t handles = LoadedLibraryHandles();
    EXPECT_EQ(GetKeyID(u"ABC", keyId), c.expected);
    EXPECT_EQ(keyId, c.keyId);
    EXPECT_EQ(sim.Calls(), c.calls);
    EXPECT_EQ(LoadedLibraryHandles(), handles) << "the SKF library was not released";
  }
}

// Serial bytes pass through GetDeviceSerialNumber. Reading stops at the first zero byte or at the
// end of the 32-byte field, so a 33rd byte is cut. The 0xff byte, not valid UTF-8, turns into
// U+FFFD; "-" gives an empty serial.
TEST(GetKeyID, SerialNumberFormats) {
  const struct {
    const char* name;
    const char* serialHex;
    std::u16string keyId;
  } cases[] = {
      {"empty", "-", u""},
      {"stops at the first zero byte", "4142004344", u"AB"},
      {"32 characters without a terminator",
       "3031323334353637383961626364656630313233343536373839616263646566",
       u"0123456789abcdef0123456789abcdef"},
      {"longer than the field",
       "303132333435363738396162636465663031323334353637383961626364656658",
       u"0123456789abcdef0123456789abcdef"},
      {"UTF-8 text", "e5af86e992a53031",
       Utf16("\xe5\xaf\x86\xe9\x92\xa5"
             "01")},
      {"not UTF-8", "41ff42", u"A\uFFFDB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkfSim sim;
    sim.Install("ABC");
    sim.Configure(std::string("device key1 1 ") + c.serialHex + "\n");
    std::u16string keyId;
    EXPECT_EQ(GetKeyID(u"ABC", keyId), S_OK);
    EXPECT_EQ(keyId, c.keyId);
  }
}

// Three ways the library cannot be loaded: no file, a file that is no shared library, and a system
// folder whose name cannot be converted. Each one fails before any SKF call.
TEST(GetKeyID, LibraryThatCannotBeLoaded) {
  SkfSim sim;
  sim.Configure("device key1 1 41\n");
  std::u16string keyId = u"stale";
  EXPECT_EQ(GetKeyID(u"ABC", keyId), MakeHr(0x8007007E));  // not installed
  EXPECT_EQ(keyId, u"");

  // A plain text file under the expected library name, so the path resolves but loading fails.
  std::ofstream(sim.state().systemDir() + "/VENK_ABC_GMAPI.so") << "not a shared library";
  EXPECT_EQ(GetKeyID(u"ABC", keyId), MakeHr(0x800700C1));
  EXPECT_EQ(keyId, u"");

  // This call takes the system folder from VENK_SYSTEM_DIR; the 0xff byte makes that name
  // unreadable.
  setenv("VENK_SYSTEM_DIR", "/tmp/\xff", 1);  // a folder the platform cannot name
  EXPECT_EQ(GetKeyID(u"ABC", keyId), MakeHr(0x8007054F));
  // The log stays empty across all three attempts.
  EXPECT_EQ(sim.Calls(), "");
}

// The key type names a file inside the system folder and nothing else.
TEST(GetKeyID, KeyTypesThatAreNotAPlainFileName) {
  // Null, empty and any type holding "/", "\", ":" or ".." is refused with E_INVALIDARG before a
  // path is built.
  SkfSim sim;
  sim.Configure("device key1 1 41\n");
  // Libraries where each traversal would land, so a wrong load shows in the log.
  std::filesystem::create_directories(sim.state().systemDir() + "/VENK_a");
  // Working libraries are placed where "a/b" and "/../../x" would resolve, so a refusal that let
  // one through would leave calls in the log checked below.
  std::filesystem::copy_file(SkfSim::Build(), sim.state().systemDir() + "/VENK_a/b_GMAPI.so");
  std::filesystem::copy_file(SkfSim::Build(), sim.state().root() + "/x_GMAPI.so");
  const struct {
    const char* name;
    const char16_t* keyType;
  } refused[] = {
      {"null", nullptr},       {"empty", u""},
      {"slash", u"a/b"},       {"parent folder", u"/../../x"},
      {"two dots", u"a..b"},   {"only two dots", u".."},
      {"backslash", u"a\\b"},  {"colon", u"C:x"},
      {"absolute", u"/tmp/x"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::u16string keyId = u"stale";
    EXPECT_EQ(GetKeyID(c.keyType, keyId), E_INVALIDARG);
    EXPECT_EQ(keyId, u"");
  }
  EXPECT_EQ(sim.Calls(), "");
}

// The type goes into the file name unchanged, with no case folding or trimming. "abc" and "ABC "
// miss the installed file, and a full-width solidus or a single dot passes because only the listed
// separators and ".." are refused.
TEST(GetKeyID, KeyTypeIsUsedAsWrittenInTheFileName) {
  SkfSim sim;
  sim.Configure("device key1 1 41\n");
  sim.Install("ABC");
  // Look-alike separators are ordinary characters of one file name.
  sim.Install(
      "a\xef\xbc\x8f"
      "b");  // FULLWIDTH SOLIDUS
  sim.Install(".");

  const struct {
    const char* name;
    std::u16string keyType;
    HRESULT expected;
  } cases[] = {
      {"as installed", u"ABC", S_OK},
      {"case is kept", u"abc", MakeHr(0x8007007E)},
      {"fullwidth solidus", u"a\uFF0Fb", S_OK},
      {"one dot", u".", S_OK},
      {"trailing space", u"ABC ", MakeHr(0x8007007E)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string keyId;
    EXPECT_EQ(GetKeyID(c.keyType.c_str(), keyId), c.expected);
    // Every successful case reads the one configured device, whose serial 41 gives "A".
    EXPECT_EQ(keyId, c.expected == S_OK ? u"A" : u"");
  }
}

// The name is "VENK_<type>_GMAPI.so", and the path is the system folder joined to it with "/". A
// traversing or empty type is refused, as is an empty or null library name.
TEST(GetKeyID, LibraryPathIsInTheSystemFolder) {
  venk::test::TempState state;
  std::u16string name, path;
  ASSERT_EQ(GetDLLNameByKeyNumber("ABC", name), S_OK);
  EXPECT_EQ(name, u"VENK_ABC_GMAPI.so");
  ASSERT_EQ(GetLibraryPath(name.c_str(), path), S_OK);
  EXPECT_EQ(path, Utf16(state.systemDir()) + u"/VENK_ABC_GMAPI.so");

  // Invalid arguments.
  EXPECT_EQ(GetDLLNameByKeyNumber("../x", name), E_INVALIDARG);
  EXPECT_EQ(GetDLLNameByKeyNumber("", name), E_INVALIDARG);
  EXPECT_EQ(GetLibraryPath(u"", path), E_INVALIDARG);
  EXPECT_EQ(GetLibraryPath(nullptr, path), E_INVALIDARG);
}

}  // namespace
}  // namespace orvana
