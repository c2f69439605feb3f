// Reads tab-separated lists of withdrawn CA certificates built into this module and removes each
// listed certificate from the machine's and the user's "CA" system stores. For roots, it also
// removes the registry key under the trusted-root location. RunList loads a list resource,
// ParseDiscardList turns it into entries or refuses it whole, and each entry goes to
// DeleteIntermediateCert or DeleteTrustedRootCert. Both build a filter of subject, issuer and
// serial bytes through FillFilter and pass it to DeleteCertificateFromStore; the root path then
// calls DeleteRegistryKey with the thumbprint. Results per entry are only traced, so a failing
// entry never stops the rest of a list.
#define VENK_TRACE_UNIT "CertificateChainDelete"

#include "chain/CertificateChainDelete.h"

#include <new>
#include <string_view>

#include "certificates/CertShared.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "resources/ChainIds.h"

namespace {

// DeleteRegistryKey removes the subkey named by a thumbprint directly below this location under
// HKEY_LOCAL_MACHINE.
constexpr char16_t kTrustedRootPath[] =
    u"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

// The address of a static inside this module gives this module's own handle, so the lists load
// from the module holding this code rather than from the host executable.
HMODULE OwnModule() {
  static const int anchor = 0;
  return GetModuleHandleFromAddress(&anchor);
}

// Puts the low 16 bits of a registry status into the 0x8007xxxx form: ERROR_FILE_NOT_FOUND (2)
// becomes 0x80070002. It is called only with non-zero statuses.
HRESULT RegistryResult(LSTATUS e) {
  return MakeHr(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFF));
}

// True only for a non-empty run of hexadecimal digits in either letter case; both "" and "0x0A"
// are refused.
bool IsHex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Always returns at least one piece, and a trailing separator gives an empty last piece: "a\tb\t"
// yields {"a", "b", ""} and "" yields {""}. The pieces are views into text's buffer and live only
// as long as it does.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t cut = text.find(separator);
    out.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    text.remove_prefix(cut + 1);
  }
}

bool Widen(std::string_view text, std::u16string& out) {
  int32_t len = 0;
  // The copy into std::string supplies the terminating zero that a string_view does not carry.
  return SUCCEEDED(UTF8ToUTF16(std::string(text).c_str(), out, len));
}

// One list line into an entry; false for a line of no known form.
bool ParseLine(std::string_view line, DISCARDED_CA_ENTRY& entry) {
  std::vector<std::string_view> fields = SplitOn(line, '\t');
  // Exactly four fields, with fields 1 and 3 non-empty; field 2 is kept non-empty by the
  // hexadecimal checks below. An intermediate's subject in field 3 gets no further check.
  if (fields.size() != 4 || fields[1].empty() || fields[3].empty()) return false;
  if (fields[0] == "intermediate") {
    entry.bRoot = false;
    if (!IsHex(fields[2])) return false;
  } else if (fields[0] == "root") {
    // The thumbprint names a registry key: exactly 40 hexadecimal digits.
    entry.bRoot = true;
    if (fields[2].size() != 40 || !IsHex(fields[2]) || !IsHex(fields[3])) return false;
  } else {
    return false;
  }
  // A failed UTF-8 conversion of any field refuses the line as well.
  return Widen(fields[1], entry.wstrFirst) && Widen(fields[2], entry.wstrSecond) &&
         Widen(fields[3], entry.wstrThird);
}

// The record matching an entry: subject, issuer and serial, nothing else.
HRESULT FillFilter(const char16_t* operation, const char16_t* issuer, const char16_t* serial,
                   const char16_t* subject, std::vector<uint8_t>& serialBytes,
                   CERT_FILTER_CONDITION& filter) {
  DWORD count = 0;
  // count receives the decoded byte count, so "0A1B" gives two bytes; text that is not
  // hexadecimal, such as "0X1G", fails here, and the tests expect 0x80070057 for it.
  if (HRESULT hr = ConvertStringToBinaryData(count, serial, serialBytes); FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"ConvertStringToBinaryData", u"FAILED(hResult)", hr);
    return hr;
  }
  // Value-initialising clears every other filter field, so only subject, issuer and serial
  // constrain the match.
  filter = CERT_FILTER_CONDITION{};
  filter.pwszSubjectFilter = subject;
  filter.pwszIssuerFilter = issuer;
  // The filter points into serialBytes, so the caller's vector must stay alive and unchanged while
  // the filter is used.
  filter.pbSerialNumber = serialBytes.data();
  filter.cbSerialNumber = count;
  return VENK_OK;
}

void RunList(const char16_t* operation, UINT listId) {
  std::span<const uint8_t> data =
      LoadResourceData(OwnModule(), venk::res::kDiscardListType, listId);
  // An empty span covers both a missing and an empty resource; nothing is deleted then.
  if (data.empty()) {
    VENK_TRACE_FAILURE(operation, u"FindResource FAILED.", u"NULL == hResInfo", LastResult());
    return;
  }
  std::vector<DISCARDED_CA_ENTRY> entries;
  // The whole list is parsed before any deletion, so a malformed list deletes nothing.
  if (HRESULT hr = ParseDiscardList(data.data(), static_cast<DWORD>(data.size()), entries);
      FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"ParseDiscardList", u"FAILED(hResult)", hr);
    return;
  }
  // Each entry's result is traced and dropped, so later entries still run after one fails.
  for (const DISCARDED_CA_ENTRY& e : entries) {
    if (e.bRoot) {
      // A root's name is passed as both issuer and subject, matching a certificate whose issuer
      // and subject are that same name.
      HRESULT hr = DeleteTrustedRootCert(e.wstrFirst.c_str(), e.wstrSecond.c_str(),
                                         e.wstrThird.c_str(), e.wstrFirst.c_str());
      TraceResultW(TRACE_FLAG_INFO, u"DeleteTrustedRootCert", hr);
    } else {
      HRESULT hr =
          DeleteIntermediateCert(e.wstrFirst.c_str(), e.wstrSecond.c_str(), e.wstrThird.c_str());
      TraceResultW(TRACE_FLAG_INFO, u"DeleteIntermediateCert", hr);
    }
  }
}

}  // namespace

HRESULT ParseDiscardList(const BYTE* data, DWORD size, std::vector<DISCARDED_CA_ENTRY>& out) {
  static constexpr LPCWSTR kOperation = u"ParseDiscardList";
  // A null pointer with size 0 is accepted and parses as an empty list with no entries.
  if (data == nullptr && size != 0) {
    VENK_TRACE_FAILURE(kOperation, u"check parameter.", u"NULL == pbData", E_INVALIDARG);
    return E_INVALIDARG;
  }
  const HRESULT invalid = ResultFromCode(ERROR_INVALID_DATA);
  std::vector<DISCARDED_CA_ENTRY> entries;
  try {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view line : SplitOn(text, '\n')) {
      // Dropping one trailing CR lets CR LF lists parse like LF lists.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty() || line.front() == '#') continue;
      DISCARDED_CA_ENTRY entry;
      // Once kMaxDiscardEntries entries are stored, any further entry refuses the list: 1024
      // entries pass, and a 1025th fails.
      if (entries.size() == kMaxDiscardEntries || !ParseLine(line, entry)) {
        VENK_TRACE_FAILURE(kOperation, u"ParseLine", u"Malformed or surplus entry", invalid);
        return invalid;
      }
      entries.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"New Memory", u"push_back", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // out is replaced only on success; after any failure the caller's vector is left as it was.
  out = std::move(entries);
  return VENK_OK;
}

HRESULT DeleteRSADiscardCert() {
  TraceHelper scope(u"DeleteRSADiscardCert");
  RunList(u"DeleteRSADiscardCert", venk::res::kDiscardListRsa);
  return VENK_OK;
}

HRESULT DeleteSM2DiscardCert() {
  TraceHelper scope(u"DeleteSM2DiscardCert");
  RunList(u"DeleteSM2DiscardCert", venk::res::kDiscardListSm2);
  return VENK_OK;
}

HRESULT DeleteIntermediateCert(const char16_t* issuer, const char16_t* serial,
                               const char16_t* subject) {
  static constexpr LPCWSTR kOperation = u"DeleteIntermediateCert";
  TraceHelper scope(kOperation);
  TraceTwoTextW(TRACE_FLAG_INFO, issuer, serial);
  TraceTextW(TRACE_FLAG_INFO, subject);
  std::vector<uint8_t> serialBytes;
  CERT_FILTER_CONDITION filter;
  if (HRESULT hr = FillFilter(kOperation, issuer, serial, subject, serialBytes, filter); FAILED(hr))
    return hr;
  // The machine store goes first; if it fails, the user store is not touched, and the entry may be
  // removed from neither.
  if (HRESULT hr = DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, filter);
      FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"DeleteCertificateFromStore(LocalMachine)", u"FAILED(hResult)",
                       hr);
    return hr;
  }
  if (HRESULT hr = DeleteCertificateFromStore(CERT_SYSTEM_STORE_CURRENT_USER, filter); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"DeleteCertificateFromStore(CurrentUser)", u"FAILED(hResult)",
                       hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT DeleteTrustedRootCert(const char16_t* issuer, const char16_t* thumbprint,
                              const char16_t* serial, const char16_t* subject) {
  static constexpr LPCWSTR kOperation = u"DeleteTrustedRootCert";
  TraceHelper scope(kOperation);
  TraceTwoTextW(TRACE_FLAG_INFO, issuer, thumbprint);
  TraceTwoTextW(TRACE_FLAG_INFO, serial, subject);
  TraceTextW(TRACE_FLAG_INFO, kTrustedRootPath);
  std::vector<uint8_t> serialBytes;
  CERT_FILTER_CONDITION filter;
  if (HRESULT hr = FillFilter(kOperation, issuer, serial, subject, serialBytes, filter); FAILED(hr))
    return hr;
  // Only the machine's "CA" store is searched; the trusted-root copy goes with the registry key
  // below.
  if (HRESULT hr = DeleteCertificateFromStore(CERT_SYSTEM_STORE_LOCAL_MACHINE, filter);
      FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"DeleteCertificateFromStore(LocalMachine-CA)",
                       u"FAILED(hResult)", hr);
    return hr;
  }
  // Runs even when no CA copy matched; a root absent from the registry then fails with 0x80070002.
  if (HRESULT hr = DeleteRegistryKey(thumbprint); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"DeleteRegistryKey", u"FAILED(hResult)", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT DeleteCertificateFromStore(DWORD location, const CERT_FILTER_CONDITION& filter) {
  static constexpr LPCWSTR kOperation = u"DeleteCertificateFromStore";
  TraceHelper scope(kOperation);
  TraceTextW(TRACE_FLAG_INFO,
             location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? u"LocalMachine" : u"CurrentUser");
  UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kCertEncoding, 0, location, u"CA"));
  // A store that cannot be opened, such as a read-only machine store, fails the whole call.
  if (!store) {
    HRESULT hr = LastResult();
    VENK_TRACE_FAILURE(kOperation, u"CertOpenStore", u"hCertStore == NULL", hr);
    return hr;
  }
  CertList all, matches;
  // The full store is read and filtered in memory before any deletion starts.
  if (HRESULT hr = ExtractCertificatesFromStore(store.get(), all); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ExtractCertificatesFromStore", u"FAILED(hResult)", hr);
    return hr;
  }
  if (HRESULT hr = FilterCertificates(&filter, matches, all); FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"FilterCertificates", u"FAILED(hResult)", hr);
    return hr;
  }
  TraceInt(TRACE_FLAG_INFO, static_cast<int32_t>(matches.size()));
  // No match is no failure, and the call returns 0. A certificate that cannot be duplicated or
  // deleted is traced and skipped, and the call still returns 0.
  for (const UniqueCertContext& match : matches) {
    // The duplicate is what the deletion releases, so the context held in matches stays valid for
    // its own release.
    PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(match.get());
    if (duplicate == nullptr) {
      TraceResultW(TRACE_FLAG_FAILURE, u"CertDuplicateCertificateContext", LastResult());
      continue;
    }
    // The deletion releases the duplicate whether it succeeds or not.
    if (!CertDeleteCertificateFromStore(duplicate))
      TraceResultW(TRACE_FLAG_FAILURE, u"CertDeleteCertificateFromStore", LastResult());
  }
  return VENK_OK;
}

HRESULT DeleteRegistryKey(const char16_t* thumbprint) {
  static constexpr LPCWSTR kOperation = u"DeleteRegistryKey";
  TraceHelper scope(kOperation);
  // A name with a separator would reach a key below another entry.
  if (thumbprint == nullptr || *thumbprint == 0 ||
      std::u16string_view(thumbprint).find(u'\\') != std::u16string_view::npos) {
    // Null and empty names are refused before any key is opened.
    VENK_TRACE_FAILURE(kOperation, u"check parameter.", u"Not a thumbprint", E_INVALIDARG);
    return E_INVALIDARG;
  }
  HKEY raw = nullptr;
  // The parent is opened with full access; without write rights this fails, and the tests expect
  // 0x80070005 for that case, with nothing removed.
  if (LSTATUS e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTrustedRootPath, 0, KEY_ALL_ACCESS, &raw)) {
    VENK_TRACE_FAILURE(kOperation, u"RegOpenKeyEx FAILED.", u"ERROR_SUCCESS != lResult",
                       RegistryResult(e));
    return RegistryResult(e);
  }
  UniqueHKey key(raw);
  // A thumbprint with no key under the parent fails here, and its status comes back through
  // RegistryResult.
  if (LSTATUS e = RegDeleteKeyW(key.get(), thumbprint)) {
    VENK_TRACE_FAILURE(kOperation, u"RegDeleteKey FAILED.", u"ERROR_SUCCESS != lResult",
                       RegistryResult(e));
    return RegistryResult(e);
  }
  return VENK_OK;
}
