/*
 * Pairs the enrollment plug-in's string table with the same enrollment chain data as the host;
 * registering returns the handle of the module holding it.
 */
#include "resources/Resources.h"
#include "resources/StringTable.h"

namespace venk::res {
namespace {
constexpr auto kStrings = BuildStringTable<kEnrollmentPlugin>();
const MODULE_RESOURCES kResources{kStrings, EnrollmentChainData()};
}  // namespace

const MODULE_RESOURCES& DaviroPluginResources() { return kResources; }

HMODULE RegisterDaviroPluginResources() {
  RegisterModuleResources(&kResources, &kResources);
  return GetModuleHandleFromAddress(&kResources);
}
}  // namespace venk::res
