// Distinguished names as text (CertNameToStrW) and a certificate's display
// name (CertGetNameStringW).
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cert_internal.h"
#include "platform/kernel.h"
#include "platform/ossl.h"

namespace {

// Renders an encoded X.500 name as text and picks a certificate's display name, with the decoding
// done by OpenSSL. DecodeName turns a CERT_NAME_BLOB into an X509_NAME. NameText walks the entries
// in encoded order and joins entries of the same set into one RDN; keys come from kX500Keys or
// dotted OIDs, and values come from ValueText. Output applies the count-and-copy convention shared
// by both public functions, and a name that fails to decode yields empty text rather than an
// error.
struct X500Key {
  int nid;
  const char16_t* key;
};
constexpr X500Key kX500Keys[] = {
    {NID_commonName, u"CN"},
    {NID_localityName, u"L"},
    {NID_organizationName, u"O"},
    {NID_organizationalUnitName, u"OU"},
    {NID_pkcs9_emailAddress, u"E"},
    {NID_countryName, u"C"},
    {NID_stateOrProvinceName, u"S"},
    {NID_streetAddress, u"STREET"},
    {NID_title, u"T"},
    {NID_givenName, u"G"},
    {NID_initials, u"I"},
    {NID_surname, u"SN"},
    {NID_domainComponent, u"DC"},
    {NID_serialNumber, u"SERIALNUMBER"},
    {NID_postalCode, u"PostalCode"},
    {NID_description, u"Description"},
};

// The first call measures the result in UTF-16 units and the second fills it in. The length is an
// explicit byte count, so the result carries no terminator.
std::u16string FromUtf8(const char* text, int length) {
  if (length <= 0) return {};
  int units = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
  std::u16string out(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, length, out.data(), units);
  return out;
}

std::u16string Oid(const ASN1_OBJECT* obj) {
  char text[128];
  // With a last argument of 1, OBJ_obj2txt always gives the numeric dotted form. It returns the
  // full length even when the text is cut short, so the count is clamped to what fits in text.
  int n = OBJ_obj2txt(text, sizeof(text), obj, 1);
  return n > 0 ? FromUtf8(text, std::min<int>(n, sizeof(text) - 1)) : std::u16string();
}

// Character strings as text; anything else as "#" and the hexadecimal of its
// content octets.
std::u16string ValueText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  // A negative count means the string type could not be converted. That failure leaves an error in
  // the OpenSSL queue, which is cleared before the hex fallback.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n >= 0) {
    std::u16string out = FromUtf8(reinterpret_cast<const char*>(utf8), n);
    OPENSSL_free(utf8);
    return out;
  }
  ERR_clear_error();
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out = u"#";
  const unsigned char* data = ASN1_STRING_get0_data(value);
  // Each content byte becomes two upper-case digits, high nibble first: the bytes 0x0A 0xFF give
  // "#0AFF".
  for (int i = 0; i < ASN1_STRING_length(value); ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

bool NeedsQuotes(const std::u16string& v) {
  // Empty values, leading or trailing spaces, and any separator or special character force quotes.
  // For example, "a, b" is quoted and "Alice" is not.
  if (v.empty() || v.front() == u' ' || v.back() == u' ') return true;
  return v.find_first_of(u",+=\"\r\n<>#;") != std::u16string::npos;
}

std::u16string Quote(const std::u16string& v) {
  std::u16string out = u"\"";
  for (char16_t c : v) {
    // An embedded quote is doubled, so a, "b" becomes "a, ""b""" once wrapped.
    if (c == u'"') out.push_back(u'"');
    out.push_back(c);
  }
  out.push_back(u'"');
  return out;
}

UniqueX509Name DecodeName(const CERT_NAME_BLOB* blob) {
  // Null, empty or oversized blobs give null, and callers turn that into empty text. A decode
  // error is cleared from the OpenSSL queue so it cannot show up in later calls.
  if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0 || blob->cbData > 0x7FFFFFFF)
    return nullptr;
  const unsigned char* p = blob->pbData;
  UniqueX509Name name(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob->cbData)));
  if (!name) ERR_clear_error();
  return name;
}

std::u16string NameText(const X509_NAME* name, DWORD strType) {
  // The low 16 bits choose the form and the higher bits are flags. Any form other than X.500 or
  // OID writes values alone.
  const DWORD form = strType & 0xFFFF;
  const bool quoting = (strType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
  std::u16string rdnSep = u", ";
  if (strType & CERT_NAME_STR_SEMICOLON_FLAG) rdnSep = u"; ";
  // When both the semicolon and CRLF flags are set, CRLF wins because it is assigned last.
  if (strType & CERT_NAME_STR_CRLF_FLAG) rdnSep = u"\r\n";
  const std::u16string partSep = (strType & CERT_NAME_STR_NO_PLUS_FLAG) ? u" " : u" + ";

  std::vector<std::u16string> rdns;
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    std::u16string value = ValueText(X509_NAME_ENTRY_get_data(entry));
    if (quoting && NeedsQuotes(value)) value = Quote(value);
    std::u16string part;
    if (form == CERT_X500_NAME_STR || form == CERT_OID_NAME_STR) {
      std::u16string key;
      if (form == CERT_X500_NAME_STR) {
        for (const X500Key& k : kX500Keys)
          if (k.nid == OBJ_obj2nid(obj)) key = k.key;
      }
      part = (key.empty() ? Oid(obj) : key) + u"=";
    }
    part += value;
    // Consecutive entries with the same set index form one multi-valued RDN: CN=Bob and OU=Dev in
    // one set become "CN=Bob + OU=Dev".
    int set = X509_NAME_ENTRY_set(entry);
    if (set == lastSet && !rdns.empty())
      rdns.back() += partSep + part;
    else
      rdns.push_back(part);
    lastSet = set;
  }
  // Reversal works on whole RDNs, so the parts inside a multi-valued RDN keep their order. C, O,
  // CN in encoded order read as CN, O, C.
  if (strType & CERT_NAME_STR_REVERSE_FLAG) std::reverse(rdns.begin(), rdns.end());
  std::u16string out;
  for (size_t i = 0; i < rdns.size(); ++i) out += (i ? rdnSep : u"") + rdns[i];
  return out;
}

// Copies text and terminator as far as csz allows; the count is what was
// written (or, without a buffer, what is needed), terminator included.
DWORD Output(const std::u16string& text, LPWSTR psz, DWORD csz) {
  // Without a buffer, the count returned includes the terminator. With a buffer, the text is cut
  // to csz-1 units: "CN=Alice" into 4 units writes "CN=" and returns 4.
  if (psz == nullptr || csz == 0) return static_cast<DWORD>(text.size() + 1);
  DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), csz - 1);
  std::memcpy(psz, text.data(), n * sizeof(char16_t));
  psz[n] = 0;
  return n + 1;
}

std::u16string FirstAttribute(const X509_NAME* name, const ASN1_OBJECT* obj) {
  // Only the first entry with that attribute is used, in encoded order. An absent attribute gives
  // empty text.
  int index = X509_NAME_get_index_by_OBJ(name, obj, -1);
  if (index < 0) return {};
  return ValueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

std::u16string AltNameEmail(const CERT_INFO& info, bool issuer) {
  // Picks the issuer or subject alternative-name extension by dotted OID. Only the first e-mail
  // address in it is used.
  const char* oid = issuer ? "2.5.29.18" : "2.5.29.17";
  CERT_EXTENSION* ext = CertFindExtension(oid, info.cExtension, info.rgExtension);
  // Values too large for the long that the decoder takes are skipped instead of being cut.
  if (ext == nullptr || ext->Value.cbData > 0x7FFFFFFF) return {};
  const unsigned char* p = ext->Value.pbData;
  UniqueGeneralNames names(d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(ext->Value.cbData)));
  if (!names) {
    ERR_clear_error();
    return {};
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_EMAIL) return ValueText(gn->d.rfc822Name);
  }
  return {};
}

}  // namespace

DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz) {
  // The encoding type is not examined. An undecodable name gives empty text, so the result is 1 (a
  // bare terminator) rather than a failure.
  UniqueX509Name name = DecodeName(pName);
  return Output(name ? NameText(name.get(), dwStrType) : std::u16string(), psz, csz);
}

DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         const void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString) {
  // A null context returns an empty string: 1 when sizing, or a lone terminator when a buffer is
  // given.
  if (pCertContext == nullptr) return Output({}, pszNameString, cchNameString);
  const CERT_INFO& info = *pCertContext->pCertInfo;
  const bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
  UniqueX509Name name = DecodeName(issuer ? &info.Issuer : &info.Subject);
  std::u16string text;
  if (name && dwType == CERT_NAME_RDN_TYPE) {
    // Without a parameter, the RDN type falls back to values only.
    DWORD strType = pvTypePara ? *static_cast<const DWORD*>(pvTypePara) : CERT_SIMPLE_NAME_STR;
    text = NameText(name.get(), strType);
  } else if (name && dwType == CERT_NAME_ATTR_TYPE && pvTypePara) {
    // With 1 as the second argument, OBJ_txt2obj accepts only a dotted OID, not a short name. Any
    // failure it queues is cleared whether or not an object came back.
    UniqueAsn1Object obj(OBJ_txt2obj(static_cast<const char*>(pvTypePara), 1));
    if (obj) text = FirstAttribute(name.get(), obj.get());
    ERR_clear_error();
  } else if (dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
    // Tries CN, then OU, then O, then the e-mail attribute, and stops at the first non-empty
    // value. If the name did not decode, or none of these is present, the first e-mail address in
    // the alternative name is used. Other types leave the text empty.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName,
                    NID_pkcs9_emailAddress}) {
      if (!name || !text.empty()) break;
      text = FirstAttribute(name.get(), OBJ_nid2obj(nid));
    }
    if (text.empty()) text = AltNameEmail(info, issuer);
  }
  return Output(text, pszNameString, cchNameString);
}
