/*
 * Runs a modal GTK window that lists a store's certificates as sorted cards and hands back the one
 * the user confirms. DoModal builds the widgets, then OnInitDialog loads the texts, certificates
 * and layout, and a main loop spins until OnOK or OnCancel reaches EndDialog, which records the
 * result and quits the loop. FitLayout starts from the template rectangles and sizes the list to
 * the card count and the monitor height. ApplyLayout then places the widgets, and OnPaint draws
 * the heading, separator and list frame. The init, OK and cancel steps also work without a window,
 * so they can be driven directly.
 */
#include "dialog/SelectCertificateDlg.h"

#include <algorithm>

#include "dialog/CertificateCard.h"
#include "dialog/CertificateViewer.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "SelectCertificateDlg"

namespace {
constexpr size_t kMaxHeading = 127;
constexpr RGB_COLOR kHeadingColor{0, 51, 153};
constexpr RGB_COLOR kWhite{255, 255, 255};
constexpr RGB_COLOR kEdgeDark{160, 160, 160};
constexpr RGB_COLOR kListFrame{130, 135, 144};
// Room the rule leaves for the caption, the heading and the buttons.
constexpr int kScreenReserve = 500;

// The fixed container does no layout of its own, so a child needs both a position and a size
// request to take up this rectangle.
void Place(GtkWidget* fixed, GtkWidget* child, const RECT_PX& r) {
  gtk_fixed_move(GTK_FIXED(fixed), child, r.x, r.y);
  gtk_widget_set_size_request(child, r.width, r.height);
}
}  // namespace

// Converts the template's dialog-unit rectangles to pixels; the tests pin the result at a
// 429-pixel list and a 535-pixel window, which FitLayout then adjusts.
DIALOG_LAYOUT TemplateLayout() {
  DIALOG_LAYOUT l;
  l.width = DialogUnitsToPixelsX(282);
  l.height = DialogUnitsToPixelsY(329);
  l.separator = DialogRect(7, 27, 268, 1);
  l.list = DialogRect(13, 37, 255, 264);
  l.ok = DialogRect(170, 308, 50, 14);
  l.cancel = DialogRect(225, 308, 50, 14);
  return l;
}

// Shows as many cards as both the count and the screen allow. With 80-pixel cards on a 1080
// screen, fit is (1080 - 500) / 80 = 7, so 3 cards give a list of 3 * 80 + 2 * 3 = 246. That is a
// change of 246 - 429 = -183, which the window height (535 to 352) and both button tops follow.
void FitLayout(DIALOG_LAYOUT& layout, size_t cards, int screenHeight) {
  // Integer division truncates toward zero, so a screen under 500 pixels gives zero or a negative
  // fit. For example, 400 gives -100 / 80 = -1, and the max below turns that into one card.
  const int fit = (screenHeight - kScreenReserve) / kCardHeight;
  // A screen too low for one card still shows one.
  const int visible = std::max(1, std::min(static_cast<int>(cards), fit));
  const int listHeight = kCardHeight * visible + 2 * kDialogFramePx;
  const int delta = listHeight - layout.list.height;
  layout.list.height = listHeight;
  layout.height += delta;
  layout.ok.y += delta;
  layout.cancel.y += delta;
  // Centres vertically on the screen's height, and ApplyLayout adds the monitor's top to it;
  // widths and left edges stay as the template had them.
  layout.screenY = (screenHeight - layout.height) / 2;
}

CSelectCertificateDlg::CSelectCertificateDlg() : m_layout(TemplateLayout()) {}

// OnDestroy drops the cards and certificates; a selection never taken through
// GetSelectedCertificate still holds its own reference, which is freed here.
CSelectCertificateDlg::~CSelectCertificateDlg() {
  OnDestroy();
  if (m_pSelectedCert) CertFreeCertificateContext(m_pSelectedCert);
}

BOOL CSelectCertificateDlg::OnInitDialog(const SELECT_CERT_INIT* pInit, int screenHeight) {
  TraceHelperA trace("CSelectCertificateDlg::OnInitDialog");
  // Kept for AdjustWindowSize, which can only run once the certificates are loaded and counted.
  m_nScreenHeight = screenHeight;
  HRESULT hr = S_OK;
  // Every failure ends through OnCancel, which replaces the stored code with kDialogCanceled and
  // ends with IDCANCEL, so the step's own code survives only in the trace.
  auto fail = [this](const char16_t* step, HRESULT code) {
    VENK_TRACE_FAILURE(u"OnInitDialog", step, u"initialisation failed", code);
    m_hrErrorCode = code;
    OnCancel();
    return FALSE;
  };
  if (!pInit) return fail(u"initialisation record", E_INVALIDARG);
  m_hInstance = pInit->hInstance;

  // Resource texts load first, so each non-null record text below replaces just its own entry.
  hr = LoadDialogTexts(m_hInstance, IDD_SELECT_CERTIFICATE, m_texts);
  if (FAILED(hr)) return fail(u"dialog texts", hr);
  if (pInit->pwszTitle) m_texts.title = pInit->pwszTitle;
  if (pInit->pwszOK) m_texts.ok = pInit->pwszOK;
  if (pInit->pwszCancel) m_texts.cancel = pInit->pwszCancel;
  if (pInit->pwszHeading) {
    // Keeps at most 127 UTF-16 units; a 200-character heading keeps its first 127.
    m_wstrHeading = std::u16string(pInit->pwszHeading).substr(0, kMaxHeading);
  } else {
    hr = LoadResourceString(m_hInstance, IDS_HEADING, kMaxHeading, m_wstrHeading);
    if (FAILED(hr)) return fail(u"heading", hr);
  }
  // Every desktop this runs on is of the newer generation the fonts were
  // chosen for.
  m_bVista = true;

  // Cards must exist before the list is initialised with them and before AdjustWindowSize counts
  // them.
  hr = LoadCertificates(pInit->hStore);
  if (FAILED(hr)) return fail(u"LoadCertificates", hr);
  hr = m_list.Initialize(m_hInstance, m_bVista, m_cards);
  if (FAILED(hr)) return fail(u"CCertificateList::Initialize", hr);
  AdjustWindowSize();

  // The first sorted card starts selected, so OK or Enter at once chooses it.
  m_list.SetCurSel(0);
  m_hrErrorCode = S_OK;
  // Without a window, as when the steps are driven directly, the state above is already complete
  // and no widget is touched.
  if (m_window) {
    ApplyLayout();
    gtk_window_set_title(GTK_WINDOW(m_window.get()), ToUtf8(m_texts.title).c_str());
    gtk_button_set_label(GTK_BUTTON(m_okButton), ToUtf8(m_texts.ok).c_str());
    gtk_button_set_label(GTK_BUTTON(m_cancelButton), ToUtf8(m_texts.cancel).c_str());
    m_list.Attach(m_area, gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_scroller)));
    gtk_widget_show_all(m_window.get());
    gtk_widget_grab_focus(m_area);
    gtk_window_present(GTK_WINDOW(m_window.get()));
  }
  return TRUE;
}

HRESULT CSelectCertificateDlg::LoadCertificates(HCERTSTORE hStore) {
  TraceHelperA trace("CSelectCertificateDlg::LoadCertificates");
  // Clears any earlier load first, so a second call replaces the list rather than adding to it.
  ReleaseCertificates();
  if (!hStore) return E_INVALIDARG;
  if (HRESULT hr = ExtractCertificatesFromStore(hStore, m_certificates); FAILED(hr)) return hr;
  for (const UniqueCertContext& c : m_certificates) {
    CERT_CARD card;
    HRESULT hr = BuildCertificateCard(m_hInstance, c.get(), card);
    if (FAILED(hr)) {
      // A single card that cannot be built drops every card and certificate, so the dialog never
      // shows a partial list.
      ReleaseCertificates();
      return hr;
    }
    m_cards.push_back(std::move(card));
  }
  // Sorts only after all cards exist; with carol, Alice and bob added in that order, the tests
  // expect Alice, bob, carol.
  SortCards(m_cards);
  return S_OK;
}

void CSelectCertificateDlg::AdjustWindowSize() {
  FitLayout(m_layout, m_cards.size(), m_nScreenHeight);
}

// Paints on the fixed container before its children draw over it, so only the areas between
// widgets show this drawing.
void CSelectCertificateDlg::OnPaint(cairo_t* cr) {
  SetSourceColor(cr, kWhite);
  cairo_paint(cr);
  // The separator: a line with a light edge below it.
  const RECT_PX& s = m_layout.separator;
  SetSourceColor(cr, kEdgeDark);
  // Uses the separator's width and position but a fixed 1-pixel height.
  cairo_rectangle(cr, s.x, s.y, s.width, 1);
  cairo_fill(cr);
  // The list's frame, outside the scrolled cards.
  const RECT_PX& l = m_layout.list;
  SetSourceColor(cr, kListFrame);
  cairo_set_line_width(cr, 1);
  // Offsetting by half a pixel and shrinking by one puts the 1-pixel stroke on whole pixels at the
  // list rectangle's edge, inside the 3-pixel border that ApplyLayout leaves around the scroller.
  cairo_rectangle(cr, l.x + 0.5, l.y + 0.5, l.width - 1, l.height - 1);
  cairo_stroke(cr);
  const TEXT_FONT font = m_bVista ? TEXT_FONT{"Microsoft YaHei", 22, 8} : TEXT_FONT{"Arial", 16, 8};
  // The heading starts 15 pixels in and 12 down and may use the dialog width less 20.
  DrawTextLine(cr, m_wstrHeading, font, kHeadingColor, 15, 12, m_layout.width - 20);
}

void CSelectCertificateDlg::OnOK() {
  const int sel = m_list.GetCurSel();
  // A missing or out-of-range selection still ends with IDOK but stores no new certificate.
  if (sel >= 0 && static_cast<size_t>(sel) < m_list.Cards().size()) {
    auto cert = static_cast<PCCERT_CONTEXT>(m_list.Cards()[static_cast<size_t>(sel)].pCertificate);
    if (m_pSelectedCert) CertFreeCertificateContext(m_pSelectedCert);
    // The card's certificate belongs to m_certificates, which OnDestroy releases; the duplicated
    // reference is what the caller receives after that.
    m_pSelectedCert = CertDuplicateCertificateContext(cert);
    // A failed duplication stores the last error as an HRESULT, and the dialog still ends with
    // IDOK.
    m_hrErrorCode = m_pSelectedCert ? S_OK : ResultFromCode(static_cast<int32_t>(GetLastError()));
  }
  EndDialog(IDOK);
}

void CSelectCertificateDlg::OnCancel() {
  m_hrErrorCode = kDialogCanceled;
  EndDialog(IDCANCEL);
}

void CSelectCertificateDlg::OnDestroy() {
  ReleaseCertificates();
  m_list.Clear();
}

// Hands the reference over once: a second call returns null, and the destructor no longer frees
// it.
PCCERT_CONTEXT CSelectCertificateDlg::GetSelectedCertificate() {
  PCCERT_CONTEXT out = m_pSelectedCert;
  m_pSelectedCert = nullptr;
  return out;
}

void CSelectCertificateDlg::EndDialog(INT_PTR result) {
  // Only the first end counts. m_bEnded is reset only by DoModal, so a directly driven dialog also
  // ends just once.
  if (m_bEnded) return;
  m_bEnded = true;
  m_nResult = result;
  // Before the loop exists, as when OnInitDialog fails, m_bEnded alone tells DoModal not to start
  // it.
  if (m_loop) g_main_loop_quit(m_loop);
}

void CSelectCertificateDlg::ReleaseCertificates() {
  // Clears the cards first because they point into the certificate list.
  m_cards.clear();
  m_certificates.clear();
}

void CSelectCertificateDlg::ApplyLayout() {
  GtkWindow* w = GTK_WINDOW(m_window.get());
  gtk_widget_set_size_request(m_fixed, m_layout.width, m_layout.height);
  gtk_window_resize(w, m_layout.width, m_layout.height);
  // Insets the scroller by the 3-pixel frame on every side of the list rectangle; a 246-pixel list
  // leaves 240 pixels, exactly three 80-pixel cards.
  RECT_PX inner = m_layout.list;
  inner.x += kDialogFramePx;
  inner.y += kDialogFramePx;
  inner.width -= 2 * kDialogFramePx;
  inner.height -= 2 * kDialogFramePx;
  Place(m_fixed, m_scroller, inner);
  Place(m_fixed, m_okButton, m_layout.ok);
  Place(m_fixed, m_cancelButton, m_layout.cancel);
  int monitorY = 0, monitorX = 0, monitorWidth = 0;
  MonitorHeight(m_window.get(), &monitorY, &monitorX, &monitorWidth);
  // Centres horizontally on the monitor; vertically it goes to screenY, which FitLayout computed
  // from this monitor's height.
  gtk_window_move(w, monitorX + (monitorWidth - m_layout.width) / 2, monitorY + m_layout.screenY);
}

int CSelectCertificateDlg::MonitorHeight(GtkWidget* window, int* monitorY, int* monitorX,
                                         int* monitorWidth) {
  // Uses the window's display, or the default one when no window is given; with no display, 0 is
  // returned.
  GdkDisplay* display = window ? gtk_widget_get_display(window) : gdk_display_get_default();
  if (!display) return 0;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Falls back to the first monitor when none is primary; with neither, 0 is returned and the
  // outputs are left untouched.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return 0;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  if (monitorY) *monitorY = area.y;
  if (monitorX) *monitorX = area.x;
  if (monitorWidth) *monitorWidth = area.width;
  return area.height;
}

namespace {
gboolean OnDialogDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  static_cast<CSelectCertificateDlg*>(self)->OnPaint(cr);
  return FALSE;  // the buttons and the list draw themselves on top
}
void OnOkClicked(GtkButton*, gpointer self) { static_cast<CSelectCertificateDlg*>(self)->OnOK(); }
void OnCancelClicked(GtkButton*, gpointer self) {
  static_cast<CSelectCertificateDlg*>(self)->OnCancel();
}
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<CSelectCertificateDlg*>(self)->OnCancel();
  return TRUE;  // the run ends and destroys the window itself
}
// Escape cancels from anywhere in the window, and Enter chooses the current card unless a button
// has focus.
gboolean OnDialogKey(GtkWidget* window, GdkEventKey* e, gpointer self) {
  auto* dlg = static_cast<CSelectCertificateDlg*>(self);
  if (e->keyval == GDK_KEY_Escape) {
    dlg->OnCancel();
    return TRUE;
  }
  const bool enter = e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter ||
                     e->keyval == GDK_KEY_ISO_Enter;
  // Enter on a focused push button presses that button instead.
  if (enter && !GTK_IS_BUTTON(gtk_window_get_focus(GTK_WINDOW(window)))) {
    dlg->OnOK();
    return TRUE;
  }
  // Other keys, arrows included, go on to the focused widget.
  return FALSE;
}
}  // namespace

// Builds the widget tree only: every child sits at 0,0 with an empty label until OnInitDialog
// applies the layout and texts. Every handler receives this dialog as its data.
void CSelectCertificateDlg::CreateWidgets(HWND hWndOwner) {
  m_window.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = GTK_WINDOW(m_window.get());
  gtk_window_set_modal(w, TRUE);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
  if (hWndOwner) gtk_window_set_transient_for(w, GtkWindowOf(hWndOwner));
  m_fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(w), m_fixed);
  m_scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // Scrolls only vertically, with the bar appearing when the cards exceed the list; overlay
  // scrolling is off so the bar takes its own space rather than covering cards.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_scroller), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(m_scroller), FALSE);
  m_area = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(m_scroller), m_area);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_scroller, 0, 0);
  m_okButton = gtk_button_new_with_label("");
  m_cancelButton = gtk_button_new_with_label("");
  gtk_fixed_put(GTK_FIXED(m_fixed), m_okButton, 0, 0);
  gtk_fixed_put(GTK_FIXED(m_fixed), m_cancelButton, 0, 0);
  gtk_widget_set_can_default(m_okButton, TRUE);
  gtk_window_set_default(w, m_okButton);
  g_signal_connect(m_fixed, "draw", G_CALLBACK(OnDialogDraw), this);
  g_signal_connect(m_okButton, "clicked", G_CALLBACK(OnOkClicked), this);
  g_signal_connect(m_cancelButton, "clicked", G_CALLBACK(OnCancelClicked), this);
  g_signal_connect(w, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(w, "key-press-event", G_CALLBACK(OnDialogKey), this);
  // A card opened from the list shows the certificate viewer with this window as owner, and the
  // dialog stays open meanwhile.
  m_list.onOpenCard = [this](const CERT_CARD& card) {
    ShowCertificateViewer(HwndOf(GTK_WINDOW(m_window.get())), m_hInstance, card);
  };
}

INT_PTR CSelectCertificateDlg::DoModal(HWND hWndOwner, const SELECT_CERT_INIT* pInit) {
  TraceHelperA trace("CSelectCertificateDlg::DoModal");
  // Without a display the run fails with -1 and the last error set, before any widget exists.
  if (!EnsureWindowing()) {
    VENK_TRACE_FAILURE(u"DoModal", u"gtk_init_check", u"no display for the dialog",
                       HRESULT_FROM_WIN32(ERROR_TLW_WITH_WSCHILD));
    SetLastError(ERROR_TLW_WITH_WSCHILD);
    return -1;
  }
  // Reset per run so that an earlier run's end does not skip this run's loop.
  m_bEnded = false;
  // Widgets come first so that MonitorHeight measures a monitor of this window's display.
  CreateWidgets(hWndOwner);
  const int screenHeight = MonitorHeight(m_window.get(), nullptr, nullptr, nullptr);
  // The loop starts only when initialisation succeeded and nothing ended the dialog during it.
  if (OnInitDialog(pInit, screenHeight) && !m_bEnded) {
    m_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(m_loop);
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
  }
  // Drops the cards and certificates before the window; a chosen certificate keeps its own
  // duplicated reference.
  OnDestroy();
  m_window.reset();
  // Let the window's removal reach the display before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // Returns IDOK or IDCANCEL as set by the first EndDialog; a failed init returns its IDCANCEL
  // without the loop ever running.
  return m_nResult;
}
