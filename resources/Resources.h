// Each deliverable registers its own compiled-in resources once at start-up,
// before anything loads a string; the module handle returned is the caller's.
#pragma once

#include "platform/kernel.h"

namespace venk::res {
const MODULE_RESOURCES& OrvanaHostResources();
const MODULE_RESOURCES& OrvanaPluginResources();
const MODULE_RESOURCES& DaviroHostResources();
const MODULE_RESOURCES& DaviroPluginResources();

HMODULE RegisterOrvanaHostResources();
HMODULE RegisterOrvanaPluginResources();
HMODULE RegisterDaviroHostResources();
HMODULE RegisterDaviroPluginResources();

// Dialog 101's texts and PNG images 105-107 of the signing deliverables.
std::span<const RESOURCE_DATA> SigningDialogData();
}  // namespace venk::res
