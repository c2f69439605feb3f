// The signing kit's certificate selection dialog, inside the dialog module
// (CustomCryptUIDlgSelectCertificate, in DialogModule.h, is its way in).
#pragma once

#include <vector>

#include "dialog/DialogModule.h"
#include "dialog/FoundationLibrary.h"
#include "dialog/SelectCertificateDlg.h"
#include "platform/crypt32.h"

// The chosen certificate, or null with the reason as the thread's last error.
PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(const CUSTOM_SELECT_CERT_PARAMS* pParams,
                                                          HCERTSTORE hCertStore);

// One modal run of dialog 101; the modal result (-1: no window).
INT_PTR RunSelectCertificateDialog(const SELECT_CERT_INIT* pInit, PCCERT_CONTEXT* ppCertContext,
                                   HRESULT* phrErrorCode);
