// The list of certificate cards: the card model, its order, the card painter
// and the list control that shows the cards in a GTK drawing area.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dialog/FoundationLibrary.h"

// One candidate as the dialog shows it. The certificate is opaque here: the
// dialog hands it back when the card is chosen and never looks inside.
struct CERT_CARD {
  const void* pCertificate = nullptr;
  std::u16string wstrName;      // subject's common name
  std::u16string wstrIssuer;    // issuer line
  std::u16string wstrSerial;    // serial line
  std::u16string wstrValidity;  // validity line
  DWORD dwKeyFlag = 0;          // 1: the private key is on a device
  // Values for the certificate viewer, one per label of its label string.
  std::vector<std::u16string> details;
};

inline constexpr int kCardHeight = 80;

// Device-held keys first, then names ascending without regard to case.
void SortCards(std::vector<CERT_CARD>& cards);

enum class CardState { kNormal, kSelected, kHover };

struct CARD_IMAGES {
  cairo_surface_t* system = nullptr;  // 105
  cairo_surface_t* key = nullptr;     // 106
  cairo_surface_t* frame = nullptr;   // 107
};

// Paints one card into the rectangle (0, 0, width, height) of any Cairo
// context. bVista picks the newer fonts.
void PaintCard(cairo_t* cr, int width, int height, const CERT_CARD& card, CardState state,
               const CARD_IMAGES& images, bool bVista);

// The list's state and behaviour; it draws into a GtkDrawingArea once
// attached, and works without one for everything else.
class CCertificateList {
 public:
  CCertificateList() = default;
  CCertificateList(const CCertificateList&) = delete;
  CCertificateList& operator=(const CCertificateList&) = delete;

  // Loads images 105-107 and copies the cards. Failure: the image's code.
  HRESULT Initialize(HMODULE hInstance, bool bVista, const std::vector<CERT_CARD>& cards);
  void Clear();

  int OnMeasureItem(int /*index*/) const { return kCardHeight; }
  // The card under a point of the list's content (y grows down the cards), or -1.
  int HitTest(double x, double y) const;

  int GetCurSel() const { return m_nSelected; }
  void SetCurSel(int index);
  int GetHover() const { return m_nHover; }
  const std::vector<CERT_CARD>& Cards() const { return m_cards; }
  const std::u16string& TooltipText() const { return m_wstrTooltip; }

  // Mouse and keyboard, in content coordinates.
  void OnMouseMove(double x, double y);
  void OnMouseLeave();
  void OnLButtonDown(double x, double y);
  void OnLButtonDblClk(double x, double y);
  void OnKeyDown(guint keyval);

  // Draws the visible cards (clip of cr) as in an item-drawing pass.
  void OnDrawItems(cairo_t* cr, int width);

  // Shows the list in a drawing area (in a scrolled window) of the dialog.
  void Attach(GtkWidget* drawingArea, GtkAdjustment* vadjustment);
  // Opens the certificate viewer for a card; set by the dialog.
  std::function<void(const CERT_CARD&)> onOpenCard;

 private:
  void Redraw();
  void ScrollToSelection();

  CairoSurfacePtr m_imgSystem, m_imgKey, m_imgFrame;
  std::vector<CERT_CARD> m_cards;
  bool m_bVista = true;
  int m_nSelected = -1;
  int m_nHover = -1;
  std::u16string m_wstrTooltip;
  GtkWidget* m_area = nullptr;  // owned by the dialog's widget tree
  GtkAdjustment* m_vadjustment = nullptr;
};
