// Filter texts from a page over arbitrary UTF-16 input: subject filter, issuer
// filter, CSP list and serial hex, separated by U+0001. Parsing keeps every
// piece between "#" signs (cut to 255 characters), and filtering a fixed set
// of certificates keeps the invariants a caller relies on.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "certificates/CertFilters.h"
#include "certificates/CertQueries.h"
#include "foundation/Misc.h"

namespace {

// Two certificates made once: names, a serial, an EC key (fast to make).
CertList MakeCandidates() {
  CertList out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const char* names[][3] = {{"CN", "Org", "Alice"}, {"CN", "Other", "Bob \xE5\xBC\xA0"}};
  long serial = 0x0A1B2C;
  for (const auto& n : names) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_NAME* name = X509_NAME_new();
    const char* fields[] = {"C", "O", "CN"};
    for (int i = 0; i < 3; ++i)
      X509_NAME_add_entry_by_txt(name, fields[i], MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(n[i]), -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    out.emplace_back(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                  static_cast<DWORD>(len)));
    OPENSSL_free(der);
    X509_free(x);
    if (!out.back()) abort();
  }
  EVP_PKEY_free(key);
  return out;
}

const CertList& Candidates() {
  static const CertList candidates = MakeCandidates();
  return candidates;
}

size_t Kept(const CERT_FILTER_CONDITION& filter, PCCERT_CONTEXT only = nullptr) {
  CertList out;
  if (FilterCertificates(&filter, out, Candidates()) != 0) abort();
  // The output is a subsequence of the candidates.
  size_t next = 0;
  for (const UniqueCertContext& c : out) {
    while (next < Candidates().size() && Candidates()[next].get() != c.get()) ++next;
    if (next++ == Candidates().size()) abort();
  }
  if (only == nullptr) return out.size();
  for (const UniqueCertContext& c : out)
    if (c.get() == only) return 1;
  return 0;
}

void CheckParse(const std::u16string& text) {
  std::vector<std::u16string> pieces;
  ParseFilters(text.c_str(), pieces);
  size_t hashes = 0;
  for (char16_t c : text) hashes += c == u'#';
  if (pieces.size() != hashes + 1) abort();
  std::u16string joined;
  bool cut = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].size() > kMaxFilterChars) abort();
    cut = cut || pieces[i].size() == kMaxFilterChars;
    if (pieces[i].find(u'#') != std::u16string::npos) abort();
    joined += (i ? u"#" : u"") + pieces[i];
  }
  if (!cut && joined != text) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string input(size / 2, u'\0');
  if (!input.empty()) std::memcpy(input.data(), data, input.size() * 2);
  input.resize(std::char_traits<char16_t>::length(input.c_str()));  // up to the first NUL

  std::u16string fields[4];
  for (size_t i = 0, start = 0; i < 4 && start <= input.size(); ++i) {
    const size_t end = i < 3 ? input.find(u'\x01', start) : std::u16string::npos;
    fields[i] =
        input.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  const std::u16string& subject = fields[0];
  CheckParse(subject);
  CheckParse(fields[1]);

  CERT_FILTER_CONDITION filter;
  filter.pwszSubjectFilter = subject.c_str();
  filter.pwszIssuerFilter = fields[1].c_str();
  const size_t kept = Kept(filter);

  // An empty alternative lets every certificate through.
  const std::u16string open = subject + u"#";
  filter.pwszSubjectFilter = open.c_str();
  if (Kept(filter) < kept) abort();
  filter.pwszIssuerFilter = nullptr;
  if (Kept(filter) != Candidates().size()) abort();

  // A certificate's own subject text, as one more alternative, selects it.
  for (const UniqueCertContext& cert : Candidates()) {
    std::u16string text;
    DWORD length = 0;
    if (GetCertSubject(cert.get(), text, length, CERT_NAME_FORM_X500) != 0) abort();
    const std::u16string own = subject + u"#" + text;
    filter.pwszSubjectFilter = own.c_str();
    if (Kept(filter, cert.get()) != 1) abort();
  }
  filter.pwszSubjectFilter = nullptr;

  // These certificates have no key-provider property: any CSP name excludes them.
  std::vector<std::u16string> csps;
  SplitStrings(fields[2].c_str(), csps);
  filter.pwszCSPNameList = fields[2].c_str();
  if (Kept(filter) != (csps.empty() ? Candidates().size() : 0)) abort();
  filter.pwszCSPNameList = nullptr;

  DWORD count = 0;
  std::vector<uint8_t> serial;
  if (ConvertStringToBinaryData(count, fields[3].c_str(), serial) == 0) {
    filter.pbSerialNumber = serial.data();
    filter.cbSerialNumber = count;
    Kept(filter);
  }
  return 0;
}
