// The signing host's commands and dispatch table.
#pragma once

#include <span>

#include "Orvana/CryptoAgent.h"
#include "nmhost/HostLoop.h"

std::span<const DispatchEntry<orvana::CCryptoAgent>> SigningDispatchTable();
