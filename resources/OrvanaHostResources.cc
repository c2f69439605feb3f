/*
 * Pairs the signing host's string table with the signing dialog's data only, so this host carries
 * no chains or withdrawn lists; registering returns the handle of the module holding it.
 */
#include "resources/Resources.h"
#include "resources/StringTable.h"

namespace venk::res {
namespace {
constexpr auto kStrings = BuildStringTable<kSigningHost>();
const MODULE_RESOURCES kResources{kStrings, SigningDialogData()};
}  // namespace

const MODULE_RESOURCES& OrvanaHostResources() { return kResources; }

HMODULE RegisterOrvanaHostResources() {
  RegisterModuleResources(&kResources, &kResources);
  return GetModuleHandleFromAddress(&kResources);
}
}  // namespace venk::res
