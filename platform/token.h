// Tokens reached through PKCS#11 (the "pkcs11" CSP implementation): how a PIN
// is asked, and the propagation of the tokens' certificates into the user's
// personal store.
#pragma once

#include <string>

#include "platform/types.h"

// Asks a person for the PIN of the token labelled `tokenLabel` (UTF-8). 0 with
// the PIN in *pin; SCARD_W_CANCELLED_BY_USER when the person declines;
// NTE_SILENT_CONTEXT when no window can be shown.
using TokenPinPrompt = DWORD (*)(const std::string& tokenLabel, std::string* pin);

// The prompt the pkcs11 CSP uses when it must log in and a display is there;
// null (the default) asks nobody. A program with a user interface sets it once.
void SetTokenPinPrompt(TokenPinPrompt prompt);

// Forgets the PKCS#11 modules loaded so far, for a library about to be
// unloaded, whose records of them would otherwise be lost with it. Nothing is
// finalized or unloaded, since other code of the process may use the same
// module; a later call loads them again.
void ForgetTokenModules();

// Brings the personal store in line with the tokens present: each certificate
// kept with a key on a token of a pkcs11 provider is put in the current user's
// MY store with a key-provider record naming the provider and the container;
// a certificate whose record names a pkcs11 provider and whose token or key
// is gone leaves the store. *added and *removed (may be null) count the
// changes. The first failure is returned; the other providers are still done.
DWORD SyncTokenCertificates(DWORD* added, DWORD* removed);
