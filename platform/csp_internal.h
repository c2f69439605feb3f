// Inside the CSPs: the provider list, the container store, the objects behind
// the handles, and the interface each built-in implementation fills in (the
// software RSA, the RSA token, the SM2 token). Functions return Windows
// error numbers (NTE_* as DWORD); 0 is success.
#pragma once

#include <openssl/ec.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/advapi.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "platform/sqlite_store.h"

namespace venk::platform::csp {

constexpr DWORD Err(HRESULT hr) { return static_cast<DWORD>(hr); }

using UniqueEcdsaSig = std::unique_ptr<ECDSA_SIG, OsslDeleter<ECDSA_SIG, ECDSA_SIG_free>>;
// Bytes OpenSSL allocated for the caller, as an i2d call without a buffer does.
inline void FreeOsslBytes(unsigned char* p) { OPENSSL_free(p); }
using UniqueOsslBytes = std::unique_ptr<unsigned char, OsslDeleter<unsigned char, FreeOsslBytes>>;

enum class Impl { kSoftwareRsa, kRsaToken, kSm2Token, kPkcs11 };
// "software-rsa", "rsa-token", "sm2-token", "pkcs11": the registry value and
// venkctl's word.
const char* ImplName(Impl impl);
std::optional<Impl> ImplFromName(std::string_view name);

struct ProviderEntry {
  std::u16string name;
  DWORD type = 0;
  Impl impl = Impl::kSoftwareRsa;
  // pkcs11: the module's path, or "p11-kit" for every module p11-kit lists.
  std::string module;
};

// ---- provider list (registry) ----
// Installed providers in registry order, seeded with the defaults on first use.
DWORD ListProviders(std::vector<ProviderEntry>* out);
// NTE_KEYSET_NOT_DEF when no provider has that name.
DWORD FindProvider(std::u16string_view name, ProviderEntry* out);
// The first provider of the type (a null provider name asks for it).
DWORD FindDefaultProvider(DWORD type, ProviderEntry* out);
DWORD InstallProvider(const ProviderEntry& entry);

// ---- container store (user database) ----
// Where a provider's containers live: the software providers share one key
// store, as the system's own RSA providers do; each token is its own store.
std::string ContainerDomain(const ProviderEntry& provider);

struct StoredKey {
  DWORD spec = 0;
  ALG_ID alg = 0;
  DWORD bits = 0;
  bool exportable = false;
  std::vector<uint8_t> privateKey;   // DER PrivateKeyInfo
  std::vector<uint8_t> certificate;  // DER; empty when none is kept
};

DWORD CreateContainer(const std::string& domain, const std::string& name);  // NTE_EXISTS
DWORD ContainerExists(const std::string& domain, const std::string& name);  // NTE_BAD_KEYSET
DWORD DeleteContainer(const std::string& domain, const std::string& name);  // NTE_BAD_KEYSET
DWORD ListContainers(const std::string& domain, std::vector<std::string>* names);
// The container store's change mark: what was read under an equal mark still
// holds. Hold StateMutex() from taking the mark until what it covers is read.
DWORD ContainerStoreMark(StateMark* out);
DWORD LoadKey(const std::string& domain, const std::string& container, DWORD spec,
              StoredKey* out);  // NTE_NO_KEY
// Replaces the slot's key pair (and drops a certificate kept with the old one).
DWORD SaveKey(const std::string& domain, const std::string& container, const StoredKey& key);
DWORD SaveCertificate(const std::string& domain, const std::string& container, DWORD spec,
                      std::span<const uint8_t> certificate);

// ---- the objects behind the handles ----
class Implementation;

struct Context {
  ProviderEntry provider;
  std::string domain;
  std::string container;  // empty: a verify-only context without a container
  bool silent = false;    // CRYPT_SILENT: never ask the person anything
  // What a ContainerStore found for this context's container, kept for the
  // context's life: the checks before a signature and the signature itself
  // then use one key.
  std::shared_ptr<void> storeState;
  const Implementation* impl = nullptr;
  std::vector<std::string> enumNames;  // snapshot taken by CRYPT_FIRST
  size_t enumNext = 0;
  size_t enumAlgNext = 0;
  // The slots' key pairs as first read through this context, or as it stored
  // them: the checks before a signature and the signature itself use one key,
  // even when another process replaces the slot's key meanwhile.
  struct SlotKey {
    ALG_ID alg = 0;
    DWORD bits = 0;
    bool exportable = false;
    UniqueEvpPkey pkey;
  };
  std::map<DWORD, SlotKey> slotKeys;
};

struct Key {
  std::shared_ptr<Context> ctx;
  ALG_ID alg = 0;
  DWORD bits = 0;
  bool exportable = false;
  // Key pair (or public key): the pkey; spec is the container slot it is
  // stored in, 0 for a key that lives only in this handle.
  UniqueEvpPkey pkey;
  DWORD spec = 0;
  // Session key: the secret, its mode, IV and the state between partial calls.
  std::vector<uint8_t> secret;
  DWORD mode = CRYPT_MODE_CBC;
  std::vector<uint8_t> iv;
  UniqueEvpCipherCtx cipher;
  bool encrypting = false;

  bool IsSession() const { return !pkey; }
  ~Key();
};

// Public data derived from a key (the SM2 hash prefix): for a stored key
// decoded by this process it is made once and kept with the decoded key.
using DeriveFromKey = DWORD (*)(EVP_PKEY*, std::vector<uint8_t>*);
DWORD DerivedFromStoredKey(EVP_PKEY* key, DeriveFromKey derive, std::vector<uint8_t>* out);

// A key object for the slot's stored key pair.
DWORD OpenStoredKey(const std::shared_ptr<Context>& ctx, DWORD spec, std::unique_ptr<Key>* out);
// Stores a key pair in the context's container slot (a verify-only context
// keeps it in the handle only) and hands out its key object.
DWORD InstallKeyPair(const std::shared_ptr<Context>& ctx, DWORD spec, ALG_ID alg, bool exportable,
                     UniqueEvpPkey pkey, std::unique_ptr<Key>* out);

// Live objects by handle; a handle is its object's address.
template <typename T>
class HandleTable {
 public:
  uintptr_t Add(std::shared_ptr<T> object) {
    auto handle = reinterpret_cast<uintptr_t>(object.get());
    std::lock_guard lock(mutex_);
    objects_[handle] = std::move(object);
    return handle;
  }
  std::shared_ptr<T> Get(uintptr_t handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }
  bool Remove(uintptr_t handle) {
    std::shared_ptr<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return false;
    dropped = std::move(it->second);
    objects_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> objects_;
};

// Failing entry points set the last error and return FALSE.
inline BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}
inline std::vector<uint8_t> DwordBytes(DWORD value) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &value, 4);
  return out;
}

// Handle tables: a handle is the address of its object, valid until released.
std::shared_ptr<Context> LookupProv(HCRYPTPROV h);  // null when not a live handle
std::shared_ptr<Key> LookupKey(HCRYPTKEY h);
HCRYPTKEY AddKey(std::unique_ptr<Key> key);

// Containers kept outside the user database (a token's own objects): the
// implementation answers for them in place of the container store.
class ContainerStore {
 public:
  virtual ~ContainerStore() = default;
  virtual DWORD List(const Context& ctx, std::vector<std::string>* names) const = 0;
  virtual DWORD Exists(Context& ctx) const = 0;        // NTE_BAD_KEYSET
  virtual DWORD Create(const Context& ctx) const = 0;  // NTE_EXISTS
  virtual DWORD Delete(const Context& ctx) const = 0;  // NTE_BAD_KEYSET
  virtual DWORD OpenKey(const std::shared_ptr<Context>& ctx, DWORD spec,
                        std::unique_ptr<Key>* out) const = 0;  // NTE_NO_KEY
  // `alg` is the caller's: a slot (AT_*) or a key-pair algorithm.
  virtual DWORD GenerateKey(const std::shared_ptr<Context>& ctx, DWORD spec, ALG_ID alg, DWORD bits,
                            std::unique_ptr<Key>* out) const = 0;
  virtual DWORD ReadCertificate(const Key& key, std::vector<uint8_t>* der) const = 0;
  virtual DWORD WriteCertificate(const Key& key, std::span<const uint8_t> der) const = 0;
};

// ---- what a built-in implementation provides ----
class Implementation {
 public:
  virtual ~Implementation() = default;
  virtual DWORD ImpType() const = 0;
  virtual std::span<const PROV_ENUMALGS_EX> Algorithms(DWORD provType) const = 0;
  virtual bool KeepsCertificates() const = 0;
  // Null: the containers live in the user database.
  virtual const ContainerStore* Store() const { return nullptr; }

  // Key pairs of a slot (AT_KEYEXCHANGE or AT_SIGNATURE): the ALG_ID recorded
  // for it, and a new pair of `bits` (0: the default).
  virtual ALG_ID SlotAlgorithm(DWORD spec) const = 0;
  // The slot of a key-pair algorithm other than the slots' own that CryptGenKey
  // takes; 0 for none.
  virtual DWORD OtherKeyPairSlot(ALG_ID) const { return 0; }
  virtual DWORD GenerateKeyPair(DWORD spec, DWORD bits, UniqueEvpPkey* out) const = 0;
  // Flags other than CRYPT_DELETEKEYSET that delete a container.
  virtual bool DeletesWith(DWORD) const { return false; }
  // What a new hash object of `alg` digests before the caller's data.
  virtual DWORD HashPrefix(const std::shared_ptr<Context>&, ALG_ID,
                           std::vector<uint8_t>* prefix) const {
    prefix->clear();
    return 0;
  }
  virtual DWORD SignatureSize(EVP_PKEY* key) const {
    return static_cast<DWORD>(EVP_PKEY_get_size(key));
  }
  // Signature of a finished digest, in the CryptoAPI's byte order.
  virtual DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                           std::vector<uint8_t>* signature) const = 0;
  virtual DWORD VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                             std::span<const uint8_t> signature) const = 0;
  // Asymmetric encryption and decryption, ciphertext in the CryptoAPI's order.
  virtual DWORD Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain,
                        std::vector<uint8_t>* cipher) const = 0;
  virtual DWORD Decrypt(EVP_PKEY* key, std::span<const uint8_t> cipher,
                        std::vector<uint8_t>* plain) const = 0;
  // PUBLICKEYBLOB / PRIVATEKEYBLOB of a key pair, and the other way round.
  virtual DWORD ExportPublicBlob(const Key& key, std::vector<uint8_t>* blob) const = 0;
  virtual DWORD ExportPrivateBlob(const Key& key, std::vector<uint8_t>* blob) const = 0;
  virtual DWORD ImportPublicBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out,
                                 ALG_ID* alg) const = 0;
  // A private-key blob, in the standard layout or a format of the implementation's
  // own; it is installed in the slot it names (through InstallKeyPair).
  virtual DWORD ImportPrivateBlob(const std::shared_ptr<Context>& ctx,
                                  std::span<const uint8_t> blob, DWORD flags,
                                  std::unique_ptr<Key>* out) const = 0;
};

// The implementation behind a provider; null when it is not built in yet.
const Implementation* ImplementationOf(Impl impl);
const Implementation* Sm2TokenImplementation();
const Implementation* Pkcs11Implementation();
// One PP_ENUMALGS_EX record.
PROV_ENUMALGS_EX AlgorithmRecord(ALG_ID id, DWORD def, DWORD min, DWORD max, const char* name,
                                 const char* longName);
// The RSA providers' algorithms (csp_rsa.cc): RSA key pairs, hashes, Triple
// DES, and AES for PROV_RSA_AES.
const std::vector<PROV_ENUMALGS_EX>& RsaAlgorithms(bool withAes);
// Whether the context's provider offers the algorithm (PP_ENUMALGS_EX).
bool Offers(const Context& ctx, ALG_ID alg);

// ---- shared helpers ----
std::string Utf8Of(std::u16string_view wide);
std::u16string Utf16Of(std::string_view narrow);
const EVP_MD* DigestOf(ALG_ID alg);  // null for an unknown hash
std::vector<uint8_t> Reversed(std::span<const uint8_t> bytes);
// Checks an EC signature given as r then s, each `half` bytes and least
// significant byte first (the containers' layout), over a finished digest.
DWORD VerifyReversedRs(EVP_PKEY* key, std::span<const uint8_t> digest,
                       std::span<const uint8_t> signature, size_t half);
// A key's SubjectPublicKeyInfo in pieces: algorithm OID text, encoded
// parameters, the public key's bits; the same as X509_PUBKEY_set gives.
struct PublicKeyInfoParts {
  std::string oid;
  std::vector<uint8_t> params;
  std::vector<uint8_t> bits;
};
DWORD EncodePublicKeyInfo(EVP_PKEY* pkey, PublicKeyInfoParts* out);
// A stored private key from its DER, as d2i_AutoPrivateKey reads it. A
// two-prime RSAPrivateKey, what the software providers store, is built from
// its numbers: OpenSSL's decoders cost more than a signature on every decode
// and several at a process's first.
UniqueEvpPkey DecodePrivateKey(std::span<const uint8_t> der);
// Appends `value`, an ASN.1 object of `type` that the sequence then owns, to
// `seq`; false when it is null or cannot be added.
bool PushAsn1(ASN1_SEQUENCE_ANY* seq, int type, void* value);
// The DER of a sequence of ASN.1 objects.
DWORD SequenceDer(const ASN1_SEQUENCE_ANY* seq, std::vector<uint8_t>* der);
// Size-query protocol of the Get*Param/Export calls: copies `data` when it fits.
DWORD CopyOut(std::span<const uint8_t> data, BYTE* pbData, DWORD* pdwDataLen);
// RSA parts shared by the RSA implementations (csp_rsa.cc, csp_blobs.cc).
DWORD RsaPublicBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob);
DWORD RsaPrivateBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob);
DWORD RsaFromPublicBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out, ALG_ID* alg);
DWORD RsaFromPrivateBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out, ALG_ID* alg);
// The RSAPublicKey structure (SEQUENCE { modulus, publicExponent }).
DWORD RsaPublicKeyDer(EVP_PKEY* key, std::vector<uint8_t>* der);
DWORD RsaDecryptBigEndian(EVP_PKEY* key, std::span<const uint8_t> cipher,
                          std::vector<uint8_t>* plain);
// The tokens' encrypted-format private-key blob: BLOBHEADER (reserved 1), the
// algorithm again, for RSA the key length in bits, the material's length in
// bits, then the material's address at the native pointer width.
struct EncryptedFormat {
  ALG_ID alg = 0;
  DWORD keyBits = 0;
  std::span<const uint8_t> material;
};
// NTE_BAD_DATA for a short blob or a null, empty, partial-byte or oversized
// material; NTE_BAD_ALGID when the two algorithms differ.
DWORD ParseEncryptedFormat(std::span<const uint8_t> blob, bool withKeyBits, EncryptedFormat* out);
// SM2 blobs of the SM2 token (csp_sm2.cc); NTE_BAD_KEY for a key not on the curve.
DWORD Sm2PublicBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob);
DWORD Sm2PrivateBlob(EVP_PKEY* key, ALG_ID alg, std::vector<uint8_t>* blob);
// Session keys (csp_session.cc).
DWORD SessionKeyBits(ALG_ID alg, size_t keyBytes, DWORD* bits);  // NTE_BAD_ALGID / NTE_BAD_LEN
DWORD SessionCrypt(Key& key, bool encrypt, bool final, std::vector<uint8_t>* data);

}  // namespace venk::platform::csp
