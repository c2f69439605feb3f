// Hash objects and signatures. A hash is finished by reading its value, by
// setting it (HP_HASHVAL) or by signing it; after that it takes no more data.
#include <cstring>

#include "platform/advapi.h"
#include "platform/csp_internal.h"
#include "platform/kernel.h"

namespace venk::platform::csp {
namespace {

// `ctx` keeps the provider context alive for as long as the hash handle lives. `value` holds the
// digest once `finished` is set, either by Finish or by CryptSetHashParam.
struct Hash {
  std::shared_ptr<Context> ctx;
  ALG_ID alg = 0;
  UniqueEvpMdCtx md;
  std::vector<uint8_t> value;
  bool finished = false;

  // Calling this again is harmless. The buffer is sized for the largest digest, then trimmed to
  // the real length, e.g. 32 bytes for SHA-256. After this, `md` takes no more data.
  DWORD Finish() {
    if (finished) return 0;
    value.resize(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), value.data(), &len) != 1)
      return WinErrorFromOpenssl(Err(NTE_BAD_HASH_STATE));
    value.resize(len);
    finished = true;
    return 0;
  }
};

// One table, created on first use, holds every hash handle in the process.
HandleTable<Hash>& Hashes() {
  static HandleTable<Hash> table;
  return table;
}

}  // namespace
}  // namespace venk::platform::csp

using namespace venk::platform::csp;

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
  // Checks run in order: provider handle, output pointer, key, flags, then algorithm.
  auto ctx = LookupProv(hProv);
  if (!ctx) return Fail(Err(NTE_BAD_UID));
  if (!phHash) return Fail(ERROR_INVALID_PARAMETER);
  if (hKey) return Fail(Err(NTE_BAD_KEY));  // keyed hashes are not offered
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  const EVP_MD* md = DigestOf(Algid);
  if (!md || !Offers(*ctx, Algid)) return Fail(Err(NTE_BAD_ALGID));
  std::vector<uint8_t> prefix;
  // The implementation's prefix is digested before any caller data; for most implementations it is
  // empty.
  if (DWORD err = ctx->impl->HashPrefix(ctx, Algid, &prefix)) return Fail(err);
  auto hash = std::make_shared<Hash>();
  hash->ctx = ctx;
  hash->alg = Algid;
  hash->md.reset(EVP_MD_CTX_new());
  if (!hash->md || EVP_DigestInit_ex(hash->md.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(hash->md.get(), prefix.data(), prefix.size()) != 1)
    return Fail(WinErrorFromOpenssl(Err(NTE_FAIL)));
  *phHash = Hashes().Add(std::move(hash));
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  auto hash = Hashes().Get(hHash);
  if (!hash) return Fail(Err(NTE_BAD_HASH));
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  if (hash->finished) return Fail(Err(NTE_BAD_HASH_STATE));
  // A zero length with a null buffer is accepted and hashes nothing.
  if (dwDataLen && !pbData) return Fail(ERROR_INVALID_PARAMETER);
  if (EVP_DigestUpdate(hash->md.get(), pbData, dwDataLen) != 1)
    return Fail(WinErrorFromOpenssl(Err(NTE_FAIL)));
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  auto hash = Hashes().Get(hHash);
  if (!hash) return Fail(Err(NTE_BAD_HASH));
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  DWORD size = static_cast<DWORD>(EVP_MD_CTX_get_size(hash->md.get()));
  DWORD err = 0;
  switch (dwParam) {
    case HP_ALGID:
      err = CopyOut(DwordBytes(hash->alg), pbData, pdwDataLen);
      break;
    case HP_HASHSIZE:
      err = CopyOut(DwordBytes(size), pbData, pdwDataLen);
      break;
    case HP_HASHVAL:
      // A size query does not finish the hash, so data can still be added afterward.
      if (!pbData) {
        *pdwDataLen = size;
        return TRUE;
      }
      // The hash is finished before CopyOut, so even a too-small buffer ends its data intake.
      err = hash->Finish();
      if (!err) err = CopyOut(hash->value, pbData, pdwDataLen);
      break;
    default:
      err = Err(NTE_BAD_TYPE);
  }
  return err ? Fail(err) : TRUE;
}

BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  auto hash = Hashes().Get(hHash);
  if (!hash) return Fail(Err(NTE_BAD_HASH));
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  if (dwParam != HP_HASHVAL) return Fail(Err(NTE_BAD_TYPE));
  if (!pbData) return Fail(ERROR_INVALID_PARAMETER);
  // As on the system this stands in for, the value is the hash's own size.
  size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(hash->md.get()));
  // Exactly the digest size is read from pbData (20 bytes for SHA-1, for example), and `md` is
  // never finalized.
  hash->value.assign(pbData, pbData + size);
  hash->finished = true;
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash) {
  // This drops only the table's reference; a call still holding the object keeps it alive until
  // that call returns.
  return Hashes().Remove(hHash) ? TRUE : Fail(Err(NTE_BAD_HASH));
}

BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD dwFlags, BYTE* pbSignature,
                    DWORD* pdwSigLen) {
  auto hash = Hashes().Get(hHash);
  if (!hash) return Fail(Err(NTE_BAD_HASH));
  if (!pdwSigLen) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  std::unique_ptr<Key> key;
  // The slot's stored key pair is opened for this one call and released on return.
  if (DWORD err = OpenStoredKey(hash->ctx, dwKeySpec, &key)) return Fail(err);
  DWORD size = hash->ctx->impl->SignatureSize(key->pkey.get());
  if (!pbSignature) {
    *pdwSigLen = size;
    return TRUE;
  }
  // Size checks come before Finish, so a size query or a short buffer leaves the hash open to more
  // data.
  if (*pdwSigLen < size) {
    *pdwSigLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  if (DWORD err = hash->Finish()) return Fail(err);
  std::vector<uint8_t> signature;
  if (DWORD err = hash->ctx->impl->SignDigest(key->pkey.get(), hash->alg, hash->value, &signature))
    return Fail(err);
  std::memcpy(pbSignature, signature.data(), signature.size());
  *pdwSigLen = static_cast<DWORD>(signature.size());
  return TRUE;
}

BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR, DWORD dwFlags) {
  auto hash = Hashes().Get(hHash);
  if (!hash) return Fail(Err(NTE_BAD_HASH));
  auto key = LookupKey(hPubKey);
  // A session key, which has no pkey, cannot verify.
  if (!key || key->IsSession()) return Fail(Err(NTE_BAD_KEY));
  if (!pbSignature) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  if (DWORD err = hash->Finish()) return Fail(err);
  // The key's own context picks the implementation, which may differ from the hash's.
  if (DWORD err = key->ctx->impl->VerifyDigest(key->pkey.get(), hash->alg, hash->value,
                                               {pbSignature, dwSigLen}))
    return Fail(err);
  return TRUE;
}
