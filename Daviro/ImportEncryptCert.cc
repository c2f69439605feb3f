// Imports an encryption certificate with the private key a CA sends for it, encrypted, into a CSP
// container, and imports a signing certificate for a key already in a container. The envelope text
// holds three 16-character type fields, then two parts, each a 16-character length followed by
// Base64 text ending in a comma: the session key and the private key, each wrapped in DER whose
// second element holds the bytes. ImportEncryptCertEx picks one of two routes. The local route
// decrypts both keys here, checks the key against the certificate's modulus and imports a
// PRIVATEKEYBLOB. The CSP route hands the still-encrypted parts to the CSP in a vendor blob. On
// both routes the certificate is decoded before any key changes.
#define VENK_TRACE_UNIT "ImportEncryptCert"

#include "Daviro/ImportEncryptCert.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "Daviro/CertificateRequisition.h"
#include "Daviro/PKCS10Request.h"
#include "foundation/ASN1Engine.h"
#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/crypt32.h"
#include "platform/handles.h"

namespace daviro {

namespace {

using Bytes = std::vector<uint8_t>;

// Provider of the throwaway container in which the private key is decrypted; ScratchContainer
// deletes the container through the same provider name.
constexpr char16_t kScratchProvider[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
// Width in characters of each numeric envelope field: the header is three such fields (48
// characters), and each part is preceded by one.
constexpr size_t kFieldWidth = 16;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Public exponent written into every PRIVATEKEYBLOB built here; the seven decoded PKCS#1 parts
// carry none.
constexpr DWORD kPublicExponent = 65537;
// DER INTEGER 1, the first element of the EVP private key SEQUENCE built by
// ComposeRSAEVPPrivateKey.
constexpr BYTE kVersionOne[] = {0x02, 0x01, 0x01};

HRESULT LastErrorResult() { return ResultFromCode(static_cast<int32_t>(GetLastError())); }

// Plain substring test, case-sensitive: "Microsoft" matches only with that capitalisation.
bool Contains(const std::u16string& text, std::u16string_view needle) {
  return text.find(needle) != std::u16string::npos;
}

// Exact three-letter match, folding only ASCII a to z: "rsa" and "Rsa" pass, while "RSA2048" and
// "SM2" do not.
bool IsRSA(const std::u16string& algorithm) {
  if (algorithm.size() != 3) return false;
  auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  return upper(algorithm[0]) == u'R' && upper(algorithm[1]) == u'S' && upper(algorithm[2]) == u'A';
}

// Returns `hr` unchanged, so a caller can trace and propagate in one `return Fail(...)`.
HRESULT Fail(LPCWSTR operation, LPCWSTR step, LPCWSTR reason, HRESULT hr) {
  VENK_TRACE_FAILURE(operation, step, reason, hr);
  return hr;
}

HRESULT FailLastError(LPCWSTR operation, LPCWSTR step, LPCWSTR reason) {
  return Fail(operation, step, reason, LastErrorResult());
}

// Copies raw bytes in native order; AppendDword therefore writes a DWORD as it sits in memory.
template <typename Buffer>
void Append(Buffer& out, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + length);
}

void AppendDword(Bytes& out, DWORD value) { Append(out, &value, sizeof(value)); }

// Frees the decoded certificate context when it goes.
UniqueCertContext CertificateOf(const Bytes& der) {
  // Gives an empty handle when the DER is not one certificate; the handle releases the context
  // when it goes.
  return UniqueCertContext(
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

// The certificate text as DER, checked to be one certificate before any key
// changes: a key is replaced only when its certificate can follow it.
HRESULT ReadEncryptCertificate(LPCWSTR operation, const std::u16string& certText, Bytes& cert) {
  // A copy, because ParseEncryptCertPublicKeyCert strips commas from its argument in place.
  std::u16string text = certText;
  HRESULT hr = ParseEncryptCertPublicKeyCert(text, cert);
  if (FAILED(hr)) return Fail(operation, u"ParseEncryptCertPublicKeyCert", u"FAILED(hResult)", hr);
  // The context is only a check and is freed at once; later steps work from `cert` again.
  if (!CertificateOf(cert))
    return FailLastError(operation, u"CertCreateCertificateContext", u"NULL == pCertContext");
  return VENK_OK;
}

// The modulus of the certificate's RSA public key, big-endian without a
// leading zero octet; empty when the key is not an RSAPublicKey.
Bytes CertificateModulus(const Bytes& cert) {
  UniqueCertContext context = CertificateOf(cert);
  if (!context) return {};
  // The bit string of SubjectPublicKeyInfo; for RSA it holds a SEQUENCE of the modulus INTEGER and
  // the exponent INTEGER.
  const CRYPT_BIT_BLOB& key = context->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  std::unique_ptr<ASN1Node> root;
  // Any other shape gives an empty result, which never equals a blob's modulus. An SM2 key or a
  // missing INTEGER therefore counts as a mismatch.
  if (DecodeASN1Memory(root, key.pbData, key.cbData) != VENK_OK || root->tag != 0x30 ||
      root->children.size() != 2 || root->children[0]->tag != 0x02)
    return {};
  const ASN1Node& n = *root->children[0];
  // `valueOffset` counts from the start of the bit string contents, so it is added to
  // `key.pbData`.
  const BYTE* begin = key.pbData + n.valueOffset;
  const BYTE* end = begin + n.valueLength;
  while (begin < end && *begin == 0) ++begin;
  // Leading zeros are dropped, so a DER modulus 00 C3 ... compares equal to the blob's C3 ...
  // after ImportEncryptCert_RSA strips its own zeros.
  return Bytes(begin, end);
}

// ---- envelope fields ----

// Reads one 16-character length field and the part after it.
HRESULT ReadPartTexts(LPCWSTR operation, const std::u16string& envelope, std::u16string& session,
                      std::u16string& privateKey) {
  // Parts start right after the 48-character header; each call below moves `position` past one
  // length field and its text.
  size_t position = 3 * kFieldWidth;
  // A zero length gives an empty session text without an error; the private key part is read next
  // from the advanced position.
  HRESULT hr = GetBase64KeyFromEncryptedData(envelope, session, position);
  if (FAILED(hr))
    return Fail(operation, u"get session key encoded with base64", u"FAILED(hResult)", hr);
  hr = GetBase64KeyFromEncryptedData(envelope, privateKey, position);
  if (FAILED(hr))
    return Fail(operation, u"get private key encoded with base64", u"FAILED(hResult)", hr);
  // Ciphertexts only: their text may be logged.
  TraceTextW(TRACE_FLAG_INFO, session.c_str());
  TraceTextW(TRACE_FLAG_INFO, privateKey.c_str());
  return VENK_OK;
}

// The three type fields; `ex` accepts session key type 0 as well.
HRESULT CheckHeader(LPCWSTR operation, const std::u16string& envelope, bool ex, ALG_ID& algId) {
  // Three header fields must be present before any is read; ReadEnvelopeField would read a short
  // field as 0.
  if (envelope.size() < 3 * kFieldWidth)
    return Fail(operation, u"Check encrypted data size.", u"nEncryptedDataLen < 48",
                kEnvelopeMalformed);
  // Each field is read as a signed decimal number; text that is not numeric reads as 0, which
  // still passes this 0 to 2 range.
  const LONG deviceType = ReadEnvelopeField(envelope, 0);
  if (deviceType < 0 || deviceType > 2)
    return Fail(operation, u"Invalid device type of generating encrypt cert key.", u"TRUE",
                kEnvelopeDeviceType);
  const LONG encryptType = ReadEnvelopeField(envelope, kFieldWidth);
  if (encryptType != 1 && encryptType != 2)
    return Fail(operation, u"Invalid encrypt type used for encrypting private key.", u"TRUE",
                kEnvelopeEncryptType);
  // Only Triple DES is accepted, except that the encrypted-format variant also allows 0. For
  // example, `ex` with a session type field of 0 gives algId 0, and the session part is then never
  // decoded.
  const LONG sessionType = ReadEnvelopeField(envelope, 2 * kFieldWidth);
  if (sessionType == static_cast<LONG>(kSessionKeyType3DES))
    algId = CALG_3DES;
  else if (ex && sessionType == 0)
    algId = 0;
  else
    return Fail(operation, u"Invalid session key type used for encrypting private key.", u"TRUE",
                kEnvelopeSessionKeyType);
  return VENK_OK;
}

// Both variants: the DER of each part.
HRESULT GetSessionKeyandPrivateKeyASN1Obj(const std::u16string& envelope, bool ex,
                                          Bytes& sessionDer, ALG_ID& algId, Bytes& privateDer) {
  // One routine for both variants, so the trace names the caller's variant.
  LPCWSTR operation =
      ex ? u"GetSessionKeyandPrivateKeyASN1ObjEx" : u"GetSessionKeyandPrivateKeyASN1Obj";
  TraceHelper scope(operation);
  ALG_ID alg = 0;
  HRESULT hr = CheckHeader(operation, envelope, ex, alg);
  if (FAILED(hr)) return hr;
  std::u16string sessionText, privateText;
  hr = ReadPartTexts(operation, envelope, sessionText, privateText);
  if (FAILED(hr)) return hr;
  Bytes session, privateKey;
  // Written by each decode; the parts keep their own sizes, so its value is not needed after this.
  DWORD count = 0;
  // Without Triple DES the session text is not decoded and `sessionDer` comes out empty.
  if (alg == CALG_3DES) {
    hr = DecodeBase64Key(count, sessionText, session);
    if (FAILED(hr))
      return Fail(operation, u"base64 decode session key FAILED.", u"FAILED(hResult)", hr);
  }
  hr = DecodeBase64Key(count, privateText, privateKey);
  if (FAILED(hr))
    return Fail(operation, u"base64 decode private key FAILED.", u"FAILED(hResult)", hr);
  // The outputs change only once every step has succeeded.
  sessionDer = std::move(session);
  privateDer = std::move(privateKey);
  algId = alg;
  return VENK_OK;
}

HRESULT ParsePrivateKeyData(LPCWSTR operation, const std::u16string& envelope, bool ex,
                            ENCRYPTED_KEY_PARTS& parts) {
  TraceHelper scope(operation);
  Bytes sessionDer, privateDer;
  // Built locally, so `parts` is left as it was on any failure.
  ENCRYPTED_KEY_PARTS out;
  HRESULT hr = GetSessionKeyandPrivateKeyASN1Obj(envelope, ex, sessionDer, out.algId, privateDer);
  if (FAILED(hr))
    return Fail(operation, u"GetSessionKeyandPrivateKeyASN1Obj", u"FAILED(hResult)", hr);
  if (ex)
    TraceInt2(TRACE_FLAG_INFO, static_cast<int32_t>(sessionDer.size()),
              static_cast<int32_t>(privateDer.size()));
  // Only a Triple DES envelope carries a session key; with algId 0, `out.sessionKey` stays empty.
  if (out.algId == CALG_3DES) {
    hr = GetSessionKeyorPrivateKeyFromASN1Obj(
        sessionDer.data(), static_cast<DWORD>(sessionDer.size()), out.sessionKey);
    if (FAILED(hr))
      return Fail(operation, u"get session key from ASN1 Obj(GetSessionKeyorPrivateKeyFromASN1Obj)",
                  u"FAILED(hResult)", hr);
  }
  // Unwrapping gives the encrypted private key bytes, still ciphertext on both routes.
  hr = GetSessionKeyorPrivateKeyFromASN1Obj(privateDer.data(),
                                            static_cast<DWORD>(privateDer.size()), out.privateKey);
  if (FAILED(hr))
    return Fail(operation, u"get private key from ASN1 Obj(GetSessionKeyorPrivateKeyFromASN1Obj)",
                u"FAILED(hResult)", hr);
  parts = std::move(out);
  return VENK_OK;
}

// ---- local route ----

HRESULT DecryptSessionKeywithTempKey(const std::u16string& cspName,
                                     const std::u16string& containerName, Bytes encryptedSessionKey,
                                     UniqueHCryptProv& prov, SecretBytes& sessionKey) {
  static constexpr LPCWSTR kOperation = u"DecryptSessionKeywithTempKey";
  TraceHelper scope(kOperation);
  // The AES provider type is chosen by substring, so any name containing that phrase opens as
  // PROV_RSA_AES.
  const DWORD type =
      Contains(cspName, u"Microsoft Enhanced RSA and AES") ? PROV_RSA_AES : PROV_RSA_FULL;
  UniqueHCryptProv opened;
  // Opens the caller's own container; its exchange key decrypts the session key.
  if (!CryptAcquireContextW(opened.put(), containerName.c_str(), cspName.c_str(), type, 0))
    return FailLastError(kOperation, u"RSA CryptAcquireContext", u"FALSE == bResult");
  // The CA sends it most significant byte first; the CSP reads the other way.
  SwapByteOrder(encryptedSessionKey.data(), static_cast<DWORD>(encryptedSessionKey.size()));
  UniqueHCryptKey exchange;
  if (!CryptGetUserKey(opened.get(), AT_KEYEXCHANGE, exchange.put()))
    return FailLastError(kOperation, u"CryptGetUserKey", u"FALSE == bResult");
  SecretBytes plain(encryptedSessionKey.begin(), encryptedSessionKey.end());
  DWORD length = static_cast<DWORD>(plain.size());
  // An empty ciphertext is refused before the call; Final TRUE makes the CSP remove the PKCS#1
  // padding, and `length` comes back as the plain length.
  if (plain.empty() || !CryptDecrypt(exchange.get(), 0, TRUE, 0, plain.data(), &length))
    return FailLastError(kOperation, u"CryptDecrypt", u"FALSE == bResult");
  plain.resize(length);
  // A 32-byte block carries the Triple DES key in its first 24 bytes.
  if (plain.size() == 32) plain.resize(24);
  sessionKey = std::move(plain);
  // The caller keeps this container handle open for ImportEncryptCert_RSA, which imports into the
  // same container.
  prov = std::move(opened);
  return VENK_OK;
}

// Makes an RSA exchange key whose public and private exponents are both 1, so raising to that
// exponent is the identity. Importing a SIMPLEBLOB under it then yields the bytes placed in the
// blob, which is how a plain session key enters the CSP. The blob layout is BLOBHEADER (8 bytes),
// RSAPUBKEY (12: magic, bit length at offset 12, exponent at 16), then modulus, prime 1, prime 2,
// exponent 1, exponent 2, coefficient and private exponent.
BOOL CreatePrivateExponentOneKey(HCRYPTPROV prov, UniqueHCryptKey& key) {
  UniqueHCryptKey generated;
  if (!CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, generated.put())) return FALSE;
  DWORD size = 0;
  if (!CryptExportKey(generated.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return FALSE;
  SecretBytes blob(size, 0);
  if (!CryptExportKey(generated.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) return FALSE;
  blob.resize(size);
  if (blob.size() < 20) return FALSE;
  DWORD bits = 0;
  std::copy_n(blob.begin() + 12, 4, reinterpret_cast<BYTE*>(&bits));
  // For 1024 bits, full is 128 and half is 64: the blob needs 20 + 256 + 320 = 596 bytes.
  const size_t full = bits / 8, half = bits / 16;
  if (blob.size() < 20 + full * 2 + half * 5) return FALSE;
  const DWORD one = 1;
  // The public exponent field, at offset 16, becomes 1.
  std::copy_n(reinterpret_cast<const BYTE*>(&one), 4, blob.begin() + 16);
  // The start of exponent 1, after the modulus and both primes: 276 for 1024 bits. Each value is
  // least significant byte first, so 1 is a leading 1 followed by zeros.
  size_t at = 20 + full + 2 * half;
  for (int exponent = 0; exponent < 2; ++exponent, at += half) {
    std::fill_n(blob.begin() + static_cast<long>(at), half, 0);
    blob[at] = 1;
  }
  at += half;  // the coefficient stays
  // The private exponent, `full` bytes at the end (468 to 595 for 1024 bits), is also set to 1.
  std::fill_n(blob.begin() + static_cast<long>(at), full, 0);
  blob[at] = 1;
  // The exportable generated key's handle is released before the altered blob is imported into the
  // same container as its exchange key.
  generated.reset();
  return CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, key.put());
}

// Wraps `keyBytes` as a SIMPLEBLOB under the exponent-one key, so the CSP's "decryption" returns
// the key unchanged. The blob is refused unless the provider lists `algId`, the algorithm's key is
// long enough for the bytes, and the exchange key's block has room for PKCS#1 padding.
BOOL ImportPlainSessionBlob(HCRYPTPROV prov, HCRYPTKEY exponentOneKey, ALG_ID algId,
                            const SecretBytes& keyBytes, UniqueHCryptKey& sessionKey) {
  PROV_ENUMALGS_EX record{};
  bool found = false;
  // Walks the provider's algorithm list from CRYPT_FIRST; the call fails at the end of the list,
  // which stops the loop.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = sizeof(record);
    if (!CryptGetProvParam(prov, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&record), &size, flags))
      break;
    if (record.aiAlgid == algId) {
      found = true;
      break;
    }
  }
  if (!found) return FALSE;
  DWORD bits = 0, size = sizeof(bits);
  {
    // A generated key of the algorithm tells its length in bits. For Triple DES it reports 192, so
    // 24 key bytes pass the check below.
    UniqueHCryptKey probe;
    if (!CryptGenKey(prov, algId, 0, probe.put()) ||
        !CryptGetKeyParam(probe.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0))
      return FALSE;
  }
  if (bits < 8 * keyBytes.size()) return FALSE;
  ALG_ID exchangeAlg = 0;
  DWORD exchangeBits = 0;
  size = sizeof(exchangeAlg);
  if (!CryptGetKeyParam(exponentOneKey, KP_ALGID, reinterpret_cast<BYTE*>(&exchangeAlg), &size, 0))
    return FALSE;
  size = sizeof(exchangeBits);
  if (!CryptGetKeyParam(exponentOneKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&exchangeBits), &size,
                        0))
    return FALSE;
  // For a 1024-bit exchange key and 24 key bytes, the block is 128 bytes, which leaves 101 bytes
  // of padding and a 140-byte blob.
  const size_t block = exchangeBits / 8, k = keyBytes.size();
  // PKCS#1 type 2 needs at least 11 bytes beyond the key: three fixed bytes and eight of padding.
  if (block < k + 11) return FALSE;
  // The PKCS#1 type 2 block, least significant byte first: key, 0, random
  // non-zero padding, 2, 0.
  SecretBytes blob(block + 12, 0);
  const BLOBHEADER header{SIMPLEBLOB, CUR_BLOB_VERSION, 0, algId};
  std::copy_n(reinterpret_cast<const BYTE*>(&header), sizeof(header), blob.begin());
  // A SIMPLEBLOB's BLOBHEADER is followed by the algorithm of the key it is encrypted with.
  std::copy_n(reinterpret_cast<const BYTE*>(&exchangeAlg), 4, blob.begin() + 8);
  BYTE* p = blob.data() + 12;
  // The key bytes are reversed so that the least-significant-first block reads as the key in
  // order; `p[k]` stays 0 as the separator.
  std::reverse_copy(keyBytes.begin(), keyBytes.end(), p);
  const size_t padding = block - k - 3;
  // Padding fills `p[k+1]` up to `p[block-3]`, which is k + 1 + padding = block - 2 bytes; zeros
  // become 1 because type 2 padding must be non-zero.
  if (!CryptGenRandom(prov, static_cast<DWORD>(padding), p + k + 1)) return FALSE;
  for (size_t i = 0; i < padding; ++i)
    if (p[k + 1 + i] == 0) p[k + 1 + i] = 1;
  // `p[block-1]` stays 0, the most significant byte of the block.
  p[block - 2] = 2;
  return CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), exponentOneKey,
                        CRYPT_EXPORTABLE, sessionKey.put());
}

// Deletes the scratch container when it goes, on every path.
struct ScratchContainer {
  std::u16string name;
  // The name is set only once a container is open, so a failure before that deletes nothing.
  ~ScratchContainer() {
    HCRYPTPROV ignored = 0;
    if (!name.empty())
      CryptAcquireContextW(&ignored, name.c_str(), kScratchProvider, PROV_RSA_FULL,
                           CRYPT_DELETEKEYSET);
  }
};

HRESULT DecryptPrivateKeywithSessionKey(SecretBytes& privateKey, ALG_ID algId,
                                        const SecretBytes& sessionKey,
                                        const Bytes& encryptedPrivateKey) {
  static constexpr LPCWSTR kOperation = u"DecryptPrivateKeywithSessionKey";
  TraceHelper scope(kOperation);
  // Declared before the provider and the keys, so it is destroyed last, after their handles are
  // released.
  ScratchContainer scratch;
  std::u16string name;
  // A fresh GUID name, so no existing container is touched.
  HRESULT hr = CreateGUIDStr(name);
  if (FAILED(hr)) return Fail(kOperation, u"CreateGUIDStr", u"FAILED(hResult)", hr);
  UniqueHCryptProv prov;
  // An open without flags is tried first; if it fails, CRYPT_NEWKEYSET creates the container.
  if (!CryptAcquireContextW(prov.put(), name.c_str(), kScratchProvider, PROV_RSA_FULL, 0)) {
    if (!CryptAcquireContextW(prov.put(), name.c_str(), kScratchProvider, PROV_RSA_FULL,
                              CRYPT_NEWKEYSET))
      return FailLastError(kOperation, u"CryptAcquireContext", u"FALSE == bResult");
  }
  scratch.name = name;
  // The keys go before the provider and the container.
  UniqueHCryptKey one, session;
  // Either helper failing is reported as a malformed envelope, whatever the CSP call that failed.
  if (!CreatePrivateExponentOneKey(prov.get(), one))
    return Fail(kOperation, u"CreatePrivateExponentOneKey", u"FALSE == bResult",
                kEnvelopeMalformed);
  if (!ImportPlainSessionBlob(prov.get(), one.get(), algId, sessionKey, session))
    return Fail(kOperation, u"ImportPlainSessionBlob", u"FALSE == bResult", kEnvelopeMalformed);
  // ECB mode is set on the imported session key before any decryption.
  const DWORD ecb = CRYPT_MODE_ECB;
  if (!CryptSetKeyParam(session.get(), KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0))
    return FailLastError(kOperation, u"CryptSetKeyParam", u"FALSE == bResult");
  SecretBytes plain;
  try {
    plain.assign(encryptedPrivateKey.begin(), encryptedPrivateKey.end());
  } catch (const std::bad_alloc&) {
    return Fail(kOperation, u"new memory", u"pPrivateKey == NULL", E_OUTOFMEMORY);
  }
  DWORD length = static_cast<DWORD>(plain.size());
  // Final TRUE makes the CSP strip the block padding; `length` shrinks to the plain key length.
  if (plain.empty() || !CryptDecrypt(session.get(), 0, TRUE, 0, plain.data(), &length))
    return FailLastError(kOperation, u"CryptDecrypt", u"FALSE == bResult");
  plain.resize(length);
  privateKey = std::move(plain);
  return VENK_OK;
}

// Zeroes each part in place before the parts go out of scope, on failure and on success alike.
void WipeParts(RSA_PRIVATE_KEY_PARTS& parts) {
  for (Bytes& part : parts) SecureZeroMemory(part.data(), part.size());
}

HRESULT ImportEncryptCert_RSA(const std::u16string& containerName, const Bytes& cert,
                              const std::u16string& cspName, HCRYPTPROV prov, LONG keyLength,
                              const SecretBytes& pkcs1, DWORD flags) {
  static constexpr LPCWSTR kOperation = u"ImportEncryptCert_RSA";
  TraceHelper scope(kOperation);
  SecretBytes blob;
  // Builds the PRIVATEKEYBLOB from the decrypted PKCS#1 key and checks its lengths against
  // `keyLength`.
  HRESULT hr = getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(blob, pkcs1.data(), keyLength,
                                                       static_cast<DWORD>(pkcs1.size()));
  if (FAILED(hr))
    return Fail(kOperation, u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA", u"FAILED(hResult)", hr);
  // The key goes in only with the certificate issued for it: its modulus is
  // the blob's, least significant byte first.
  const size_t modulusBytes = static_cast<size_t>(keyLength) / 8;
  Bytes modulus(blob.begin() + 20, blob.begin() + 20 + static_cast<long>(modulusBytes));
  std::reverse(modulus.begin(), modulus.end());
  modulus.erase(modulus.begin(),
                std::find_if(modulus.begin(), modulus.end(), [](uint8_t b) { return b != 0; }));
  // On a mismatch nothing has been imported yet, so the container keeps its old exchange key.
  if (modulus != CertificateModulus(cert))
    return Fail(kOperation, u"Check certificate public key", u"modulus mismatch",
                NTE_BAD_PUBLIC_KEY);

  // Microsoft providers get the certificate in the user's MY store, tied to the container; other
  // providers get it attached to the key.
  const bool microsoft = Contains(cspName, u"Microsoft");
  UniqueHCryptKey key;
  if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, key.put()))
    return FailLastError(
        kOperation,
        microsoft ? u"Microsoft CSP: CryptImportKey" : u"non-Microsoft's CSP: CryptImportKey",
        u"FALSE == bResult");
  if (microsoft) {
    hr = AddCertificateToSystemStore(cspName, prov, cert.data(), static_cast<DWORD>(cert.size()),
                                     AT_KEYEXCHANGE, containerName);
    if (FAILED(hr)) return Fail(kOperation, u"AddCertificateToSystemStore", u"FAILED(hResult)", hr);
  } else if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0)) {
    return FailLastError(kOperation, u"non-Microsoft's CSP: CryptSetKeyParam", u"FALSE == bResult");
  }
  return VENK_OK;
}

// ---- CSP route ----

HRESULT GetCSPHandleofTempPublickey(const std::u16string& cspName,
                                    const std::u16string& containerName,
                                    const std::u16string& keyAlgorithm, UniqueHCryptProv& prov) {
  static constexpr LPCWSTR kOperation = u"GetCSPHandleofTempPublickey";
  TraceHelper scope(kOperation);
  // RSA opens the named container. Otherwise a verify context is taken, with no container, and
  // with PROV_RSA_FULL either way.
  const bool rsa = IsRSA(keyAlgorithm);
  if (!CryptAcquireContextW(prov.put(), containerName.c_str(), cspName.c_str(), PROV_RSA_FULL,
                            rsa ? 0 : CRYPT_VERIFYCONTEXT))
    return FailLastError(kOperation, rsa ? u"RSA CryptAcquireContext" : u"SM2 CryptAcquireContext",
                         u"1");
  return VENK_OK;
}

// The vendor blob: header (reserved 1), the algorithm again, for RSA the key
// length, the material's length in bits and its address (native width).
Bytes EncryptedFormatBlob(ALG_ID alg, const LONG* keyLength, const Bytes& material) {
  // Four bytes of BLOBHEADER: type, version and a reserved WORD of 1, least significant first. The
  // first AppendDword completes the header's algorithm.
  Bytes blob = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 1, 0};
  AppendDword(blob, alg);
  AppendDword(blob, alg);
  // Only RSA passes a key length; SM2 passes null and the field is absent.
  if (keyLength) AppendDword(blob, static_cast<DWORD>(*keyLength));
  AppendDword(blob, static_cast<DWORD>(material.size() * 8));
  const BYTE* address = material.data();
  // The blob holds the material's address, not its bytes, so `material` must stay alive and
  // unmoved until CryptImportKey has read it. On a 64-bit build an RSA blob is 28 bytes; for 200
  // bytes of material the bits field reads 1600.
  Append(blob, &address, sizeof(address));
  return blob;
}

HRESULT ImportEncryptCertEx_RSA(const Bytes& cert, const ENCRYPTED_KEY_PARTS& parts,
                                HCRYPTPROV prov, LONG keyLength, DWORD flags) {
  static constexpr LPCWSTR kOperation = u"ImportEncryptCertEx_RSA";
  TraceHelper scope(kOperation);
  Bytes evp;
  // Packs both ciphertexts with their algorithm identifiers into one DER SEQUENCE, which the CSP
  // decrypts itself.
  HRESULT hr = ComposeRSAEVPPrivateKey(parts.privateKey, parts.sessionKey, evp);
  if (FAILED(hr)) return Fail(kOperation, u"ComposeRSAEVPPrivateKey", u"FAILED(hResult)", hr);
  // `evp` stays alive until the import below returns, as the blob's address field requires.
  const Bytes blob = EncryptedFormatBlob(CALG_RSA_KEYX, &keyLength, evp);
  UniqueHCryptKey key;
  if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, key.put()))
    return FailLastError(kOperation, u"ImportEncryptCertEx_RSA non-microsoft's CSP: CryptImportKey",
                         u"1");
  if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0))
    return FailLastError(kOperation,
                         u"ImportEncryptCertEx_RSA non-microsoft's CSP: CryptSetKeyParam", u"1");
  return VENK_OK;
}

HRESULT ImportEncryptCertEx_SM2(const Bytes& cert, const Bytes& encryptedPrivateKey,
                                HCRYPTPROV prov, DWORD flags) {
  static constexpr LPCWSTR kOperation = u"ImportEncryptCertEx_SM2";
  TraceHelper scope(kOperation);
  const Bytes blob = EncryptedFormatBlob(CALG_SM2_KEYX, nullptr, encryptedPrivateKey);
  UniqueHCryptKey key;
  if (!CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, flags, key.put()))
    return FailLastError(kOperation, u"CryptImportKey", u"!bResult");
  if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0))
    return FailLastError(kOperation, u"CryptSetKeyParam", u"!bResult");
  return VENK_OK;
}

HRESULT Reorder(LPCWSTR operation, const Bytes& cipher, bool c3First, Bytes& out) {
  // The length check refuses any cipher that lacks C1 and C3, so the iterators below never pass
  // its end.
  constexpr size_t kHead = kSm2C1Size + kSm2C3Size;
  if (cipher.size() < kHead)
    return Fail(operation, u"Check SM2 cipher length", u"dwCipherLen < 96", kEnvelopeMalformed);
  Bytes reordered;
  try {
    // Reserving first reports an allocation failure as E_OUTOFMEMORY, and the inserts that follow
    // need no further growth.
    reordered.reserve(cipher.size());
  } catch (const std::bad_alloc&) {
    return Fail(operation, u"New buffer", c3First ? u"!pbyC1C2C3" : u"!pbyC1C3C2", E_OUTOFMEMORY);
  }
  const auto c1End = cipher.begin() + kSm2C1Size;
  reordered.assign(cipher.begin(), c1End);
  // For example, C1|C3|C2 with `c3First` becomes C1|C2|C3, and C1|C2|C3 without it becomes
  // C1|C3|C2; C2 takes whatever lies between.
  if (c3First) {
    // C1 C3 C2 in: C2 follows C1, C3 goes last.
    reordered.insert(reordered.end(), c1End + kSm2C3Size, cipher.end());
    reordered.insert(reordered.end(), c1End, c1End + kSm2C3Size);
  } else {
    // C1 C2 C3 in: C3 (the last 32 bytes) follows C1.
    reordered.insert(reordered.end(), cipher.end() - kSm2C3Size, cipher.end());
    reordered.insert(reordered.end(), c1End, cipher.end() - kSm2C3Size);
  }
  // `out` changes only on success, so the caller's buffer can be reused across calls.
  out = std::move(reordered);
  return VENK_OK;
}

}  // namespace

// ---- sign certificate ----

HRESULT DecodeBase64Key(DWORD& count, const std::u16string& text, Bytes& bytes) {
  static constexpr LPCWSTR kOperation = u"DecodeBase64Key";
  TraceHelper scope(kOperation);
  std::string utf8;
  int32_t length = 0;
  // Base64DecodeEx takes the UTF-8 text and the `length` this conversion reports.
  HRESULT hr = UTF16ToUTF8(text.c_str(), utf8, length);
  if (FAILED(hr)) return Fail(kOperation, u"UTF16ToUTF8 (Kernel) FAILED.", u"FAILED(hResult)", hr);
  Bytes decoded;
  DWORD n = 0;
  hr = Base64DecodeEx(length, decoded, utf8.c_str(), n);
  if (FAILED(hr))
    return Fail(kOperation, u"Base64DecodeEx (Kernel) FAILED.", u"FAILED(hResult)", hr);
  // Cut to the decoded count `n`, which is also handed back in `count`.
  decoded.resize(n);
  TraceInt(TRACE_FLAG_INFO, static_cast<int32_t>(n));
  // Certificates and ciphertexts only pass through here, never a key in the clear.
  if (TraceIsEnabled(TRACE_FLAG_INFO)) {
    std::u16string hex;
    if (SUCCEEDED(ConvertBinaryDataToString(hex, n, decoded.data(), 0)))
      TraceTextW(TRACE_FLAG_INFO, hex.c_str());
  }
  bytes = std::move(decoded);
  count = n;
  return VENK_OK;
}

HRESULT AddCertificateToSystemStore(const std::u16string& cspName, HCRYPTPROV prov,
                                    const BYTE* encoded, DWORD encodedLength, DWORD keySpec,
                                    const std::u16string& containerName) {
  static constexpr LPCWSTR kOperation = u"AddCertificateToSystemStore";
  TraceHelper scope(kOperation);
  // The current user's MY store, opened through `prov`. The NO_CRYPT_RELEASE flag keeps closing
  // the store from releasing the caller's provider handle.
  UniqueCertStore store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, prov,
                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_NO_CRYPT_RELEASE_FLAG, u"MY"));
  if (!store) return FailLastError(kOperation, u"CertOpenStore", u"hCertStore == NULL");
  PCCERT_CONTEXT raw = nullptr;
  // With REPLACE_EXISTING, adding a certificate already in the store replaces it rather than
  // failing; `raw` refers to the stored copy.
  if (!CertAddEncodedCertificateToStore(store.get(), kEncoding, encoded, encodedLength,
                                        CERT_STORE_ADD_REPLACE_EXISTING, &raw))
    return FailLastError(kOperation, u"CertAddEncodedCertificateToStore", u"1");
  UniqueCertContext added(raw);
  // Copies, because CRYPT_KEY_PROV_INFO takes non-const string pointers.
  std::u16string container = containerName, provider = cspName;
  // The key provider property links the stored certificate to the container, provider type and key
  // spec, so the certificate can find its key.
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = ProviderTypeOf(cspName);
  info.dwKeySpec = keySpec;
  if (!CertSetCertificateContextProperty(added.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return FailLastError(kOperation, u"CertSetCertificateContextProperty", u"1");
  return VENK_OK;
}

HRESULT ImportSignCert(const std::u16string& keyAlgorithm, std::u16string& signCert, DWORD keySpec,
                       const std::u16string& cspName, const std::u16string& containerName) {
  static constexpr LPCWSTR kOperation = u"ImportSignCert";
  TraceHelper scope(kOperation);
  TraceInt(TRACE_FLAG_INFO, static_cast<int32_t>(keySpec));
  TraceTextW(TRACE_FLAG_INFO, signCert.c_str());
  TraceTextW(TRACE_FLAG_INFO, cspName.c_str());
  TraceTextW(TRACE_FLAG_INFO, containerName.c_str());
  TraceTextW(TRACE_FLAG_INFO, keyAlgorithm.c_str());

  // Commas are stripped from the caller's string in place before decoding.
  EraseCommaInWstr(signCert);
  Bytes cert;
  DWORD count = 0;
  HRESULT hr = DecodeBase64Key(count, signCert, cert);
  if (FAILED(hr))
    return Fail(kOperation, u"base64 decode public key FAILED.", u"FAILED(hResult)", hr);
  std::u16string dumped;
  // The decoded certificate is written to a temporary file whose path is traced.
  DumpDatatoTempFile(dumped, cert.data(), count);
  TraceTextW(TRACE_FLAG_INFO, dumped.c_str());

  UniqueHCryptProv prov;
  // RSA opens the named container with the provider type for this name. Otherwise a verify context
  // is taken, and CryptGetUserKey then asks that handle for `keySpec`.
  if (IsRSA(keyAlgorithm)) {
    if (!CryptAcquireContextW(prov.put(), containerName.c_str(), cspName.c_str(),
                              ProviderTypeOf(cspName), 0))
      return FailLastError(kOperation, u"RSA CryptAcquireContext", u"1");
  } else if (!CryptAcquireContextW(prov.put(), containerName.c_str(), cspName.c_str(),
                                   PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return FailLastError(kOperation, u"SM2 CryptAcquireContext", u"1");
  }
  UniqueHCryptKey key;
  if (!CryptGetUserKey(prov.get(), keySpec, key.put()))
    return FailLastError(kOperation, u"CryptGetUserKey", u"1");
  if (!Contains(cspName, u"Microsoft")) {
    if (!CryptSetKeyParam(key.get(), KP_CERTIFICATE, cert.data(), 0))
      return FailLastError(kOperation, u"non-microsoft's CSP: CryptSetKeyParam", u"1");
    return VENK_OK;
  }
  hr = AddCertificateToSystemStore(cspName, prov.get(), cert.data(), count, keySpec, containerName);
  if (FAILED(hr)) return Fail(kOperation, u"AddCertificateToSystemStore", u"FAILED(hResult)", hr);
  return VENK_OK;
}

// ---- envelope ----

LONG ReadEnvelopeField(const std::u16string& envelope, size_t position) {
  // Reads at most 16 characters, fewer at the string's end. Like atoi, it skips leading
  // whitespace, takes an optional sign, then digits up to the first other character. Examples:
  // "0000000000000128" gives 128, "  -5abc" gives -5, and text with no digits or a field past the
  // end gives 0.
  const size_t end = std::min(envelope.size(), position + kFieldWidth);
  size_t i = position;
  auto space = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
  while (i < end && space(envelope[i])) ++i;
  bool negative = false;
  if (i < end && (envelope[i] == u'+' || envelope[i] == u'-')) negative = envelope[i++] == u'-';
  int64_t value = 0;
  for (; i < end && envelope[i] >= u'0' && envelope[i] <= u'9'; ++i)
    value = std::min<int64_t>(value * 10 + (envelope[i] - u'0'), int64_t{INT32_MAX} + 1);
  if (negative) value = -value;
  return static_cast<LONG>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

HRESULT GetBase64KeyFromEncryptedData(const std::u16string& envelope, std::u16string& part,
                                      size_t& position) {
  static constexpr LPCWSTR kOperation = u"GetBase64KeyFromEncryptedData";
  part.clear();
  // A position past the end counts as nothing left instead of wrapping around.
  const size_t remain = position < envelope.size() ? envelope.size() - position : 0;
  if (remain == 0 || remain < kFieldWidth)
    return Fail(kOperation, u"Check encrypted data size.", u"0 == nRemainLen || nRemainLen < 16",
                kEnvelopeMalformed);
  const LONG length = ReadEnvelopeField(envelope, position);
  // The position moves past the length field before the length is checked, so a failure leaves it
  // advanced.
  position += kFieldWidth;
  // The length must fit in what follows its field. For example, with 40 characters left, a length
  // of 24 fits and 25 fails.
  if (length < 0 || static_cast<size_t>(length) > remain - kFieldWidth)
    return Fail(kOperation, u"GetBase64KeyFromEncryptedData-key's length is wrong", u"TRUE",
                kEnvelopeMalformed);
  // An empty part is allowed; `part` stays cleared and only the length field is consumed.
  if (length == 0) return VENK_OK;
  std::u16string text = envelope.substr(position, static_cast<size_t>(length));
  // Every part must end in a comma; after this check `EraseCommaInWstr` removes it along with any
  // others.
  if (text.back() != u',')
    return Fail(kOperation, u"Check endl character", u"L',' != keyBase64Encoded[nKeyLength - 1]",
                kEnvelopeMalformed);
  EraseCommaInWstr(text);
  part = std::move(text);
  position += static_cast<size_t>(length);
  return VENK_OK;
}

HRESULT GetSessionKeyorPrivateKeyFromASN1Obj(const BYTE* der, DWORD length, Bytes& payload) {
  static constexpr LPCWSTR kOperation = u"GetSessionKeyorPrivateKeyFromASN1Obj";
  std::unique_ptr<ASN1Node> root;
  // A null pointer, zero length or undecodable DER are all reported as a malformed envelope.
  if (der == nullptr || length == 0 || DecodeASN1Memory(root, der, length) != VENK_OK)
    return Fail(kOperation, u"DecodeASN1Memory", u"TRUE", kEnvelopeMalformed);
  // The root must have exactly two children; only the second child's contents are taken.
  if (root->children.size() != 2)
    return Fail(kOperation, u"Level 1: 2 nodes(INTEGER and OCTET STRING can not be found", u"TRUE",
                kEnvelopeMalformed);
  const ASN1Node& second = *root->children[1];
  // The second child's contents must lie wholly inside the buffer.
  if (second.valueLength == ASN1_LENGTH_UNRESOLVED ||
      second.valueOffset + second.valueLength > length)
    return Fail(kOperation, u"DecodeASN1Memory", u"TRUE", kEnvelopeMalformed);
  try {
    payload.assign(der + second.valueOffset, der + second.valueOffset + second.valueLength);
  } catch (const std::bad_alloc&) {
    return Fail(kOperation, u"new memory", u"NULL == pbyData", E_OUTOFMEMORY);
  }
  return VENK_OK;
}

HRESULT ParseEncryptCertPublicKeyCert(std::u16string& certText, Bytes& cert) {
  static constexpr LPCWSTR kOperation = u"ParseEncryptCertPublicKeyCert";
  TraceHelper scope(kOperation);
  // Modifies `certText` itself; ReadEncryptCertificate passes a copy.
  EraseCommaInWstr(certText);
  DWORD count = 0;
  HRESULT hr = DecodeBase64Key(count, certText, cert);
  if (FAILED(hr))
    return Fail(kOperation, u"base64 decode public key FAILED.", u"FAILED(hResult)", hr);
  return VENK_OK;
}

HRESULT ParseEncryptCertPrivateKeyData(const std::u16string& envelope, ENCRYPTED_KEY_PARTS& parts) {
  return ParsePrivateKeyData(u"ParseEncryptCertPrivateKeyData", envelope, false, parts);
}

HRESULT ParseEncryptCertPrivateKeyDataEx(const std::u16string& envelope,
                                         ENCRYPTED_KEY_PARTS& parts) {
  return ParsePrivateKeyData(u"ParseEncryptCertPrivateKeyDataEx", envelope, true, parts);
}

// ---- encryption key pair ----

HRESULT getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(SecretBytes& blob, const BYTE* pkcs1,
                                                LONG keyLength, DWORD pkcs1Length) {
  static constexpr LPCWSTR kOperation = u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA";
  TraceHelper scope(kOperation);
  RSA_PRIVATE_KEY_PARTS parts;
  HRESULT hr = DecodePrivateKey(pkcs1, pkcs1Length, parts);
  if (FAILED(hr)) {
    WipeParts(parts);
    return Fail(kOperation, u"getMicrosoftSoftPkcs1PrivateKeyBlob_RSA-DecodePrivateKey",
                u"FAILED(hResult)", hr);
  }
  // modulus, private exponent, prime 1, prime 2, exponent 1, exponent 2, coefficient
  const size_t full = keyLength > 0 ? static_cast<size_t>(keyLength) / 8 : 0;
  const size_t half = full / 2;
  // `keyLength` must be a multiple of 16 so `half` is whole. The modulus and private exponent must
  // be `full` bytes, and primes and exponents `half` bytes. The coefficient may be one byte short.
  // For 2048 bits that is 256 and 128 bytes, or 127 for the coefficient.
  const bool lengthsFit =
      keyLength > 0 && keyLength % 16 == 0 && parts[0].size() == full && parts[1].size() == full &&
      parts[2].size() == half && parts[3].size() == half && parts[4].size() == half &&
      parts[5].size() == half && (parts[6].size() == half || parts[6].size() + 1 == half);
  if (!lengthsFit) {
    WipeParts(parts);
    return Fail(kOperation, u"PKCS1 RSA private key length", u"TRUE", kEnvelopeMalformed);
  }
  SecretBytes out;
  // 20 header bytes plus two full and five half values: for 2048 bits that is 20 + 1152 = 1172
  // bytes.
  out.reserve(20 + 9 * full / 2);
  const BLOBHEADER header{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  // RSA2_MAGIC marks a private key blob, and the bit length is the caller's `keyLength`.
  const RSAPUBKEY rsa{RSA2_MAGIC, static_cast<DWORD>(keyLength), kPublicExponent};
  Append(out, &header, sizeof(header));
  Append(out, &rsa, sizeof(rsa));
  // The parts go in PRIVATEKEYBLOB order, with the private exponent last. They are copied without
  // reversal, so they must already be least significant byte first, as ImportEncryptCert_RSA
  // assumes when it reverses the modulus.
  for (size_t index : {0, 2, 3, 4, 5, 6, 1}) {
    Append(out, parts[index].data(), parts[index].size());
    // A short coefficient gets its zero at the most significant end.
    if (index == 6 && parts[6].size() < half) out.push_back(0);
  }
  WipeParts(parts);
  blob = std::move(out);
  return VENK_OK;
}

HRESULT ComposeObjectIdentifier(LPCSTR oid, Bytes& element) {
  static constexpr LPCWSTR kOperation = u"ComposeObjectIdentifier";
  Bytes attribute;
  // The attribute is composed with no value; the element is the bytes between its first two and
  // its last two.
  HRESULT hr = ComposeSpecialAttribute(oid, nullptr, 0, attribute);
  if (FAILED(hr)) return Fail(kOperation, u"ComposeSpecialAttribute", u"FAILED(hResult)", hr);
  // Fewer than four bytes would leave nothing to keep, so that case is refused.
  if (attribute.size() < 4) return Fail(kOperation, u"New buffer", u"!pAlgorithmID", E_FAIL);
  element.assign(attribute.begin() + 2, attribute.end() - 2);
  return VENK_OK;
}

HRESULT ComposeRSAEVPPrivateKey(const Bytes& privateKey, const Bytes& sessionKey, Bytes& evp) {
  static constexpr LPCWSTR kOperation = u"ComposeRSAEVPPrivateKey";
  TraceHelper scope(kOperation);
  Bytes asymmetric, symmetric, session, key;
  HRESULT hr = ComposeObjectIdentifier(kOidRsaEncryption, asymmetric);
  if (FAILED(hr))
    return Fail(kOperation, u"ComposeObjectIdentifier -- AsymAlgID", u"FAILED(hResult)", hr);
  hr = ComposeObjectIdentifier(kOidSessionAlgorithm, symmetric);
  if (FAILED(hr))
    return Fail(kOperation, u"ComposeObjectIdentifier -- SymAlgID", u"FAILED(hResult)", hr);
  hr = ComposeAnyString(static_cast<DWORD>(sessionKey.size()), CERT_RDN_OCTET_STRING,
                        sessionKey.data(), session);
  if (FAILED(hr))
    return Fail(kOperation, u"ComposeAnyString -- pbEncryptedSessionKey", u"FAILED(hResult)", hr);
  hr = ComposeAnyString(static_cast<DWORD>(privateKey.size()), CERT_RDN_OCTET_STRING,
                        privateKey.data(), key);
  if (FAILED(hr))
    return Fail(kOperation, u"ComposeAnyString -- pbEncryptedPrivateKey", u"FAILED(hResult)", hr);
  // The SEQUENCE contents are version 1, the asymmetric and symmetric algorithm identifiers, then
  // the session key and private key OCTET STRINGs, in that order.
  Bytes total(std::begin(kVersionOne), std::end(kVersionOne));
  for (const Bytes* part : {&asymmetric, &symmetric, &session, &key})
    total.insert(total.end(), part->begin(), part->end());
  DWORD length = 0;
  // Wraps the contents in tag 0x30, a SEQUENCE; `length` is written by the call and not used here.
  hr = ASN1Encode(0x30, total.data(), static_cast<DWORD>(total.size()), evp, length);
  if (FAILED(hr)) return Fail(kOperation, u"ASN1Encode", u"FAILED(hResult)", hr);
  return VENK_OK;
}

HRESULT ConvertC1C3C2ToC1C2C3(const Bytes& cipher, Bytes& out) {
  return Reorder(u"ConvertC1C3C2ToC1C2C3", cipher, true, out);
}

HRESULT ConvertC1C2C3ToC1C3C2(const Bytes& cipher, Bytes& out) {
  return Reorder(u"ConvertC1C2C3ToC1C3C2", cipher, false, out);
}

// The local route, for RSA only. The key algorithm argument is not read; the certificate is
// decoded before any key is touched.
HRESULT ImportEncryptCert(const std::u16string& cspName, const std::u16string& containerName,
                          const std::u16string&, const std::u16string& envelope,
                          const std::u16string& certText, LONG keyLength, DWORD flags) {
  static constexpr LPCWSTR kOperation = u"ImportEncryptCert";
  TraceHelper scope(kOperation);
  Bytes cert;
  HRESULT hr = ReadEncryptCertificate(kOperation, certText, cert);
  if (FAILED(hr)) return hr;
  ENCRYPTED_KEY_PARTS parts;
  hr = ParseEncryptCertPrivateKeyData(envelope, parts);
  if (FAILED(hr))
    return Fail(kOperation, u"ParseEncryptCertPrivateKeyData", u"FAILED(hResult)", hr);
  UniqueHCryptProv prov;
  SecretBytes sessionKey, privateKey;
  // The session key is decrypted with the container's own exchange key, which leaves `prov` open
  // on that container.
  hr = DecryptSessionKeywithTempKey(cspName, containerName, parts.sessionKey, prov, sessionKey);
  if (FAILED(hr)) return Fail(kOperation, u"DecryptSessionKeywithTempKey", u"FAILED(hResult)", hr);
  // The private key is decrypted in a scratch container that is deleted when the call returns.
  hr = DecryptPrivateKeywithSessionKey(privateKey, parts.algId, sessionKey, parts.privateKey);
  if (FAILED(hr))
    return Fail(kOperation, u"DecryptPrivateKeywithSessionKey", u"FAILED(hResult)", hr);
  // The import checks the modulus against the certificate before it replaces the container's
  // exchange key.
  hr =
      ImportEncryptCert_RSA(containerName, cert, cspName, prov.get(), keyLength, privateKey, flags);
  if (FAILED(hr)) return Fail(kOperation, u"ImportEncryptCert_RSA", u"FAILED(hResult)", hr);
  return VENK_OK;
}

HRESULT ImportEncryptCertByEncryptedFormat(const std::u16string& cspName,
                                           const std::u16string& containerName,
                                           const std::u16string& keyAlgorithm,
                                           const std::u16string& envelope,
                                           const std::u16string& certText, LONG keyLength,
                                           DWORD flags) {
  static constexpr LPCWSTR kOperation = u"ImportEncryptCertByEncryptedFormat";
  TraceHelper scope(kOperation);
  Bytes cert;
  HRESULT hr = ReadEncryptCertificate(kOperation, certText, cert);
  if (FAILED(hr)) return hr;
  ENCRYPTED_KEY_PARTS parts;
  hr = ParseEncryptCertPrivateKeyDataEx(envelope, parts);
  if (FAILED(hr))
    return Fail(kOperation, u"ParseEncryptCertPrivateKeyDataEx", u"FAILED(hResult)", hr);
  // The CSP route: RSA here means a non-Microsoft CSP with a key length other than 1024; any other
  // algorithm is treated as SM2.
  const bool rsa = IsRSA(keyAlgorithm);
  // No SM2 ciphertext is shorter than its C1 and C3: such a payload is
  // refused before the CSP sees it, in either order.
  if (!rsa && parts.privateKey.size() < kSm2C1Size + kSm2C3Size)
    return Fail(kOperation, u"Check SM2 cipher length", u"dwCipherLen < 96", kEnvelopeMalformed);
  UniqueHCryptProv prov;
  // RSA needs the named container; SM2 uses a verify context.
  hr = GetCSPHandleofTempPublickey(cspName, containerName, keyAlgorithm, prov);
  if (FAILED(hr)) return Fail(kOperation, u"GetCSPHandleofTempPublickey", u"FAILED(hResult)", hr);
  if (rsa) {
    hr = ImportEncryptCertEx_RSA(cert, parts, prov.get(), keyLength, flags);
    if (FAILED(hr)) return Fail(kOperation, u"ImportEncryptCertEx_RSA", u"FAILED(hResult)", hr);
    return VENK_OK;
  }
  // The payload as received, then in the other order each way; a CSP that
  // cannot decrypt an order leaves the container as it was.
  TraceStep(kOperation, u"Check dwNeedRetry");
  // The first attempt's error is dropped: a failure here only leads to the next order.
  if (SUCCEEDED(ImportEncryptCertEx_SM2(cert, parts.privateKey, prov.get(), flags))) return VENK_OK;
  Bytes reordered;
  // The second try reads the payload as C1|C3|C2 and gives the CSP C1|C2|C3.
  hr = ConvertC1C3C2ToC1C2C3(parts.privateKey, reordered);
  if (FAILED(hr)) return Fail(kOperation, u"ConvertC1C3C2ToC1C2C3", u"FAILED(hResult)", hr);
  if (SUCCEEDED(ImportEncryptCertEx_SM2(cert, reordered, prov.get(), flags))) return VENK_OK;
  // The third try reads it as C1|C2|C3 and gives C1|C3|C2; only this attempt's failure is
  // returned.
  hr = ConvertC1C2C3ToC1C3C2(parts.privateKey, reordered);
  if (FAILED(hr)) return Fail(kOperation, u"ConvertC1C2C3ToC1C3C2", u"FAILED(hResult)", hr);
  hr = ImportEncryptCertEx_SM2(cert, reordered, prov.get(), flags);
  if (FAILED(hr)) return Fail(kOperation, u"ImportEncryptCertEx_SM2", u"FAILED(hResult)", hr);
  return VENK_OK;
}

HRESULT ImportEncryptCertEx(const std::u16string& cspName, const std::u16string& containerName,
                            const std::u16string& keyAlgorithm, const std::u16string& envelope,
                            const std::u16string& certText, LONG keyLength, DWORD flags) {
  static constexpr LPCWSTR kOperation = u"ImportEncryptCertEx";
  TraceHelper scope(kOperation);
  // Every text argument must be non-empty before either route is chosen.
  if (envelope.empty() || certText.empty() || cspName.empty() || containerName.empty() ||
      keyAlgorithm.empty())
    return Fail(kOperation, u"Invalid parameter.",
                u"wstrEncryptedPrivateKey.empty() || wstrP7Cert.empty() || wstrCSPName.empty() || "
                u"wstrContainerName.empty() || wstrKeyAlgorithm.empty()",
                E_INVALIDARG);
  // For example, "rsa" with a Microsoft CSP, or "RSA" at 1024 bits with any CSP, takes the local
  // route. "RSA" at 2048 bits with another CSP, or "SM2", goes to the encrypted-format route.
  if (IsRSA(keyAlgorithm) && (Contains(cspName, u"Microsoft") || keyLength == 1024)) {
    HRESULT hr = ImportEncryptCert(cspName, containerName, keyAlgorithm, envelope, certText,
                                   keyLength, flags);
    if (FAILED(hr))
      return Fail(kOperation, u"ImportEncryptCertEx-ImportEncryptCert", u"FAILED(hResult)", hr);
    return VENK_OK;
  }
  HRESULT hr = ImportEncryptCertByEncryptedFormat(cspName, containerName, keyAlgorithm, envelope,
                                                  certText, keyLength, flags);
  if (FAILED(hr))
    return Fail(kOperation, u"ImportEncryptCertByEncryptedFormat", u"FAILED(hResult)", hr);
  return VENK_OK;
}

}  // namespace daviro
