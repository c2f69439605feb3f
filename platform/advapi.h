// Cryptographic service providers (the advapi32 CryptoAPI subset): the provider
// list, key containers, keys, hashes, signing, key blobs and decryption, with
// the Windows names, argument order, constants and last-error behaviour.
// Failures return FALSE and set the thread's last error (NTE_* values as DWORD).
#pragma once

#include <cstdint>

#include "platform/crypt32.h"
#include "platform/types.h"

// Handles are pointer-width integers, as ULONG_PTR is.
using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;

// ---------------------------------------------------------------------------
// Provider types, implementation types
// ---------------------------------------------------------------------------
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

inline constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
inline constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
inline constexpr DWORD CRYPT_IMPL_MIXED = 3;
inline constexpr DWORD CRYPT_IMPL_UNKNOWN = 4;
inline constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// ---------------------------------------------------------------------------
// Flags
// ---------------------------------------------------------------------------
// CryptAcquireContextW
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;
// The SM2 token deletes a container with these flags (CRYPT_DELETEKEYSET too).
inline constexpr DWORD SM2_DELETEKEYSET = 0xFFFF0002;
// CryptGenKey / CryptImportKey; the key length in bits sits in the upper 16 bits.
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x00000002;
// CryptGetProvParam enumerations
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
inline constexpr DWORD PP_ENUMALGS = 1;
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_ENUMALGS_EX = 22;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 36;

inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_PADDING = 3;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_CERTIFICATE = 26;

inline constexpr DWORD CRYPT_MODE_CBC = 1;
inline constexpr DWORD CRYPT_MODE_ECB = 2;
inline constexpr DWORD PKCS5_PADDING = 1;

inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;

// Key specs
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

// ---------------------------------------------------------------------------
// Algorithm identifiers
// ---------------------------------------------------------------------------
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_3DES = 0x6603;
inline constexpr ALG_ID CALG_3DES_112 = 0x6609;
inline constexpr ALG_ID CALG_AES_128 = 0x660E;
inline constexpr ALG_ID CALG_AES_192 = 0x660F;
inline constexpr ALG_ID CALG_AES_256 = 0x6610;
inline constexpr ALG_ID CALG_ECDSA = 0x2203;
inline constexpr ALG_ID CALG_ECDH = 0xAA05;
// Vendor identifiers of the SM2 token.
inline constexpr ALG_ID CALG_SM3 = 0x800F;
inline constexpr ALG_ID CALG_SM2_SIGN = 0x3E00;
inline constexpr ALG_ID CALG_SM2_KEYX = 0xBE00;

// ---------------------------------------------------------------------------
// Key blobs
// ---------------------------------------------------------------------------
inline constexpr BYTE SIMPLEBLOB = 0x1;
inline constexpr BYTE PUBLICKEYBLOB = 0x6;
inline constexpr BYTE PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE PLAINTEXTKEYBLOB = 0x8;
inline constexpr BYTE CUR_BLOB_VERSION = 2;

inline constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1": public key
inline constexpr DWORD RSA2_MAGIC = 0x32415352;  // "RSA2": private key

// Laid out as on the wire: no padding in either.
struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
using PUBLICKEYSTRUC = BLOBHEADER;
struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};
static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12);

// One PP_ENUMALGS_EX record (88 bytes).
struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);

// ---------------------------------------------------------------------------
// NTE_* last-error values
// ---------------------------------------------------------------------------
inline constexpr HRESULT NTE_BAD_UID = MakeHr(0x80090001);
inline constexpr HRESULT NTE_BAD_HASH = MakeHr(0x80090002);
inline constexpr HRESULT NTE_BAD_KEY = MakeHr(0x80090003);
inline constexpr HRESULT NTE_BAD_LEN = MakeHr(0x80090004);
inline constexpr HRESULT NTE_BAD_SIGNATURE = MakeHr(0x80090006);
inline constexpr HRESULT NTE_BAD_VER = MakeHr(0x80090007);
inline constexpr HRESULT NTE_BAD_FLAGS = MakeHr(0x80090009);
inline constexpr HRESULT NTE_BAD_TYPE = MakeHr(0x8009000A);
inline constexpr HRESULT NTE_BAD_KEY_STATE = MakeHr(0x8009000B);
inline constexpr HRESULT NTE_BAD_HASH_STATE = MakeHr(0x8009000C);
inline constexpr HRESULT NTE_NO_KEY = MakeHr(0x8009000D);
inline constexpr HRESULT NTE_NO_MEMORY = MakeHr(0x8009000E);
inline constexpr HRESULT NTE_EXISTS = MakeHr(0x8009000F);
inline constexpr HRESULT NTE_PERM = MakeHr(0x80090010);
inline constexpr HRESULT NTE_NOT_FOUND = MakeHr(0x80090011);
inline constexpr HRESULT NTE_BAD_PROVIDER = MakeHr(0x80090013);
inline constexpr HRESULT NTE_BAD_PROV_TYPE = MakeHr(0x80090014);
inline constexpr HRESULT NTE_BAD_PUBLIC_KEY = MakeHr(0x80090015);
inline constexpr HRESULT NTE_BAD_KEYSET = MakeHr(0x80090016);
inline constexpr HRESULT NTE_PROV_TYPE_NOT_DEF = MakeHr(0x80090017);
inline constexpr HRESULT NTE_KEYSET_NOT_DEF = MakeHr(0x80090019);
inline constexpr HRESULT NTE_PROV_TYPE_NO_MATCH = MakeHr(0x8009001B);
inline constexpr HRESULT NTE_PROV_DLL_NOT_FOUND = MakeHr(0x8009001E);
inline constexpr HRESULT NTE_BAD_KEYSET_PARAM = MakeHr(0x8009001F);
inline constexpr HRESULT NTE_SYS_ERR = MakeHr(0x80090021);
inline constexpr HRESULT NTE_SILENT_CONTEXT = MakeHr(0x80090022);

// Smart-card results, the ones a token's failures become.
inline constexpr HRESULT SCARD_E_NO_SMARTCARD = MakeHr(0x8010000C);
inline constexpr HRESULT SCARD_E_CARD_UNSUPPORTED = MakeHr(0x8010001C);
inline constexpr HRESULT SCARD_W_REMOVED_CARD = MakeHr(0x80100069);
inline constexpr HRESULT SCARD_W_WRONG_CHV = MakeHr(0x8010006B);
inline constexpr HRESULT SCARD_W_CHV_BLOCKED = MakeHr(0x8010006C);
inline constexpr HRESULT SCARD_W_CANCELLED_BY_USER = MakeHr(0x8010006E);
inline constexpr HRESULT SCARD_W_CARD_NOT_AUTHENTICATED = MakeHr(0x8010006F);

// ---------------------------------------------------------------------------
// Providers and contexts
// ---------------------------------------------------------------------------

// Installed providers in registry order; *pcbProvName in bytes, terminator
// included. ERROR_NO_MORE_ITEMS past the end, ERROR_MORE_DATA (with the size)
// when the buffer is too small.
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName);

// szContainer null: the default container, the user's name. CRYPT_VERIFYCONTEXT
// opens no container unless one is named (a named one must then exist);
// CRYPT_NEWKEYSET creates (NTE_EXISTS when present); CRYPT_DELETEKEYSET deletes
// and leaves *phProv 0 (so does SM2_DELETEKEYSET for the SM2 token); 0 opens
// (NTE_BAD_KEYSET when missing). An unknown
// provider name: NTE_KEYSET_NOT_DEF; a type other than the provider's:
// NTE_PROV_TYPE_NO_MATCH.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);

// PP_NAME and PP_CONTAINER: narrow (UTF-8) text with terminator. PP_ENUMCONTAINERS:
// with CRYPT_FIRST and no buffer *pdwDataLen gets the longest name's size;
// ERROR_NO_MORE_ITEMS at the end. PP_IMPTYPE: a DWORD. PP_ENUMALGS_EX: one
// record per call (CRYPT_FIRST restarts).
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

// Algid AT_KEYEXCHANGE/AT_SIGNATURE (or CALG_RSA_KEYX/CALG_RSA_SIGN) makes and
// stores the container's key pair of that slot; a symmetric ALG_ID makes a
// session key. The upper 16 bits of dwFlags give the length in bits (0: default).
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
// NTE_NO_KEY when the slot is empty.
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);

// PUBLICKEYBLOB and PRIVATEKEYBLOB (the latter only of exportable keys, else
// NTE_BAD_KEY_STATE) of a key pair; SIMPLEBLOB of a session key wrapped with
// hExpKey's public key. Size query with pbData null; ERROR_MORE_DATA when short.
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen);
// A private key blob is stored in its slot of the container; a SIMPLEBLOB is
// unwrapped with hPubKey (an exchange key of this provider).
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey);

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);

// RSA: PKCS#1 v1.5, ciphertext least significant byte first. Block ciphers:
// PKCS#5 padding added (encrypt) and removed (decrypt) on the final call.
// *pdwDataLen: data length in, result length out; dwBufLen is the room.
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen);

// SubjectPublicKeyInfo of the slot's key pair, in one allocation: the structure
// followed by the OID text and the key bits it points to.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo);

// ---------------------------------------------------------------------------
// Hashes and signatures
// ---------------------------------------------------------------------------
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
// HP_HASHVAL replaces the value (a digest computed elsewhere) and finishes the hash.
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
// RSA: PKCS#1 v1.5, least significant byte first. SM2 (the SM2 token): 64
// bytes, r then s, each least significant byte first; its SM3 hash objects
// digest Z (default ID, the container's signature key, else its exchange key)
// before the data, and a value set with HP_HASHVAL is signed as it is.
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen);
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
