// What the selection dialog needs from GTK, Cairo and Pango: scoped holders,
// dialog units, PNG images from resources, text drawing and formatting.
#pragma once

// clang-format off
// The platform's types come first: GLib's TRUE and FALSE macros would hide them.
#include "platform/kernel.h"
#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

// A top-level window handle: a GtkWindow* behind an opaque type (DialogModule.h).
struct HWND__;
using HWND = HWND__*;
inline GtkWindow* GtkWindowOf(HWND hWnd) { return reinterpret_cast<GtkWindow*>(hWnd); }
inline HWND HwndOf(GtkWindow* window) { return reinterpret_cast<HWND>(window); }

using INT_PTR = intptr_t;
inline constexpr INT_PTR IDOK = 1;
inline constexpr INT_PTR IDCANCEL = 2;
inline constexpr DWORD ERROR_TLW_WITH_WSCHILD = 1406;  // no top-level window could be made

// Scoped holders, one per foreign type.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct CairoDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDestroy>;

struct CairoSurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDestroy>;

struct CairoPatternDestroy {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using CairoPatternPtr = std::unique_ptr<cairo_pattern_t, CairoPatternDestroy>;

struct FontDescriptionFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;

// Top-level windows are destroyed, not unreferenced: GTK owns them.
struct WidgetDestroy {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};
using WindowPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// Dialog units to pixels: the dialog font (8 points at 96 dpi) has an average
// character 6 pixels wide and 13 high; a horizontal unit is a quarter of the
// width and a vertical one an eighth of the height, rounded half up:
//   x = (du * 6 + 2) / 4,  y = (du * 13 + 4) / 8.
constexpr int DialogUnitsToPixelsX(int du) { return (du * 6 + 2) / 4; }
constexpr int DialogUnitsToPixelsY(int du) { return (du * 13 + 4) / 8; }

struct RECT_PX {
  int x, y, width, height;
  bool operator==(const RECT_PX&) const = default;
};
inline RECT_PX DialogRect(int x, int y, int cx, int cy) {
  return {DialogUnitsToPixelsX(x), DialogUnitsToPixelsY(y), DialogUnitsToPixelsX(cx),
          DialogUnitsToPixelsY(cy)};
}

// True once GTK could open the display; false without one (no window can be made).
bool EnsureWindowing();

// PNG images ("PNG" resources) as Cairo image surfaces. Failures: the
// resource's last error, or ERROR_INVALID_DATA for bytes that are no PNG.
HRESULT _LoadImageFromData(const uint8_t* pbData, size_t cbData, CairoSurfacePtr& image);
HRESULT LoadImageFromResource(HMODULE hInstance, UINT id, CairoSurfacePtr& image);

// A dialog resource's texts in the UI language: title, then button captions in
// id order.
struct DIALOG_TEXTS {
  std::u16string title, ok, cancel;
};
HRESULT LoadDialogTexts(HMODULE hInstance, UINT id, DIALOG_TEXTS& texts);

// A string of the module's table, at most maxChars units. Failure: the loader's
// last error as a result code.
HRESULT LoadResourceString(HMODULE hInstance, UINT id, size_t maxChars, std::u16string& text);

// The printf subset of the string tables: %ws takes text, %d with optional
// zero flag and width takes an integer, %% is a percent sign. The result is cut
// to maxChars units.
using FormatArg = std::variant<std::u16string_view, int>;
std::u16string FormatResourceText(std::u16string_view format, std::span<const FormatArg> args,
                                  size_t maxChars);

// A GDI-style font: face, cell height and average character width in pixels.
struct TEXT_FONT {
  const char* face;
  int height;
  int width;
};
struct RGB_COLOR {
  uint8_t r, g, b;
  bool operator==(const RGB_COLOR&) const = default;
};
// Draws one line with its top-left corner at (x, y), clipped at rightLimit.
// Returns how many of its characters no installed face has a glyph for (they
// are drawn as boxes).
int DrawTextLine(cairo_t* cr, std::u16string_view text, const TEXT_FONT& font, RGB_COLOR color,
                 double x, double y, double rightLimit);
void SetSourceColor(cairo_t* cr, RGB_COLOR color);

std::string ToUtf8(std::u16string_view text);
