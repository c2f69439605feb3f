// The enrollment host's commands and dispatch table.
#pragma once

#include <span>

#include "Daviro/CryptoAgent.h"
#include "nmhost/HostLoop.h"

std::span<const DispatchEntry<daviro::CCryptoAgent>> EnrollmentDispatchTable();
// The "-i" branch: installs the shipped CA chains.
HRESULT InstallCAChains();
