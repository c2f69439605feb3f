// Which chain documents and withdrawn CA lists each deliverable carries.
#include <gtest/gtest.h>

#include <algorithm>

#include "resources/ChainIds.h"
#include "resources/Resources.h"

namespace {

using namespace venk::res;

// Gives each n its own non-null handle, so several tables can be registered in one process; for
// example, n = 1 yields 0x101000.
HMODULE Fake(uintptr_t n) { return reinterpret_cast<HMODULE>(n * 0x1000 + 0x100000); }

TEST(ChainResources, CarriedByDeliverable) {
  const struct {
    const char* name;
    const MODULE_RESOURCES* resources;
    std::vector<UINT> chains;
  } cases[] = {
      {"signing host", &OrvanaHostResources(), {}},
      {"signing plug-in", &OrvanaPluginResources(), {104, 105}},
      {"enrollment host", &DaviroHostResources(), {208, 209, 210, 211}},
      {"enrollment plug-in", &DaviroPluginResources(), {208, 209, 210, 211}},
  };
  // Handles are numbered in case order, from the signing host at 1 to the enrollment plug-in at 4.
  // The byte checks below rely on Fake(2) and Fake(3) staying the signing plug-in and the
  // enrollment host.
  uintptr_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HMODULE module = Fake(++n);
    RegisterModuleResourcesAs(module, c.resources);
    for (UINT id : {104u, 105u, 208u, 209u, 210u, 211u}) {
      // Each listed id must load non-empty, and every other of the six ids must be absent.
      const bool carried = std::find(c.chains.begin(), c.chains.end(), id) != c.chains.end();
      EXPECT_EQ(!LoadResourceData(module, kChainResourceType, id).empty(), carried) << id;
    }
    // A deliverable carries the withdrawn lists exactly when it carries some chain, so the signing
    // host has neither.
    for (UINT id : {kDiscardListRsa, kDiscardListSm2})
      EXPECT_EQ(!LoadResourceData(module, kDiscardListType, id).empty(), !c.chains.empty());
  }
  // The signing plug-in's documents are the enrollment kit's RSA ones.
  auto bytes = [](HMODULE m, UINT id) {
    std::span<const uint8_t> s = LoadResourceData(m, kChainResourceType, id);
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  EXPECT_EQ(bytes(Fake(2), 104), bytes(Fake(3), 208));
  EXPECT_EQ(bytes(Fake(2), 105), bytes(Fake(3), 210));
  // Keeps the two equalities above from passing merely because all the documents are alike.
  EXPECT_NE(bytes(Fake(3), 208), bytes(Fake(3), 210));
}

}  // namespace
