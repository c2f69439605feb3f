// Certificate contexts: parsing with OpenSSL, reference counts, properties,
// time validity, extensions and the serialized element.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/cert_internal.h"
#include "platform/kernel.h"
#include "platform/ossl.h"

namespace venk::platform::cert {
namespace {

// Turns one DER certificate into a reference-counted Cert whose CERT_CONTEXT and CERT_INFO point
// into buffers the Cert owns, and serves the Windows CryptoAPI-style entry points on top of it.
// ParseCertificate fills the Cert once. After that, only the reference count and the property map
// change, and both are guarded by the shared recursive Lock. Properties are raw bytes keyed by a
// 24-bit id, except key-provider info, which is stored in a packed little-endian form that
// UnpackKeyProvInfo rebuilds into a caller buffer. SerializeElement and ParseElement write and
// read a run of records with 12-byte headers, and SerializeElement always puts the certificate
// itself last.
constexpr LONGLONG kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970

// Records the error for GetLastError and returns FALSE, so callers can fail with a single return
// statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Runs an OpenSSL i2d encoder twice: first with a null output to learn the length, then into a
// buffer of that size, where the encoder advances w past what it wrote. A zero or negative length
// yields an empty Bytes, which callers treat as failure or absence.
template <typename T, typename Encode>
Bytes Encode2(const T* object, Encode encode) {
  int n = encode(object, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* w = out.data();
  encode(object, &w);
  return out;
}

// The final argument 1 asks for the dotted numeric form rather than a name. OBJ_obj2txt returns
// the full length even when it truncates, so a result of 128 or more means the text did not fit.
// In that case it is rendered again into a string sized n + 1 and the terminator is trimmed off. A
// negative return gives an empty string.
std::string OidText(const ASN1_OBJECT* obj) {
  char small[128];
  int n = OBJ_obj2txt(small, sizeof(small), obj, 1);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof(small)) return small;
  std::string big(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), n + 1, obj, 1);
  big.resize(static_cast<size_t>(n));
  return big;
}

// The parameters of an AlgorithmIdentifier as DER (empty when absent).
Bytes AlgorithmParameters(const X509_ALGOR* alg) {
  // The whole AlgorithmIdentifier is re-encoded so its elements can be walked. The first header
  // read here is the outer SEQUENCE, and bit 0x80 in ASN1_get_object's result signals a parse
  // error.
  Bytes der = Encode2(alg, i2d_X509_ALGOR);
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  if (der.empty() || ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80)
    return {};
  // end marks the close of the SEQUENCE contents. The next header is the algorithm OID, which is
  // skipped, so what remains up to end is the parameters element with its header. For example,
  // NULL parameters come back as 05 00, and an identifier with only an OID gives an empty result.
  const unsigned char* end = p + len;
  const unsigned char* q = p;
  if (ASN1_get_object(&q, &len, &tag, &cls, end - p) & 0x80) return {};
  q += len;
  return Bytes(q, end);
}

// timegm reads the broken-down time as UTC, the epoch delta moves it from 1970 to 1601, and
// multiplying by 10^7 turns seconds into 100 ns ticks. For example, 1970-01-01 00:00:00 becomes
// 11644473600 seconds, which is 116444736000000000 ticks. A missing or unparsable time, or one
// before 1601, gives a zero FILETIME.
FILETIME ToFileTime(const ASN1_TIME* t) {
  struct tm tm = {};
  FILETIME ft{0, 0};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return ft;
  LONGLONG secs = static_cast<LONGLONG>(timegm(&tm)) + kEpochDelta;
  if (secs < 0) return ft;
  uint64_t ticks = static_cast<uint64_t>(secs) * 10000000ULL;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// Joins the two halves into one 64-bit tick count so FILETIMEs can be compared as integers.
uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Appends v least significant byte first; for example, 0x01020304 is written as 04 03 02 01.
void PutLe32(Bytes& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The top byte is widened to DWORD before the 24-bit shift, so it lands in the unsigned result
// rather than in an int's sign bit.
DWORD GetLe32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24);
}

// Writes one element record: a 12-byte header of property id, the constant 1 and the data length,
// followed by the data. ParseElement reads back the id and the length and does not look at the
// middle word.
void PutRecord(Bytes& out, DWORD id, std::span<const uint8_t> data) {
  PutLe32(out, id);
  PutLe32(out, 1);
  PutLe32(out, static_cast<DWORD>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

// A UTF-16 string at `offset` of a packed record, terminator within bounds.
bool ReadPackedString(std::span<const uint8_t> packed, DWORD offset, std::u16string* out) {
  out->clear();
  // Offset 0 is the packed form's "none" and reads as an empty string with success.
  if (offset == 0) return true;
  // Characters are read as little-endian byte pairs from offset. An offset at or past the end, or
  // text with no zero unit before the end, leaves the loop and fails.
  for (size_t i = offset; i + 1 < packed.size(); i += 2) {
    char16_t c = static_cast<char16_t>(packed[i] | (packed[i + 1] << 8));
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

// Rounds up to a multiple of 8, for example 41 to 48 and 48 to 48, so each region of an unpacked
// key-provider buffer starts 8-byte aligned.
size_t AlignUp(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

// One process-wide mutex guards every Cert's reference count and properties. Because it is
// recursive, a thread that already holds it can lock it again without deadlocking.
std::recursive_mutex& Lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Implements the two-call size protocol. With out null, only the needed size is reported. With a
// buffer smaller than needed, the needed size is written back and ERROR_MORE_DATA is set; for
// example, a 20-byte hash requested with *size 10 leaves *size at 20 and returns FALSE. A null
// size pointer is rejected before anything is read.
BOOL CopyOut(std::span<const uint8_t> data, void* out, DWORD* size) {
  if (size == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
  DWORD needed = static_cast<DWORD>(data.size());
  if (out != nullptr) {
    if (*size < needed) {
      *size = needed;
      return Fail(ERROR_MORE_DATA);
    }
    if (needed) std::memcpy(out, data.data(), needed);
  }
  *size = needed;
  return TRUE;
}

// Renders the stored SHA-1 as two uppercase hex digits per byte, high nibble first; for example,
// byte 0x3F becomes "3F".
std::string Thumbprint(const Cert& cert) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : cert.sha1) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

DWORD ParseCertificate(std::span<const uint8_t> der, std::unique_ptr<Cert>* out) {
  const auto bad = static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
  // The upper bound keeps der.size() representable in the long that d2i_X509 takes, even where
  // long is 32 bits.
  if (der.empty() || der.size() > 0x7FFFFFFF) return bad;
  const unsigned char* p = der.data();
  UniqueX509 x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x509) return WinErrorFromOpenssl(bad);
  if (p != der.data() + der.size()) return bad;  // one certificate, nothing after it
  X509* x = x509.get();

  auto cert = std::make_unique<Cert>();
  cert->encoded.assign(der.begin(), der.end());
  unsigned int mdLen = 0;
  // The thumbprint is the SHA-1 of the exact input bytes, not of a re-encoding.
  if (!EVP_Digest(der.data(), der.size(), cert->sha1.data(), &mdLen, EVP_sha1(), nullptr))
    return WinErrorFromOpenssl(static_cast<DWORD>(NTE_FAIL));

  // The serial is taken from the INTEGER's DER content, so a leading 00 sign octet is kept, and is
  // then reversed into little-endian order. For example, content 00 80 01 is stored as 01 80 00.
  Bytes serialDer = Encode2(X509_get0_serialNumber(x), i2d_ASN1_INTEGER);
  {
    const unsigned char* q = serialDer.data();
    long len = 0;
    int tag = 0, cls = 0;
    if (serialDer.empty() ||
        ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(serialDer.size())) & 0x80)
      return WinErrorFromOpenssl(bad);
    cert->serial.assign(q, q + len);
    std::reverse(cert->serial.begin(), cert->serial.end());
  }
  const X509_ALGOR* sigAlg = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, sigAlg);
  cert->sigOid = OidText(obj);
  cert->sigParams = AlgorithmParameters(sigAlg);
  // Names stay as DER, which is what CertCompareCertificateName compares byte for byte.
  cert->issuer = Encode2(X509_get_issuer_name(x), i2d_X509_NAME);
  cert->subject = Encode2(X509_get_subject_name(x), i2d_X509_NAME);

  ASN1_OBJECT* keyObj = nullptr;
  X509_ALGOR* keyAlg = nullptr;
  const unsigned char* keyBytes = nullptr;
  int keyLen = 0;
  if (!X509_PUBKEY_get0_param(&keyObj, &keyBytes, &keyLen, &keyAlg, X509_get_X509_PUBKEY(x)))
    return WinErrorFromOpenssl(bad);
  cert->keyAlgOid = OidText(keyObj);
  cert->keyAlgParams = AlgorithmParameters(keyAlg);
  // keyBytes points into the X509 object, so the key is copied here before x509 goes out of scope.
  cert->publicKey.assign(keyBytes, keyBytes + keyLen);
  const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(x);

  int extCount = X509_get_ext_count(x);
  cert->extOids.reserve(extCount);
  cert->extValues.reserve(extCount);
  // extensions is sized up front so criticality can be set by index, while the OID and value
  // vectors are filled in order.
  cert->extensions.resize(extCount);
  for (int i = 0; i < extCount; ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    cert->extOids.push_back(OidText(X509_EXTENSION_get_object(ext)));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    cert->extValues.emplace_back(value->data, value->data + value->length);
    cert->extensions[i].fCritical = X509_EXTENSION_get_critical(ext) ? TRUE : FALSE;
  }
  // Pointers are taken only after both vectors are complete, so no later push_back can move a
  // string or buffer that a CERT_EXTENSION already refers to.
  for (int i = 0; i < extCount; ++i) {
    cert->extensions[i].pszObjId = cert->extOids[i].c_str();
    cert->extensions[i].Value = {static_cast<DWORD>(cert->extValues[i].size()),
                                 cert->extValues[i].data()};
  }

  // Blobs alias the Cert's own vectors, so those members must not be resized or reassigned while
  // the context is in use.
  auto blob = [](Bytes& b) { return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), b.data()}; };
  CERT_INFO& info = cert->info;
  // X509_get_version is zero-based, so a v3 certificate gives 2.
  info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  info.SerialNumber = blob(cert->serial);
  info.SignatureAlgorithm = {cert->sigOid.c_str(), blob(cert->sigParams)};
  info.Issuer = blob(cert->issuer);
  info.Subject = blob(cert->subject);
  info.NotBefore = ToFileTime(X509_get0_notBefore(x));
  info.NotAfter = ToFileTime(X509_get0_notAfter(x));
  info.SubjectPublicKeyInfo.Algorithm = {cert->keyAlgOid.c_str(), blob(cert->keyAlgParams)};
  // The unused-bit count of the key bit string comes from the low three bits of its OpenSSL flags.
  // It is 0 when no bit string is returned.
  info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(cert->publicKey.size()),
                                         cert->publicKey.data(),
                                         keyBits ? static_cast<DWORD>(keyBits->flags & 7) : 0};
  info.cExtension = static_cast<DWORD>(extCount);
  // A certificate without extensions gets a null array rather than a pointer into an empty vector.
  info.rgExtension = extCount ? cert->extensions.data() : nullptr;

  cert->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  cert->context.pbCertEncoded = cert->encoded.data();
  cert->context.cbCertEncoded = static_cast<DWORD>(cert->encoded.size());
  cert->context.pCertInfo = &cert->info;
  *out = std::move(cert);
  return ERROR_SUCCESS;
}

// Drops one reference, and callers hold Lock. At zero, a Cert that belongs to no store is deleted,
// while one that belongs to a store is handed to ReleaseMember.
void Release(Cert* cert) {
  if (--cert->refs > 0) return;
  if (cert->store == nullptr)
    delete cert;
  else
    ReleaseMember(cert);  // stays with an open store
}

// Writes each property as a record in the map's iteration order, then the certificate encoding as
// the final record, so the result always holds a CERT_CERT_PROP_ID record.
Bytes SerializeElement(const Cert& cert) {
  Bytes out;
  for (const auto& [id, data] : cert.properties) PutRecord(out, id, data);
  PutRecord(out, CERT_CERT_PROP_ID, cert.encoded);
  return out;
}

// Reads records until the element is used up, taking the certificate into der and every other kept
// property into the map. Ids and lengths keep only their low 24 bits, matching the limits in
// CertSetCertificateContextProperty. A header cut short, a length past the end, or no certificate
// record fails the whole element, so an empty element fails too. When an id repeats, the last copy
// wins.
DWORD ParseElement(std::span<const uint8_t> element, Bytes* der, Properties* properties) {
  const auto corrupt = static_cast<DWORD>(CRYPT_E_FILE_ERROR);
  bool found = false;
  size_t pos = 0;
  while (pos < element.size()) {
    if (element.size() - pos < 12) return corrupt;
    DWORD id = GetLe32(&element[pos]) & 0xFFFFFF;
    DWORD len = GetLe32(&element[pos + 8]) & 0xFFFFFF;
    pos += 12;
    // Comparing len with the remaining size, rather than computing pos + len, keeps the bound
    // check free of overflow.
    if (len > element.size() - pos) return corrupt;
    auto data = element.subspan(pos, len);
    pos += len;
    if (id == CERT_CERT_PROP_ID) {
      der->assign(data.begin(), data.end());
      found = true;
    } else if (id == CERT_SHA1_HASH_PROP_ID) {
      continue;  // recomputed from the certificate
    } else if (id == CERT_KEY_PROV_INFO_PROP_ID) {
      // Key-provider data is kept only if UnpackKeyProvInfo can size it. A malformed record is
      // dropped without failing the element.
      DWORD size = 0;
      if (UnpackKeyProvInfo(data, nullptr, &size))
        (*properties)[id].assign(data.begin(), data.end());
    } else {
      (*properties)[id].assign(data.begin(), data.end());
    }
  }
  return found ? ERROR_SUCCESS : corrupt;
}

// Packed layout, 32-bit little-endian: container offset, provider offset,
// type, flags, parameter count, parameter table offset, key spec; the table
// holds (id, data offset, size, flags) per parameter; offset 0 is "none".
DWORD PackKeyProvInfo(const CRYPT_KEY_PROV_INFO& info, Bytes* out) {
  if (info.cProvParam > 64 || (info.cProvParam && info.rgProvParam == nullptr))
    return static_cast<DWORD>(E_INVALIDARG);
  Bytes data;
  // Offsets count from the start of the packed record, so data begins at head. With one parameter,
  // head is 44: a two-character container name sits at 44 and takes 6 bytes with its terminator,
  // so the provider name starts at 50. A parameter with no data gets offset 0.
  const size_t head = 28 + 16 * static_cast<size_t>(info.cProvParam);
  // Appends each character as two little-endian bytes plus a two-byte terminator and returns where
  // the string starts. A null string stores nothing and returns 0.
  auto addString = [&](LPCWSTR s) -> DWORD {
    if (s == nullptr) return 0;
    DWORD offset = static_cast<DWORD>(head + data.size());
    for (; *s; ++s) {
      data.push_back(static_cast<uint8_t>(*s));
      data.push_back(static_cast<uint8_t>(*s >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return offset;
  };
  DWORD container = addString(info.pwszContainerName);
  DWORD provider = addString(info.pwszProvName);
  Bytes table;
  for (DWORD i = 0; i < info.cProvParam; ++i) {
    const CRYPT_KEY_PROV_PARAM& param = info.rgProvParam[i];
    if (param.cbData && param.pbData == nullptr) return static_cast<DWORD>(E_INVALIDARG);
    PutLe32(table, param.dwParam);
    PutLe32(table, param.cbData ? static_cast<DWORD>(head + data.size()) : 0);
    PutLe32(table, param.cbData);
    PutLe32(table, param.dwFlags);
    data.insert(data.end(), param.pbData, param.pbData + param.cbData);
  }
  out->clear();
  PutLe32(*out, container);
  PutLe32(*out, provider);
  PutLe32(*out, info.dwProvType);
  PutLe32(*out, info.dwFlags);
  PutLe32(*out, info.cProvParam);
  // The table offset is 28, just after the seven header words, or 0 when there are no parameters.
  PutLe32(*out, info.cProvParam ? 28 : 0);
  PutLe32(*out, info.dwKeySpec);
  out->insert(out->end(), table.begin(), table.end());
  out->insert(out->end(), data.begin(), data.end());
  return ERROR_SUCCESS;
}

// Validates a packed record. With buffer null it only reports the size it needs; otherwise it
// rebuilds a CRYPT_KEY_PROV_INFO in buffer with every pointer aimed inside that buffer. The fill
// pass expects at least the reported size, aligned for CRYPT_KEY_PROV_INFO, because it writes
// through cast pointers.
bool UnpackKeyProvInfo(std::span<const uint8_t> packed, void* buffer, DWORD* size) {
  if (packed.size() < 28) return false;
  auto field = [&](size_t i) { return GetLe32(&packed[4 * i]); };
  std::u16string container, provider;
  if (!ReadPackedString(packed, field(0), &container) ||
      !ReadPackedString(packed, field(1), &provider))
    return false;
  const DWORD count = field(4);
  const uint64_t table = field(5);
  // count is capped at size / 16, and the table end is computed in 64 bits, so table + 16 * count
  // cannot wrap before it is compared.
  if (count > (packed.size() / 16) || table + 16ULL * count > packed.size()) return false;
  struct Param {
    CRYPT_KEY_PROV_PARAM head;
    std::span<const uint8_t> data;
  };
  std::vector<Param> params;
  for (DWORD i = 0; i < count; ++i) {
    const uint8_t* row = &packed[table + 16 * i];
    // Each row's offset and length are summed in 64 bits and must stay inside the record. Offset 0
    // with length 0 passes and yields an empty span.
    uint64_t offset = GetLe32(row + 4), length = GetLe32(row + 8);
    if (offset + length > packed.size()) return false;
    params.push_back({{GetLe32(row), nullptr, static_cast<DWORD>(length), GetLe32(row + 12)},
                      packed.subspan(offset, length)});
  }
  // The needed size is the info struct and the parameter array, each rounded up to 8, then both
  // strings with their terminators (counted even when a string is absent), then the parameter
  // data. For example, a 5-character container and a 13-character provider add 2 * (5 + 13 + 2) =
  // 40 bytes.
  size_t needed = AlignUp(sizeof(CRYPT_KEY_PROV_INFO)) +
                  AlignUp(sizeof(CRYPT_KEY_PROV_PARAM) * count) +
                  2 * (container.size() + provider.size() + 2);
  for (const Param& p : params) needed += p.data.size();
  if (needed > 0xFFFFFFFF) return false;
  if (buffer == nullptr) {
    *size = static_cast<DWORD>(needed);
    return true;
  }
  auto* base = static_cast<uint8_t*>(buffer);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(base);
  auto* rows = reinterpret_cast<CRYPT_KEY_PROV_PARAM*>(base + AlignUp(sizeof(*info)));
  uint8_t* cursor = base + AlignUp(sizeof(*info)) + AlignUp(sizeof(*rows) * count);
  auto putString = [&](const std::u16string& s) {
    auto* w = reinterpret_cast<char16_t*>(cursor);
    std::memcpy(w, s.c_str(), 2 * (s.size() + 1));
    cursor += 2 * (s.size() + 1);
    return w;
  };
  // An absent string (offset 0) becomes a null pointer rather than an empty string.
  info->pwszContainerName = field(0) ? putString(container) : nullptr;
  info->pwszProvName = field(1) ? putString(provider) : nullptr;
  info->dwProvType = field(2);
  info->dwFlags = field(3);
  info->cProvParam = count;
  info->rgProvParam = count ? rows : nullptr;
  info->dwKeySpec = field(6);
  for (DWORD i = 0; i < count; ++i) {
    rows[i] = params[i].head;
    // Rows with no data keep the null pbData set when params was built.
    if (!params[i].data.empty()) {
      std::memcpy(cursor, params[i].data.data(), params[i].data.size());
      rows[i].pbData = cursor;
      cursor += params[i].data.size();
    }
  }
  *size = static_cast<DWORD>(needed);
  return true;
}

}  // namespace venk::platform::cert

using namespace venk::platform::cert;

// The encoding type must include X509_ASN_ENCODING. A null pointer is allowed only with length 0,
// which then fails in ParseCertificate as empty input. On success the caller owns one reference
// and must release it with CertFreeCertificateContext. An allocation failure while parsing is
// reported as E_OUTOFMEMORY.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
      (pbCertEncoded == nullptr && cbCertEncoded)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  std::unique_ptr<Cert> cert;
  DWORD err;
  try {
    err = ParseCertificate({pbCertEncoded, cbCertEncoded}, &cert);
  } catch (const std::bad_alloc&) {
    err = static_cast<DWORD>(E_OUTOFMEMORY);
  }
  if (err) {
    SetLastError(err);
    return nullptr;
  }
  return &cert.release()->context;
}

// Returns the same pointer with one more reference, so each duplicate must be matched by its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) return nullptr;
  std::lock_guard guard(Lock());
  ++FromContext(pCertContext)->refs;
  return pCertContext;
}

// A null context is accepted and returns TRUE; otherwise one reference is released under Lock.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) return TRUE;
  std::lock_guard guard(Lock());
  Release(FromContext(pCertContext));
  return TRUE;
}

// Returns -1 before NotBefore, 1 after NotAfter and 0 in between, with both ends inclusive.
// Without a given time, the real-time clock becomes ticks as (seconds + 1601 offset) * 10^7 plus
// nanoseconds / 100, so 123456789 ns adds 1234567 ticks.
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo) {
  uint64_t now;
  if (pTimeToVerify) {
    now = Ticks(*pTimeToVerify);
  } else {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = (static_cast<uint64_t>(ts.tv_sec + kEpochDelta)) * 10000000ULL +
          static_cast<uint64_t>(ts.tv_nsec / 100);
  }
  if (now < Ticks(pCertInfo->NotBefore)) return -1;
  if (now > Ticks(pCertInfo->NotAfter)) return 1;
  return 0;
}

// Returns the first extension whose dotted OID string matches exactly. A miss sets
// CRYPT_E_NOT_FOUND, while a null OID returns null without setting an error.
CERT_EXTENSION* CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]) {
  if (pszObjId == nullptr) return nullptr;
  for (DWORD i = 0; i < cExtensions; ++i) {
    if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
      return &rgExtensions[i];
  }
  SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return nullptr;
}

// Names are equal only when their encodings are identical byte for byte; two empty names compare
// equal.
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pCertName1,
                                const CERT_NAME_BLOB* pCertName2) {
  if (pCertName1->cbData != pCertName2->cbData) return FALSE;
  return pCertName1->cbData == 0 ||
                 std::memcmp(pCertName1->pbData, pCertName2->pbData, pCertName1->cbData) == 0
             ? TRUE
             : FALSE;
}

// Id 0, ids above 24 bits, the hash and the certificate itself cannot be set, and the 24-bit limit
// matches what an element record carries. Null pvData removes the property. Key-provider info is
// packed first, and any other id is read as a CRYPT_DATA_BLOB of at most 24-bit length. The value
// is built before Lock is taken.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  if (pCertContext == nullptr || dwPropId == 0 || dwPropId == CERT_SHA1_HASH_PROP_ID ||
      dwPropId == CERT_CERT_PROP_ID || dwPropId > 0xFFFFFF) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  Bytes value;
  if (pvData && dwPropId == CERT_KEY_PROV_INFO_PROP_ID) {
    if (DWORD err = PackKeyProvInfo(*static_cast<const CRYPT_KEY_PROV_INFO*>(pvData), &value)) {
      SetLastError(err);
      return FALSE;
    }
  } else if (pvData) {
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
    if (blob->cbData > 0xFFFFFF || (blob->cbData && blob->pbData == nullptr)) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return FALSE;
    }
    value.assign(blob->pbData, blob->pbData + blob->cbData);
  }
  std::lock_guard guard(Lock());
  Cert* cert = FromContext(pCertContext);
  // The old map is kept so that a failure from PersistToStore puts the properties back as they
  // were before the call.
  Properties saved = cert->properties;
  if (pvData)
    cert->properties[dwPropId] = std::move(value);
  else
    cert->properties.erase(dwPropId);
  if (DWORD err = PersistToStore(cert)) {
    cert->properties = std::move(saved);
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

// The SHA-1 hash is answered from the computed thumbprint bytes. Key-provider info is unpacked
// into the caller's buffer with a size pass and then a fill pass. A stored record that fails to
// unpack is reported as CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
  if (pCertContext == nullptr || pcbData == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::lock_guard guard(Lock());
  const Cert* cert = FromContext(pCertContext);
  if (dwPropId == CERT_SHA1_HASH_PROP_ID) return CopyOut(cert->sha1, pvData, pcbData);
  auto it = cert->properties.find(dwPropId);
  if (it == cert->properties.end()) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) return CopyOut(it->second, pvData, pcbData);
  DWORD needed = 0;
  if (!UnpackKeyProvInfo(it->second, nullptr, &needed)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  if (pvData != nullptr && *pcbData < needed) {
    *pcbData = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  if (pvData != nullptr) UnpackKeyProvInfo(it->second, pvData, &needed);
  *pcbData = needed;
  return TRUE;
}

BOOL CertSerializeCertificateStoreElement(PCCERT_CONTEXT pCertContext, DWORD dwFlags,
                                          BYTE* pbElement, DWORD* pcbElement) {
  if (pCertContext == nullptr) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::lock_guard guard(Lock());
  // The element is built under Lock, so the properties cannot change between sizing and copying.
  return CopyOut(SerializeElement(*FromContext(pCertContext)), pbElement, pcbElement);
}
