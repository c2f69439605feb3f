// The signing kit's certificate selection: a single candidate is taken as it
// is, several are offered in the selection dialog.
#pragma once

#include <vector>

#include "dialog/FoundationLibrary.h"
#include "dialog/SelectCertificateDlg.h"
#include "platform/crypt32.h"

struct CUSTOM_SELECT_CERT_PARAMS {
  HINSTANCE hInstance = nullptr;
  HWND hWndOwner = nullptr;  // null: the active window
  BOOL fForceDialog = FALSE;
};

// The chosen certificate (a new reference) through ppCertContext. Cancel:
// 0xA0071002; no window: 0x8007057E; store failures: the platform's code.
HRESULT CustomCryptUIDlgSelectCertificate(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                          PCCERT_CONTEXT* ppCertContext,
                                          const std::vector<PCCERT_CONTEXT>& candidates);

// The chosen certificate, or null with the reason as the thread's last error.
PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                                          HCERTSTORE hCertStore);

// One modal run of dialog 101; the modal result (-1: no window).
INT_PTR RunSelectCertificateDialog(const SELECT_CERT_INIT* pInit, PCCERT_CONTEXT* ppCertContext,
                                   HRESULT* phrErrorCode);
