/*
 * Gives the signing plug-in its string table plus the dialog data followed by the signing chain
 * data, joined once into one list.
 */
#include <vector>

#include "resources/Resources.h"
#include "resources/StringTable.h"

namespace venk::res {
namespace {
constexpr auto kStrings = BuildStringTable<kSigningPlugin>();
// The dialog's images and texts, then the chain maintenance data.
std::span<const RESOURCE_DATA> PluginData() {
  // Built on the first call and kept in a function-local static, so the span stored in kResources
  // stays valid for the whole run.
  static const std::vector<RESOURCE_DATA> data = [] {
    std::vector<RESOURCE_DATA> all(SigningDialogData().begin(), SigningDialogData().end());
    all.insert(all.end(), SigningChainData().begin(), SigningChainData().end());
    return all;
  }();
  return data;
}
const MODULE_RESOURCES kResources{kStrings, PluginData()};
}  // namespace

const MODULE_RESOURCES& OrvanaPluginResources() { return kResources; }

HMODULE RegisterOrvanaPluginResources() {
  RegisterModuleResources(&kResources, &kResources);
  return GetModuleHandleFromAddress(&kResources);
}
}  // namespace venk::res
