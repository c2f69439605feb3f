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
// Chain documents 208-211 and the withdrawn CA lists of the enrollment kit.
std::span<const RESOURCE_DATA> EnrollmentChainData();
// Chain documents 104 and 105 and the withdrawn CA lists of the signing plug-in.
std::span<const RESOURCE_DATA> SigningChainData();
}  // namespace venk::res
