/*
 * Reads single fields from a certificate context: subject, issuer and CN text, serial, validity
 * bounds, subject key identifier, key usage, and the provider and container names behind its
 * private key. QueryCertContextInfo routes a query ID to one getter and stores the result in a
 * CertQueryValue only on success. Each getter traces failures under its own name and returns an
 * HRESULT, with LastResult turning the thread's last error into one. Variable-size results use a
 * measure-then-fill pair of calls, and decoded extensions sit in a 64-bit-aligned scratch buffer
 * that is copied out before it is freed. UTC FILETIME and SYSTEMTIME are converted with the file's
 * own calendar arithmetic, and local time through the C library.
 */
#include "certificates/CertQueries.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "certificates/CertShared.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/handles.h"
#include "platform/kernel.h"

#define VENK_TRACE_UNIT "Misc"

namespace {

// FILETIME counts 100-nanosecond ticks, ten million per second.
constexpr int64_t kTicksPerSecond = 10'000'000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Proleptic Gregorian calendar, days relative to 1970-01-01.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: z = 0 becomes 719468, giving era 4, doe 135080, yoe 369 and doy 306;
// mp = 10 yields day 1 and month 1, and the January month bumps 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Accepts years 1601 to 30827 and real calendar days only; February 29 is refused in non-leap
// years, so year 1900 fails while year 2000 passes.
bool ValidRecord(const SYSTEMTIME& t) {
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= kMonthDays[t.wMonth - 1] && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000 &&
         !(t.wMonth == 2 && t.wDay == 29 &&
           (t.wYear % 4 != 0 || (t.wYear % 100 == 0 && t.wYear % 400 != 0)));
}

// Seconds since 1970 of a valid record.
int64_t UnixSeconds(const SYSTEMTIME& t) {
  return DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600 + t.wMinute * 60 +
         t.wSecond;
}

// value receives the text without its terminator and length the count CertNameToStrW reports,
// which includes it; a six-character name gives a value of size 6 and a length of 7.
HRESULT ReadName(const char16_t* op, const CERT_NAME_BLOB* name, DWORD strType,
                 std::u16string& value, DWORD& length) {
  // Most names fit a first guess, which saves decoding the name twice; one
  // that fills it may have been cut, so it is measured and read again.
  constexpr DWORD kGuess = 256;
  std::u16string text(kGuess, u'\0');
  DWORD written = CertNameToStrW(kCertEncoding, name, strType, text.data(), kGuess);
  if (written == kGuess) {
    DWORD size = CertNameToStrW(kCertEncoding, name, strType, nullptr, 0);
    if (size == 0) {
      HRESULT hr = LastResult();
      VENK_TRACE_FAILURE(op, u"CertNameToStrW(size)", u"0 == dwSize", hr);
      return hr;
    }
    text.assign(size, u'\0');
    written = CertNameToStrW(kCertEncoding, name, strType, text.data(), size);
  }
  if (written == 0) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(op, u"CertNameToStrW", u"0 == dwSize", hr);
    return hr;
  }
  text.resize(written - 1);
  value = std::move(text);
  length = written;
  return VENK_OK;
}

// Provider name or container name through the certificate's private key.
HRESULT ReadKeyProviderText(const char16_t* op, PCCERT_CONTEXT cert, DWORD param,
                            std::u16string& value, DWORD& length) {
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(op, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE raw = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  // Fails when no key can be reached for the certificate; nothing needs releasing on this path
  // because no handle was obtained.
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &raw, &spec, &callerFree)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(op, u"CryptAcquireCertificatePrivateKey", u"FALSE == bResult", hr);
    return hr;
  }
  // The guard owns the handle, and releases it on return, only when the acquire call says the
  // caller must free it; otherwise the 0 leaves it nothing to release.
  UniqueHCryptProv prov(callerFree ? raw : 0);
  std::string narrow;
  DWORD size = 0;
  // raw is used directly whoever owns it, and the guard releases it only after the provider text
  // has been read.
  HRESULT hr = GetProviderInfo(size, raw, param, narrow);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(op, u"GetProviderInfo", u"FAILED(hResult)", hr);
    return hr;
  }
  std::u16string wide;
  int32_t units = 0;
  hr = UTF8ToUTF16(narrow.c_str(), wide, units);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(op, u"UTF8ToUTF16", u"FAILED(hResult)", hr);
    return hr;
  }
  value = std::move(wide);
  // length is the UTF-16 unit count reported by UTF8ToUTF16, not a byte count.
  length = static_cast<DWORD>(units);
  return VENK_OK;
}

HRESULT ReadValidity(const char16_t* op, PCCERT_CONTEXT cert, FILETIME CERT_INFO::*bound,
                     SYSTEMTIME& value, DWORD& length) {
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(op, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The member pointer picks NotBefore or NotAfter, so both date getters share one path; the
  // result is always UTC.
  value = FileTimeToSystemTimeUtc(cert->pCertInfo->*bound);
  length = sizeof(SYSTEMTIME);
  return VENK_OK;
}

// The decoded structure of an extension, in a buffer aligned for it.
HRESULT DecodeExtension(const char16_t* op, const CERT_EXTENSION& ext, LPCSTR type,
                        std::vector<uint64_t>& buffer) {
  DWORD size = 0;
  if (!CryptDecodeObject(kCertEncoding, type, ext.Value.pbData, ext.Value.cbData, 0, nullptr,
                         &size)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(op, u"CryptDecodeObject(size)", u"FALSE == bResult", hr);
    return hr;
  }
  // Rounds the byte size up to whole 64-bit elements so the decoded structure, which holds
  // pointers, is aligned for them; a size of 20 bytes gives 3 elements, 24 bytes.
  buffer.assign((size + 7) / 8, 0);
  // The decoded structure points into this same buffer, so callers must copy out what they need
  // before the buffer is destroyed.
  if (!CryptDecodeObject(kCertEncoding, type, ext.Value.pbData, ext.Value.cbData, 0, buffer.data(),
                         &size)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(op, u"CryptDecodeObject", u"FALSE == bResult", hr);
    return hr;
  }
  return VENK_OK;
}

}  // namespace

HRESULT LastResult() {
  HRESULT hr = ResultFromCode(static_cast<int32_t>(GetLastError()));
  // A failed call that left no error must still read as a failure.
  return hr == VENK_OK ? E_FAIL : hr;
}

// Does no validation; 0 ticks give day 0, which CivilFromDays maps back to year 1601, month 1, day
// 1, at midnight.
SYSTEMTIME FileTimeToSystemTimeUtc(const FILETIME& time) {
  const uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  const int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond);
  const int64_t days = seconds / 86400, rest = seconds % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days - kDays1601To1970, y, m, d);
  SYSTEMTIME out{};
  out.wYear = static_cast<WORD>(y);
  out.wMonth = static_cast<WORD>(m);
  out.wDay = static_cast<WORD>(d);
  out.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  out.wHour = static_cast<WORD>(rest / 3600);
  out.wMinute = static_cast<WORD>(rest % 3600 / 60);
  out.wSecond = static_cast<WORD>(rest % 60);
  // Each millisecond is 10,000 ticks; finer remainders are dropped, so a round trip through
  // SystemTimeToFileTimeUtc can lose up to 9,999 ticks.
  out.wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10'000);
  return out;
}

bool SystemTimeToFileTimeUtc(const SYSTEMTIME& time, FILETIME& out) {
  // An invalid record returns false and leaves out untouched.
  if (!ValidRecord(time)) return false;
  // Unix seconds plus the 1601-to-1970 offset give seconds since 1601, then ticks; the Unix epoch
  // gives 134774 × 86400 × 10,000,000 ticks.
  const uint64_t ticks =
      static_cast<uint64_t>(UnixSeconds(time) + kDays1601To1970 * 86400) * kTicksPerSecond +
      uint64_t{time.wMilliseconds} * 10'000;
  out.dwLowDateTime = static_cast<DWORD>(ticks);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

HRESULT QueryCertContextInfo(DWORD& length, CertQueryValue& value, PCCERT_CONTEXT cert,
                             DWORD queryId) {
  TraceHelper scope(u"QueryCertContextInfo");
  // Each helper fills a local first and moves it into value only when the getter succeeds, so a
  // failure leaves value as it was; length is written by the getters themselves.
  auto text = [&](auto getter) {
    std::u16string s;
    HRESULT hr = getter(s);
    if (SUCCEEDED(hr)) value = std::move(s);
    return hr;
  };
  auto bytes = [&](auto getter) {
    std::vector<uint8_t> b;
    HRESULT hr = getter(b);
    if (SUCCEEDED(hr)) value = std::move(b);
    return hr;
  };
  auto date = [&](auto getter) {
    SYSTEMTIME t{};
    HRESULT hr = getter(t);
    if (SUCCEEDED(hr)) value = t;
    return hr;
  };
  switch (queryId) {
    case QUERYID_SUBJECT_FULL:
      return text([&](auto& s) { return GetCertSubject(cert, s, length, CERT_NAME_FORM_X500); });
    case QUERYID_SUBJECT_SIMPLE:
      return text([&](auto& s) { return GetCertSubject(cert, s, length, CERT_NAME_FORM_SIMPLE); });
    case QUERYID_ISSUER_FULL:
      return text([&](auto& s) { return GetCertIssuer(cert, s, length); });
    case QUERYID_SERIALNUMBER:
      return bytes([&](auto& b) { return GetCertSerialNumber(cert, b, length); });
    case QUERYID_PROVIDERNAME:
      return text([&](auto& s) { return GetCertProviderName(cert, s, length); });
    case QUERYID_TODATE:
      return date([&](auto& t) { return GetCertToDate(cert, t, length); });
    case QUERYID_FROMDATE:
      return date([&](auto& t) { return GetCertFromDate(cert, t, length); });
    case QUERYID_SUBJECTKEYID:
      return bytes([&](auto& b) { return GetCertSubjectKeyID(cert, &b, length); });
    // Key usage is a plain DWORD, so it is stored directly without a helper.
    case QUERYID_KEYUSAGE: {
      DWORD usage = 0;
      HRESULT hr = GetCertKeyUsage(cert, usage, length);
      if (SUCCEEDED(hr)) value = usage;
      return hr;
    }
    case QUERYID_CONTAINERNAME:
      return text([&](auto& s) { return GetCertContainerName(cert, s, length); });
    case QUERYID_SUBJECT_CN:
      return text([&](auto& s) { return GetCertCN(cert, s, length); });
    // An unknown ID is traced and refused without touching value or length.
    default:
      VENK_TRACE_FAILURE(u"QueryCertContextInfo", u"Check parameter(QueryID)",
                         u"Unsupported query ID", VENK_E_QUERY_TYPE);
      return VENK_E_QUERY_TYPE;
  }
}

HRESULT GetCertSubject(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length, DWORD nameForm) {
  TraceHelper scope(u"GetCertSubject");
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertSubject", u"Check parameter", u"NULL == pCertContext",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  // The caller's name form is combined with the reverse flag, which lists attributes from last to
  // first, and the no-quoting flag, which leaves values containing separators unquoted.
  return ReadName(u"GetCertSubject", &cert->pCertInfo->Subject,
                  nameForm | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG, value,
                  length);
}

HRESULT GetCertIssuer(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length) {
  TraceHelper scope(u"GetCertIssuer");
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertIssuer", u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Same flags as the subject, but the form is always X.500.
  return ReadName(u"GetCertIssuer", &cert->pCertInfo->Issuer,
                  CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG,
                  value, length);
}

HRESULT GetCertCN(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length) {
  TraceHelper scope(u"GetCertCN");
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertCN", u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Measured first, then filled; the count includes the terminator, which is trimmed below.
  DWORD size = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  if (size == 0) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"GetCertCN", u"CertGetNameStringW(size)", u"0 == dwSize", hr);
    return hr;
  }
  std::u16string text(size, u'\0');
  DWORD written =
      CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text.data(), size);
  if (written == 0) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"GetCertCN", u"CertGetNameStringW", u"0 == dwSize", hr);
    return hr;
  }
  text.resize(written - 1);
  value = std::move(text);
  length = written;
  return VENK_OK;
}

HRESULT GetCertSerialNumber(PCCERT_CONTEXT cert, std::vector<uint8_t>& value, DWORD& length) {
  TraceHelper scope(u"GetCertSerialNumber");
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertSerialNumber", u"Check parameter", u"NULL == pCertContext",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Bytes are copied in the order the context stores them; no reversal is done here.
  const CRYPT_INTEGER_BLOB& serial = cert->pCertInfo->SerialNumber;
  value.assign(serial.pbData, serial.pbData + serial.cbData);
  length = serial.cbData;
  return VENK_OK;
}

HRESULT GetCertProviderName(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length) {
  TraceHelper scope(u"GetCertProviderName");
  return ReadKeyProviderText(u"GetCertProviderName", cert, PP_NAME, value, length);
}

HRESULT GetCertContainerName(PCCERT_CONTEXT cert, std::u16string& value, DWORD& length) {
  TraceHelper scope(u"GetCertContainerName");
  return ReadKeyProviderText(u"GetCertContainerName", cert, PP_CONTAINER, value, length);
}

HRESULT GetCertToDate(PCCERT_CONTEXT cert, SYSTEMTIME& value, DWORD& length) {
  TraceHelper scope(u"GetCertToDate");
  return ReadValidity(u"GetCertToDate", cert, &CERT_INFO::NotAfter, value, length);
}

HRESULT GetCertFromDate(PCCERT_CONTEXT cert, SYSTEMTIME& value, DWORD& length) {
  TraceHelper scope(u"GetCertFromDate");
  return ReadValidity(u"GetCertFromDate", cert, &CERT_INFO::NotBefore, value, length);
}

HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT cert, std::vector<uint8_t>* value, DWORD& length) {
  TraceHelper scope(u"GetCertSubjectKeyID");
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertSubjectKeyID", u"Check parameter", u"NULL == pCertContext",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, info->cExtension, info->rgExtension);
  if (ext == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertSubjectKeyID", u"CertFindExtension", u"NULL == pExtension",
                       VENK_E_NO_SUBJECT_KEY_ID);
    return VENK_E_NO_SUBJECT_KEY_ID;
  }
  // A null value turns the call into a presence test: it succeeds without decoding and leaves
  // length unchanged.
  if (value == nullptr) return VENK_OK;
  std::vector<uint64_t> buffer;
  HRESULT hr = DecodeExtension(u"GetCertSubjectKeyID", *ext, X509_OCTET_STRING, buffer);
  if (FAILED(hr)) return hr;
  // The blob's data lies inside buffer, so it is copied into value before buffer goes out of
  // scope.
  const auto* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(buffer.data());
  value->assign(blob->pbData, blob->pbData + blob->cbData);
  length = blob->cbData;
  return VENK_OK;
}

HRESULT GetCertKeyUsage(PCCERT_CONTEXT cert, DWORD& value, DWORD& length) {
  TraceHelper scope(u"GetCertKeyUsage");
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertKeyUsage", u"Check parameter", u"NULL == pCertContext",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext =
      CertFindExtension(szOID_KEY_USAGE, info->cExtension, info->rgExtension);
  if (ext == nullptr) {
    VENK_TRACE_FAILURE(u"GetCertKeyUsage", u"CertFindExtension", u"NULL == pExtension",
                       VENK_E_NO_KEY_USAGE);
    return VENK_E_NO_KEY_USAGE;
  }
  std::vector<uint64_t> buffer;
  HRESULT hr = DecodeExtension(u"GetCertKeyUsage", *ext, X509_KEY_USAGE, buffer);
  if (FAILED(hr)) return hr;
  const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buffer.data());
  // Only the first byte of the bit string is returned, so bits past the eighth never appear in
  // value; an empty bit string gives 0.
  value = bits->cbData ? bits->pbData[0] : 0;
  length = sizeof(DWORD);
  return VENK_OK;
}

HRESULT GetProviderInfo(DWORD& length, HCRYPTPROV prov, DWORD param, std::string& value) {
  TraceHelper scope(u"GetProviderInfo");
  DWORD size = 0;
  if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"GetProviderInfo", u"CryptGetProvParam(size)", u"FALSE == bResult", hr);
    return hr;
  }
  // A successful size query that reports zero bytes is still treated as a failure, since there is
  // no text to read.
  if (size == 0) {
    VENK_TRACE_FAILURE(u"GetProviderInfo", u"CryptGetProvParam(size)", u"0 == dwSize", E_FAIL);
    return E_FAIL;
  }
  std::string text(size, '\0');
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(text.data()), &size, 0)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"GetProviderInfo", u"CryptGetProvParam", u"FALSE == bResult", hr);
    return hr;
  }
  // The value is NUL-terminated text; keep what precedes the terminator.
  text.resize(std::min<size_t>(size, text.size()));
  if (size_t end = text.find('\0'); end != std::string::npos) text.resize(end);
  value = std::move(text);
  // length is the byte count from the second call, which can exceed value's size by the terminator
  // and anything after it.
  length = size;
  return VENK_OK;
}

HRESULT GetCertificateContextProperty(DWORD& size, PCCERT_CONTEXT cert,
                                      std::vector<uint8_t>& record) {
  TraceHelper scope(u"GetCertificateContextProperty");
  DWORD need = 0;
  // Reads the key-provider property as one raw block; a certificate with no provider record fails
  // here.
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &need)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"GetCertificateContextProperty", u"CertGetCertificateContextProperty(size)",
                       u"FALSE == bResult", hr);
    return hr;
  }
  std::vector<uint8_t> buffer;
  // Allocation failure becomes E_OUTOFMEMORY rather than an exception leaving the function.
  try {
    buffer.assign(need, 0);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"GetCertificateContextProperty", u"New Memory", u"NULL == pbData",
                       E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &need)) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(u"GetCertificateContextProperty", u"CertGetCertificateContextProperty",
                       u"FALSE == bResult", hr);
    return hr;
  }
  // record and size change only on success.
  record = std::move(buffer);
  size = need;
  return VENK_OK;
}

HRESULT ConvertUTCtimetoLocalTime(SYSTEMTIME& time) {
  TraceHelper scope(u"ConvertUTCtimetoLocalTime");
  // An invalid record is refused before conversion and time is left unchanged; the trace labels
  // name platform calls rather than the checks done here.
  if (!ValidRecord(time)) {
    HRESULT hr = ResultFromCode(ERROR_INVALID_PARAMETER);
    VENK_TRACE_FAILURE(u"ConvertUTCtimetoLocalTime", u"SystemTimeToFileTime", u"FALSE == bResult",
                       hr);
    return hr;
  }
  const time_t utc = static_cast<time_t>(UnixSeconds(time));
  struct tm local {};
  // tzset reloads the time zone setting so a changed zone takes effect before the conversion.
  tzset();
  if (localtime_r(&utc, &local) == nullptr) {
    HRESULT hr = ResultFromCode(ERROR_INVALID_PARAMETER);
    VENK_TRACE_FAILURE(u"ConvertUTCtimetoLocalTime", u"FileTimeToLocalFileTime",
                       u"FALSE == bResult", hr);
    return hr;
  }
  // Milliseconds are kept from the UTC record, since the conversion works in whole seconds.
  time.wYear = static_cast<WORD>(local.tm_year + 1900);
  time.wMonth = static_cast<WORD>(local.tm_mon + 1);
  time.wDay = static_cast<WORD>(local.tm_mday);
  time.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time.wHour = static_cast<WORD>(local.tm_hour);
  time.wMinute = static_cast<WORD>(local.tm_min);
  time.wSecond = static_cast<WORD>(local.tm_sec);
  return VENK_OK;
}

HRESULT GetTimeString(std::u16string& out, const SYSTEMTIME* time) {
  TraceHelper scope(u"GetTimeString");
  if (time == nullptr) {
    VENK_TRACE_FAILURE(u"GetTimeString", u"Check parameter", u"NULL == pSystemTime", E_INVALIDARG);
    return E_INVALIDARG;
  }
  char text[32];
  // Fields are zero-padded to a four-digit year and two-digit parts, with a space between date and
  // time; milliseconds are not shown.
  int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", time->wYear,
                        time->wMonth, time->wDay, time->wHour, time->wMinute, time->wSecond);
  out.assign(text, text + n);
  return VENK_OK;
}
