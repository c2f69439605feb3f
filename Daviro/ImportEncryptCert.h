// Installing what the CA issued for a request: the sign certificate, bound to
// the key pair in its container; and for a double certificate the encrypted
// key envelope, its parsers, and the encryption key pair with its certificate,
// decrypted here (local route) or handed to the CSP still encrypted (CSP
// route). Decrypted key material lives in wiped buffers and is never traced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/advapi.h"
#include "platform/kernel.h"
#include "platform/types.h"

namespace daviro {

// Bytes that held a secret are overwritten before their memory is released,
// including the old buffer of every reallocation.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    SecureZeroMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline constexpr HRESULT kEnvelopeMalformed = MakeHr(0xA0071403);
inline constexpr HRESULT kEnvelopeDeviceType = MakeHr(0xA0071404);
inline constexpr HRESULT kEnvelopeEncryptType = MakeHr(0xA0071405);
inline constexpr HRESULT kEnvelopeSessionKeyType = MakeHr(0xA0071406);
inline constexpr DWORD kSessionKeyType3DES = 306;
inline constexpr char kOidSessionAlgorithm[] = "1.3.6.1.4.1.4929.1.7";
// C1 (the point without its prefix) and C3 (the SM3 digest) of an SM2 ciphertext.
inline constexpr DWORD kSm2C1Size = 64;
inline constexpr DWORD kSm2C3Size = 32;

// ---- sign certificate ----
HRESULT DecodeBase64Key(DWORD& count, const std::u16string& text, std::vector<uint8_t>& bytes);
HRESULT AddCertificateToSystemStore(const std::u16string& cspName, HCRYPTPROV prov,
                                    const BYTE* encoded, DWORD encodedLength, DWORD keySpec,
                                    const std::u16string& containerName);
HRESULT ImportSignCert(const std::u16string& keyAlgorithm, std::u16string& signCert, DWORD keySpec,
                       const std::u16string& cspName, const std::u16string& containerName);

// ---- envelope ----
// The parts of an envelope: the payloads of its two DER parts and the session
// algorithm (0x6603, or 0 for an Ex envelope without a session key).
struct ENCRYPTED_KEY_PARTS {
  std::vector<uint8_t> sessionKey;
  ALG_ID algId = 0;
  std::vector<uint8_t> privateKey;
};

HRESULT ParseEncryptCertPublicKeyCert(std::u16string& certText, std::vector<uint8_t>& cert);
HRESULT ParseEncryptCertPrivateKeyData(const std::u16string& envelope, ENCRYPTED_KEY_PARTS& parts);
HRESULT ParseEncryptCertPrivateKeyDataEx(const std::u16string& envelope,
                                         ENCRYPTED_KEY_PARTS& parts);
// One length-prefixed part at `position` (advanced past it), commas removed.
HRESULT GetBase64KeyFromEncryptedData(const std::u16string& envelope, std::u16string& part,
                                      size_t& position);
// The contents of the second of exactly two elements under the root.
HRESULT GetSessionKeyorPrivateKeyFromASN1Obj(const BYTE* der, DWORD length,
                                             std::vector<uint8_t>& payload);
// A 16-character decimal field as the C library reads a number: leading white
// space, a sign, the digits up to the first other character; clamped to 32 bits.
LONG ReadEnvelopeField(const std::u16string& envelope, size_t position);

// ---- encryption key pair ----
HRESULT ImportEncryptCertEx(const std::u16string& cspName, const std::u16string& containerName,
                            const std::u16string& keyAlgorithm, const std::u16string& envelope,
                            const std::u16string& certText, LONG keyLength, DWORD flags);
HRESULT ImportEncryptCert(const std::u16string& cspName, const std::u16string& containerName,
                          const std::u16string& keyAlgorithm, const std::u16string& envelope,
                          const std::u16string& certText, LONG keyLength, DWORD flags);
HRESULT ImportEncryptCertByEncryptedFormat(const std::u16string& cspName,
                                           const std::u16string& containerName,
                                           const std::u16string& keyAlgorithm,
                                           const std::u16string& envelope,
                                           const std::u16string& certText, LONG keyLength,
                                           DWORD flags);

// The Windows private-key blob (RSA2, exponent 65537) of a PKCS#1 key of
// `keyLength` bits; 0xA0071403 for a component of the wrong length.
HRESULT getMicrosoftSoftPkcs1PrivateKeyBlob_RSA(SecretBytes& blob, const BYTE* pkcs1,
                                                LONG keyLength, DWORD pkcs1Length);
// SEQUENCE { INTEGER 1, rsaEncryption, the session algorithm, OCTET STRING
// session key, OCTET STRING private key }.
HRESULT ComposeRSAEVPPrivateKey(const std::vector<uint8_t>& privateKey,
                                const std::vector<uint8_t>& sessionKey, std::vector<uint8_t>& evp);
HRESULT ComposeObjectIdentifier(LPCSTR oid, std::vector<uint8_t>& element);
// Reordered copies of an SM2 ciphertext; 0xA0071403 below 96 bytes.
HRESULT ConvertC1C3C2ToC1C2C3(const std::vector<uint8_t>& cipher, std::vector<uint8_t>& out);
HRESULT ConvertC1C2C3ToC1C3C2(const std::vector<uint8_t>& cipher, std::vector<uint8_t>& out);

}  // namespace daviro
