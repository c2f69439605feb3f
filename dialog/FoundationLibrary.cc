/*
 * Implements the dialog's helpers over GLib, Cairo and Pango: GTK start-up done once, and PNG
 * images decoded from resource bytes through a bounded in-memory reader. It also loads dialog
 * texts and strings from a module's resources, fills a small printf-like format, converts UTF-16
 * to UTF-8, and draws single lines of Pango text clipped to a rectangle. Resource loader failures
 * become HRESULTs built from the thread's last error.
 */
#include "dialog/FoundationLibrary.h"

#include <cstring>

#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"

namespace {
// The thread's last error, as set by the failing loader call, turned into a result code.
HRESULT LastErrorResult() { return ResultFromCode(static_cast<int32_t>(GetLastError())); }

// A cursor over the PNG bytes still unread.
struct PngReader {
  const uint8_t* data;
  size_t left;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // Asking for more bytes than remain fails the decode, so truncated data ends in an error rather
  // than a read past the buffer.
  if (length > r->left) return CAIRO_STATUS_READ_ERROR;
  memcpy(out, r->data, length);
  r->data += length;
  r->left -= length;
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

bool EnsureWindowing() {
  // gtk_init_check cannot be retried once it failed, so its answer is kept.
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

HRESULT _LoadImageFromData(const uint8_t* pbData, size_t cbData, CairoSurfacePtr& image) {
  if (!pbData || cbData == 0) return E_INVALIDARG;
  PngReader reader{pbData, cbData};
  // Cairo returns an error surface, not null, on bad data; s destroys it on return either way.
  CairoSurfacePtr s(cairo_image_surface_create_from_png_stream(ReadPng, &reader));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // image is assigned only on success, so a failure leaves the caller's pointer as it was.
  image = std::move(s);
  return S_OK;
}

HRESULT LoadImageFromResource(HMODULE hInstance, UINT id, CairoSurfacePtr& image) {
  std::span<const uint8_t> data = LoadResourceData(hInstance, "PNG", id);
  // An empty span means the loader failed and set the last error.
  if (data.empty()) return LastErrorResult();
  return _LoadImageFromData(data.data(), data.size(), image);
}

HRESULT LoadDialogTexts(HMODULE hInstance, UINT id, DIALOG_TEXTS& texts) {
  std::span<const uint8_t> data = LoadResourceData(hInstance, "DIALOG", id);
  if (data.empty()) return LastErrorResult();
  // The resource is UTF-8 lines split at '\n': title, OK caption, cancel caption. Only '\n'
  // splits, so a "\r\n" ending would leave '\r' in the text.
  std::u16string lines[3];
  size_t line = 0;
  std::string current;
  auto flush = [&] {
    // Lines past the third are counted but not converted, so extra lines fail the check below.
    if (line < 3) {
      int32_t len = 0;
      UTF8ToUTF16(current.c_str(), lines[line], len);
    }
    ++line;
    current.clear();
  };
  for (uint8_t b : data) {
    if (b == '\n')
      flush();
    else
      current.push_back(static_cast<char>(b));
  }
  flush();
  if (line != 3) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  texts = {lines[0], lines[1], lines[2]};
  return S_OK;
}

HRESULT LoadResourceString(HMODULE hInstance, UINT id, size_t maxChars, std::u16string& text) {
  // One unit more than maxChars is the room for the terminator.
  std::u16string buffer(maxChars + 1, u'\0');
  int n = LoadStringW(hInstance, id, buffer.data(), static_cast<int>(buffer.size()));
  // A missing string returns 0 and fails here.
  if (n <= 0) return LastErrorResult();
  buffer.resize(static_cast<size_t>(n));
  text = std::move(buffer);
  return S_OK;
}

std::u16string FormatResourceText(std::u16string_view format, std::span<const FormatArg> args,
                                  size_t maxChars) {
  std::u16string out;
  // next counts conversions consumed, even ones whose argument is missing or of the wrong type, so
  // later conversions keep their positions: "%ws and %d" with only "a" gives "a and ".
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A '%' at the very end has nothing after it and is copied as is.
    if (format[i] != u'%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    size_t j = i + 1;
    if (format[j] == u'%') {
      out.push_back(u'%');
      i = j;
      continue;
    }
    // The zero flag is recognised only right after the '%'.
    const bool zero = format[j] == u'0';
    if (zero) ++j;
    int width = 0;
    while (j < format.size() && format[j] >= u'0' && format[j] <= u'9')
      width = width * 10 + (format[j++] - u'0');
    const FormatArg* arg = next < args.size() ? &args[next] : nullptr;
    if (j + 1 < format.size() && format[j] == u'w' && format[j + 1] == u's') {
      if (arg && std::holds_alternative<std::u16string_view>(*arg))
        out += std::get<std::u16string_view>(*arg);
      ++next;
      i = j + 1;
    } else if (j < format.size() && format[j] == u'd') {
      if (arg && std::holds_alternative<int>(*arg)) {
        std::string digits = std::to_string(std::get<int>(*arg));
        bool negative = digits[0] == '-';
        if (negative) digits.erase(0, 1);
        // Padding is the width minus the digits and the sign. For "%04d" and -5: 4 - 1 - 1 = 2,
        // giving "-005". A width of 2 for 2030 gives no padding.
        size_t pad = static_cast<size_t>(width) > digits.size() + negative
                         ? width - digits.size() - negative
                         : 0;
        if (negative) out.push_back(u'-');
        out.append(pad, zero ? u'0' : u' ');
        for (char c : digits) out.push_back(static_cast<char16_t>(c));
      }
      ++next;
      // The loop's ++i then steps past the 'd'.
      i = j;
    } else {
      // Only the '%' is pushed and next is not advanced; the following characters are copied by
      // later iterations, so "%x" stays "%x".
      out.push_back(format[i]);  // not a conversion we know: kept as written
    }
  }
  // The cut comes after formatting and counts UTF-16 units.
  if (out.size() > maxChars) out.resize(maxChars);
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  // The copy gives UTF16ToUTF8 a NUL-terminated string, which a string_view need not be.
  std::u16string copy(text);
  std::string out;
  int32_t len = 0;
  UTF16ToUTF8(copy.c_str(), out, len);
  return out;
}

void SetSourceColor(cairo_t* cr, RGB_COLOR c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

int DrawTextLine(cairo_t* cr, std::u16string_view text, const TEXT_FONT& font, RGB_COLOR color,
                 double x, double y, double rightLimit) {
  // Nothing is drawn and 0 is returned when there is no text or no room left of rightLimit.
  if (text.empty() || rightLimit <= x) return 0;
  GObjectPtr<PangoLayout> layout(pango_cairo_create_layout(cr));
  // The face first, then any sans face that has the glyphs (the Chinese texts).
  std::string family = std::string(font.face) + ",Noto Sans CJK SC,WenQuanYi Micro Hei,sans-serif";
  FontDescriptionPtr desc(pango_font_description_from_string(""));
  pango_font_description_set_family(desc.get(), family.c_str());
  pango_font_description_set_weight(desc.get(), PANGO_WEIGHT_NORMAL);
  // A GDI height is the character cell; the em of a typical sans face is
  // about four fifths of its cell. The width is the average character width,
  // which a scalable face derives from its em, so it is not applied.
  pango_font_description_set_absolute_size(desc.get(), font.height * PANGO_SCALE * 4 / 5);
  pango_layout_set_font_description(layout.get(), desc.get());
  std::string utf8 = ToUtf8(text);
  pango_layout_set_text(layout.get(), utf8.c_str(), static_cast<int>(utf8.size()));
  // save and restore keep the clip and source colour from reaching the caller's later drawing.
  cairo_save(cr);
  cairo_rectangle(cr, x, y, rightLimit - x, font.height + 8);
  cairo_clip(cr);
  SetSourceColor(cr, color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
  // The count comes from the layout, so any fallback face that has the glyphs counts as found.
  return pango_layout_get_unknown_glyphs_count(layout.get());
}
