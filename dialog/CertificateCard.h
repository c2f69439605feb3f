// Builds the card the selection dialog shows for one certificate.
#pragma once

#include <string>

#include "dialog/CertificateListCtrl.h"
#include "platform/crypt32.h"

// The value after the first "key=" of an X.500 name text, up to the next comma;
// found false when the key is absent.
std::u16string NameAttribute(const std::u16string& x500, std::u16string_view key, bool& found);
// The card's name: the subject's CN, left empty when longer than 127 characters.
std::u16string CardName(const std::u16string& subjectX500);

// The card for a certificate: texts from strings 205-207 of the module, the key
// flag from the implementation type of the provider that holds its key, and
// the viewer's values. Failure: the first field or string that cannot be read.
HRESULT BuildCertificateCard(HMODULE hInstance, PCCERT_CONTEXT pCert, CERT_CARD& card);
