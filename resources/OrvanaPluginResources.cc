#include "resources/Resources.h"
#include "resources/StringTable.h"

namespace venk::res {
namespace {
constexpr auto kStrings = BuildStringTable<kSigningPlugin>();
const MODULE_RESOURCES kResources{kStrings, SigningDialogData()};
}  // namespace

const MODULE_RESOURCES& OrvanaPluginResources() { return kResources; }

HMODULE RegisterOrvanaPluginResources() {
  RegisterModuleResources(&kResources, &kResources);
  return GetModuleHandleFromAddress(&kResources);
}
}  // namespace venk::res
