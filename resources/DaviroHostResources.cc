/*
 * Pairs the enrollment host's string table with the enrollment chain data; the accessor exposes it
 * to tests, and registering returns the handle of the module holding it.
 */
#include "resources/Resources.h"
#include "resources/StringTable.h"

namespace venk::res {
namespace {
constexpr auto kStrings = BuildStringTable<kEnrollmentHost>();
const MODULE_RESOURCES kResources{kStrings, EnrollmentChainData()};
}  // namespace

const MODULE_RESOURCES& DaviroHostResources() { return kResources; }

HMODULE RegisterDaviroHostResources() {
  RegisterModuleResources(&kResources, &kResources);
  return GetModuleHandleFromAddress(&kResources);
}
}  // namespace venk::res
