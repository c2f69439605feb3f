// CryptDecodeObject for the extension values the system reads: key usage and
// the subject key identifier.
#include <openssl/err.h>

#include <cstring>

#include "platform/cert_internal.h"
#include "platform/kernel.h"
#include "platform/ossl.h"

namespace {

// Decodes one DER extension value, either a BIT STRING or an OCTET STRING, into a CRYPT_BIT_BLOB
// or CRYPT_DATA_BLOB at the start of the caller's buffer, with the content bytes placed right
// after the header. KindOf picks the decoder and blob from the structure type, which may be a
// small integer or an OID string, and Fail sets the last error and returns FALSE.
// CryptDecodeObject uses the two-call convention: the first call gets the size, the second fills
// the buffer.
enum class Kind { kUnknown, kBits, kOctets };

// Values up to 0xFFFF are integer identifiers rather than string pointers. Only the two recognized
// ones are matched, and the rest are rejected before strcmp could read them as memory.
Kind KindOf(LPCSTR structType) {
  auto id = reinterpret_cast<uintptr_t>(structType);
  if (id == 14) return Kind::kBits;
  if (id == 25) return Kind::kOctets;
  if (id <= 0xFFFF) return Kind::kUnknown;
  if (std::strcmp(structType, szOID_KEY_USAGE) == 0) return Kind::kBits;
  if (std::strcmp(structType, szOID_SUBJECT_KEY_IDENTIFIER) == 0) return Kind::kOctets;
  return Kind::kUnknown;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                       DWORD cbEncoded, DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  // A null size pointer is always an error. A null input is let through only with a zero length,
  // and that case then fails the length check below as end of data.
  if (pcbStructInfo == nullptr || (pbEncoded == nullptr && cbEncoded))
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  if ((dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0)
    return Fail(ERROR_FILE_NOT_FOUND);
  Kind kind = KindOf(lpszStructType);
  if (kind == Kind::kUnknown) return Fail(ERROR_FILE_NOT_FOUND);
  // The upper bound keeps the length representable as the long that the OpenSSL decoders take.
  if (cbEncoded == 0 || cbEncoded > 0x7FFFFFFF) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_EOD));

  const unsigned char* p = pbEncoded;
  UniqueAsn1String value(kind == Kind::kBits
                             ? d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(cbEncoded))
                             : d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(cbEncoded)));
  if (!value) return Fail(WinErrorFromOpenssl(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)));
  // The decoder must use up exactly cbEncoded bytes. A valid element followed by one stray byte
  // decodes, but p stops one short of the end, so it is rejected as corrupt.
  if (p != pbEncoded + cbEncoded) return Fail(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));

  const size_t head = kind == Kind::kBits ? sizeof(CRYPT_BIT_BLOB) : sizeof(CRYPT_DATA_BLOB);
  const auto length = static_cast<DWORD>(ASN1_STRING_length(value.get()));
  const DWORD needed = static_cast<DWORD>(head) + length;
  // A size query (null buffer) never fails here. With a buffer that is too small, the needed count
  // comes back with ERROR_MORE_DATA so the caller can retry. For example, a 20-byte key identifier
  // needs sizeof(CRYPT_DATA_BLOB) + 20.
  if (pvStructInfo != nullptr && *pcbStructInfo < needed) {
    *pcbStructInfo = needed;
    return Fail(ERROR_MORE_DATA);
  }
  *pcbStructInfo = needed;
  if (pvStructInfo == nullptr) return TRUE;
  // The content goes just past the blob header, so the blob's pbData points into the caller's own
  // buffer and lives as long as that buffer does. An empty value gets a null pbData.
  BYTE* data = static_cast<BYTE*>(pvStructInfo) + head;
  if (length) std::memcpy(data, ASN1_STRING_get0_data(value.get()), length);
  if (kind == Kind::kBits) {
    // OpenSSL drops trailing zero bits; the unused count follows from its flags.
    DWORD unused = (value->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (value->flags & 7) : 0;
    *static_cast<CRYPT_BIT_BLOB*>(pvStructInfo) = {length, length ? data : nullptr, unused};
  } else {
    *static_cast<CRYPT_DATA_BLOB*>(pvStructInfo) = {length, length ? data : nullptr};
  }
  return TRUE;
}
