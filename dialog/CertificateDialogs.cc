/*
 * Wires the certificate selection dialog into the module's exported entry points.
 * CustomCryptUIDlgSelectCertificateFromStore checks its arguments and fills a SELECT_CERT_INIT,
 * using the active GTK window as owner when none is given. It then runs the dialog through
 * RunSelectCertificateDialog and turns an empty result into the thread's last error.
 * VenkDialogEntryPoints hands out one static table of these functions, with the token PIN prompt
 * and the active window lookup.
 */
#include "dialog/CertificateDialogs.h"

#include "dialog/TokenPinDialog.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "CertificateDialogs"

namespace {

// When more than one top-level window reports active, the last one in the list wins. The result is
// null when windowing cannot start or no window is active. g_list_free frees only the list, not
// the windows.
HWND ActiveGtkWindow() {
  if (!EnsureWindowing()) return nullptr;
  GList* all = gtk_window_list_toplevels();
  HWND active = nullptr;
  for (GList* l = all; l; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) active = HwndOf(GTK_WINDOW(l->data));
  g_list_free(all);
  return active;
}

}  // namespace

INT_PTR RunSelectCertificateDialog(const SELECT_CERT_INIT* pInit, PCCERT_CONTEXT* ppCertContext,
                                   HRESULT* phrErrorCode) {
  TraceHelperA trace("RunSelectCertificateDialog");
  CSelectCertificateDlg dlg;
  // A null pInit runs the dialog without an owner.
  const INT_PTR result = dlg.DoModal(pInit ? pInit->hWndOwner : nullptr, pInit);
  *ppCertContext = dlg.GetSelectedCertificate();
  *phrErrorCode = dlg.GetErrorCode();
  // A window that could not be made but left no code still reports a failure, so callers never see
  // -1 with S_OK.
  if (result == -1 && *phrErrorCode == S_OK) *phrErrorCode = ERROR_TLW_WITH_WSCHILD;
  return result;
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                                          HCERTSTORE hCertStore) {
  TraceHelperA trace("CustomCryptUIDlgSelectCertificateFromStore");
  if (!pParams || !hCertStore) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  SELECT_CERT_INIT init;
  init.hInstance = pParams->hInstance;
  init.hStore = hCertStore;
  init.hWndOwner = pParams->hWndOwner ? pParams->hWndOwner : ActiveGtkWindow();
  PCCERT_CONTEXT chosen = nullptr;
  HRESULT error = S_OK;
  RunSelectCertificateDialog(&init, &chosen, &error);
  if (!chosen) {
    // The dialog's own code is used when it gave one, otherwise E_INVALIDARG. The HRESULT is
    // stored as the last error unchanged.
    SetLastError(static_cast<DWORD>(error != S_OK ? error : E_INVALIDARG));
    VENK_TRACE_FAILURE(u"CustomCryptUIDlgSelectCertificateFromStore", u"RunSelectCertificateDialog",
                       u"no certificate chosen", error);
  }
  return chosen;
}

extern "C" __attribute__((visibility("default"))) const VENK_DIALOG_ENTRY_POINTS*
VenkDialogEntryPoints() {
  // Static, so the returned pointer stays valid for the life of the module; the first field holds
  // the table's size.
  static const VENK_DIALOG_ENTRY_POINTS table = {
      sizeof(VENK_DIALOG_ENTRY_POINTS),
      CustomCryptUIDlgSelectCertificateFromStore,
      ActiveGtkWindow,
      AskTokenPin,
  };
  return &table;
}
