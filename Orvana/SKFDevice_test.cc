/*
 * Checks the SKF device layer in two parts: first the pure helpers (error mapping and name-list
 * parsing) on tables of cases, then connect, disconnect and release against a simulated vendor
 * library that the fixture installs and loads as a module. Device records hold a reference on
 * their module, so the tests follow both reference counts and the vendor calls the simulator
 * records, down to the library handle going away with the last module reference.
 */
#include "Orvana/SKFDevice.h"

#include <gtest/gtest.h>

#include <string>

#include "Orvana/KeyID.h"
#include "tests/skfsim/SkfSim.h"

namespace orvana {
namespace {

// The low byte is kept, the low four bits of the top byte become the second hex digit under a
// leading A, and the middle bytes are zeroed: 0x12345678 gives 0xA2000078 and 0xFFFFFFFF gives
// 0xAF0000FF. Zero alone maps to zero, so success stays success.
TEST(SkfErrorToResult, KeepsTheLowByteUnderTheSystemsPrefix) {
  const struct {
    ULONG skf;
    uint32_t expected;
  } cases[] = {
      {0x00000000, 0x00000000}, {0x0A000001, 0xAA000001}, {0x0A000023, 0xAA000023},
      {0x0A0000FF, 0xAA0000FF}, {0x12345678, 0xA2000078}, {0xFFFFFFFF, 0xAF0000FF},
      {0x00000001, 0xA0000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skf);
    EXPECT_EQ(SkfErrorToResult(c.skf), MakeHr(c.expected));
  }
}

// Names each end with a zero, and one more zero closes the list; only the first `claimed` bytes
// count, so "key1\0\0junk" with a claim of 6 yields "key1". Fewer than three bytes gets one code,
// while a missing final zero or a claim past the real size gets another.
TEST(SkParseNameList, JoinsNamesWithBars) {
  const struct {
    const char* name;
    std::string bytes;
    ULONG claimed;
    HRESULT expected;
    std::string list;
  } cases[] = {
      {"one name", std::string("key1\0\0", 6), 6, S_OK, "key1"},
      {"two names", std::string("key1\0key2\0\0", 11), 11, S_OK, "key1|key2"},
      {"empty names kept as bars", std::string("\0\0\0", 3), 3, S_OK, "|"},
      {"claim shorter than the buffer", std::string("key1\0\0junk", 10), 6, S_OK, "key1"},
      // Answers a library gets wrong.
      {"two bytes", std::string("\0\0", 2), 2, MakeHr(0xA0074005), ""},
      {"nothing", std::string(), 0, MakeHr(0xA0074005), ""},
      {"one final zero", std::string("key1\0", 5), 5, MakeHr(0xA0074004), ""},
      {"no final zero", std::string("key1"), 4, MakeHr(0xA0074004), ""},
      {"claim past the buffer", std::string("key1\0\0", 6), 7, MakeHr(0xA0074004), ""},
      {"huge claim", std::string("key1\0\0", 6), 0xFFFFFFFF, MakeHr(0xA0074004), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding the output shows that a refused list leaves it as it was rather than cleared.
    std::string list = "unchanged";
    EXPECT_EQ(SkParseNameList(c.bytes.data(), c.bytes.size(), c.claimed, list), c.expected);
    EXPECT_EQ(list, c.expected == S_OK ? c.list : "unchanged");
  }
}

// Missing records and tables, as a caller could hand them over.
TEST(SkfDeviceLayer, RefusesMissingRecords) {
  SKF_MODULE withoutTable;
  SKF_DEVICE* device = nullptr;
  std::string list;
  EXPECT_EQ(SkEnumDevice(nullptr, list), 87);
  EXPECT_EQ(SkEnumDevice(&withoutTable, list), 87);
  EXPECT_EQ(SkConnectDevice(nullptr, "key1", &device), 87);
  EXPECT_EQ(SkConnectDevice(&withoutTable, "key1", &device), 87);
  EXPECT_EQ(SkDisconnectDevice(device), 87);
  // A record that was never connected is refused too, and the caller's pointer is not cleared.
  SKF_DEVICE orphan;
  SKF_DEVICE* pOrphan = &orphan;
  EXPECT_EQ(SkDisconnectDevice(pOrphan), 87);
  EXPECT_EQ(pOrphan, &orphan);

  // One level up the plain error number becomes a result code.
  EXPECT_EQ(SKGetDevice(&withoutTable, &device), E_INVALIDARG);
  EXPECT_EQ(SKGetDevice(nullptr, &device), E_INVALIDARG);
  EXPECT_EQ(SKGetDevice(&withoutTable, nullptr), E_INVALIDARG);
  SKF_MODULE* module = nullptr;
  EXPECT_EQ(SKLoadModule(u"", &module), E_INVALIDARG);
  EXPECT_EQ(SKLoadModule(nullptr, &module), E_INVALIDARG);
  EXPECT_EQ(SKLoadModule(u"/x", nullptr), E_INVALIDARG);
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(device, nullptr);
}

// A simulated vendor library loaded through the module layer.
class LoadedSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.Configure("device key1 1 534e\ndevice key2 1 4b32\n");
    path_ = sim_.Install("SIM");
    // The path is widened one char per code unit, which keeps it intact only for single-byte
    // characters.
    ASSERT_EQ(SKLoadModule(std::u16string(path_.begin(), path_.end()).c_str(), &module_), S_OK);
  }
  void TearDown() override { SKReleaseModule(module_); }

  venk::test::SkfSim sim_;
  std::string path_;
  SKF_MODULE* module_ = nullptr;
};

// The simulator exports only some SKF functions; the load still succeeds, and the missing ones
// stay null in the entry table.
TEST_F(LoadedSim, ResolvesWhatTheLibraryExportsAndLeavesTheRestNull) {
  EXPECT_EQ(module_->strLibPath, path_);
  EXPECT_EQ(module_->lRefCount, 1);
  const SKF_ENTRY_POINTS& entry = *module_->pstEntryPoints;
  EXPECT_NE(entry.SKF_EnumDev, nullptr);
  EXPECT_NE(entry.SKF_GetDevState, nullptr);
  EXPECT_NE(entry.SKF_ConnectDev, nullptr);
  EXPECT_NE(entry.SKF_GetDevInfo, nullptr);
  EXPECT_NE(entry.SKF_DisConnectDev, nullptr);
  EXPECT_NE(entry.SKF_VerifyPIN, nullptr);
  EXPECT_NE(entry.SKF_CloseHandle, nullptr);
  EXPECT_EQ(entry.SKF_EnumApplication, nullptr);
  EXPECT_EQ(entry.SKF_ImportECCKeyPair, nullptr);
}

TEST_F(LoadedSim, EnumeratesPresentDevices) {
  std::string list;
  ASSERT_EQ(SkEnumDevice(module_, list), S_OK);
  EXPECT_EQ(list, "key1|key2");
}

TEST_F(LoadedSim, DeviceReferencesKeepTheLibraryLoaded) {
  SKF_DEVICE* device = nullptr;
  ASSERT_EQ(SkConnectDevice(module_, "key2", &device), S_OK);
  ASSERT_NE(device, nullptr);
  EXPECT_STREQ(device->pszDeviceName.get(), "key2");
  ASSERT_NE(device->pstDevInfo, nullptr);
  EXPECT_STREQ(device->pstDevInfo->Label, "key2");
  // The connected device holds its own module reference on top of the fixture's.
  EXPECT_EQ(module_->lRefCount, 2);

  // A shared device only loses a reference.
  device->lRefCount = 2;
  // With a count above one, only the count drops: the record survives, and no DisConnectDev
  // reaches the library, as the recorded calls show.
  ASSERT_EQ(SkDisconnectDevice(device), S_OK);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->lRefCount, 1);
  EXPECT_EQ(sim_.Calls(), "GetDevState key2; ConnectDev key2; GetDevInfo key2");

  // The last reference disconnects in the library, nulls the caller's pointer and returns the
  // module reference.
  ASSERT_EQ(SkDisconnectDevice(device), S_OK);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(module_->lRefCount, 1);

  // Releasing the last module reference must unload the library, seen as one fewer loaded handle.
  const size_t handles = LoadedLibraryHandles();
  SKReleaseModule(module_);
  EXPECT_EQ(module_, nullptr);
  EXPECT_EQ(LoadedLibraryHandles(), handles - 1) << "the library was not released";
  EXPECT_EQ(sim_.Calls(), "GetDevState key2; ConnectDev key2; GetDevInfo key2; DisConnectDev key2");
}

TEST_F(LoadedSim, FailedDisconnectKeepsTheRecord) {
  SKF_DEVICE* device = nullptr;
  ASSERT_EQ(SkConnectDevice(module_, "key1", &device), S_OK);
  sim_.AddConfig("fail DisConnectDev 0A000005\n");
  // The vendor error 0x0A000005 comes back through the same mapping as 0xAA000005, and both the
  // record and its module reference are kept.
  EXPECT_EQ(SkDisconnectDevice(device), MakeHr(0xAA000005));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(module_->lRefCount, 2);

  // Unlike the failed disconnect, SkReleaseDevice clears the pointer and gives back the module
  // reference.
  SkReleaseDevice(device);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(module_->lRefCount, 1);
}

}  // namespace
}  // namespace orvana
