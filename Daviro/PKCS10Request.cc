// Builds a PKCS #10 certificate request in DER and returns it as Base64 text broken into
// 64-character lines, with helpers for SM2 key and signature layouts and for splitting an RSA
// private key into its integers. PKCS10RequestBase64 drives the flow: it converts SM2 key blobs in
// place, and ComposeCertRequestInfo assembles the version, subject, public key and optional
// attributes. The CSP then signs those bytes, and the result is wrapped with the signature
// algorithm and the signature. Most elements come from ComposeSpecialAttribute, which reshapes
// crypt32's attribute encoding into SEQUENCE { OID, value } or SEQUENCE { OID, NULL }.
#define VENK_TRACE_UNIT "PKCS10Request"

#include "Daviro/PKCS10Request.h"

#include <algorithm>
#include <memory>
#include <new>

#include "Daviro/ChallengePassword.h"
#include "certificates/CertQueries.h"
#include "foundation/ASN1Engine.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/crypt32.h"
#include "platform/handles.h"
#include "platform/kernel.h"

namespace daviro {

namespace {

constexpr HRESULT kInvalidData = MakeHr(0x8007000D);
// DER INTEGER 0 is the version that opens the CertificationRequestInfo. DER INTEGER 1 opens the
// exchange key SEQUENCE built in ComposeAttributes.
constexpr BYTE kVersionZero[] = {0x02, 0x01, 0x00};
constexpr BYTE kVersionOne[] = {0x02, 0x01, 0x01};
// SM2 public key blob layout used by the Convert functions: a 12-byte header, then two 64-byte
// fields. Each field holds a 32-byte coordinate in its first bytes. With this layout x starts at
// offset 12 and y at offset 76.
constexpr DWORD kSm2Coordinate = 32;
constexpr DWORD kSm2BlobHeader = 12;
constexpr DWORD kSm2Field = 64;

using Bytes = std::vector<uint8_t>;

HRESULT LastErrorResult() { return HRESULT_FROM_WIN32(GetLastError()); }

// Joins the parts in the order given, so callers control DER field order by the order of the list.
Bytes Concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Makes one DER element with the given tag (0x30 SEQUENCE, 0x31 SET, 0xA0 context [0]) around
// value. The length that ASN1Encode reports is discarded.
HRESULT Wrap(BYTE tag, const Bytes& value, Bytes& out) {
  DWORD len = 0;
  return ASN1Encode(tag, value.data(), static_cast<DWORD>(value.size()), out, len);
}

// Logs the step with its result; a failure also gets the failure line.
HRESULT Step(LPCWSTR operation, LPCWSTR step, HRESULT hr) {
  if (FAILED(hr))
    VENK_TRACE_FAILURE(operation, step, u"FAILED(hResult)", hr);
  else
    TraceStep(operation, step);
  return hr;
}

struct ObjectName {
  std::u16string_view name;
  const char* oid;
};
// Subject names and their dotted OIDs. Several names share one OID, so S and ST are the same
// attribute, as are E and Email. Lookup is by a linear scan in GetObjectID.
constexpr ObjectName kObjectNames[] = {
    {u"CN", "2.5.4.3"},
    {u"SERIALNUMBER", "2.5.4.5"},
    {u"C", "2.5.4.6"},
    {u"L", "2.5.4.7"},
    {u"S", "2.5.4.8"},
    {u"ST", "2.5.4.8"},
    {u"STREET", "2.5.4.9"},
    {u"O", "2.5.4.10"},
    {u"OU", "2.5.4.11"},
    {u"businessCategory", "2.5.4.15"},
    {u"PostalCode", "2.5.4.17"},
    {u"E", "1.2.840.113549.1.9.1"},
    {u"Email", "1.2.840.113549.1.9.1"},
    {u"jurisdictionOfIncorporationLocalityName", "1.3.6.1.4.1.311.60.2.1.1"},
    {u"jurisdictionOfIncorporationStateOrProvinceName", "1.3.6.1.4.1.311.60.2.1.2"},
    {u"jurisdictionOfIncorporationCountryName", "1.3.6.1.4.1.311.60.2.1.3"},
};

// Folds only ASCII a–z to upper case, so "cn" matches "CN". Other characters must match exactly,
// and different lengths never match.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// These three OIDs get a PrintableString in ComposeSubjectChild. Email gets IA5String, and every
// other OID gets UTF8String.
bool IsPrintableOid(std::string_view oid) {
  return oid == "2.5.4.5" || oid == "2.5.4.6" || oid == "1.3.6.1.4.1.311.60.2.1.3";
}

// The coordinate held least significant byte first in the first 32 bytes of
// a blob field, big-endian.
void ReverseCoordinate(BYTE* field) { SwapByteOrder(field, kSm2Coordinate); }

}  // namespace

// Splits on every separator and keeps empty pieces. For example, "A,,B" gives "A", "", "B" and
// "A," gives "A", "". Empty input gives no pieces at all rather than one empty piece.
std::vector<std::u16string> SplidWstr(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // On the last piece end is npos, and substr(start, npos) takes the rest of the text.
    pieces.emplace_back(text.substr(start, end == std::u16string_view::npos ? end : end - start));
    if (end == std::u16string_view::npos) return pieces;
    start = end + 1;
  }
}

// Drops every occurrence of removed rather than replacing it. ParseSubject uses this to strip
// spaces from attribute names such as " O".
std::u16string ReplaceWchar(std::u16string_view text, char16_t removed) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text)
    if (c != removed) out.push_back(c);
  return out;
}

// An unknown name is traced and yields an empty OID. Parsing still goes on with it, so the failure
// only shows later, when encoding uses that OID.
std::string GetObjectID(std::u16string_view name) {
  for (const ObjectName& entry : kObjectNames)
    if (EqualNoCase(entry.name, name)) return entry.oid;
  TraceTwoTextW(TRACE_FLAG_ERROR, u"Unknown subject attribute name", std::u16string(name).c_str());
  return {};
}

// Splits "CN=Alice,O=Org" at ',' and then at '=', giving one item per RDN in text order. Spaces
// are removed from names but kept in values. A value holding '=' or an empty piece from a trailing
// comma gives a pair count other than two, which is NTE_BAD_DATA. items is written only when every
// RDN parses.
HRESULT ParseSubject(LPCWSTR subjectDN, std::vector<SUBJECT_ITEM>& items) {
  static constexpr LPCWSTR kOperation = u"ParseSubject";
  TraceHelper scope(kOperation);
  if (subjectDN == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == lpwSubjectDN", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::vector<SUBJECT_ITEM> parsed;
  // A comma inside a value is not escaped and would be taken as an RDN boundary.
  const std::vector<std::u16string> rdns = SplidWstr(subjectDN, u',');
  TraceStep(kOperation, u"SplidWstr-Subject");
  for (const std::u16string& rdn : rdns) {
    std::vector<std::u16string> pair = SplidWstr(rdn, u'=');
    if (pair.size() != 2) {
      VENK_TRACE_FAILURE(kOperation, u"SplidWstr-Pair", u"2 != vecPair.size()", NTE_BAD_DATA);
      return NTE_BAD_DATA;
    }
    parsed.push_back({GetObjectID(ReplaceWchar(pair[0], u' ')), std::move(pair[1])});
  }
  items = std::move(parsed);
  return VENK_OK;
}

// Wraps raw bytes as the string type named by valueType, such as IA5, printable, UTF-8 or octet
// string, using crypt32's X509_ANY_STRING encoder.
HRESULT ComposeAnyString(DWORD length, DWORD valueType, const BYTE* data, Bytes& encoded) {
  TraceHelper scope(u"ComposeAnyString");
  CERT_NAME_VALUE value{valueType, {length, const_cast<BYTE*>(data)}};
  DWORD len = 0;
  return EncodeObject(X509_ANY_STRING, &value, encoded, len);
}

// The BIT STRING is encoded with zero unused bits, so length counts whole bytes.
HRESULT ComposeBITString(DWORD length, const BYTE* data, Bytes& encoded) {
  TraceHelper scope(u"ComposeBITString");
  CRYPT_BIT_BLOB bits{length, const_cast<BYTE*>(data), 0};
  DWORD len = 0;
  return EncodeObject(X509_BITS, &bits, encoded, len);
}

// crypt32 encodes an attribute as SEQUENCE { OID, SET { value } }. This reshapes it into SEQUENCE
// { OID, NULL } when value is null, as an AlgorithmIdentifier without parameters needs. Otherwise
// it becomes SEQUENCE { OID, value }, where value must already be one complete DER element.
HRESULT ComposeSpecialAttribute(LPCSTR oid, const BYTE* value, DWORD valueLength, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeSpecialAttribute";
  TraceHelper scope(kOperation);
  CRYPT_ATTR_BLOB blob{valueLength, const_cast<BYTE*>(value)};
  CRYPT_ATTRIBUTE attribute{oid, value ? 1u : 0u, value ? &blob : nullptr};
  Bytes attr;
  DWORD len = 0;
  HRESULT hr = EncodeObject(PKCS_ATTRIBUTE, &attribute, attr, len);
  if (FAILED(hr)) return Step(kOperation, u"EncodeObject", hr);
  if (value == nullptr) {
    // SEQUENCE { OID, SET {} }: the empty SET becomes NULL.
    attr[len - 2] = 0x05;
    attr[len - 1] = 0x00;
    encoded = std::move(attr);
    return VENK_OK;
  }
  // The value leaves its SET: OID and value re-encoded side by side.
  std::unique_ptr<ASN1Node> root;
  // The root's failure code is positive: ResultFromCode makes it the system's own.
  hr = DecodeASN1Memory(root, attr.data(), len);
  if (hr != VENK_OK) return Step(kOperation, u"DecodeASN1Memory", ResultFromCode(hr));
  // Only the first value of the SET is kept. The offsets taken from the decoded nodes index into
  // attr.
  if (root->children.size() < 2 || root->children[1]->children.empty())
    return Step(kOperation, u"Check attribute", E_FAIL);
  const ASN1Node& objectId = *root->children[0];
  const ASN1Node& inner = *root->children[1]->children[0];
  Bytes oidElement, valueElement;
  hr = ASN1Encode(objectId.tag, attr.data() + objectId.valueOffset, objectId.valueLength,
                  oidElement, len);
  if (FAILED(hr)) return Step(kOperation, u"ASN1Encode-ObjectID", hr);
  hr = ASN1Encode(inner.tag, attr.data() + inner.valueOffset, inner.valueLength, valueElement, len);
  if (FAILED(hr)) return Step(kOperation, u"ASN1Encode-AnyString", hr);
  hr = Wrap(0x30, Concat({&oidElement, &valueElement}), encoded);
  return Step(kOperation, u"ASN1Encode-Sequence", hr);
}

// Builds one RDN as SET { SEQUENCE { OID, string } }. Email and printable types are converted to
// UTF-8 bytes first. Other values pass their UTF-16 data with a byte count of two bytes per
// char16_t.
HRESULT ComposeSubjectChild(const std::string& oid, const std::u16string& value, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeSubjectChild";
  TraceHelper scope(kOperation);
  Bytes text;
  HRESULT hr;
  const bool email = oid == "1.2.840.113549.1.9.1";
  if (email || IsPrintableOid(oid)) {
    std::string utf8;
    int32_t len = 0;
    hr = UTF16ToUTF8(value.c_str(), utf8, len);
    if (FAILED(hr))
      return Step(kOperation, email ? u"UTF16ToUTF8(Email)" : u"UTF16ToUTF8(CountryName)", hr);
    hr = ComposeAnyString(static_cast<DWORD>(utf8.size()),
                          email ? CERT_RDN_IA5_STRING : CERT_RDN_PRINTABLE_STRING,
                          reinterpret_cast<const BYTE*>(utf8.data()), text);
    if (FAILED(hr))
      return Step(kOperation, email ? u"ComposeAnyString(Email)" : u"ComposeAnyString(CountryName)",
                  hr);
  } else {
    hr = ComposeAnyString(static_cast<DWORD>(value.size() * sizeof(char16_t)), CERT_RDN_UTF8_STRING,
                          reinterpret_cast<const BYTE*>(value.data()), text);
    if (FAILED(hr)) return Step(kOperation, u"ComposeAnyString", hr);
  }
  Bytes attribute;
  hr =
      ComposeSpecialAttribute(oid.c_str(), text.data(), static_cast<DWORD>(text.size()), attribute);
  if (FAILED(hr)) return Step(kOperation, u"ComposeSpecialAttribute", hr);
  return Step(kOperation, u"ASN1Encode", Wrap(0x31, attribute, encoded));
}

// Produces the subject Name as a SEQUENCE of RDN SETs. An empty DN string gives an empty SEQUENCE.
HRESULT ComposeSubject(LPCWSTR subjectDN, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeSubject";
  TraceHelper scope(kOperation);
  std::vector<SUBJECT_ITEM> items;
  HRESULT hr = ParseSubject(subjectDN, items);
  if (FAILED(hr)) return Step(kOperation, u"ParseSubject", hr);
  // The last item of the text is the first RDN.
  Bytes rdns;
  // Walks backwards, so "CN=Alice,O=Org" encodes O first and CN last. Each RDN's bytes are
  // appended before the outer SEQUENCE is wrapped.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    Bytes rdn;
    hr = ComposeSubjectChild(it->oid, it->value, rdn);
    if (FAILED(hr)) return Step(kOperation, u"ComposeSubjectChild", hr);
    rdns.insert(rdns.end(), rdn.begin(), rdn.end());
  }
  return Step(kOperation, u"ASN1Encode", Wrap(0x30, rdns, encoded));
}

// Builds SubjectPublicKeyInfo as SEQUENCE { AlgorithmIdentifier, BIT STRING key }. For SM2 the
// algorithm parameters are the curve OID. Otherwise they are NULL.
HRESULT ComposeSignPublicKeyData(LPCSTR keyAlgorithmOid, LPCSTR keyParameterOid, const BYTE* key,
                                 DWORD keyLength, BOOL bSM2, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeSignPublicKeyData";
  TraceHelper scope(kOperation);
  Bytes curve, algorithm, bits;
  HRESULT hr;
  if (bSM2) {
    Bytes withNull;
    hr = ComposeSpecialAttribute(keyParameterOid, nullptr, 0, withNull);
    if (FAILED(hr)) return Step(kOperation, u"ComposeSpecialAttribute(SM2)", hr);
    // The bare OBJECT IDENTIFIER: without the SEQUENCE header and the NULL.
    curve.assign(withNull.begin() + 2, withNull.end() - 2);
    hr = ComposeSpecialAttribute(keyAlgorithmOid, curve.data(), static_cast<DWORD>(curve.size()),
                                 algorithm);
  } else {
    hr = ComposeSpecialAttribute(keyAlgorithmOid, nullptr, 0, algorithm);
  }
  if (FAILED(hr)) return Step(kOperation, u"ComposeSpecialAttribute", hr);
  hr = ComposeBITString(keyLength, key, bits);
  if (FAILED(hr)) return Step(kOperation, u"ComposeBITString", hr);
  return Step(kOperation, u"ASN1Encode", Wrap(0x30, Concat({&algorithm, &bits}), encoded));
}

// Builds the [0] attributes: a challenge password attribute, then an exchange key attribute. The
// exchange key value nests as OCTET STRING { SEQUENCE { INTEGER 1, OCTET STRING key } }.
HRESULT ComposeAttributes(const BYTE* exchangePublicKey, DWORD length, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeAttributes";
  TraceHelper scope(kOperation);
  std::string password;
  HRESULT hr = GetChallengePassword(password);
  if (FAILED(hr)) return Step(kOperation, u"GetChallengePassword", hr);
  Bytes passwordValue, challenge, keyOctets, keySequence, keyValue, exchange;
  hr = ComposeAnyString(static_cast<DWORD>(password.size()), CERT_RDN_PRINTABLE_STRING,
                        reinterpret_cast<const BYTE*>(password.data()), passwordValue);
  if (FAILED(hr)) return Step(kOperation, u"ComposeAnyString(ChallengePassword)", hr);
  hr = ComposeSpecialAttribute(kOidChallengePassword, passwordValue.data(),
                               static_cast<DWORD>(passwordValue.size()), challenge);
  if (FAILED(hr)) return Step(kOperation, u"ComposeSpecialAttribute(ChallengePassword)", hr);

  hr = ComposeAnyString(length, CERT_RDN_OCTET_STRING, exchangePublicKey, keyOctets);
  if (FAILED(hr)) return Step(kOperation, u"ComposeAnyString(ExchangeKey)", hr);
  const Bytes version(std::begin(kVersionOne), std::end(kVersionOne));
  hr = Wrap(0x30, Concat({&version, &keyOctets}), keySequence);
  if (FAILED(hr)) return Step(kOperation, u"ASN1Encode(ExchangeKey)", hr);
  hr = ComposeAnyString(static_cast<DWORD>(keySequence.size()), CERT_RDN_OCTET_STRING,
                        keySequence.data(), keyValue);
  if (FAILED(hr)) return Step(kOperation, u"ComposeAnyString(ExchangeKeyValue)", hr);
  hr = ComposeSpecialAttribute(kOidExchangeKey, keyValue.data(),
                               static_cast<DWORD>(keyValue.size()), exchange);
  if (FAILED(hr)) return Step(kOperation, u"ComposeSpecialAttribute(ExchangeKey)", hr);
  return Step(kOperation, u"ASN1Encode", Wrap(0xA0, Concat({&challenge, &exchange}), encoded));
}

// An AlgorithmIdentifier with NULL parameters, built the same way as a non-SM2 key algorithm.
HRESULT ComposeSignAlgorithm(LPCSTR signatureOid, Bytes& encoded) {
  TraceHelper scope(u"ComposeSignAlgorithm");
  return ComposeSpecialAttribute(signatureOid, nullptr, 0, encoded);
}

// CertificationRequestInfo is SEQUENCE { INTEGER 0, subject, SubjectPublicKeyInfo, attributes }.
// With no exchange key, attributes stays empty and the [0] element is left out entirely.
HRESULT ComposeCertRequestInfo(LPCWSTR subjectDN, LPCSTR keyAlgorithmOid, LPCSTR keyParameterOid,
                               const Bytes& signPublicKey, const Bytes* exchangePublicKey,
                               BOOL bSM2, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeCertRequestInfo";
  TraceHelper scope(kOperation);
  Bytes subject, publicKey, attributes;
  HRESULT hr = ComposeSubject(subjectDN, subject);
  if (FAILED(hr)) return Step(kOperation, u"ComposeSubject", hr);
  hr = ComposeSignPublicKeyData(keyAlgorithmOid, keyParameterOid, signPublicKey.data(),
                                static_cast<DWORD>(signPublicKey.size()), bSM2, publicKey);
  if (FAILED(hr)) return Step(kOperation, u"ComposeSignPublicKeyData", hr);
  if (exchangePublicKey) {
    hr = ComposeAttributes(exchangePublicKey->data(), static_cast<DWORD>(exchangePublicKey->size()),
                           attributes);
    if (FAILED(hr)) return Step(kOperation, u"ComposeAttributes", hr);
  }
  const Bytes version(std::begin(kVersionZero), std::end(kVersionZero));
  return Step(kOperation, u"ASN1Encode",
              Wrap(0x30, Concat({&version, &subject, &publicKey, &attributes}), encoded));
}

// Hashes data with hashAlg and signs it with the key of keySpec in prov, returning the signature
// in big-endian order. The user key handle is only fetched to check that the key exists, and it is
// released on return.
HRESULT PKCS10CalculateHashandSign(HCRYPTPROV prov, LPCSTR keyAlgorithmOid, const BYTE* data,
                                   DWORD length, ALG_ID hashAlg, DWORD keySpec, Bytes& signature) {
  static constexpr LPCWSTR kOperation = u"PKCS10CalculateHashandSign";
  TraceHelper scope(kOperation);
  auto failed = [](LPCWSTR step) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(kOperation, step, u"FALSE == bResult", hr);
    return hr;
  };
  UniqueHCryptKey key;
  if (!CryptGetUserKey(prov, keySpec, key.put())) return failed(u"CryptGetUserKey");
  std::string cspName;
  DWORD nameLength = 0;
  // The provider name is traced for information only, and failing to read it does not stop
  // signing.
  if (SUCCEEDED(GetProviderInfo(nameLength, prov, PP_NAME, cspName)))
    TraceTextA(TRACE_FLAG_INFO, cspName.c_str());
  UniqueHCryptHash hash;
  if (!CryptCreateHash(prov, hashAlg, 0, 0, hash.put())) return failed(u"CryptCreateHash");
  // Feeds the hash in chunks of at most kHashPieceSize bytes. Zero-length data hashes nothing and
  // still goes on to sign.
  for (DWORD done = 0; done < length;) {
    const DWORD piece = std::min(length - done, kHashPieceSize);
    if (!CryptHashData(hash.get(), data + done, piece, 0)) return failed(u"CryptHashData");
    done += piece;
  }
  DWORD size = 0;
  // The first call passes a null buffer to learn the signature size. The second call fills the
  // buffer.
  if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, nullptr, &size))
    return failed(u"CryptSignHash(1)");
  const bool rsa = std::string_view(keyAlgorithmOid) == kOidRsaEncryption;
  Bytes buffer;
  try {
    buffer.assign(rsa ? size : kHashPieceSize, 0);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"New Memory", u"NULL == pbySignature", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  size = static_cast<DWORD>(buffer.size());
  if (!CryptSignHashW(hash.get(), keySpec, nullptr, 0, buffer.data(), &size))
    return failed(u"CryptSignHash(2)");
  // The second call may report fewer bytes than were reserved, so the buffer is trimmed to the
  // real signature length.
  buffer.resize(size);
  // The CSP hands signatures out least significant byte first; SM2 per half.
  if (rsa) {
    SwapByteOrder(buffer.data(), size);
  } else if (size == kSm2RawSignatureSize) {
    // Only a signature of exactly kSm2RawSignatureSize is split into r and s, and each half is
    // reversed on its own. A non-RSA signature of any other size is returned as the CSP gave it.
    SwapByteOrder(buffer.data(), kSm2RawSignatureSize / 2);
    SwapByteOrder(buffer.data() + kSm2RawSignatureSize / 2, kSm2RawSignatureSize / 2);
  }
  signature = std::move(buffer);
  return VENK_OK;
}

// Turns a raw r||s signature of exactly kSm2RawSignatureSize bytes into DER SEQUENCE { INTEGER r,
// INTEGER s }. A null pointer or any other length is rejected before anything is encoded.
HRESULT SM2EncodeRawSignature(const BYTE* raw, DWORD rawLength, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"SM2EncodeRawSignature";
  TraceHelper scope(kOperation);
  if (raw == nullptr || rawLength != kSm2RawSignatureSize) {
    VENK_TRACE_FAILURE(kOperation, u"Check SM2 raw signature size", u"64 != dwRawSignatureLen",
                       kInvalidData);
    return kInvalidData;
  }
  // r and s in minimal form: strict DER readers refuse a redundant zero octet.
  constexpr DWORD kHalf = kSm2RawSignatureSize / 2;
  Bytes r, s;
  DWORD len = 0;
  HRESULT hr = ASN1EncodeUnsignedInteger(raw, kHalf, r, len);
  // The step label records whether the half had its top bit set, so the trace shows which integer
  // and which case failed.
  if (FAILED(hr)) return Step(kOperation, raw[0] >= 0x80 ? u"ASN1Encode(1)" : u"ASN1Encode(2)", hr);
  hr = ASN1EncodeUnsignedInteger(raw + kHalf, kHalf, s, len);
  if (FAILED(hr))
    return Step(kOperation, raw[kHalf] >= 0x80 ? u"ASN1Encode(3)" : u"ASN1Encode(4)", hr);
  return Step(kOperation, u"ASN1Encode(5)", Wrap(0x30, Concat({&r, &s}), encoded));
}

// RSA signatures go into the BIT STRING unchanged. SM2 signatures are first DER-encoded as a
// SEQUENCE of r and s, and that SEQUENCE becomes the BIT STRING contents.
HRESULT ComposeSignature(const BYTE* signature, DWORD length, BOOL bSM2, Bytes& encoded) {
  static constexpr LPCWSTR kOperation = u"ComposeSignature";
  TraceHelper scope(kOperation);
  if (!bSM2)
    return Step(kOperation, u"ComposeBITString(RSA)", ComposeBITString(length, signature, encoded));
  Bytes sequence;
  HRESULT hr = SM2EncodeRawSignature(signature, length, sequence);
  if (FAILED(hr)) return Step(kOperation, u"Check SM2 raw signature size", hr);
  return Step(kOperation, u"ComposeBITString(SM2)",
              ComposeBITString(static_cast<DWORD>(sequence.size()), sequence.data(), encoded));
}

// Replaces the blob with an uncompressed point, 0x04 followed by x and then y. Both coordinates
// are reversed in place first, since the blob holds them least significant byte first.
// kSm2PointSize must leave room for one prefix byte plus two 32-byte coordinates.
HRESULT ConvertSM2SignPublicKey(Bytes& blob) {
  if (blob.size() < kSm2PublicBlobSize) return kInvalidData;
  BYTE* x = blob.data() + kSm2BlobHeader;
  BYTE* y = x + kSm2Field;
  ReverseCoordinate(x);
  ReverseCoordinate(y);
  Bytes point(kSm2PointSize);
  point[0] = 0x04;
  std::copy(x, x + kSm2Coordinate, point.begin() + 1);
  std::copy(y, y + kSm2Coordinate, point.begin() + 1 + kSm2Coordinate);
  blob = std::move(point);
  return VENK_OK;
}

// Replaces the blob with a fixed 8-byte prefix followed by both whole 64-byte fields. Only the
// first 32 bytes of each field are reversed, so the output is 8 + 128 = 136 bytes.
HRESULT ConvertSM2ExchangePublicKey(Bytes& blob) {
  if (blob.size() < kSm2PublicBlobSize) return kInvalidData;
  Bytes out = {0x00, 0xB4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  for (DWORD field = 0; field < 2; ++field) {
    BYTE* f = blob.data() + kSm2BlobHeader + field * kSm2Field;
    ReverseCoordinate(f);
    out.insert(out.end(), f, f + kSm2Field);
  }
  blob = std::move(out);
  return VENK_OK;
}

// Removes any CR and LF already in the text, then writes CRLF before every 65th character. For
// example, 130 characters come out as 64, CRLF, 64, CRLF, 2, for 134 in total, with no trailing
// CRLF. A null text with length 0 gives empty output.
HRESULT TransformBase64EncodedDatatoHoldCRLFPer64Chars(const char* text, DWORD length,
                                                       std::string& out, DWORD& outLength) {
  static constexpr LPCWSTR kOperation = u"TransformBase64EncodedDatatoHoldCRLFPer64Chars";
  TraceHelper scope(kOperation);
  if (text == nullptr && length > 0) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pszBase64", E_POINTER);
    return E_POINTER;
  }
  std::string result;
  try {
    // Reserves space for the text, one CRLF per full 64-character line and one spare byte.
    // Allocation failure is caught here rather than during the append loop.
    result.reserve(size_t{length} + 2 * (length / 64) + 1);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(kOperation, u"new memory failed.", u"NULL == pszTransformed", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  size_t column = 0;
  for (DWORD i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (column == 64) {
      result += "\r\n";
      column = 0;
    }
    result.push_back(c);
    ++column;
  }
  outLength = static_cast<DWORD>(result.size());
  out = std::move(result);
  return VENK_OK;
}

// Needs a sign public key and a subject DN. The order of steps matters: the request info must be
// complete before signing, because its exact bytes are what gets hashed. The outer SEQUENCE {
// info, algorithm, signature } is then Base64-encoded and wrapped to 64-character lines.
HRESULT PKCS10RequestBase64(PKCS10_REQUEST_PARAMS& params, std::string& text, DWORD& textLength) {
  static constexpr LPCWSTR kOperation = u"PKCS10RequestBase64";
  TraceHelper scope(kOperation);
  if (params.pSignPublicKey == nullptr || params.pwszSubjectDN == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pSignPublicKey", E_INVALIDARG);
    return E_INVALIDARG;
  }
  TraceTextW(TRACE_FLAG_INFO, params.pwszSubjectDN);
  TraceInt2(TRACE_FLAG_INFO, static_cast<int32_t>(params.dwKeySpec),
            static_cast<int32_t>(params.hashAlg));
  TraceTextA(TRACE_FLAG_INFO, params.pszSignatureOid);
  HRESULT hr;
  // SM2 conversion overwrites the caller's key buffers. After a successful call they hold the
  // converted keys, not the original blobs.
  if (params.bSM2) {
    hr = ConvertSM2SignPublicKey(*params.pSignPublicKey);
    if (SUCCEEDED(hr) && params.pExchangePublicKey)
      hr = ConvertSM2ExchangePublicKey(*params.pExchangePublicKey);
    if (FAILED(hr)) return Step(kOperation, u"Check SM2 public key blob size", hr);
  }
  Bytes info, algorithm, signature, signatureBits, request;
  hr = ComposeCertRequestInfo(params.pwszSubjectDN, params.pszKeyAlgorithmOid,
                              params.pszKeyParameterOid, *params.pSignPublicKey,
                              params.pExchangePublicKey, params.bSM2, info);
  // Step logs both success and failure, and hr is returned unchanged when it failed.
  if (FAILED(Step(kOperation, u"ComposeCertRequestInfo", hr))) return hr;
  hr = ComposeSignAlgorithm(params.pszSignatureOid, algorithm);
  if (FAILED(Step(kOperation, u"ComposeSignAlgorithm", hr))) return hr;
  hr = PKCS10CalculateHashandSign(params.hProv, params.pszKeyAlgorithmOid, info.data(),
                                  static_cast<DWORD>(info.size()), params.hashAlg, params.dwKeySpec,
                                  signature);
  if (FAILED(Step(kOperation, u"PKCS10CalculateHashandSign", hr))) return hr;
  hr = ComposeSignature(signature.data(), static_cast<DWORD>(signature.size()), params.bSM2,
                        signatureBits);
  if (FAILED(Step(kOperation, u"ComposeSignature", hr))) return hr;
  hr = Wrap(0x30, Concat({&info, &algorithm, &signatureBits}), request);
  if (FAILED(Step(kOperation, u"ASN1Encode", hr))) return hr;
  std::string base64;
  DWORD base64Length = 0;
  hr = Base64EncodeEx(base64, request.data(), static_cast<DWORD>(request.size()), base64Length);
  if (FAILED(Step(kOperation, u"Base64EncodeEx", hr))) return hr;
  hr =
      TransformBase64EncodedDatatoHoldCRLFPer64Chars(base64.data(), base64Length, text, textLength);
  return Step(kOperation, u"TransformBase64EncodedDatatoHoldCRLFPer64Chars", hr);
}

// Drops one leading zero octet, which is DER sign padding, then reverses the rest into
// least-significant-first order. For example, 00 C3 11 becomes 11 C3. Empty or null contents are
// rejected.
HRESULT CopyPrivateKeyAttribute(const BYTE* contents, DWORD length, Bytes& out) {
  if (contents == nullptr || length == 0) return E_INVALIDARG;
  const DWORD skip = contents[0] == 0x00 ? 1 : 0;
  try {
    out.assign(contents + skip, contents + length);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  SwapByteOrder(out.data(), static_cast<DWORD>(out.size()));
  return VENK_OK;
}

// Reads a DER RSAPrivateKey and copies seven of its INTEGER values into parts, each reversed by
// CopyPrivateKeyAttribute. parts is written only after every integer has been checked and copied.
HRESULT DecodePrivateKey(const BYTE* der, DWORD length, RSA_PRIVATE_KEY_PARTS& parts) {
  static constexpr LPCWSTR kOperation = u"DecodePrivateKey";
  TraceHelper scope(kOperation);
  std::unique_ptr<ASN1Node> root;
  // The root's failure code is positive: ResultFromCode makes it the system's own.
  HRESULT hr = DecodeASN1Memory(root, der, length);
  if (hr != VENK_OK) return Step(kOperation, u"DecodeASN1Memory", ResultFromCode(hr));
  // version and the eight integers
  if (root->tag != 0x30 || root->children.size() < 9) {
    VENK_TRACE_FAILURE(kOperation, u"Check RSAPrivateKey", u"9 > pRoot->children.size()",
                       NTE_BAD_DATA);
    return NTE_BAD_DATA;
  }
  RSA_PRIVATE_KEY_PARTS out;
  // Child indexes in the SEQUENCE: 0 is the version and 2 is the public exponent, and both are
  // skipped. The others fill the slots of parts in order.
  constexpr size_t kChildren[] = {1, 3, 4, 5, 6, 7, 8};
  for (size_t i = 0; i < out.size(); ++i) {
    const ASN1Node& node = *root->children[kChildren[i]];
    if (node.tag != 0x02) return Step(kOperation, u"Check INTEGER", NTE_BAD_DATA);
    // valueOffset counts from the start of der, so the contents are read straight from the
    // caller's buffer.
    hr = CopyPrivateKeyAttribute(der + node.valueOffset, node.valueLength, out[i]);
    if (FAILED(hr)) return Step(kOperation, u"CopyPrivateKeyAttribute", hr);
  }
  parts = std::move(out);
  return VENK_OK;
}

}  // namespace daviro
