// Our certificate viewer: a window beside the dialog with a card's fields.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dialog/CertificateListCtrl.h"

// Label and value rows: labels from string 204 ("|" between them), values from
// the card, paired in order.
HRESULT CertificateViewerRows(HMODULE hInstance, const CERT_CARD& card,
                              std::vector<std::pair<std::u16string, std::u16string>>& rows);

// Opens the viewer owned by hWndOwner (closed with it); returns at once.
HWND ShowCertificateViewer(HWND hWndOwner, HMODULE hInstance, const CERT_CARD& card);
