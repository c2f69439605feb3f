// Text and binary encodings shared by every deliverable: UTF-8/UTF-16,
// hexadecimal, Base64, list splitting and GUID texts. Stateless; outputs are
// handed out through the references and replaced only on success unless noted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

// Base64EncodeEx option bits.
inline constexpr DWORD BASE64_NO_PADDING = 0x1;
inline constexpr DWORD BASE64_NO_LINE_BREAKS = 0x2;

// Lengths exclude the terminator: bytes for narrow text, code units for wide.
// Ill-formed input is replaced by U+FFFD. A null source fails with E_POINTER.
HRESULT UTF16ToUTF8(const char16_t* src, std::string& out, int32_t& len);
HRESULT UTF8ToUTF16(const char* src, std::u16string& out, int32_t& len);
// The text as a conversion to UTF-16 and back leaves it: each ill-formed
// sequence becomes U+FFFD. Well-formed text, by far the usual case, is left
// where it is: false, and `replaced` untouched.
bool ReplaceIllFormedUtf8(std::string_view text, std::string& replaced);

// Two lower-case digits per byte; order 1 writes the last byte first (the
// platform keeps serial numbers least significant byte first).
HRESULT ConvertBinaryDataToString(std::u16string& out, DWORD count, const BYTE* data, DWORD order);
// The enrollment kit's form: always the last byte first.
HRESULT ConvertBinaryDataToString(std::u16string& out, DWORD count, const BYTE* data);
// Reads the text as a big-endian number and stores it least significant byte
// first; an odd last digit is ignored. E_INVALIDARG for null or non-hex text.
HRESULT ConvertStringToBinaryData(DWORD& count, const char16_t* hex, std::vector<uint8_t>& out);

// Lines of 76 characters joined by CR LF unless BASE64_NO_LINE_BREAKS; a
// positive multiple of 57 input bytes ends with CR LF. E_POINTER for a null
// `data` with a non-zero count.
HRESULT Base64EncodeEx(DWORD flags, std::string& out, const BYTE* data, DWORD count, DWORD& len);
// The enrollment kit's form: padded, with line breaks.
HRESULT Base64EncodeEx(std::string& out, const BYTE* data, DWORD count, DWORD& len);
// Never rejects text: characters outside the alphabet are skipped, decoding
// stops at `textLen` or at a NUL that starts a group. E_FAIL when textLen <= 0.
HRESULT Base64DecodeEx(int32_t textLen, std::vector<uint8_t>& out, const char* text, DWORD& count);

// "A||B" gives A and B; the first empty token ends the list.
void SplitStrings(const char16_t* list, std::vector<std::u16string>& out);
// "|a||b|" gives a and b; empty pieces are skipped. Returns 0.
int SplitString(const char* list, std::vector<std::string>& out);

void SwapByteOrder(BYTE* buffer, DWORD length);
void EraseCommaInWstr(std::u16string& text);

// A new GUID in registry form, e.g. {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}.
HRESULT CreateGUIDStr(std::u16string& out);

// The user's temporary directory with its trailing separator (at most 260
// characters); the converted last error on failure.
HRESULT GetTempDirPath(std::u16string& dir);
// A diagnostic copy of `data` in a new file "<temp dir><GUID>.VENK", created
// exclusively and readable by the user alone, so a name someone planted is
// never written through. On any failure `path` stays empty.
void DumpDatatoTempFile(std::u16string& path, const BYTE* data, DWORD length);
