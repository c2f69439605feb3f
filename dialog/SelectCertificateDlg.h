// Dialog 101: the modal list of candidate certificates.
#pragma once

#include <string>
#include <vector>

#include "certificates/CertFilters.h"
#include "dialog/CertificateListCtrl.h"
#include "dialog/FoundationLibrary.h"
#include "platform/crypt32.h"

inline constexpr UINT IDD_SELECT_CERTIFICATE = 101;
inline constexpr UINT IDS_VIEWER_TITLE = 102;
inline constexpr UINT IDS_HEADING = 203;
inline constexpr UINT IDS_VIEWER_LABELS = 204;
inline constexpr UINT IDS_ISSUER_LINE = 205;
inline constexpr UINT IDS_SERIAL_LINE = 206;
inline constexpr UINT IDS_VALIDITY_LINE = 207;
inline constexpr UINT IDB_SYSTEM_CERTIFICATE = 105;
inline constexpr UINT IDB_KEY_CERTIFICATE = 106;
inline constexpr UINT IDB_CARD_FRAME = 107;
inline constexpr int IDC_CERTIFICATE_LIST = 1001;

// What the dialog shows a user canceling with; the caller sees 0xA0071002.
inline constexpr HRESULT kDialogCanceled = MakeHr(0x20001002);

// The initialisation record. Absent texts keep the resource texts.
struct SELECT_CERT_INIT {
  HMODULE hInstance = nullptr;
  HCERTSTORE hStore = nullptr;
  HWND hWndOwner = nullptr;
  const char16_t* pwszTitle = nullptr;
  const char16_t* pwszHeading = nullptr;  // at most 127 characters are kept
  const char16_t* pwszOK = nullptr;
  const char16_t* pwszCancel = nullptr;
};

// Where the controls stand, in client pixels, and where the window goes.
struct DIALOG_LAYOUT {
  int width = 0, height = 0;
  RECT_PX separator{}, list{}, ok{}, cancel{};
  int screenY = 0;  // top of the window, centred on the screen's height
};
// Frame of the list on each side, in pixels.
inline constexpr int kDialogFramePx = 3;
// Dialog 101 as its template lays it out.
DIALOG_LAYOUT TemplateLayout();
// Fits the list to min(n, (screenHeight - 500) / 80) cards (at least one) and
// moves the window's bottom and the buttons by the list's change.
void FitLayout(DIALOG_LAYOUT& layout, size_t cards, int screenHeight);

class CSelectCertificateDlg {
 public:
  CSelectCertificateDlg();
  ~CSelectCertificateDlg();
  CSelectCertificateDlg(const CSelectCertificateDlg&) = delete;
  CSelectCertificateDlg& operator=(const CSelectCertificateDlg&) = delete;

  // Creates the window and runs it until it ends: IDOK, IDCANCEL, or -1 with
  // last error 1406 when no window can be made.
  INT_PTR DoModal(HWND hWndOwner, const SELECT_CERT_INIT* pInit);

  // The steps of a run; without a window they keep their effect on the
  // dialog's state, so they can be driven directly.
  BOOL OnInitDialog(const SELECT_CERT_INIT* pInit, int screenHeight);
  HRESULT LoadCertificates(HCERTSTORE hStore);
  void AdjustWindowSize();
  void OnPaint(cairo_t* cr);
  void OnOK();
  void OnCancel();
  void OnDestroy();

  // A new reference the caller releases, or null.
  PCCERT_CONTEXT GetSelectedCertificate();
  HRESULT GetErrorCode() const { return m_hrErrorCode; }

  // Read access for the window and for tests.
  const std::u16string& Heading() const { return m_wstrHeading; }
  const DIALOG_TEXTS& Texts() const { return m_texts; }
  const DIALOG_LAYOUT& Layout() const { return m_layout; }
  CCertificateList& List() { return m_list; }
  INT_PTR Result() const { return m_nResult; }
  bool IsVista() const { return m_bVista; }
  HWND Window() const { return m_window ? HwndOf(GTK_WINDOW(m_window.get())) : nullptr; }

 private:
  void EndDialog(INT_PTR result);
  void ApplyLayout();
  void CreateWidgets(HWND hWndOwner);
  void ReleaseCertificates();
  static int MonitorHeight(GtkWidget* window, int* monitorY, int* monitorX, int* monitorWidth);

  HMODULE m_hInstance = nullptr;
  bool m_bVista = true;
  std::u16string m_wstrHeading;
  DIALOG_TEXTS m_texts;
  CertList m_certificates;  // one reference each; the cards point into it
  std::vector<CERT_CARD> m_cards;
  PCCERT_CONTEXT m_pSelectedCert = nullptr;
  HRESULT m_hrErrorCode = S_OK;
  CCertificateList m_list;
  DIALOG_LAYOUT m_layout;
  int m_nScreenHeight = 0;
  INT_PTR m_nResult = 0;
  bool m_bEnded = false;

  WindowPtr m_window;
  GtkWidget* m_fixed = nullptr;  // children belong to m_window
  GtkWidget* m_scroller = nullptr;
  GtkWidget* m_area = nullptr;
  GtkWidget* m_okButton = nullptr;
  GtkWidget* m_cancelButton = nullptr;
  GMainLoop* m_loop = nullptr;
};
