/*
 * Shows a certificate card's fields in a separate GTK window that does not block the caller.
 * CertificateViewerRows splits a '|'-separated resource string into labels and pairs each one with
 * card.details by position. ShowCertificateViewer loads those rows and a title, lays them out as a
 * two-column grid of labels, and returns the window as an HWND at once. GTK then owns the window
 * until it is closed or its owner goes.
 */
#include "dialog/CertificateViewer.h"

#include "dialog/SelectCertificateDlg.h"
#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "CertificateViewer"

HRESULT CertificateViewerRows(HMODULE hInstance, const CERT_CARD& card,
                              std::vector<std::pair<std::u16string, std::u16string>>& rows) {
  std::u16string labels;
  // At most 1023 UTF-16 units of labels are read.
  HRESULT hr = LoadResourceString(hInstance, IDS_VIEWER_LABELS, 1023, labels);
  if (FAILED(hr)) return hr;
  rows.clear();
  size_t start = 0, i = 0;
  // The <= makes the piece after the last '|' a row even when it is empty, so n separators give n
  // + 1 rows: "A|B" gives 2 and "A|" gives "A" and "".
  while (start <= labels.size()) {
    size_t end = labels.find(u'|', start);
    if (end == std::u16string::npos) end = labels.size();
    // A label with no matching detail gets an empty value; details beyond the last label are not
    // shown.
    rows.emplace_back(labels.substr(start, end - start),
                      i < card.details.size() ? card.details[i] : std::u16string());
    ++i;
    // After the final piece end is labels.size(), so start passes it and the loop stops.
    start = end + 1;
  }
  return S_OK;
}

HWND ShowCertificateViewer(HWND hWndOwner, HMODULE hInstance, const CERT_CARD& card) {
  TraceHelperA trace("ShowCertificateViewer");
  std::vector<std::pair<std::u16string, std::u16string>> rows;
  std::u16string title;
  HRESULT hr = CertificateViewerRows(hInstance, card, rows);
  // The title is loaded only if the rows loaded, so one failure check covers both.
  if (SUCCEEDED(hr)) hr = LoadResourceString(hInstance, IDS_VIEWER_TITLE, 127, title);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(u"ShowCertificateViewer", u"LoadString", u"viewer texts missing", hr);
    return nullptr;
  }
  // GTK owns the window from here; it goes when closed or with its owner.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, ToUtf8(title).c_str());
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG);
  // Without an owner the window is a plain top-level window, neither transient nor modal.
  if (hWndOwner) {
    gtk_window_set_transient_for(w, GtkWindowOf(hWndOwner));
    gtk_window_set_destroy_with_parent(w, TRUE);
    // The selection dialog is modal; the viewer must take input beside it.
    gtk_window_set_modal(w, TRUE);
  }
  // A height of -1 leaves the height to the grid's natural size.
  gtk_window_set_default_size(w, 520, -1);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 12);
  int row = 0;
  for (const auto& [label, value] : rows) {
    GtkWidget* l = gtk_label_new(ToUtf8(label).c_str());
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_label_set_yalign(GTK_LABEL(l), 0);
    GtkWidget* v = gtk_label_new(ToUtf8(value).c_str());
    gtk_label_set_xalign(GTK_LABEL(v), 0);
    gtk_label_set_selectable(GTK_LABEL(v), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(v), TRUE);
    // Values can wrap inside a word, so long unbroken hex values still fit within 60 characters.
    gtk_label_set_line_wrap_mode(GTK_LABEL(v), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(v), 60);
    gtk_grid_attach(GTK_GRID(grid), l, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), v, 1, row, 1, 1);
    ++row;
  }
  gtk_container_add(GTK_CONTAINER(window), grid);
  g_signal_connect(window, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* self, GdkEventKey* e, gpointer) -> gboolean {
                     if (e->keyval != GDK_KEY_Escape) return FALSE;
                     gtk_widget_destroy(self);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  return HwndOf(w);
}
