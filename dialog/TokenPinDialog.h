// The PIN of a token, asked in a small window of its own.
#pragma once

#include <string>

#include "platform/types.h"

// Shows a modal window asking for the PIN of the token labelled `tokenLabel`
// (UTF-8). 0 with the PIN in *pin; SCARD_W_CANCELLED_BY_USER when the person
// cancels or closes it; NTE_SILENT_CONTEXT when no window can be shown. Fits
// SetTokenPinPrompt (platform/token.h).
DWORD AskTokenPin(const std::string& tokenLabel, std::string* pin);
