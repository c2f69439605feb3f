// Each deliverable registers its own compiled-in resources once at start-up,
// before anything loads a string; the module handle is that of the caller.
#pragma once

#include "platform/types.h"

namespace venk::res {
HMODULE RegisterOrvanaHostResources();
HMODULE RegisterDaviroHostResources();
}  // namespace venk::res
