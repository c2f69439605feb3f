/*
 * Orders, paints and drives the list of certificate cards in a GTK drawing area. SortCards fixes
 * the order, and PaintCard draws one card into any Cairo context. CCertificateList holds the
 * cards, the selected and hovered indexes and the last tooltip text. Attach connects the area's
 * GTK signals to small handlers, which forward to the list's mouse, key and draw methods. Those
 * methods change the indexes, scroll the adjustment so the selection is visible and queue a
 * redraw. Initialize must run before Attach, because Attach sizes the area from the number of
 * cards already held.
 */
#include "dialog/CertificateListCtrl.h"

#include <algorithm>

#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "CertificateListCtrl"

namespace {
constexpr RGB_COLOR kWhite{255, 255, 255};
constexpr RGB_COLOR kBlack{0, 0, 0};

struct StateColors {
  RGB_COLOR top, bottom, border;
};
constexpr StateColors kSelectedColors{{221, 236, 253}, {194, 220, 253}, {125, 182, 206}};
constexpr StateColors kHoverColors{{253, 254, 255}, {185, 215, 252}, {243, 248, 255}};

// Only ASCII capitals are folded, e.g. 'B' becomes 'b'; every other character compares by its code
// unit.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// Case-blind compare, so "alice" sorts before "Bob". A name that is a prefix of another sorts
// first.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char16_t x, char16_t y) { return Fold(x) < Fold(y); });
}

// A rounded rectangle whose 1-pixel outline covers the outermost pixels.
void RoundedOutline(cairo_t* cr, double w, double h, double r) {
  // Half-pixel offsets put the 1-pixel stroke on pixel centres, so the outline covers exactly the
  // outermost row and column instead of blurring over two.
  const double x0 = 0.5, y0 = 0.5, x1 = w - 0.5, y1 = h - 0.5;
  cairo_new_sub_path(cr);
  // The corners are drawn clockwise from the top right, each arc centred r inside its corner.
  cairo_arc(cr, x1 - r, y0 + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, G_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

void DrawImage(cairo_t* cr, cairo_surface_t* image, double x, double y, double w, double h) {
  // A missing or empty image draws nothing, which also avoids dividing by a zero size below.
  if (!image) return;
  const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
  if (iw <= 0 || ih <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Scales the image to fill w by h; save and restore keep this transform from reaching later
  // drawing.
  cairo_scale(cr, w / iw, h / ih);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_rectangle(cr, 0, 0, iw, ih);
  cairo_fill(cr);
  cairo_restore(cr);
}
}  // namespace

void SortCards(std::vector<CERT_CARD>& cards) {
  if (cards.size() < 2) return;
  // Cards with a device-held key (flag 1) come first, and within each group names ascend.
  // std::sort is not stable, so cards that compare equal keep no set order.
  std::sort(cards.begin(), cards.end(), [](const CERT_CARD& a, const CERT_CARD& b) {
    if (a.dwKeyFlag != b.dwKeyFlag) return a.dwKeyFlag == 1;
    return NameLess(a.wstrName, b.wstrName);
  });
}

void PaintCard(cairo_t* cr, int width, int height, const CERT_CARD& card, CardState state,
               const CARD_IMAGES& images, bool bVista) {
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  // The whole card is cleared to white first, so a normal card is plain white and the states draw
  // on top.
  SetSourceColor(cr, kWhite);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);

  if (state != CardState::kNormal) {
    const StateColors& c = state == CardState::kSelected ? kSelectedColors : kHoverColors;
    // Vertical gradient over (1, 1)-(width - 1, height - 1): pixel rows get the
    // colour at their centre.
    CairoPatternPtr g(cairo_pattern_create_linear(0, 1, 0, height - 1));
    cairo_pattern_add_color_stop_rgb(g.get(), 0, c.top.r / 255.0, c.top.g / 255.0, c.top.b / 255.0);
    cairo_pattern_add_color_stop_rgb(g.get(), 1, c.bottom.r / 255.0, c.bottom.g / 255.0,
                                     c.bottom.b / 255.0);
    cairo_set_source(cr, g.get());
    // The gradient is inset by one pixel, leaving the outermost pixels to the outline stroked
    // next.
    cairo_rectangle(cr, 1, 1, width - 2, height - 2);
    cairo_fill(cr);
    // Corner 6 x 6 is an ellipse of 6 across, so radius 3.
    RoundedOutline(cr, width, height, 3);
    SetSourceColor(cr, c.border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  }

  // The key image is used for device-held keys and the system image otherwise, scaled into a
  // 48-pixel square at (14, 14).
  DrawImage(cr, card.dwKeyFlag == 1 ? images.key : images.system, 14, 14, 48, 48);
  if (images.frame) {
    const int fw = cairo_image_surface_get_width(images.frame);
    const int fh = cairo_image_surface_get_height(images.frame);
    // The frame is centred, at its own size, in the square of the card's height at its left. E.g.
    // a 64-pixel frame goes at (8, 8); odd differences round down.
    DrawImage(cr, images.frame, (kCardHeight - fw) / 2, (kCardHeight - fh) / 2, fw, fh);
  }

  const TEXT_FONT nameFont =
      bVista ? TEXT_FONT{"Microsoft YaHei", 20, 8} : TEXT_FONT{"Arial", 16, 8};
  const TEXT_FONT lineFont =
      bVista ? TEXT_FONT{"Microsoft YaHei", 18, 6} : TEXT_FONT{"Arial", 14, 6};
  // Text starts at x 80, right of the image square, and stops 15 pixels before the right edge.
  const double limit = width - 15;
  // The four lines sit at y 5, 25, 40 and 55 inside the 80-pixel card.
  DrawTextLine(cr, card.wstrName, nameFont, kBlack, 80, 5, limit);
  DrawTextLine(cr, card.wstrIssuer, lineFont, kBlack, 80, 25, limit);
  DrawTextLine(cr, card.wstrSerial, lineFont, kBlack, 80, 40, limit);
  DrawTextLine(cr, card.wstrValidity, lineFont, kBlack, 80, 55, limit);
  cairo_restore(cr);
}

HRESULT CCertificateList::Initialize(HMODULE hInstance, bool bVista,
                                     const std::vector<CERT_CARD>& cards) {
  TraceHelperA trace("CCertificateList::Initialize");
  struct {
    UINT id;
    CairoSurfacePtr* image;
  } const images[] = {{105, &m_imgSystem}, {106, &m_imgKey}, {107, &m_imgFrame}};
  for (const auto& i : images) {
    HRESULT hr = LoadImageFromResource(hInstance, i.id, *i.image);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(u"Initialize", u"LoadImageFromResource", u"image resource cannot be read",
                         hr);
      return hr;
    }
  }
  m_bVista = bVista;
  m_cards = cards;
  // The first card starts selected when there is any; an empty list has no selection.
  m_nSelected = m_cards.empty() ? -1 : 0;
  m_nHover = -1;
  m_wstrTooltip.clear();
  return S_OK;
}

void CCertificateList::Clear() {
  m_cards.clear();
  m_nSelected = m_nHover = -1;
}

int CCertificateList::HitTest(double x, double y) const {
  // The width check applies only once a drawing area is attached. The row is y divided by the card
  // height, e.g. y 165 gives card 2.
  if (x < 0 || y < 0) return -1;
  if (m_area && x >= gtk_widget_get_allocated_width(m_area)) return -1;
  const int index = static_cast<int>(y) / kCardHeight;
  return index < static_cast<int>(m_cards.size()) ? index : -1;
}

void CCertificateList::SetCurSel(int index) {
  // An index outside the cards is ignored, with no scroll and no redraw.
  if (index < 0 || index >= static_cast<int>(m_cards.size())) return;
  m_nSelected = index;
  ScrollToSelection();
  Redraw();
}

void CCertificateList::OnMouseMove(double x, double y) {
  const int hover = HitTest(x, y);
  // A redraw is queued only when the hovered card changes, not on every move.
  if (hover != m_nHover) {
    m_nHover = hover;
    Redraw();
  }
}

void CCertificateList::OnMouseLeave() {
  m_nHover = -1;
  Redraw();
}

void CCertificateList::OnLButtonDown(double x, double y) {
  const int index = HitTest(x, y);
  if (index >= 0) SetCurSel(index);
}

void CCertificateList::OnLButtonDblClk(double x, double y) {
  const int index = HitTest(x, y);
  if (index >= 0 && onOpenCard) onOpenCard(m_cards[static_cast<size_t>(index)]);
}

// A page is the number of whole cards the view shows, at least 1, e.g. a page size of 250 gives 3.
// Every move is clamped to the first or last card, so Up from the first card stays there. Keys not
// listed return without change, and the key handler then reports them as not handled.
void CCertificateList::OnKeyDown(guint keyval) {
  if (m_cards.empty()) return;
  const int last = static_cast<int>(m_cards.size()) - 1;
  int page = 1;
  if (m_vadjustment)
    page = std::max(1, static_cast<int>(gtk_adjustment_get_page_size(m_vadjustment)) / kCardHeight);
  int sel = m_nSelected;
  switch (keyval) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      --sel;
      break;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      ++sel;
      break;
    case GDK_KEY_Page_Up:
      sel -= page;
      break;
    case GDK_KEY_Page_Down:
      sel += page;
      break;
    case GDK_KEY_Home:
      sel = 0;
      break;
    case GDK_KEY_End:
      sel = last;
      break;
    default:
      return;
  }
  SetCurSel(std::clamp(sel, 0, last));
}

// Only cards meeting the clip are drawn. E.g. a clip from y 100 to 200 draws card 1 (80-160) and
// card 2 (160-240) and skips cards 0 and 3.
void CCertificateList::OnDrawItems(cairo_t* cr, int width) {
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  const CARD_IMAGES images{m_imgSystem.get(), m_imgKey.get(), m_imgFrame.get()};
  for (size_t i = 0; i < m_cards.size(); ++i) {
    const double top = static_cast<double>(i) * kCardHeight;
    if (top + kCardHeight <= y0 || top >= y1) continue;
    const int index = static_cast<int>(i);
    const CardState state = index == m_nSelected ? CardState::kSelected
                            : index == m_nHover  ? CardState::kHover
                                                 : CardState::kNormal;
    // Each card is painted off-screen, then copied, so a partly exposed card
    // never flickers.
    CairoSurfacePtr item(cairo_surface_create_similar_image(
        cairo_get_target(cr), CAIRO_FORMAT_RGB24, width, kCardHeight));
    {
      CairoPtr icr(cairo_create(item.get()));
      PaintCard(icr.get(), width, kCardHeight, m_cards[i], state, images, m_bVista);
    }
    cairo_set_source_surface(cr, item.get(), 0, top);
    cairo_rectangle(cr, 0, top, width, kCardHeight);
    cairo_fill(cr);
    // The tooltip follows the hovered card's name, and is set only when that name differs from the
    // last one shown.
    if (index == m_nHover && m_wstrTooltip != m_cards[i].wstrName) {
      m_wstrTooltip = m_cards[i].wstrName;
      if (m_area) gtk_widget_set_tooltip_text(m_area, ToUtf8(m_wstrTooltip).c_str());
    }
  }
}

void CCertificateList::Redraw() {
  if (m_area) gtk_widget_queue_draw(m_area);
}

// Scrolls the least needed. E.g. with value 0, a page of 200 and card 3 selected, top is 240 and
// its bottom 320 passes 200, so the value becomes 120.
void CCertificateList::ScrollToSelection() {
  if (!m_vadjustment || m_nSelected < 0) return;
  const double top = m_nSelected * static_cast<double>(kCardHeight);
  const double value = gtk_adjustment_get_value(m_vadjustment);
  const double page = gtk_adjustment_get_page_size(m_vadjustment);
  if (top < value)
    gtk_adjustment_set_value(m_vadjustment, top);
  else if (top + kCardHeight > value + page)
    gtk_adjustment_set_value(m_vadjustment, top + kCardHeight - page);
}

namespace {
// Returning TRUE ends the draw signal here, as the list paints the whole visible area.
gboolean OnListDraw(GtkWidget* w, cairo_t* cr, gpointer self) {
  static_cast<CCertificateList*>(self)->OnDrawItems(cr, gtk_widget_get_allocated_width(w));
  return TRUE;
}
gboolean OnListMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  static_cast<CCertificateList*>(self)->OnMouseMove(e->x, e->y);
  // Motion and leave events return FALSE so other handlers still get them.
  return FALSE;
}
gboolean OnListLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
  static_cast<CCertificateList*>(self)->OnMouseLeave();
  return FALSE;
}
gboolean OnListButton(GtkWidget* w, GdkEventButton* e, gpointer self) {
  auto* list = static_cast<CCertificateList*>(self);
  // Only the left button is handled. Focus is taken so later key presses reach this widget.
  if (e->button != 1) return FALSE;
  gtk_widget_grab_focus(w);
  // GTK sends the single press events before the double one, so a double click first selects the
  // card and then opens it.
  if (e->type == GDK_2BUTTON_PRESS)
    list->OnLButtonDblClk(e->x, e->y);
  else if (e->type == GDK_BUTTON_PRESS)
    list->OnLButtonDown(e->x, e->y);
  return TRUE;
}
gboolean OnListKey(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* list = static_cast<CCertificateList*>(self);
  const int before = list->GetCurSel();
  list->OnKeyDown(e->keyval);
  // The key counts as handled only when the selection moved. Tab and keys at an end, such as End
  // on the last card, pass on to the dialog.
  return before != list->GetCurSel();
}
}  // namespace

void CCertificateList::Attach(GtkWidget* drawingArea, GtkAdjustment* vadjustment) {
  m_area = drawingArea;
  m_vadjustment = vadjustment;
  // The height is fixed from the cards held now, 80 pixels each, so the scrolled window's range
  // covers them all.
  gtk_widget_set_size_request(drawingArea, -1, kCardHeight * static_cast<int>(m_cards.size()));
  // Leave events come to a widget that asks for them once, so no tracking is
  // started per move.
  gtk_widget_add_events(drawingArea, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                         GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  gtk_widget_set_can_focus(drawingArea, TRUE);
  // The list is its own tool, with empty text until a card is hovered.
  gtk_widget_set_has_tooltip(drawingArea, TRUE);
  // this is the signals' user data, so the list must outlive the drawing area's signal
  // connections.
  g_signal_connect(drawingArea, "draw", G_CALLBACK(OnListDraw), this);
  g_signal_connect(drawingArea, "motion-notify-event", G_CALLBACK(OnListMotion), this);
  g_signal_connect(drawingArea, "leave-notify-event", G_CALLBACK(OnListLeave), this);
  g_signal_connect(drawingArea, "button-press-event", G_CALLBACK(OnListButton), this);
  g_signal_connect(drawingArea, "key-press-event", G_CALLBACK(OnListKey), this);
}
