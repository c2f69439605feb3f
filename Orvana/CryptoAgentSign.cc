// The agent's signing methods and the RSA SignedData: hashing and signing in
// the certificate's CSP, the structure around the signature made with the
// platform's encoders.
#define VENK_TRACE_UNIT "CryptoAgentSign"

#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>

#include "Orvana/CryptoAgent.h"
#include "Orvana/PKCS7SignInternal.h"
#include "certificates/CertQueries.h"
#include "foundation/ASN1Engine.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"

namespace orvana {

namespace {

constexpr HRESULT kCertNotReady = VenkCode(0x2001);
constexpr HRESULT kInvalidHashAlg = VenkCode(0x2020);
constexpr HRESULT kKeyNotCertificate = VenkCode(0x1109);
constexpr HRESULT kDataExceedsLimit = VenkCode(0x2024);
constexpr BYTE kVersionOne[] = {0x02, 0x01, 0x01};
constexpr HRESULT kBadSignatureSize = MakeHr(0x8007000D);
constexpr char kOidEcPublicKey[] = "1.2.840.10045.2.1";

// Either form of a name against an upper-case ASCII one; any non-ASCII unit
// differs.
template <typename Char>
bool EqualsNoCase(const Char* text, const char* ascii) {
  // Walks the ASCII name to its terminator, folding only 'a'..'z' in the text to upper case; if
  // the text ends first, its 0 unit mismatches and stops the loop. For example, "sha-256" matches
  // "SHA-256", but "SHA256" and "SHA-2566" do not.
  for (; *ascii; ++text, ++ascii) {
    // Widening through the unsigned type keeps char units above 0x7F positive, so they never fold
    // and never equal an ASCII character.
    uint32_t c = static_cast<std::make_unsigned_t<Char>>(*text);
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    if (c != static_cast<unsigned char>(*ascii)) return false;
  }
  // Equal only when the text ends exactly where the name does; a longer text with a matching
  // prefix is rejected here.
  return *text == 0;
}

// A null pointer and an empty string are both treated as no text.
bool IsEmpty(LPCWSTR text) { return text == nullptr || *text == 0; }

// The signing steps may hand back a raw platform error number.
HRESULT AsResult(HRESULT hr) {
  // A positive value is taken as a platform error number and mapped into the failure range by
  // keeping its low 16 bits, so 5 becomes 0x80070005. Zero (success) and values already negative
  // pass through unchanged.
  return hr > 0 ? MakeHr(0x80070000u | (static_cast<uint32_t>(hr) & 0xFFFFu)) : hr;
}

// The checks every signing entry makes before anything else.
HRESULT CheckSigningText(LPCWSTR operation, bool empty, LPCWSTR emptyReason, bool selected) {
  // The empty-text check comes first, so an empty input reports E_INVALIDARG even when no
  // certificate is selected.
  if (empty) {
    VENK_TRACE_FAILURE(operation, u"Check parameter", emptyReason, E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (!selected) {
    VENK_TRACE_FAILURE(operation, u"Check certificate",
                       u"NULL == m_pSignCertContext && NULL == m_pUnregisteredSignCertContext",
                       kCertNotReady);
    return kCertNotReady;
  }
  return VENK_OK;
}

// Those checks, then the text as UTF-8.
HRESULT PrepareSigningText(LPCWSTR operation, LPCWSTR text, LPCWSTR emptyReason, bool selected,
                           std::string& utf8) {
  // The checks run before any conversion, so no UTF-8 text is built for an input that would be
  // refused anyway.
  if (HRESULT hr = CheckSigningText(operation, IsEmpty(text), emptyReason, selected); FAILED(hr))
    return hr;
  int32_t length = 0;
  // The signed bytes are the UTF-8 form of the text, not its UTF-16 units; the returned length is
  // not used, since the string carries its own size.
  HRESULT hr = UTF16ToUTF8(text, utf8, length);
  if (FAILED(hr)) VENK_TRACE_FAILURE(operation, u"UTF16ToUTF8", u"FAILED(hResult)", hr);
  return hr;
}

// A DER tag and the length field of `length` content bytes.
HRESULT DerHeader(BYTE tag, size_t length, std::vector<uint8_t>& header) {
  // CalculateASNValueLength takes a DWORD, so lengths that do not fit 32 bits are refused here
  // before the narrowing cast and reported as out of memory.
  if (length > UINT32_MAX) return E_OUTOFMEMORY;
  std::vector<uint8_t> field(1, 0);
  DWORD count = 1;
  // Zero content keeps the one-byte field {0}; otherwise the helper fills the field and reports
  // how many of its bytes count, and only those are appended after the tag.
  if (length != 0) {
    if (HRESULT hr = CalculateASNValueLength(static_cast<DWORD>(length), field, count); FAILED(hr))
      return hr;
  }
  header.assign(1, tag);
  header.insert(header.end(), field.begin(), field.begin() + count);
  return VENK_OK;
}

// Bytes of a whole element with `length` content bytes.
size_t DerSize(size_t length) {
  size_t field = 1;
  // Short form below 0x80 needs one length byte; long form adds one byte per significant byte of
  // the length. For length 300, rest goes 300, 1, 0, so field is 3 and the element takes 1 + 3 +
  // 300 = 304 bytes. For length 127 it takes 1 + 1 + 127 = 129.
  for (size_t rest = length; length >= 0x80 && rest != 0; rest >>= 8) ++field;
  return 1 + field + length;
}

// The content of an encoded element: what follows its tag and length.
std::span<const uint8_t> AfterHeader(const std::vector<uint8_t>& element) {
  // An element too short to hold a tag and a length byte yields an empty span rather than reading
  // past the vector.
  if (element.size() < 2) return {};
  // The second byte is either the length itself (below 0x80) or 0x80 plus the number of length
  // bytes that follow. For example, 0x05 gives a 2-byte header and 0x82 gives 2 + 2 = 4.
  const size_t header = element[1] < 0x80 ? 2 : 2 + (element[1] & 0x7F);
  if (header > element.size()) return {};
  return std::span<const uint8_t>(element).subspan(header);
}

}  // namespace

// This must be called right after the failing platform call, before anything else can overwrite
// the thread's last error.
HRESULT LastErrorResult() { return HRESULT_FROM_WIN32(GetLastError()); }

// Concatenates the parts in list order onto the end of out; every pointer in the list is
// dereferenced, so none may be null.
void Append(std::vector<uint8_t>& out, std::initializer_list<const std::vector<uint8_t>*> parts) {
  for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
}

// The request only borrows its pointers. The certificate, the two OID strings, the signature
// vector and the content must all outlive every use of the returned value, because pbSignature
// points into the signature vector's storage.
PKCS7_ENCAPSULATION_REQUEST MakeEncapsulationRequest(PCCERT_CONTEXT cert, LPCSTR digestOid,
                                                     LPCSTR signatureOid,
                                                     const std::vector<uint8_t>& signature,
                                                     const BYTE* content, DWORD contentLength,
                                                     BOOL withContent) {
  PKCS7_ENCAPSULATION_REQUEST request;
  request.pCertContext = cert;
  request.pszDigestOid = digestOid;
  request.pszSignatureOid = signatureOid;
  request.pbContent = content;
  request.cbContent = contentLength;
  request.bWithContent = withContent;
  request.pbSignature = signature.data();
  request.cbSignature = static_cast<DWORD>(signature.size());
  // The Base64 text is produced as a single line without breaks.
  request.dwBase64Flags = BASE64_NO_LINE_BREAKS;
  return request;
}

HRESULT HashDataInPieces(LPCWSTR operation, HCRYPTHASH hash, const BYTE* data, DWORD length) {
  // Feeds the data to the hash in chunks of at most kHashPieceSize bytes, so one call never
  // receives more than that. A zero length makes no call and succeeds. A length of two and a half
  // pieces takes three calls.
  for (DWORD done = 0; done < length;) {
    const DWORD piece = length - done >= kHashPieceSize ? kHashPieceSize : length - done;
    if (!CryptHashData(hash, data + done, piece, 0)) {
      HRESULT hr = LastErrorResult();
      VENK_TRACE_FAILURE(operation, u"CryptHashData", u"FALSE == bResult", hr);
      return hr;
    }
    done += piece;
  }
  return VENK_OK;
}

HRESULT SignHashValue(LPCWSTR operation, HCRYPTHASH hash, DWORD keySpec,
                      const SIGN_STEP_NAMES& names, std::vector<uint8_t>& signature) {
  DWORD size = 0;
  // The first call, with no buffer, only asks how large the signature will be.
  if (!CryptSignHashW(hash, keySpec, nullptr, 0, nullptr, &size)) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, names.sizeQuery, u"FALSE == bResult", hr);
    return hr;
  }
  std::vector<uint8_t> buffer;
  try {
    // Allocation failure is caught and turned into E_OUTOFMEMORY instead of leaving the function
    // by an exception.
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(operation, names.allocation, u"NULL == pbSignature", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  // The second call writes the signature and updates size to the bytes actually written.
  if (!CryptSignHashW(hash, keySpec, nullptr, 0, buffer.data(), &size)) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, names.sign, u"FALSE == bResult", hr);
    return hr;
  }
  // Trims to the length the second call reported, which may be smaller than the first estimate.
  // The output is only replaced on success.
  buffer.resize(size);
  signature = std::move(buffer);
  return VENK_OK;
}

HRESULT CheckSignerKey(LPCWSTR operation, HCRYPTPROV prov, DWORD keySpec, PCCERT_CONTEXT cert) {
  // Room for the keys the CSPs hold; a larger one is asked for its size.
  std::vector<uint8_t> buffer(1024);
  // The size is passed in and out: on ERROR_MORE_DATA it holds the size the key info needs, and
  // the buffer is grown to that before one retry.
  DWORD size = static_cast<DWORD>(buffer.size());
  BOOL ok = CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING,
                                     reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data()), &size);
  // Only ERROR_MORE_DATA earns a retry; any other failure, or a failed retry, falls through to the
  // error below.
  if (!ok && GetLastError() == ERROR_MORE_DATA) {
    buffer.resize(size);
    ok = CryptExportPublicKeyInfo(prov, keySpec, X509_ASN_ENCODING,
                                  reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data()), &size);
  }
  if (!ok) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptExportPublicKeyInfo", u"FALSE == bResult", hr);
    return hr;
  }
  // The exported structure's bit blob points inside buffer, so buffer must stay alive until the
  // comparison is done.
  const CRYPT_BIT_BLOB& ours = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data())->PublicKey;
  const CRYPT_BIT_BLOB& theirs = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  // The private key found for the certificate must carry the same public key bits as the
  // certificate itself. Otherwise a signature would not verify against the certificate placed in
  // the SignedData, so signing stops here.
  if (ours.cbData != theirs.cbData || std::memcmp(ours.pbData, theirs.pbData, ours.cbData) != 0) {
    VENK_TRACE_FAILURE(operation, u"Compare public keys", u"container key != certificate key",
                       kKeyNotCertificate);
    return kKeyNotCertificate;
  }
  return VENK_OK;
}

bool HasEcKey(PCCERT_CONTEXT cert) {
  // A null certificate, or one without an algorithm OID, counts as not EC.
  const char* oid = cert ? cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId : nullptr;
  return oid && std::strcmp(oid, kOidEcPublicKey) == 0;
}

LPCSTR EcdsaSignatureOid(ALG_ID hashAlg) {
  // Only the four SHA algorithms have ECDSA signature OIDs here; any other ALG_ID, MD5 and SM3
  // included, yields null so the caller can refuse it.
  switch (hashAlg) {
    case CALG_SHA1:
      return "1.2.840.10045.4.1";
    case CALG_SHA_256:
      return "1.2.840.10045.4.3.2";
    case CALG_SHA_384:
      return "1.2.840.10045.4.3.3";
    case CALG_SHA_512:
      return "1.2.840.10045.4.3.4";
    default:
      return nullptr;
  }
}

HRESULT EcdsaSignatureValue(const std::vector<uint8_t>& raw, std::vector<uint8_t>& der) {
  static constexpr LPCWSTR kOperation = u"EcdsaSignatureValue";
  // The raw signature is r followed by s, each of equal width, so an empty or odd-length buffer
  // cannot be split and is refused.
  if (raw.empty() || raw.size() % 2 != 0) {
    VENK_TRACE_FAILURE(kOperation, u"Check EC raw signature size", u"odd or empty",
                       kBadSignatureSize);
    return kBadSignatureSize;
  }
  const size_t half = raw.size() / 2;
  std::vector<uint8_t> integers;
  // Each pass takes one half in reverse byte order, turning the CSP's least-significant-first
  // value into big-endian. For a 64-byte raw value, pass 0 reverses bytes 0..31 (r) and pass half
  // reverses bytes 32..63 (s).
  for (size_t at : {size_t{0}, half}) {
    std::vector<uint8_t> bigEndian(raw.rbegin() + static_cast<long>(raw.size() - at - half),
                                   raw.rbegin() + static_cast<long>(raw.size() - at));
    std::vector<uint8_t> integer;
    DWORD length = 0;
    // The helper encodes the value as an unsigned INTEGER; only its first length bytes are taken
    // into the SEQUENCE content.
    HRESULT hr =
        ASN1EncodeUnsignedInteger(bigEndian.data(), static_cast<DWORD>(half), integer, length);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"ASN1EncodeUnsignedInteger", u"FAILED(hResult)", hr);
      return hr;
    }
    integers.insert(integers.end(), integer.begin(), integer.begin() + length);
  }
  DWORD length = 0;
  // Tag 0x30 wraps the two INTEGERs in a SEQUENCE, and der is then trimmed to the encoded length.
  HRESULT hr = ASN1Encode(0x30, integers.data(), static_cast<DWORD>(integers.size()), der, length);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ASN1Encode(SEQUENCE)", u"FAILED(hResult)", hr);
    return hr;
  }
  der.resize(length);
  return VENK_OK;
}

HRESULT SetHashValueChecked(LPCWSTR operation, HCRYPTHASH hash, const BYTE* digest,
                            DWORD digestLength) {
  // The CSP reads the algorithm's full size from the digest: a shorter one
  // would be read past its end.
  DWORD hashSize = 0, sizeLength = sizeof(hashSize);
  // Asks the hash object how many bytes its algorithm produces. For SHA-256 that is 32, so a
  // 20-byte digest is refused, while a 32-byte or longer one passes the check.
  if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeLength, 0)) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptGetHashParam(HP_HASHSIZE)", u"FALSE == bResult", hr);
    return hr;
  }
  if (digestLength < hashSize) {
    VENK_TRACE_FAILURE(operation, u"Check digest length", u"cbSrcHashData < dwHashSize",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Setting the value replaces hashing: the object now holds the given digest and can be signed
  // directly.
  if (!CryptSetHashParam(hash, HP_HASHVAL, digest, 0)) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptSetHashParam", u"FALSE == bResult", hr);
    return hr;
  }
  return VENK_OK;
}

HRESULT EncodeAlgorithmIdentifier(LPCWSTR operation, LPCSTR oid, std::vector<uint8_t>& encoded,
                                  DWORD& encodedLength) {
  // An attribute with this OID and no values encodes as a SEQUENCE of the OID followed by an empty
  // SET. That has the same byte count as the OID followed by NULL, so the outer length stays valid
  // after the overwrite below.
  CRYPT_ATTRIBUTE attribute{oid, 0, nullptr};
  HRESULT hr = EncodeObject(PKCS_ATTRIBUTE, &attribute, encoded, encodedLength);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(operation, u"EncodeObject(PKCS_ATTRIBUTE)", u"FAILED(hResult)", hr);
    CRYPT_ALGORITHM_IDENTIFIER algorithm{oid, {0, nullptr}};
    hr = EncodeObject(X509_ALGORITHM_IDENTIFIER, &algorithm, encoded, encodedLength);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(operation, u"EncodeObject(X509_ALGORITHM_IDENTIFIER)", u"FAILED(hResult)",
                         hr);
      return hr;
    }
  }
  // At least two bytes are needed before the last two can be overwritten, so a shorter result is
  // refused.
  if (encodedLength < 2) {
    VENK_TRACE_FAILURE(operation, u"Check algorithm identifier", u"cbEncoded < 2", E_FAIL);
    return E_FAIL;
  }
  // The trailing empty SET (or absent parameters' NULL) becomes NULL.
  encoded[encodedLength - 2] = 0x05;
  encoded[encodedLength - 1] = 0x00;
  return VENK_OK;
}

HRESULT AssembleSignedData(LPCWSTR operation, const PKCS7_ENCAPSULATION_REQUEST& request,
                           LPCSTR outerOid, LPCSTR dataOid, const std::vector<uint8_t>& signerInfo,
                           std::string& text, DWORD& textLength) {
  auto failed = [operation](HRESULT hr, LPCWSTR step) {
    VENK_TRACE_FAILURE(operation, step, u"FAILED(hResult)", hr);
    return hr;
  };
  // The certificate and the digest OID are both dereferenced below, so either being null stops
  // assembly.
  if (request.pCertContext == nullptr || request.pszDigestOid == nullptr) {
    VENK_TRACE_FAILURE(operation, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::vector<uint8_t> algorithm, digestAlgorithms;
  DWORD len = 0;
  HRESULT hr = EncodeAlgorithmIdentifier(operation, request.pszDigestOid, algorithm, len);
  if (FAILED(hr)) return failed(hr, u"EncodeAlgorithmIdentifier(digestAlgorithm)");
  // Tag 0x31 wraps the single algorithm identifier in the SET that SignedData's digestAlgorithms
  // field requires.
  hr = ASN1Encode(0x31, algorithm.data(), len, digestAlgorithms, len);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(digestAlgorithms SET)");

  // The content, when it goes in, is the one large part: the headers around
  // it are worked out first, so it is copied once, into the finished
  // structure. ContentInfos without content give the two type OIDs.
  std::vector<uint8_t> dataInfo, outerInfo;
  CRYPT_CONTENT_INFO inner{dataOid, {0, nullptr}}, whole{outerOid, {0, nullptr}};
  hr = EncodeObject(PKCS_CONTENT_INFO, &inner, dataInfo, len);
  if (FAILED(hr)) return failed(hr, u"EncodeObject(PKCS_CONTENT_INFO)");
  dataInfo.resize(len);
  hr = EncodeObject(PKCS_CONTENT_INFO, &whole, outerInfo, len);
  if (FAILED(hr)) return failed(hr, u"EncodeObject(PKCS_CONTENT_INFO)");
  outerInfo.resize(len);
  // Each type OID is taken as the content of its own ContentInfo, so the OIDs are reused in
  // encoded form, and both spans point into dataInfo and outerInfo, which must stay alive until
  // the copy below.
  const std::span<const uint8_t> dataType = AfterHeader(dataInfo);
  const std::span<const uint8_t> outerType = AfterHeader(outerInfo);

  std::vector<uint8_t> certificates, signerInfos;
  // Tag 0xA0 places the signer's encoded certificate as the only entry of the certificates field.
  hr = ASN1Encode(0xA0, request.pCertContext->pbCertEncoded, request.pCertContext->cbCertEncoded,
                  certificates, len);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(certificates CONTENT)");
  // Tag 0x31 makes the one SignerInfo the single member of the signerInfos SET.
  hr = ASN1Encode(0x31, signerInfo.data(), static_cast<DWORD>(signerInfo.size()), signerInfos, len);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(SignerInfo SET)");

  const size_t contentSize = request.bWithContent ? request.cbContent : 0;
  std::vector<uint8_t> octetHeader, explicitHeader, infoHeader, dataHeader, wrapHeader, outerHeader;
  size_t infoSize = dataType.size();
  // With content, the inner ContentInfo gains an explicit [0] around an OCTET STRING of the
  // content. For 300 content bytes, octetHeader is 3 bytes and explicitHeader covers 303 bytes, so
  // it is 3 bytes as well.
  if (request.bWithContent) {
    hr = DerHeader(0x04, contentSize, octetHeader);
    if (SUCCEEDED(hr)) hr = DerHeader(0xA0, octetHeader.size() + contentSize, explicitHeader);
    if (FAILED(hr)) return failed(hr, u"EncodeObject(X509_OCTET_STRING)");
    infoSize += explicitHeader.size() + octetHeader.size() + contentSize;
  }
  // The SignedData body is the version, digestAlgorithms, the inner ContentInfo as a whole
  // element, certificates and signerInfos, in that order; the put calls below must follow the same
  // order for the headers to match.
  const size_t bodySize = sizeof(kVersionOne) + digestAlgorithms.size() + DerSize(infoSize) +
                          certificates.size() + signerInfos.size();
  // The outer content is the signedData OID plus an explicit [0] wrapping the SEQUENCE of the
  // body, so DerSize is applied twice: once for the SEQUENCE and once for the [0] around it.
  const size_t outerSize = outerType.size() + DerSize(DerSize(bodySize));
  hr = DerHeader(0x30, infoSize, infoHeader);
  if (SUCCEEDED(hr)) hr = DerHeader(0x30, bodySize, dataHeader);
  if (SUCCEEDED(hr)) hr = DerHeader(0xA0, DerSize(bodySize), wrapHeader);
  if (SUCCEEDED(hr)) hr = DerHeader(0x30, outerSize, outerHeader);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(All data SEQUENCE)");

  std::vector<uint8_t> outer;
  try {
    // Reserving the whole element's size up front means the content is copied once and the vector
    // never reallocates while the parts are appended.
    outer.reserve(DerSize(outerSize));
  } catch (const std::bad_alloc&) {
    return failed(E_OUTOFMEMORY, u"EncodeObject(PKCS_CONTENT_INFO)");
  }
  auto put = [&outer](std::span<const uint8_t> part) {
    outer.insert(outer.end(), part.begin(), part.end());
  };
  // The order is ContentInfo header, type, [0], SignedData SEQUENCE, then the body fields; any
  // change here must also change the size sums above.
  put(outerHeader);
  put(outerType);
  put(wrapHeader);
  put(dataHeader);
  put(kVersionOne);
  put(digestAlgorithms);
  put(infoHeader);
  put(dataType);
  // Without content, the inner ContentInfo holds only the data type OID, which makes a detached
  // signature.
  if (request.bWithContent) {
    put(explicitHeader);
    put(octetHeader);
    put({request.pbContent, contentSize});
  }
  put(certificates);
  put(signerInfos);
  len = static_cast<DWORD>(outer.size());

  std::string base64;
  DWORD base64Length = 0;
  // The finished DER is returned as Base64 text; the outputs are only replaced once encoding
  // succeeded.
  hr = Base64EncodeEx(request.dwBase64Flags, base64, outer.data(), len, base64Length);
  if (FAILED(hr)) return failed(hr, u"Base64EncodeEx");
  text = std::move(base64);
  textLength = base64Length;
  return VENK_OK;
}

// One table of names for the UTF-16 and the UTF-8 entry.
template <typename Char>
static ALG_ID HashAlgorithmOfName(const Char* name) {
  // Only two names are recognised, compared without regard to ASCII case. A null or unknown name,
  // or another spelling such as "SHA256", gives 0, which callers treat as an invalid algorithm.
  TraceHelper scope(u"GetHashAlgorithmIDByName");
  if (name == nullptr) return 0;
  if (EqualsNoCase(name, "SHA-1")) return CALG_SHA1;
  if (EqualsNoCase(name, "SHA-256")) return CALG_SHA_256;
  return 0;
}

ALG_ID GetHashAlgorithmIDByName(LPCWSTR name) { return HashAlgorithmOfName(name); }

ALG_ID GetHashAlgorithmIDByName(const char* name) { return HashAlgorithmOfName(name); }

// The table is searched for the first row with this ALG_ID; with no match the function returns
// false and leaves both outputs untouched.
bool GetAlgorithmIdentifiers(std::string& signatureOid, std::string& digestOid, ALG_ID alg) {
  TraceHelper scope(u"GetAlgorithmIdentifiers");
  static constexpr struct {
    ALG_ID alg;
    const char* digest;
    const char* signature;
  } kTable[] = {
      {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
      // SHA-1 signs as plain rsaEncryption.
      {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
      {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
      {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
      {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
      {CALG_SM3, kOidSm3, kOidSm2Signature},
  };
  for (const auto& row : kTable) {
    if (row.alg == alg) {
      digestOid = row.digest;
      signatureOid = row.signature;
      return true;
    }
  }
  return false;
}

HRESULT CCryptoAgent::SignMsgPKCS7(LPCWSTR bstrSourceData, LPCWSTR bstrHashAlg,
                                   VARIANT_BOOL bWithSrc, std::u16string& result) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::SignMsgPKCS7";
  TraceHelper scope(kOperation);
  // The result is cleared up front, so any failure below leaves it empty.
  result.clear();
  std::string source, base64;
  HRESULT hr = PrepareSigningText(kOperation, bstrSourceData,
                                  u"(NULL == bstrSourceData || 0 == wcslen(bstrSourceData))",
                                  m_pSignCertContext || m_pUnregisteredSignCertContext, source);
  if (SUCCEEDED(hr)) {
    // Emptiness and the looked-up ID are kept apart, so SignMessage can report a missing name
    // differently from an unknown one.
    const HashAlgorithmName alg{IsEmpty(bstrHashAlg), GetHashAlgorithmIDByName(bstrHashAlg)};
    hr = SignMessage(kOperation, source, alg, bWithSrc == VARIANT_TRUE, base64);
  }
  // The Base64 text is ASCII, so widening it one char at a time to UTF-16 keeps it unchanged.
  if (SUCCEEDED(hr)) result.assign(base64.begin(), base64.end());
  // The last error is recorded on every path, success included.
  m_hrLastError = hr;
  return hr;
}

HRESULT CCryptoAgent::SignMsgPKCS7(const char* sourceData, const char* hashAlg,
                                   VARIANT_BOOL bWithSrc, std::string& result) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::SignMsgPKCS7";
  TraceHelper scope(kOperation);
  result.clear();
  HRESULT hr = CheckSigningText(kOperation, sourceData == nullptr || *sourceData == 0,
                                u"(NULL == bstrSourceData || 0 == wcslen(bstrSourceData))",
                                m_pSignCertContext || m_pUnregisteredSignCertContext);
  if (SUCCEEDED(hr)) {
    // Well-formed text, the usual case, is hashed where it lies.
    std::string replaced;
    // The view points at the caller's text; when ill-formed sequences are replaced it is repointed
    // at replaced, which lives until SignMessage returns.
    std::string_view source(sourceData);
    try {
      // Allocation failure while building the replacement is caught and reported as E_OUTOFMEMORY,
      // skipping the signing.
      if (ReplaceIllFormedUtf8(source, replaced)) source = replaced;
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
      VENK_TRACE_FAILURE(kOperation, u"ReplaceIllFormedUtf8", u"FAILED(hResult)", hr);
    }
    if (SUCCEEDED(hr)) {
      const HashAlgorithmName alg{hashAlg == nullptr || *hashAlg == 0,
                                  GetHashAlgorithmIDByName(hashAlg)};
      hr = SignMessage(kOperation, source, alg, bWithSrc == VARIANT_TRUE, result);
    }
  }
  if (FAILED(hr)) result.clear();
  m_hrLastError = hr;
  return hr;
}

HRESULT CCryptoAgent::SignMessage(LPCWSTR operation, std::string_view source,
                                  const HashAlgorithmName& hashAlg, bool withSource,
                                  std::string& result) const {
  HRESULT hr = VENK_OK;
  do {
    const BOOL withContent = withSource ? TRUE : FALSE;
    // This early check needs a nonzero limit and embedded content. For 3000 source bytes and a
    // 1200-byte certificate, least is 4200, giving (4202 / 3) * 4 = 5600 characters, so a limit of
    // 5000 fails before any key is touched.
    if (withContent && m_cchResultLimit != 0) {
      // The SignedData carries the content and the certificate at least; its
      // Base64 form is 4 characters per 3 bytes.
      PCCERT_CONTEXT cert = m_pUnregisteredSignCertContext && m_bSM2SignCert
                                ? m_pUnregisteredSignCertContext->pCertContext
                                : m_pSignCertContext.get();
      const uint64_t least = uint64_t{source.size()} + (cert ? cert->cbCertEncoded : 0);
      if ((least + 2) / 3 * 4 > m_cchResultLimit) {
        hr = kDataExceedsLimit;
        VENK_TRACE_FAILURE(operation, u"Check result size", u"nResultLength > nResultLimit", hr);
        break;
      }
    }
    const auto* content = reinterpret_cast<const BYTE*>(source.data());
    // The SM2 path uses the unregistered certificate and its fixed signature OID and ignores
    // hashAlg, so the name checks below apply only to the other path.
    if (m_bSM2SignCert) {
      TraceStep(operation, u"SM2SignBinaryDatabyUnregisteredCert");
      hr = SM2SignBinaryDatabyUnregisteredCert(m_pUnregisteredSignCertContext.get(),
                                               static_cast<DWORD>(source.size()), withContent,
                                               kOidSm2Signature, result, content);
    } else {
      if (hashAlg.empty) {
        hr = E_INVALIDARG;
        VENK_TRACE_FAILURE(operation, u"Check parameter(bstrHashAlg)",
                           u"(NULL == bstrHashAlg || 0 == wcslen(bstrHashAlg))", hr);
        break;
      }
      if (hashAlg.id == 0) {
        hr = kInvalidHashAlg;
        VENK_TRACE_FAILURE(operation, u"GetHashAlgorithmIDByName", u"uSignAlgorithm == 0", hr);
        break;
      }
      TraceStep(operation, u"SignBinaryData");
      hr = SignBinaryData(result, content, m_pSignCertContext.get(),
                          static_cast<DWORD>(source.size()), hashAlg.id, withContent);
    }
    // Both signing paths may return a raw error number, so it is normalised before being tested.
    hr = AsResult(hr);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(operation, u"Sign", u"FAILED(hResult)", hr);
    } else if (m_cchResultLimit != 0 && result.size() > m_cchResultLimit) {
      hr = kDataExceedsLimit;
      VENK_TRACE_FAILURE(operation, u"Check result size", u"nResultLength > nResultLimit", hr);
    }
  } while (false);
  // A failure from any step, including a break out of the loop, leaves the result empty.
  if (FAILED(hr)) result.clear();
  return hr;
}

HRESULT CCryptoAgent::SignHashMsgPKCS7Detached(LPCWSTR bstrSourceHashData, LPCWSTR bstrHashAlg,
                                               std::u16string& result) {
  static constexpr LPCWSTR kOperation = u"CCryptoAgent::SignHashMsgPKCS7Detached";
  TraceHelper scope(kOperation);
  result.clear();
  HRESULT hr = VENK_OK;
  std::string hashText, base64;
  do {
    hr = PrepareSigningText(kOperation, bstrSourceHashData,
                            u"(NULL == bstrSourceHashData || 0 == wcslen(bstrSourceHashData))",
                            m_pSignCertContext || m_pUnregisteredSignCertContext, hashText);
    if (FAILED(hr)) break;
    std::vector<uint8_t> digest;
    DWORD digestLength = 0;
    // The caller's text is the Base64 of the digest itself, which is then signed without hashing
    // again.
    hr = Base64DecodeEx(static_cast<int32_t>(hashText.size()), digest, hashText.c_str(),
                        digestLength);
    if (FAILED(hr)) {
      VENK_TRACE_FAILURE(kOperation, u"Base64DecodeEx", u"FAILED(hResult)", hr);
      break;
    }
    // Text that decodes to nothing leaves no digest for the signing step.
    const BYTE* pbySrcHashData = digestLength == 0 ? nullptr : digest.data();
    if (m_bSM2SignCert) {
      TraceStep(kOperation, u"SM2SignHashDataPKCS7Detached");
      hr = SM2SignHashDataPKCS7Detached(base64, pbySrcHashData, digestLength,
                                        m_pUnregisteredSignCertContext.get());
    } else {
      // A null or empty name also maps to 0 here, so every bad name reports kInvalidHashAlg on
      // this path.
      const ALG_ID uSignAlgorithm = GetHashAlgorithmIDByName(bstrHashAlg);
      if (uSignAlgorithm == 0) {
        hr = kInvalidHashAlg;
        VENK_TRACE_FAILURE(kOperation, u"GetHashAlgorithmIDByName", u"uSignAlgorithm == 0", hr);
        break;
      }
      TraceStep(kOperation, u"RSASignHashDataPKCS7Detached");
      hr = RSASignHashDataPKCS7Detached(base64, pbySrcHashData, digestLength,
                                        m_pSignCertContext.get(), uSignAlgorithm);
    }
    hr = AsResult(hr);
    if (FAILED(hr)) VENK_TRACE_FAILURE(kOperation, u"Sign", u"FAILED(hResult)", hr);
  } while (false);
  // Only a successful run copies the text out; the result was cleared at the start otherwise.
  if (SUCCEEDED(hr)) result.assign(base64.begin(), base64.end());
  m_hrLastError = hr;
  return hr;
}

// The SignerInfo's OIDs: the table's, with ECDSA's signature OID for an EC key.
static bool SignerAlgorithmIdentifiers(LPCWSTR operation, PCCERT_CONTEXT cert, ALG_ID alg,
                                       std::string& signatureOid, std::string& digestOid) {
  // The digest OID always comes from the table; only the signature OID is swapped for an EC key.
  // MD5 and SM3 have no ECDSA OID, so with an EC key they fail here.
  bool found = GetAlgorithmIdentifiers(signatureOid, digestOid, alg);
  if (found && HasEcKey(cert)) {
    LPCSTR ecdsa = EcdsaSignatureOid(alg);
    found = ecdsa != nullptr;
    if (found) signatureOid = ecdsa;
  }
  if (!found)
    VENK_TRACE_FAILURE(operation, u"GetAlgorithmIdentifiers", u"FALSE == bResult", NTE_BAD_ALGID);
  return found;
}

HRESULT SignBinaryData(std::string& result, const BYTE* content, PCCERT_CONTEXT cert,
                       DWORD contentLength, ALG_ID alg, BOOL withContent) {
  static constexpr LPCWSTR kOperation = u"SignBinaryData";
  TraceHelper scope(kOperation);
  std::string signatureOid, digestOid;
  // The OIDs are resolved before hashing, so an unsupported algorithm fails without opening the
  // key.
  if (!SignerAlgorithmIdentifiers(kOperation, cert, alg, signatureOid, digestOid))
    return NTE_BAD_ALGID;
  std::vector<uint8_t> signature;
  DWORD signatureLength = 0;
  // The content is hashed in the certificate's CSP and signed there, giving the signature in the
  // byte order that SignedData needs.
  HRESULT hr = CalculateHashandSign(cert, content, contentLength, alg, signature, signatureLength);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"CalculateHashandSign", u"FAILED(hResult)", hr);
    return hr;
  }
  // The request borrows the OID strings, the signature and the content, all of which live until
  // EncapsulatePKCS7 returns.
  const PKCS7_ENCAPSULATION_REQUEST request =
      MakeEncapsulationRequest(cert, digestOid.c_str(), signatureOid.c_str(), signature, content,
                               contentLength, withContent);
  DWORD textLength = 0;
  hr = EncapsulatePKCS7(request, result, textLength);
  if (FAILED(hr)) VENK_TRACE_FAILURE(kOperation, u"EncapsulatePKCS7", u"FAILED(hResult)", hr);
  return hr;
}

// The certificate's key in its CSP, and a hash object of `alg` there.
static HRESULT AcquireCertificateKeyHash(LPCWSTR operation, PCCERT_CONTEXT cert, ALG_ID alg,
                                         UniqueHCryptProv& prov, UniqueHCryptHash& hash,
                                         DWORD& keySpec) {
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
  BOOL callerFree = FALSE;
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(operation, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Flags 0 ask for a CryptoAPI key handle, which is why it is used below as a provider for export
  // and for CryptCreateHash.
  if (!CryptAcquireCertificatePrivateKey(cert, 0, nullptr, &handle, &keySpec, &callerFree)) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptAcquireCertificatePrivateKey", u"FALSE == bResult", hr);
    return hr;
  }
  // When the platform reports that the caller owns the handle, prov releases it on return;
  // otherwise ownership is dropped right away. The raw handle stays usable either way.
  prov.reset(handle);
  // A handle the platform keeps for itself is not ours to release.
  if (!callerFree) prov.release();
  std::string providerName;
  DWORD nameLength = 0;
  // The provider name is only traced; failing to read it does not stop signing.
  if (SUCCEEDED(GetProviderInfo(nameLength, handle, PP_NAME, providerName)))
    TraceTextA(TRACE_FLAG_INFO, providerName.c_str());
  // The key is checked against the certificate before a hash object is made, so a mismatched
  // container never signs.
  if (HRESULT hr = CheckSignerKey(operation, handle, keySpec, cert); FAILED(hr)) return hr;
  if (!CryptCreateHash(handle, alg, 0, 0, hash.put())) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptCreateHash", u"FALSE == bResult", hr);
    return hr;
  }
  return VENK_OK;
}

// The CSP hands RSA signatures least significant byte first; PKCS#1 wants
// them the other way round. An EC key's r and s become an ECDSA-Sig-Value.
static HRESULT SignReversed(LPCWSTR operation, HCRYPTHASH hash, DWORD keySpec, PCCERT_CONTEXT cert,
                            const SIGN_STEP_NAMES& names, std::vector<uint8_t>& signature,
                            DWORD& signatureLength) {
  std::vector<uint8_t> buffer;
  HRESULT hr = SignHashValue(operation, hash, keySpec, names, buffer);
  if (FAILED(hr)) return hr;
  // The EC branch reorders each half itself inside EcdsaSignatureValue; only the RSA branch
  // reverses the whole buffer.
  if (HasEcKey(cert)) {
    std::vector<uint8_t> der;
    if (hr = EcdsaSignatureValue(buffer, der); FAILED(hr)) return hr;
    buffer = std::move(der);
  } else {
    SwapByteOrder(buffer.data(), static_cast<DWORD>(buffer.size()));
  }
  // The outputs are set only after every step succeeded.
  signatureLength = static_cast<DWORD>(buffer.size());
  signature = std::move(buffer);
  return VENK_OK;
}

HRESULT CalculateHashandSign(PCCERT_CONTEXT cert, const BYTE* data, DWORD length, ALG_ID alg,
                             std::vector<uint8_t>& signature, DWORD& signatureLength) {
  static constexpr LPCWSTR kOperation = u"CalculateHashandSign";
  TraceHelper scope(kOperation);
  UniqueHCryptProv prov;
  UniqueHCryptHash hash;
  DWORD keySpec = 0;
  // Order matters: acquire the key and a hash of alg, feed all the data, then sign. The handles
  // are freed on return in any case.
  HRESULT hr = AcquireCertificateKeyHash(kOperation, cert, alg, prov, hash, keySpec);
  if (FAILED(hr)) return hr;
  hr = HashDataInPieces(kOperation, hash.get(), data, length);
  if (FAILED(hr)) return hr;
  // The three strings label SignHashValue's steps in the trace.
  return SignReversed(kOperation, hash.get(), keySpec, cert,
                      {u"CryptSignHash", u"New Memory", u"CryptSignHash"}, signature,
                      signatureLength);
}

HRESULT EncapsulatePKCS7(const PKCS7_ENCAPSULATION_REQUEST& request, std::string& text,
                         DWORD& textLength) {
  static constexpr LPCWSTR kOperation = u"EncapsulatePKCS7";
  TraceHelper scope(kOperation);
  // The digest OID is checked later in AssembleSignedData; here only the certificate and the
  // signature OID are required.
  if (request.pCertContext == nullptr || request.pszSignatureOid == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  const CERT_INFO* info = request.pCertContext->pCertInfo;
  // Zero initialisation leaves the authenticated and unauthenticated attributes empty and the
  // algorithm parameters absent. Issuer and serial number are borrowed from the certificate, which
  // must outlive the encoding.
  CMSG_SIGNER_INFO signer{};
  signer.dwVersion = 1;
  signer.Issuer = info->Issuer;
  signer.SerialNumber = info->SerialNumber;
  signer.HashAlgorithm.pszObjId = request.pszDigestOid;
  signer.HashEncryptionAlgorithm.pszObjId = request.pszSignatureOid;
  // The signature bytes are only borrowed; the const_cast is needed because the structure's field
  // is not const.
  signer.EncryptedHash = {request.cbSignature, const_cast<BYTE*>(request.pbSignature)};
  std::vector<uint8_t> signerInfo;
  DWORD len = 0;
  HRESULT hr = EncodeObject(PKCS7_SIGNER_INFO_TYPE, &signer, signerInfo, len);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"EncodeObject(PKCS7_SIGNER_INFO)", u"FAILED(hResult)", hr);
    return hr;
  }
  // The encoder's buffer is trimmed to the encoded length before it is embedded.
  signerInfo.resize(len);
  return AssembleSignedData(kOperation, request, kOidSignedData, kOidData, signerInfo, text,
                            textLength);
}

HRESULT RSASignHashDataPKCS7Detached(std::string& result, const BYTE* pbySrcHashData,
                                     DWORD cbSrcHashData, PCCERT_CONTEXT cert, ALG_ID alg) {
  static constexpr LPCWSTR kOperation = u"RSASignHashDataPKCS7Detached";
  TraceHelper scope(kOperation);
  // A null digest, which is what an empty Base64 decode yields, is refused before the key is used.
  if (pbySrcHashData == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pbySrcHashData", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::vector<uint8_t> signature;
  DWORD signatureLength = 0;
  // Unlike SignBinaryData, the digest is signed before the OIDs are checked, so an unsupported
  // pairing is found only after signing.
  HRESULT hr =
      RSASignHashPKCS1(signatureLength, cert, alg, pbySrcHashData, cbSrcHashData, signature);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"RSASignHashPKCS1", u"FAILED(hResult)", hr);
    return hr;
  }
  std::string signatureOid, digestOid;
  if (!SignerAlgorithmIdentifiers(kOperation, cert, alg, signatureOid, digestOid))
    return NTE_BAD_ALGID;
  const PKCS7_ENCAPSULATION_REQUEST request = MakeEncapsulationRequest(
      cert, digestOid.c_str(), signatureOid.c_str(), signature, nullptr, 0, FALSE);
  DWORD textLength = 0;
  hr = EncapsulatePKCS7(request, result, textLength);
  if (FAILED(hr)) VENK_TRACE_FAILURE(kOperation, u"EncapsulatePKCS7", u"FAILED(hResult)", hr);
  return hr;
}

HRESULT RSASignHashPKCS1(DWORD& signatureLength, PCCERT_CONTEXT cert, ALG_ID alg,
                         const BYTE* digest, DWORD digestLength, std::vector<uint8_t>& signature) {
  static constexpr LPCWSTR kOperation = u"RSASignHashPKCS1";
  TraceHelper scope(kOperation);
  UniqueHCryptProv prov;
  UniqueHCryptHash hash;
  DWORD keySpec = 0;
  HRESULT hr = AcquireCertificateKeyHash(kOperation, cert, alg, prov, hash, keySpec);
  if (FAILED(hr)) return hr;
  // The digest's length is checked against the algorithm's size before it is set in place of
  // hashing.
  hr = SetHashValueChecked(kOperation, hash.get(), digest, digestLength);
  if (FAILED(hr)) return hr;
  // This is the same signing step as in CalculateHashandSign, but with its own trace labels.
  return SignReversed(kOperation, hash.get(), keySpec, cert,
                      {u"CryptSignHash(1)", u"New buffer", u"CryptSignHash(2)"}, signature,
                      signatureLength);
}

}  // namespace orvana
