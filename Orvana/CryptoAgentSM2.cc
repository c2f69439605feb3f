// The SM2 SignedData: SM3 and SM2 in the key container that holds the
// certificate, and the whole structure built with our own DER encoder.
#define VENK_TRACE_UNIT "CryptoAgentSM2"

#include "Orvana/PKCS7SignInternal.h"
#include "foundation/ASN1Engine.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/handles.h"

namespace orvana {

namespace {

// The HRESULT both the signing step and the raw encoder return when a signature is not exactly 64
// bytes.
constexpr HRESULT kBadSignatureSize = MakeHr(0x8007000D);
// DER INTEGER 1, the SignerInfo version field.
constexpr BYTE kVersionOne[] = {0x02, 0x01, 0x01};
// r and s each take 32 of the 64 raw bytes.
constexpr DWORD kSm2HalfSize = kSm2RawSignatureSize / 2;

// The container of the record and an SM3 hash object in it.
HRESULT OpenContainerHash(LPCWSTR operation, const UNREGISTERED_CERT_CONTEXT* cert,
                          UniqueHCryptProv& prov, UniqueHCryptHash& hash) {
  // The record is the SM2 selection; without it there is no container to open.
  if (cert == nullptr) {
    VENK_TRACE_FAILURE(operation, u"Check parameter", u"NULL == pUnregisteredCertContext",
                       E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Empty names are only traced; CryptAcquireContextW still runs with them and any failure it
  // reports is returned.
  if (cert->wszCSPName[0] == 0 || cert->wszContainerName[0] == 0)
    TraceStep(operation, u"CSP name or container name is empty");
  // The container is opened with PROV_RSA_FULL whatever key it holds; the record's CSP name
  // selects the provider, and prov owns the handle from here.
  if (!CryptAcquireContextW(prov.put(), cert->wszContainerName, cert->wszCSPName, PROV_RSA_FULL,
                            0)) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptAcquireContext", u"FALSE == bResult", hr);
    return hr;
  }
  // CheckSignerKey judges the container against the record's key spec and certificate before any
  // hash object exists, so its failure costs no hashing.
  if (HRESULT hr = CheckSignerKey(operation, prov.get(), cert->dwKeySpec, cert->pCertContext);
      FAILED(hr))
    return hr;
  // The hash object lives in the same provider, so CryptSignHash on it later signs with this
  // container's key. The callers declare hash after prov, so C++ destroys the hash before
  // releasing the context.
  if (!CryptCreateHash(prov.get(), CALG_SM3, 0, 0, hash.put())) {
    HRESULT hr = LastErrorResult();
    VENK_TRACE_FAILURE(operation, u"CryptCreateHash", u"FALSE == bResult", hr);
    return hr;
  }
  return VENK_OK;
}

// r and s come least significant byte first; DER wants them big-endian.
HRESULT SignAndReverseHalves(LPCWSTR operation, HCRYPTHASH hash, DWORD keySpec,
                             const SIGN_STEP_NAMES& names, std::vector<uint8_t>& raw,
                             DWORD& rawLength) {
  // SignHashValue signs the hash object's current value with the key spec; names supplies the
  // trace step names for its stages.
  std::vector<uint8_t> signature;
  HRESULT hr = SignHashValue(operation, hash, keySpec, names, signature);
  if (FAILED(hr)) return hr;
  // The raw signature must split into r and s of 32 bytes each; any other length is refused before
  // any byte is moved.
  if (signature.size() != kSm2RawSignatureSize) {
    VENK_TRACE_FAILURE(operation, u"Check SM2 raw signature size", u"64 != dwSignatureLen",
                       kBadSignatureSize);
    return kBadSignatureSize;
  }
  // Each half is reversed on its own, because reversing all 64 bytes would also swap r and s: r
  // delivered as 01 02 ... 20 becomes 20 ... 02 01 and stays in front.
  SwapByteOrder(signature.data(), kSm2HalfSize);
  SwapByteOrder(signature.data() + kSm2HalfSize, kSm2HalfSize);
  // raw and rawLength are written only on success; on failure both keep what the caller passed.
  rawLength = static_cast<DWORD>(signature.size());
  raw = std::move(signature);
  return VENK_OK;
}

// r or s as a positive INTEGER in minimal form: verifiers that insist on DER
// refuse a redundant leading zero octet, which 1 in 256 halves would have.
HRESULT EncodeHalf(const BYTE* half, LPCWSTR paddedStep, LPCWSTR plainStep,
                   std::vector<uint8_t>& out) {
  static constexpr LPCWSTR kOperation = u"SM2EncodeRawSignature";
  DWORD len = 0;
  // The full 32 bytes go in; the encoder trims or pads them, and len is not used afterwards.
  HRESULT hr = ASN1EncodeUnsignedInteger(half, kSm2HalfSize, out, len);
  if (FAILED(hr))
    VENK_TRACE_FAILURE(kOperation, half[0] >= 0x80 ? paddedStep : plainStep, u"FAILED(hResult)",
                       hr);
  return hr;
}

}  // namespace

// Signs content with the SM2 record: hash and sign in its container, turn r and s into the DER
// signature OCTET STRING, then wrap it as SignedData with the record's certificate, SM3 as digest
// algorithm and the caller's signature OID; withContent goes to the request unchanged.
HRESULT SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* cert,
                                            DWORD contentLength, BOOL withContent,
                                            LPCSTR signatureOid, std::string& result,
                                            const BYTE* content) {
  static constexpr LPCWSTR kOperation = u"SM2SignBinaryDatabyUnregisteredCert";
  TraceHelper scope(kOperation);
  std::vector<uint8_t> raw, encryptedDigest;
  DWORD rawLength = 0, encryptedLength = 0;
  HRESULT hr =
      SM2CalculateHashandSignbyUnregisteredCert(cert, content, contentLength, raw, rawLength);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"SM2CalculateHashandSignbyUnregisteredCert", u"FAILED(hResult)",
                       hr);
    return hr;
  }
  // The encoder's output is already a complete OCTET STRING and becomes the SignerInfo's encrypted
  // digest without further wrapping.
  hr = SM2EncodeRawSignature(encryptedDigest, encryptedLength, raw.data(), rawLength);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"SM2EncodeRawSignature", u"FAILED(hResult)", hr);
    return hr;
  }
  // Keeps exactly the length the encoder reported.
  encryptedDigest.resize(encryptedLength);
  const PKCS7_ENCAPSULATION_REQUEST request =
      MakeEncapsulationRequest(cert->pCertContext, kOidSm3, signatureOid, encryptedDigest, content,
                               contentLength, withContent);
  DWORD textLength = 0;
  hr = SM2EncapsulatePKCS7(request, result, textLength);
  if (FAILED(hr)) VENK_TRACE_FAILURE(kOperation, u"SM2EncapsulatePKCS7", u"FAILED(hResult)", hr);
  return hr;
}

// Detached SignedData over a digest the caller already computed: no content goes into the request,
// and both OIDs come from GetAlgorithmIdentifiers for CALG_SM3 rather than from the caller.
HRESULT SM2SignHashDataPKCS7Detached(std::string& result, const BYTE* pbySrcHashData,
                                     DWORD cbSrcHashData, const UNREGISTERED_CERT_CONTEXT* cert) {
  static constexpr LPCWSTR kOperation = u"SM2SignHashDataPKCS7Detached";
  TraceHelper scope(kOperation);
  // A null digest is refused here, before any container is opened.
  if (pbySrcHashData == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pbySrcHashData", E_INVALIDARG);
    return E_INVALIDARG;
  }
  std::vector<uint8_t> raw, encryptedDigest;
  DWORD rawLength = 0, encryptedLength = 0;
  HRESULT hr = SM2SignHashPKCS1(rawLength, cert, pbySrcHashData, cbSrcHashData, raw);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"SM2SignHashPKCS1", u"FAILED(hResult)", hr);
    return hr;
  }
  hr = SM2EncodeRawSignature(encryptedDigest, encryptedLength, raw.data(), rawLength);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"SM2EncodeRawSignature", u"FAILED(hResult)", hr);
    return hr;
  }
  std::string signatureOid, digestOid;
  // A missing mapping for CALG_SM3 fails with NTE_BAD_ALGID only after the signature has already
  // been made.
  if (!GetAlgorithmIdentifiers(signatureOid, digestOid, CALG_SM3)) {
    VENK_TRACE_FAILURE(kOperation, u"GetAlgorithmIdentifiers", u"FALSE == bResult", NTE_BAD_ALGID);
    return NTE_BAD_ALGID;
  }
  encryptedDigest.resize(encryptedLength);
  const PKCS7_ENCAPSULATION_REQUEST request =
      MakeEncapsulationRequest(cert->pCertContext, digestOid.c_str(), signatureOid.c_str(),
                               encryptedDigest, nullptr, 0, FALSE);
  DWORD textLength = 0;
  hr = SM2EncapsulatePKCS7(request, result, textLength);
  if (FAILED(hr)) VENK_TRACE_FAILURE(kOperation, u"SM2EncapsulatePKCS7", u"FAILED(hResult)", hr);
  return hr;
}

// SM3 over the message in the container, then SM2 with the same hash object; raw receives r then
// s, each most significant byte first.
HRESULT SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* cert,
                                                  const BYTE* data, DWORD length,
                                                  std::vector<uint8_t>& raw, DWORD& rawLength) {
  static constexpr LPCWSTR kOperation = u"SM2CalculateHashandSignbyUnregisteredCert";
  TraceHelper scope(kOperation);
  // The container's hash object puts Z (default ID, the container's key) in
  // front of the message itself.
  UniqueHCryptProv prov;
  UniqueHCryptHash hash;
  HRESULT hr = OpenContainerHash(kOperation, cert, prov, hash);
  if (FAILED(hr)) return hr;
  hr = HashDataInPieces(kOperation, hash.get(), data, length);
  if (FAILED(hr)) return hr;

  DWORD hashLength = 0;
  // Two-call pattern: a null buffer only reports the size, the second call fills the vector.
  // Reading HP_HASHVAL ends the hashing, which suits the signing step that follows on the same
  // object.
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, nullptr, &hashLength, 0)) {
    hr = LastErrorResult();
    VENK_TRACE_FAILURE(kOperation, u"CryptGetHashParam", u"FALSE == bResult", hr);
    return hr;
  }
  std::vector<uint8_t> hashValue(hashLength);
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, hashValue.data(), &hashLength, 0)) {
    hr = LastErrorResult();
    VENK_TRACE_FAILURE(kOperation, u"CryptGetHashParam", u"FALSE == bResult", hr);
    return hr;
  }
  std::u16string hashText;
  // The text form is traced for diagnosis only; a failed conversion skips the trace and does not
  // fail the call.
  if (SUCCEEDED(ConvertBinaryDataToString(hashText, hashLength, hashValue.data(), 0)))
    TraceTwoTextW(TRACE_FLAG_INFO, u"SM3 hash value", hashText.c_str());

  // The hash object read above is what gets signed; the value just read is not passed back in.
  return SignAndReverseHalves(kOperation, hash.get(), cert->dwKeySpec,
                              {u"CryptSignHash", u"New Memory", u"CryptSignHash"}, raw, rawLength);
}

// Signs a digest the caller supplies: it is set as the value of the container's SM3 hash object,
// so nothing is hashed here and the digest must already be the final value. The length output
// comes first in this signature.
HRESULT SM2SignHashPKCS1(DWORD& rawLength, const UNREGISTERED_CERT_CONTEXT* cert,
                         const BYTE* digest, DWORD digestLength, std::vector<uint8_t>& raw) {
  static constexpr LPCWSTR kOperation = u"SM2SignHashPKCS1";
  TraceHelper scope(kOperation);
  UniqueHCryptProv prov;
  UniqueHCryptHash hash;
  HRESULT hr = OpenContainerHash(kOperation, cert, prov, hash);
  if (FAILED(hr)) return hr;
  hr = SetHashValueChecked(kOperation, hash.get(), digest, digestLength);
  if (FAILED(hr)) return hr;
  return SignAndReverseHalves(kOperation, hash.get(), cert->dwKeySpec,
                              {u"CryptSignHash(1)", u"New buffer", u"CryptSignHash(2)"}, raw,
                              rawLength);
}

// Turns r || s into SEQUENCE { INTEGER r, INTEGER s } inside an OCTET STRING. With both halves top
// bit clear and no leading zero: 02 20 plus 32 bytes is 34 each, a 68-byte pair, 30 44 plus 68 is
// 70, and 04 46 plus 70 is 72; each half with its top bit set adds one byte. The outputs are
// written only on success.
HRESULT SM2EncodeRawSignature(std::vector<uint8_t>& encoded, DWORD& encodedLength, const BYTE* raw,
                              DWORD rawLength) {
  static constexpr LPCWSTR kOperation = u"SM2EncodeRawSignature";
  TraceHelper scope(kOperation);
  if (raw == nullptr || rawLength != kSm2RawSignatureSize) {
    VENK_TRACE_FAILURE(kOperation, u"Check SM2 raw signature size", u"64 != dwRawSignatureLen",
                       kBadSignatureSize);
    return kBadSignatureSize;
  }
  std::vector<uint8_t> r, s, pair, sequence, octets;
  HRESULT hr = EncodeHalf(raw, u"ASN1Encode(1)", u"ASN1Encode(2)", r);
  if (FAILED(hr)) return hr;
  hr = EncodeHalf(raw + kSm2HalfSize, u"ASN1Encode(3)", u"ASN1Encode(4)", s);
  if (FAILED(hr)) return hr;
  // r goes first, then s.
  Append(pair, {&r, &s});
  DWORD len = 0;
  hr = ASN1Encode(0x30, pair.data(), static_cast<DWORD>(pair.size()), sequence, len);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ASN1Encode(6)", u"FAILED(hResult)", hr);
    return hr;
  }
  // len carries the SEQUENCE's size into this call, which then overwrites it with the OCTET
  // STRING's size.
  hr = ASN1Encode(0x04, sequence.data(), len, octets, len);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"ASN1Encode(7)", u"FAILED(hResult)", hr);
    return hr;
  }
  encoded = std::move(octets);
  encodedLength = len;
  return VENK_OK;
}

// A traced step of its own around EncodeAlgorithmIdentifier, so each AlgorithmIdentifier shows in
// the trace under this name.
HRESULT SM2EncodeOID(LPCSTR oid, std::vector<uint8_t>& encoded, DWORD& encodedLength) {
  static constexpr LPCWSTR kOperation = u"SM2EncodeOID";
  TraceHelper scope(kOperation);
  return EncodeAlgorithmIdentifier(kOperation, oid, encoded, encodedLength);
}

// Builds a SignerInfo of version 1, issuerAndSerialNumber, digest algorithm, signature algorithm
// and encrypted digest, in that order with no attributes; encryptedDigest is appended without a
// header, so it must already be a complete DER element.
HRESULT SM2EncodeSignerInfo(const CERT_NAME_BLOB& issuer, const CRYPT_INTEGER_BLOB& serial,
                            LPCSTR digestOid, LPCSTR signatureOid, const BYTE* encryptedDigest,
                            DWORD encryptedDigestLength, std::vector<uint8_t>& encoded,
                            DWORD& encodedLength) {
  static constexpr LPCWSTR kOperation = u"SM2EncodeSignerInfo";
  TraceHelper scope(kOperation);
  // Traces the failing step and hands the code back, so each check below stays one line.
  auto failed = [](HRESULT hr, LPCWSTR step) {
    VENK_TRACE_FAILURE(kOperation, step, u"FAILED(hResult)", hr);
    return hr;
  };
  // The platform keeps the serial least significant byte first; the INTEGER
  // takes exactly those bytes in reverse, nothing added or removed.
  std::vector<uint8_t> serialBytes(serial.pbData, serial.pbData + serial.cbData);
  // Serial bytes stored as 34 12 become INTEGER 02 02 12 34.
  SwapByteOrder(serialBytes.data(), static_cast<DWORD>(serialBytes.size()));
  std::vector<uint8_t> serialInteger, issuerAndSerial, digestAlgorithm, signatureAlgorithm;
  DWORD len = 0;
  HRESULT hr = ASN1Encode(0x02, serialBytes.data(), static_cast<DWORD>(serialBytes.size()),
                          serialInteger, len);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(SerialNumber)");
  // The issuer blob is already an encoded Name and is placed as is.
  const std::vector<uint8_t> issuerName(issuer.pbData, issuer.pbData + issuer.cbData);
  std::vector<uint8_t> body;
  Append(body, {&issuerName, &serialInteger});
  hr = ASN1Encode(0x30, body.data(), static_cast<DWORD>(body.size()), issuerAndSerial, len);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(CertInfo)");
  hr = SM2EncodeOID(digestOid, digestAlgorithm, len);
  if (FAILED(hr)) return failed(hr, u"SM2EncodeOID(HashAlgorithm)");
  hr = SM2EncodeOID(signatureOid, signatureAlgorithm, len);
  if (FAILED(hr)) return failed(hr, u"SM2EncodeOID(HashEncryptionAlgorithm)");

  const std::vector<uint8_t> version(std::begin(kVersionOne), std::end(kVersionOne));
  const std::vector<uint8_t> digestBytes(encryptedDigest, encryptedDigest + encryptedDigestLength);
  body.clear();
  Append(body, {&version, &issuerAndSerial, &digestAlgorithm, &signatureAlgorithm, &digestBytes});
  std::vector<uint8_t> signerInfo;
  hr = ASN1Encode(0x30, body.data(), static_cast<DWORD>(body.size()), signerInfo, len);
  if (FAILED(hr)) return failed(hr, u"ASN1Encode(SignerInfo)");
  // Outputs are written only after every element has been encoded.
  encoded = std::move(signerInfo);
  encodedLength = len;
  return VENK_OK;
}

HRESULT SM2EncapsulatePKCS7(const PKCS7_ENCAPSULATION_REQUEST& request, std::string& text,
                            DWORD& textLength) {
  static constexpr LPCWSTR kOperation = u"SM2EncapsulatePKCS7";
  TraceHelper scope(kOperation);
  // Both the certificate and the signature are required; the trace text names only the
  // certificate.
  if (request.pCertContext == nullptr || request.pbSignature == nullptr) {
    VENK_TRACE_FAILURE(kOperation, u"Check parameter", u"NULL == pCertContext", E_INVALIDARG);
    return E_INVALIDARG;
  }
  // Issuer and serial come from the request's certificate, so the SignerInfo names that
  // certificate.
  const CERT_INFO* info = request.pCertContext->pCertInfo;
  std::vector<uint8_t> signerInfo;
  DWORD len = 0;
  HRESULT hr = SM2EncodeSignerInfo(info->Issuer, info->SerialNumber, request.pszDigestOid,
                                   request.pszSignatureOid, request.pbSignature,
                                   request.cbSignature, signerInfo, len);
  if (FAILED(hr)) {
    VENK_TRACE_FAILURE(kOperation, u"SM2EncodeSignerInfo", u"FAILED(hResult)", hr);
    return hr;
  }
  // AssembleSignedData wraps the SignerInfo into SignedData under the SM2 content-type OIDs and
  // writes the text and its length.
  return AssembleSignedData(kOperation, request, kOidSm2SignedData, kOidSm2Data, signerInfo, text,
                            textLength);
}

}  // namespace orvana
