/*
 * Builds the card the certificate selection list shows, plus the values for the certificate
 * viewer, from one certificate context and three format strings of the dialog module.
 * BuildCertificateCard reads every field first and stops at the first failure in a fixed order. It
 * then takes the card name from the subject's CN and the issuer line from the issuer's O, or else
 * its CN. It formats the issuer, serial and validity lines, and writes the caller's card only when
 * every read succeeded. NameAttribute and CardName are plain text helpers that the tests also call
 * directly.
 */
#include "dialog/CertificateCard.h"

#include "certificates/CertQueries.h"
#include "dialog/SelectCertificateDlg.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/advapi.h"

#define VENK_TRACE_UNIT "CertificateCard"

namespace {
constexpr size_t kMaxName = 127;
constexpr size_t kMaxLine = 255;

// Uses a literal format, not a module string, so the viewer's times read the same in every UI
// language, e.g. "2021-03-04 23:30:00 UTC".
std::u16string TimeText(const SYSTEMTIME& st) {
  const FormatArg args[] = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
  return FormatResourceText(u"%04d-%02d-%02d %02d:%02d:%02d UTC", args, kMaxLine);
}

// 1 when the provider holding the certificate's key is hardware or removable.
DWORD KeyFlag(PCCERT_CONTEXT pCert) {
  // Any failure to reach the key, including a missing key or an unknown provider, gives 0 rather
  // than an error, so the card is still built.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
  DWORD keySpec = 0;
  BOOL callerFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hProv, &keySpec, &callerFree))
    return 0;
  DWORD impType = 0, len = sizeof(impType);
  BOOL ok = CryptGetProvParam(hProv, PP_IMPTYPE, reinterpret_cast<BYTE*>(&impType), &len, 0);
  // The handle is released only when the acquire call says the caller owns it.
  if (callerFree) CryptReleaseContext(hProv, 0);
  return ok && (impType & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) ? 1 : 0;
}

std::u16string Thumbprint(PCCERT_CONTEXT pCert) {
  // A SHA-1 hash is 20 bytes; the viewer test expects 40 characters of text from it. When the
  // property cannot be read the text stays empty.
  BYTE hash[20];
  DWORD size = sizeof(hash);
  std::u16string text;
  if (CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, hash, &size))
    ConvertBinaryDataToString(text, size, hash, 0);
  return text;
}
}  // namespace

// Example: "CN=Alice, O=Org" with key "CN" finds "CN=" at 0, so start is 3 and the next comma is
// at 8, which gives "Alice". With no comma after the value, it runs to the end of the text. A
// value that holds a comma is cut there, so "CN=Smith, Alice" gives "Smith".
std::u16string NameAttribute(const std::u16string& x500, std::u16string_view key, bool& found) {
  std::u16string needle(key);
  needle += u'=';
  const size_t at = x500.find(needle);
  found = at != std::u16string::npos;
  if (!found) return {};
  const size_t start = at + needle.size();
  const size_t end = x500.find(u',', start);
  return x500.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
}

std::u16string CardName(const std::u16string& subjectX500) {
  bool found = false;
  std::u16string name = NameAttribute(subjectX500, u"CN", found);
  // The limit keeps 127 characters and clears 128; a missing CN also gives an empty name.
  if (name.size() > kMaxName) name.clear();
  return name;
}

// The result is built in a local card and moved into the caller's card only at the end, so a
// failure leaves the caller's card as it was.
HRESULT BuildCertificateCard(HMODULE hInstance, PCCERT_CONTEXT pCert, CERT_CARD& card) {
  TraceHelperA trace("BuildCertificateCard");
  if (!pCert || !pCert->pCertInfo) return E_INVALIDARG;
  const CERT_INFO& info = *pCert->pCertInfo;
  CERT_CARD out;
  out.pCertificate = pCert;
  out.dwKeyFlag = KeyFlag(pCert);

  std::u16string subject, issuer, serial, issuerFormat, serialFormat, validityFormat;
  DWORD nameLength = 0;
  struct Step {
    const char16_t* name;
    HRESULT hr;
  };
  // All six calls run while the array is built, before any result is checked. The loop then
  // reports the first failure in this order, so with a null module the subject, issuer and serial
  // reads succeed and string 205 is the one reported.
  const Step steps[] = {
      {u"subject", GetCertSubject(pCert, subject, nameLength, CERT_NAME_FORM_X500)},
      {u"issuer", GetCertIssuer(pCert, issuer, nameLength)},
      {u"serial number",
       ConvertBinaryDataToString(serial, info.SerialNumber.cbData, info.SerialNumber.pbData, 1)},
      {u"string 205", LoadResourceString(hInstance, IDS_ISSUER_LINE, kMaxLine, issuerFormat)},
      {u"string 206", LoadResourceString(hInstance, IDS_SERIAL_LINE, kMaxLine, serialFormat)},
      {u"string 207", LoadResourceString(hInstance, IDS_VALIDITY_LINE, kMaxLine, validityFormat)},
  };
  for (const Step& s : steps) {
    if (FAILED(s.hr)) {
      VENK_TRACE_FAILURE(u"BuildCertificateCard", s.name, u"field or string cannot be read", s.hr);
      return s.hr;
    }
  }

  out.wstrName = CardName(subject);
  bool found = false;
  std::u16string organisation = NameAttribute(issuer, u"O", found);
  // When the issuer has neither O nor CN, organisation stays empty and the line is just the
  // format's text, e.g. "Issuer: ".
  if (!found) organisation = NameAttribute(issuer, u"CN", found);

  // Converted as UTC, so the dates do not move with the process's time zone.
  const SYSTEMTIME from = FileTimeToSystemTimeUtc(info.NotBefore),
                   to = FileTimeToSystemTimeUtc(info.NotAfter);
  const FormatArg issuerArgs[] = {std::u16string_view(organisation)};
  const FormatArg serialArgs[] = {std::u16string_view(serial)};
  // The validity line takes dates only, three values for each end; the times go to the viewer
  // values through TimeText.
  const FormatArg validityArgs[] = {from.wYear, from.wMonth, from.wDay,
                                    to.wYear,   to.wMonth,   to.wDay};
  out.wstrIssuer = FormatResourceText(issuerFormat, issuerArgs, kMaxLine);
  out.wstrSerial = FormatResourceText(serialFormat, serialArgs, kMaxLine);
  out.wstrValidity = FormatResourceText(validityFormat, validityArgs, kMaxLine);

  std::u16string algorithm;
  int32_t len = 0;
  // With no algorithm identifier the viewer's algorithm value stays empty.
  if (info.SignatureAlgorithm.pszObjId)
    UTF8ToUTF16(info.SignatureAlgorithm.pszObjId, algorithm, len);
  // The viewer values are in a fixed order: subject, issuer, serial, not-before, not-after,
  // algorithm, thumbprint. The tests index them by these positions.
  out.details = {subject,      issuer,    serial,           TimeText(from),
                 TimeText(to), algorithm, Thumbprint(pCert)};
  card = std::move(out);
  return S_OK;
}
