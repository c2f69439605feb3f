// The dialogs as a module of their own: GTK and everything it brings is mapped
// only when a dialog is about to be shown. Callers include this header only;
// it needs no windowing headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypt32.h"

// A top-level window handle: a window of the dialog module, opaque here.
struct HWND__;
using HWND = HWND__*;

struct CUSTOM_SELECT_CERT_PARAMS {
  HINSTANCE hInstance = nullptr;
  HWND hWndOwner = nullptr;  // null: the active window
  BOOL fForceDialog = FALSE;
};

// What the module offers, one entry point per dialog. A new dialog is one more
// member at the end; cbSize tells a caller which members a module has.
struct VENK_DIALOG_ENTRY_POINTS {
  uint32_t cbSize;
  // The certificate chosen in the selection dialog (a new reference), or null
  // with the reason as the thread's last error.
  PCCERT_CONTEXT(*SelectCertificateFromStore)
  (const CUSTOM_SELECT_CERT_PARAMS* pParams, HCERTSTORE hCertStore);
  // The active (focused) top-level window of this process, or null.
  HWND (*ActiveWindow)();
  // A token's PIN asked in a window of its own (see dialog/TokenPinDialog.h).
  DWORD (*AskTokenPin)(const std::string& tokenLabel, std::string* pin);
};

// The module's table; what the module exports.
extern "C" const VENK_DIALOG_ENTRY_POINTS* VenkDialogEntryPoints();

// The dialog module's table, loaded on the first call: the dialogs linked into
// this program, else the module file beside the program (or the library that
// holds this code), else the one of the build. Null, with the last error
// ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND, when there is none.
const VENK_DIALOG_ENTRY_POINTS* LoadDialogModule();
// The table when it is loaded already, else null; never loads it.
const VENK_DIALOG_ENTRY_POINTS* LoadedDialogModule();

// A token's PIN through the dialog module, loaded now if it is not yet; fits
// SetTokenPinPrompt (platform/token.h). NTE_SILENT_CONTEXT without the module.
DWORD AskTokenPinInDialog(const std::string& tokenLabel, std::string* pin);
// Makes the pkcs11 CSP ask a token's PIN in the dialog module's window. Every
// front end calls it once at start, so a person is asked the same way whichever
// kit needs the token.
void UseTokenPinDialog();

// The active top-level window: none while no dialog module is loaded, since
// only the module makes windows.
HWND GetActiveWindow();

// The signing kit's certificate selection: a single candidate is taken as it
// is, several are offered in the selection dialog. The chosen certificate (a
// new reference) through ppCertContext. Cancel: 0xA0071002; no window:
// 0x8007057E; store failures: the platform's code.
HRESULT CustomCryptUIDlgSelectCertificate(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                          PCCERT_CONTEXT* ppCertContext,
                                          const std::vector<PCCERT_CONTEXT>& candidates);
