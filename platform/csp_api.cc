// The CryptoAPI entry points for providers and keys: argument and handle
// checks, then the provider list, the container store or the implementation.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/advapi.h"
#include "platform/csp_internal.h"
#include "platform/kernel.h"

namespace venk::platform::csp {
namespace {

// Process-wide handle tables: the function-local statics are created on first use, so their
// construction is thread-safe in C++11.
HandleTable<Context>& Contexts() {
  static HandleTable<Context> table;
  return table;
}
HandleTable<Key>& Keys() {
  static HandleTable<Key> table;
  return table;
}

// The container a null name means: the user's own name.
std::string DefaultContainer() {
  // A null container name falls back to $USER, then the password database entry for the uid, and
  // finally "default".
  if (const char* user = std::getenv("USER"); user && *user) return user;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return "default";
}

// Turns an error code into the API's BOOL: 0 is success, and any other value goes through Fail.
BOOL Done(DWORD err) { return err ? Fail(err) : TRUE; }

// Names are handed out as C strings, so the size counts the NUL: "ab" gives 3 bytes.
std::vector<uint8_t> TextWithTerminator(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Slot of a key-pair ALG_ID given to CryptGenKey, 0 when it names none.
DWORD SlotOf(const Implementation& impl, ALG_ID alg) {
  // CryptGenKey accepts either the AT_ slot constant or the ALG_ID the implementation assigns to
  // that slot; anything else is left to the implementation, and 0 means a session algorithm.
  if (alg == AT_KEYEXCHANGE || alg == impl.SlotAlgorithm(AT_KEYEXCHANGE)) return AT_KEYEXCHANGE;
  if (alg == AT_SIGNATURE || alg == impl.SlotAlgorithm(AT_SIGNATURE)) return AT_SIGNATURE;
  return impl.OtherKeyPairSlot(alg);
}

DWORD EnumContainers(Context& ctx, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  // The list is re-read on CRYPT_FIRST or while the cursor is still at the start, so a first call
  // without the flag also gets a list; later calls walk the same snapshot.
  if (dwFlags & CRYPT_FIRST || ctx.enumNext == 0) {
    const ContainerStore* store = ctx.impl->Store();
    if (DWORD err =
            store ? store->List(ctx, &ctx.enumNames) : ListContainers(ctx.domain, &ctx.enumNames))
      return err;
    ctx.enumNext = 0;
  }
  // A size query does not move the cursor. For "alice" and "bob" it answers 6, the longest name
  // plus its NUL.
  if (!pbData) {
    // The size query answers with the longest name, so one buffer serves all.
    size_t longest = 0;
    for (const std::string& n : ctx.enumNames) longest = std::max(longest, n.size());
    *pdwDataLen = static_cast<DWORD>(longest + 1);
    return 0;
  }
  // ERROR_NO_MORE_ITEMS marks the end of enumeration once every name has been handed out.
  if (ctx.enumNext >= ctx.enumNames.size()) return ERROR_NO_MORE_ITEMS;
  if (DWORD err = CopyOut(TextWithTerminator(ctx.enumNames[ctx.enumNext]), pbData, pdwDataLen))
    return err;
  // The cursor moves only after a successful copy, so a call with a buffer that is too small can
  // be repeated for the same name.
  ++ctx.enumNext;
  return 0;
}

DWORD EnumAlgorithms(Context& ctx, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (dwFlags & CRYPT_FIRST) ctx.enumAlgNext = 0;
  auto algs = ctx.impl->Algorithms(ctx.provider.type);
  if (ctx.enumAlgNext >= algs.size()) return ERROR_NO_MORE_ITEMS;
  // Each algorithm is copied out as the raw bytes of its PROV_ENUMALGS_EX record.
  const auto* record = reinterpret_cast<const uint8_t*>(&algs[ctx.enumAlgNext]);
  if (DWORD err = CopyOut({record, sizeof(PROV_ENUMALGS_EX)}, pbData, pdwDataLen)) return err;
  // Only a call that received data advances; a size query leaves the cursor where it is.
  if (pbData) ++ctx.enumAlgNext;
  return 0;
}

// The DER length of the certificate KP_CERTIFICATE points at (the call carries
// no length): the outer SEQUENCE header, bounded.
DWORD CertificateLength(const BYTE* p, size_t* length) {
  // The length must fit in at most two length octets and be no more than 64 KiB, since nothing
  // tells how far pbData really extends.
  constexpr size_t kMax = 64 * 1024;
  if (!p || p[0] != 0x30) return Err(NTE_BAD_DATA);
  // Short form: 30 45 gives 2 + 0x45 = 71 bytes. Long form: 30 82 01 23 gives 4 + 0x123 = 295
  // bytes.
  if (p[1] < 0x80) {
    *length = 2 + p[1];
  } else if (p[1] == 0x81) {
    *length = 3 + p[2];
  } else if (p[1] == 0x82) {
    *length = 4 + ((size_t{p[2]} << 8) | p[3]);
  } else {
    return Err(NTE_BAD_DATA);
  }
  return *length <= kMax ? 0 : Err(NTE_BAD_DATA);
}

DWORD SetCertificate(const Key& key, const BYTE* pbData) {
  if (!key.ctx->impl->KeepsCertificates()) return Err(NTE_BAD_TYPE);
  // A certificate belongs to a stored slot: a session key, a key with no spec (one never saved to
  // a container) or a context without a container cannot hold one.
  if (key.IsSession() || key.spec == 0 || key.ctx->container.empty()) return Err(NTE_BAD_KEY);
  size_t length = 0;
  if (DWORD err = CertificateLength(pbData, &length)) return err;
  const unsigned char* p = pbData;
  // The bytes are parsed only to check them: the parse must use exactly the length read from the
  // header, or the data is refused.
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  if (!cert || p != pbData + length) return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
  // Implementations with their own store keep the certificate there; the others use the shared
  // container files.
  if (const ContainerStore* store = key.ctx->impl->Store())
    return store->WriteCertificate(key, {pbData, length});
  return SaveCertificate(key.ctx->domain, key.ctx->container, key.spec, {pbData, length});
}

DWORD GetCertificate(const Key& key, BYTE* pbData, DWORD* pdwDataLen) {
  if (!key.ctx->impl->KeepsCertificates()) return Err(NTE_BAD_TYPE);
  if (key.IsSession() || key.spec == 0 || key.ctx->container.empty()) return Err(NTE_BAD_KEY);
  StoredKey stored;
  if (const ContainerStore* store = key.ctx->impl->Store()) {
    if (DWORD err = store->ReadCertificate(key, &stored.certificate)) return err;
  } else if (DWORD err = LoadKey(key.ctx->domain, key.ctx->container, key.spec, &stored)) {
    return err;
  }
  // A slot that never had a certificate set returns NTE_NOT_FOUND rather than an empty result.
  if (stored.certificate.empty()) return Err(NTE_NOT_FOUND);
  return CopyOut(stored.certificate, pbData, pdwDataLen);
}

// The SIMPLEBLOB is a BLOBHEADER naming the session algorithm, then the wrapping key's ALG_ID,
// then the session secret encrypted with the wrapping public key.
DWORD ExportSimpleBlob(const Key& key, const Key* wrap, std::vector<uint8_t>* blob) {
  if (!key.IsSession()) return Err(NTE_BAD_KEY);
  if (!wrap || wrap->IsSession()) return Err(NTE_BAD_PUBLIC_KEY);
  // Exporting in any form needs the exportable flag set when the key was made.
  if (!key.exportable) return Err(NTE_BAD_KEY_STATE);
  std::vector<uint8_t> cipher;
  if (DWORD err = wrap->ctx->impl->Encrypt(wrap->pkey.get(), key.secret, &cipher)) return err;
  BLOBHEADER h{SIMPLEBLOB, CUR_BLOB_VERSION, 0, key.alg};
  blob->resize(sizeof(h) + sizeof(ALG_ID));
  std::memcpy(blob->data(), &h, sizeof(h));
  std::memcpy(blob->data() + sizeof(h), &wrap->alg, sizeof(ALG_ID));
  blob->insert(blob->end(), cipher.begin(), cipher.end());
  return 0;
}

DWORD ImportSimpleBlob(const std::shared_ptr<Context>& ctx, std::span<const uint8_t> blob,
                       const Key* unwrap, DWORD flags, std::unique_ptr<Key>* out) {
  BLOBHEADER h;
  // CryptImportKey has already checked that the blob holds at least a BLOBHEADER, so this read
  // stays in bounds; the room for the ALG_ID is checked below.
  std::memcpy(&h, blob.data(), sizeof(h));
  if (!unwrap || unwrap->IsSession()) return Err(NTE_BAD_PUBLIC_KEY);
  if (!Offers(*ctx, h.aiKeyAlg)) return Err(NTE_BAD_ALGID);
  if (blob.size() < sizeof(h) + sizeof(ALG_ID)) return Err(NTE_BAD_DATA);
  auto cipher = blob.subspan(sizeof(h) + sizeof(ALG_ID));
  // The ciphertext must be exactly the unwrapping key's size, for example 256 bytes for a 2048-bit
  // RSA key.
  if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(unwrap->pkey.get())))
    return Err(NTE_BAD_DATA);
  auto key = std::make_unique<Key>();
  if (DWORD err = unwrap->ctx->impl->Decrypt(unwrap->pkey.get(), cipher, &key->secret)) return err;
  // The decrypted secret must be a length the algorithm accepts; SessionKeyBits also sets the
  // key's bit count.
  if (SessionKeyBits(h.aiKeyAlg, key->secret.size(), &key->bits)) return Err(NTE_BAD_DATA);
  key->ctx = ctx;
  key->alg = h.aiKeyAlg;
  // Exportability comes from the import flags, not from the blob.
  key->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  *out = std::move(key);
  return 0;
}

DWORD LayOutPublicKeyInfo(const PublicKeyInfoParts& parts, CERT_PUBLIC_KEY_INFO* pInfo,
                          DWORD* pcbInfo) {
  // The OID is copied along with its NUL terminator.
  size_t oidLen = parts.oid.size() + 1;
  size_t total = sizeof(CERT_PUBLIC_KEY_INFO) + oidLen + parts.params.size() + parts.bits.size();
  DWORD room = *pcbInfo;
  *pcbInfo = static_cast<DWORD>(total);
  if (!pInfo) return 0;
  if (room < total) return ERROR_MORE_DATA;
  // Everything goes into the caller's one buffer: the struct, then the OID text, the parameters
  // and the key bits. The struct's pointers point into that buffer, so they stay valid as long as
  // it does.
  auto* base = reinterpret_cast<BYTE*>(pInfo);
  BYTE* at = base + sizeof(CERT_PUBLIC_KEY_INFO);
  std::memcpy(at, parts.oid.c_str(), oidLen);
  pInfo->Algorithm.pszObjId = reinterpret_cast<LPCSTR>(at);
  at += oidLen;
  std::memcpy(at, parts.params.data(), parts.params.size());
  pInfo->Algorithm.Parameters = {static_cast<DWORD>(parts.params.size()),
                                 parts.params.empty() ? nullptr : at};
  at += parts.params.size();
  std::memcpy(at, parts.bits.data(), parts.bits.size());
  pInfo->PublicKey = {static_cast<DWORD>(parts.bits.size()), at, 0};
  return 0;
}

// Decoded stored keys, kept for the process: decoding a private key and
// preparing it for its first use cost several times a signature, and every
// signing call opens its container afresh. An entry serves only while the
// stored bytes are the same, so a key replaced by another process is decoded
// again.
class DecodedKeys {
 public:
  // The slot's key as read under `mark`: decoded again only when its stored
  // bytes differ from the ones last decoded.
  UniqueEvpPkey Get(const std::string& container, const StoredKey& stored, const StateMark& mark) {
    std::lock_guard lock(mutex_);
    // Entries are keyed by the cache name, which joins domain and container, and by the slot spec.
    Entry& entry = cache_[{container, stored.spec}];
    const std::vector<uint8_t>& der = stored.privateKey;
    // The key is decoded only when nothing is cached yet or the stored DER differs from the bytes
    // last decoded.
    if (!entry.pkey || entry.der != der) {
      entry.pkey = DecodePrivateKey(der);
      // The old bytes are private-key DER, so they are wiped before being replaced.
      OPENSSL_cleanse(entry.der.data(), entry.der.size());
      // After a failed decode no DER is kept, so the next call tries again instead of matching the
      // bad bytes.
      entry.der = entry.pkey ? der : std::vector<uint8_t>{};
      // Public info and derived bytes belong to the previous key and are dropped with it.
      entry.publicInfo = {};
      entry.derived.clear();
      if (!entry.pkey) {
        entry.readAt = {};
        return nullptr;
      }
    }
    // The mark records when the store held these bytes; Fresh can skip the store for as long as
    // the mark stays the same.
    entry.readAt = mark;
    entry.alg = stored.alg;
    entry.bits = stored.bits;
    entry.exportable = stored.exportable;
    // The returned handle shares the cached EVP_PKEY; each side releases its own reference.
    EVP_PKEY_up_ref(entry.pkey.get());
    return UniqueEvpPkey(entry.pkey.get());
  }
  // The slot's key without reading the store, when nothing has changed there
  // since it was read.
  bool Fresh(const std::string& container, DWORD spec, const StateMark& now,
             Context::SlotKey* out) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find({container, spec});
    // Only an entry read under the same state mark is served without going back to the store.
    if (it == cache_.end() || !it->second.pkey || !StateMark::Same(it->second.readAt, now))
      return false;
    const Entry& entry = it->second;
    EVP_PKEY_up_ref(entry.pkey.get());
    *out =
        Context::SlotKey{entry.alg, entry.bits, entry.exportable, UniqueEvpPkey(entry.pkey.get())};
    return true;
  }
  // The public key info of a key this cache handed out, encoded once: the
  // check before every signature asks for it (OpenSSL's encoders cost about
  // a tenth of an RSA signature).
  DWORD PublicInfo(EVP_PKEY* pkey, PublicKeyInfoParts* out) {
    std::lock_guard lock(mutex_);
    // Entries are matched by EVP_PKEY pointer, so only keys this cache handed out get their
    // encoding kept.
    for (auto& [name, entry] : cache_) {
      if (entry.pkey.get() != pkey) continue;
      // Empty key bits mean the encoding has not been made yet.
      if (entry.publicInfo.bits.empty()) {
        if (DWORD err = EncodePublicKeyInfo(pkey, &entry.publicInfo)) return err;
      }
      *out = entry.publicInfo;
      return 0;
    }
    return EncodePublicKeyInfo(pkey, out);
  }
  // Bytes an implementation derives from a key this cache handed out, made
  // once per decoded key; other keys have them made on every call.
  DWORD Derived(EVP_PKEY* pkey, DeriveFromKey derive, std::vector<uint8_t>* out) {
    std::lock_guard lock(mutex_);
    for (auto& [name, entry] : cache_) {
      if (entry.pkey.get() != pkey) continue;
      // Kept for one derivation only: another one makes its own again.
      if (entry.derived.empty() || entry.derivedBy != derive) {
        entry.derived.clear();
        if (DWORD err = derive(pkey, &entry.derived)) {
          // A partial result is cleared on failure, so a later call does not take it for a
          // finished one.
          entry.derived.clear();
          return err;
        }
        entry.derivedBy = derive;
      }
      *out = entry.derived;
      return 0;
    }
    return derive(pkey, out);
  }
  // A key pair just stored: its first use needs no decoding either.
  void Put(const std::string& container, DWORD spec, const std::vector<uint8_t>& der,
           EVP_PKEY* pkey) {
    std::lock_guard lock(mutex_);
    Entry& entry = cache_[{container, spec}];
    OPENSSL_cleanse(entry.der.data(), entry.der.size());
    entry.der = der;
    // The cache takes its own reference, and the caller keeps theirs.
    EVP_PKEY_up_ref(pkey);
    entry.pkey.reset(pkey);
    entry.publicInfo = {};
    entry.derived.clear();
    // The cleared mark ties the entry to no store state; OpenStoredKey's next read sets one
    // through Get.
    entry.readAt = {};
  }
  // A deleted container's keys leave the process's memory with it.
  void Forget(const std::string& container) {
    std::lock_guard lock(mutex_);
    // Both slots of the container are dropped, and the Entry destructor wipes their DER.
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) cache_.erase({container, spec});
  }

 private:
  struct Entry {
    std::vector<uint8_t> der;
    UniqueEvpPkey pkey;
    PublicKeyInfoParts publicInfo;
    std::vector<uint8_t> derived;  // public data only (see Derived)
    DeriveFromKey derivedBy = nullptr;
    // StateMark::Same compares this mark with the store's current one in Fresh.
    StateMark readAt;  // when the store last said the slot holds `der`
    ALG_ID alg = 0;
    DWORD bits = 0;
    bool exportable = false;
    // The private-key DER is wiped before the memory is freed.
    ~Entry() { OPENSSL_cleanse(der.data(), der.size()); }
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, DWORD>, Entry> cache_;
};

DecodedKeys& Decoded() {
  static DecodedKeys keys;
  return keys;
}

// A newline between domain and container keeps equal container names in different domains apart:
// domain "d" with container "c" gives "d\nc".
std::string CacheName(const Context& ctx) { return ctx.domain + '\n' + ctx.container; }

}  // namespace

bool Offers(const Context& ctx, ALG_ID alg) {
  for (const PROV_ENUMALGS_EX& a : ctx.impl->Algorithms(ctx.provider.type))
    if (a.aiAlgid == alg) return true;
  return false;
}

std::string Utf8Of(std::u16string_view wide) {
  // The first call only measures: an empty input gives length 0 and an empty string.
  int len = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), len,
                      nullptr, nullptr);
  return out;
}

std::u16string Utf16Of(std::string_view narrow) {
  int len =
      MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  // A negative length from a failed conversion becomes an empty result.
  std::u16string out(static_cast<size_t>(std::max(len, 0)), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), out.data(), len);
  return out;
}

DWORD DerivedFromStoredKey(EVP_PKEY* key, DeriveFromKey derive, std::vector<uint8_t>* out) {
  return Decoded().Derived(key, derive, out);
}

Key::~Key() {
  // Session secrets are wiped when the key object is destroyed.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

std::shared_ptr<Context> LookupProv(HCRYPTPROV h) { return Contexts().Get(h); }
std::shared_ptr<Key> LookupKey(HCRYPTKEY h) { return Keys().Get(h); }
HCRYPTKEY AddKey(std::unique_ptr<Key> key) { return Keys().Add(std::move(key)); }

DWORD OpenStoredKey(const std::shared_ptr<Context>& ctx, DWORD spec, std::unique_ptr<Key>* out) {
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return Err(NTE_BAD_KEY);
  if (ctx->container.empty()) return Err(NTE_NO_KEY);
  // Implementations with their own store open keys there, without the pinning and cache below.
  if (const ContainerStore* store = ctx->impl->Store()) return store->OpenKey(ctx, spec, out);
  // Once a context has opened a slot, the key stays pinned in slotKeys, and later calls in the
  // same context skip the store.
  auto pinned = ctx->slotKeys.find(spec);
  if (pinned == ctx->slotKeys.end()) {
    // The mark is taken before the read, under one lock, so a change made
    // meanwhile is not hidden behind it.
    std::lock_guard lock(StateMutex());
    StateMark now;
    if (DWORD err = ContainerStoreMark(&now)) return err;
    Context::SlotKey slot;
    // When the state mark has not changed since the cached read, the cached key is used without
    // reading the file.
    if (!Decoded().Fresh(CacheName(*ctx), spec, now, &slot)) {
      StoredKey stored;
      if (DWORD err = LoadKey(ctx->domain, ctx->container, spec, &stored)) return err;
      UniqueEvpPkey pkey = Decoded().Get(CacheName(*ctx), stored, now);
      // The stored DER has been decoded or compared by now, so this copy is wiped.
      OPENSSL_cleanse(stored.privateKey.data(), stored.privateKey.size());
      if (!pkey) return WinErrorFromOpenssl(Err(NTE_BAD_KEYSET));
      slot = Context::SlotKey{stored.alg, stored.bits, stored.exportable, std::move(pkey)};
    }
    pinned = ctx->slotKeys.insert_or_assign(spec, std::move(slot)).first;
  }
  const Context::SlotKey& slot = pinned->second;
  auto key = std::make_unique<Key>();
  key->ctx = ctx;
  key->alg = slot.alg;
  key->bits = slot.bits;
  key->exportable = slot.exportable;
  // Every Key handle holds its own reference to the pinned EVP_PKEY.
  EVP_PKEY_up_ref(slot.pkey.get());
  key->pkey.reset(slot.pkey.get());
  key->spec = spec;
  *out = std::move(key);
  return 0;
}

DWORD InstallKeyPair(const std::shared_ptr<Context>& ctx, DWORD spec, ALG_ID alg, bool exportable,
                     UniqueEvpPkey pkey, std::unique_ptr<Key>* out) {
  auto key = std::make_unique<Key>();
  key->ctx = ctx;
  key->alg = alg;
  key->bits = static_cast<DWORD>(EVP_PKEY_get_bits(pkey.get()));
  key->exportable = exportable;
  // A context without a container (a verification context) keeps the key in memory only, and its
  // spec stays 0.
  if (!ctx->container.empty()) {
    StoredKey stored{spec, alg, key->bits, exportable, {}, {}};
    unsigned char* der = nullptr;
    // i2d allocates the DER; it is copied and then freed with OPENSSL_clear_free so no unwiped
    // copy remains.
    int len = i2d_PrivateKey(pkey.get(), &der);
    if (len <= 0) return WinErrorFromOpenssl(Err(NTE_FAIL));
    stored.privateKey.assign(der, der + len);
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    DWORD err = SaveKey(ctx->domain, ctx->container, stored);
    // The cache is filled only when the save succeeded, so it never holds a key that is not on
    // disk.
    if (!err) Decoded().Put(CacheName(*ctx), spec, stored.privateKey, pkey.get());
    OPENSSL_cleanse(stored.privateKey.data(), stored.privateKey.size());
    if (err) return err;
    key->spec = spec;
    EVP_PKEY_up_ref(pkey.get());
    // The new key is pinned in the context just as OpenStoredKey pins a loaded one.
    ctx->slotKeys.insert_or_assign(
        spec, Context::SlotKey{alg, key->bits, exportable, UniqueEvpPkey(pkey.get())});
  }
  key->pkey = std::move(pkey);
  *out = std::move(key);
  return 0;
}

namespace {

// id-ecPublicKey, the curve's OID and the encoded point; false when the key
// is not on a curve known by name.
bool NamedCurveKeyInfo(EVP_PKEY* pkey, PublicKeyInfoParts* out) {
  char group[64] = {};
  size_t pointLen = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     nullptr) != 1 ||
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                      &pointLen) != 1) {
    ERR_clear_error();
    return false;
  }
  const int nid = OBJ_txt2nid(group);
  const ASN1_OBJECT* curve = nid == NID_undef ? nullptr : OBJ_nid2obj(nid);
  // Given a null output pointer, i2d_ASN1_OBJECT returns only the length.
  const int paramsLen = curve ? i2d_ASN1_OBJECT(curve, nullptr) : 0;
  if (paramsLen <= 0) {
    ERR_clear_error();
    return false;
  }
  out->params.resize(static_cast<size_t>(paramsLen));
  unsigned char* at = out->params.data();
  out->bits.resize(pointLen);
  // The second i2d writes the curve OID into params, and the second parameter call fills the
  // point.
  if (i2d_ASN1_OBJECT(curve, &at) != paramsLen ||
      EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out->bits.data(),
                                      pointLen, &pointLen) != 1) {
    ERR_clear_error();
    return false;
  }
  // The point may turn out shorter than the measured length, so the buffer is trimmed to what was
  // written.
  out->bits.resize(pointLen);
  out->oid = "1.2.840.10045.2.1";
  return true;
}

}  // namespace

DWORD EncodePublicKeyInfo(EVP_PKEY* pkey, PublicKeyInfoParts* out) {
  // RSA keys and keys on a named curve are put together here: X509_PUBKEY_set
  // goes through OpenSSL's encoders and decoders, whose set-up costs about a
  // signature at a process's first key.
  const int base = EVP_PKEY_get_base_id(pkey);
  if (base == EVP_PKEY_RSA) {
    // The RSA AlgorithmIdentifier carries a DER NULL as its parameters.
    static constexpr uint8_t kNull[] = {0x05, 0x00};
    out->oid = "1.2.840.113549.1.1.1";
    out->params.assign(std::begin(kNull), std::end(kNull));
    return RsaPublicKeyDer(pkey, &out->bits);
  }
  // EC and SM2 keys not on a named curve fall through to the generic OpenSSL path.
  if ((base == EVP_PKEY_EC || base == EVP_PKEY_SM2) && NamedCurveKeyInfo(pkey, out)) return 0;
  X509_PUBKEY* raw = nullptr;
  if (!X509_PUBKEY_set(&raw, pkey)) return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  std::unique_ptr<X509_PUBKEY, OsslDeleter<X509_PUBKEY, X509_PUBKEY_free>> pub(raw);
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* algor = nullptr;
  ASN1_OBJECT* oid = nullptr;
  if (!X509_PUBKEY_get0_param(&oid, &bits, &bitsLen, &algor, pub.get()))
    return WinErrorFromOpenssl(Err(NTE_BAD_KEY));
  char oidText[128];
  // The flag 1 asks for dotted digits rather than a short name, matching the dotted OIDs the fast
  // paths produce.
  if (OBJ_obj2txt(oidText, sizeof(oidText), oid, 1) <= 0) return Err(NTE_BAD_KEY);
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
  out->params.clear();
  // Absent parameters leave params empty; present ones are re-encoded as one DER value.
  if (ptype != V_ASN1_UNDEF) {
    UniqueAsn1Type t(ASN1_TYPE_new());
    if (!t || !ASN1_TYPE_set1(t.get(), ptype, pval)) return WinErrorFromOpenssl(Err(NTE_FAIL));
    unsigned char* der = nullptr;
    int len = i2d_ASN1_TYPE(t.get(), &der);
    if (len <= 0) return WinErrorFromOpenssl(Err(NTE_FAIL));
    out->params.assign(der, der + len);
    OPENSSL_free(der);
  }
  out->oid = oidText;
  out->bits.assign(bits, bits + bitsLen);
  return 0;
}

}  // namespace venk::platform::csp

using namespace venk::platform::csp;

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName) {
  // Reserved must be null and the flags zero.
  if (pdwReserved || dwFlags) return Fail(ERROR_INVALID_PARAMETER);
  if (!pcbProvName) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<ProviderEntry> all;
  if (DWORD err = ListProviders(&all)) return Fail(err);
  // An index past the end gives ERROR_NO_MORE_ITEMS, which ends a caller's enumeration loop.
  if (dwIndex >= all.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const ProviderEntry& e = all[dwIndex];
  if (pdwProvType) *pdwProvType = e.type;
  const auto* bytes = reinterpret_cast<const uint8_t*>(e.name.c_str());
  // The size is in bytes and counts the UTF-16 terminator: a 5-character name needs 12.
  return Done(CopyOut({bytes, (e.name.size() + 1) * sizeof(char16_t)},
                      reinterpret_cast<BYTE*>(szProvName), pcbProvName));
}

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
  constexpr DWORD kKnown =
      CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_SILENT;
  if (!phProv) return Fail(ERROR_INVALID_PARAMETER);
  *phProv = 0;
  // A provider's own delete flags are judged once the provider is known.
  bool vendorDelete = (dwFlags & ~kKnown) != 0;
  bool verify = !vendorDelete && (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  bool create = !vendorDelete && (dwFlags & CRYPT_NEWKEYSET);
  bool remove = vendorDelete || (dwFlags & CRYPT_DELETEKEYSET);
  // Creating and deleting together, or either one with a verification context, is refused.
  if ((create && remove) || (verify && (create || remove))) return Fail(Err(NTE_BAD_FLAGS));

  auto ctx = std::make_shared<Context>();
  // A named provider is looked up by name; without one, the default provider for the type is used.
  DWORD err = szProvider && *szProvider ? FindProvider(szProvider, &ctx->provider)
                                        : FindDefaultProvider(dwProvType, &ctx->provider);
  if (err) return Fail(err);
  // The type must match even when the provider is named.
  if (ctx->provider.type != dwProvType) return Fail(Err(NTE_PROV_TYPE_NO_MATCH));
  ctx->impl = ImplementationOf(ctx->provider.impl);
  if (!ctx->impl) return Fail(Err(NTE_PROV_DLL_NOT_FOUND));
  if (vendorDelete && !ctx->impl->DeletesWith(dwFlags)) return Fail(Err(NTE_BAD_FLAGS));
  ctx->domain = ContainerDomain(ctx->provider);
  ctx->silent = (dwFlags & CRYPT_SILENT) != 0;
  const ContainerStore* store = ctx->impl->Store();

  std::u16string_view wide = szContainer ? std::u16string_view(szContainer) : u"";
  // Names longer than 259 UTF-16 units are refused.
  if (wide.size() > 259) return Fail(Err(NTE_BAD_KEYSET_PARAM));
  // An empty name means the user's default container, except in a verification context, which
  // keeps no container at all.
  if (!wide.empty())
    ctx->container = Utf8Of(wide);
  else if (!verify)
    ctx->container = DefaultContainer();

  // A delete returns TRUE without making a handle, so *phProv stays 0; the container's cached keys
  // are dropped too.
  if (remove) {
    if (DWORD err = store ? store->Delete(*ctx) : DeleteContainer(ctx->domain, ctx->container))
      return Fail(err);
    Decoded().Forget(CacheName(*ctx));
    return TRUE;
  }
  // Only a named container is checked for existence; a verification context opens without touching
  // the store.
  if (create)
    err = store ? store->Create(*ctx) : CreateContainer(ctx->domain, ctx->container);
  else if (!ctx->container.empty())
    err = store ? store->Exists(*ctx) : ContainerExists(ctx->domain, ctx->container);
  if (err) return Fail(err);
  *phProv = Contexts().Add(std::move(ctx));
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  return Contexts().Remove(hProv) ? TRUE : Fail(Err(NTE_BAD_UID));
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
  auto ctx = LookupProv(hProv);
  if (!ctx) return Fail(Err(NTE_BAD_UID));
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case PP_NAME:
      return Done(CopyOut(TextWithTerminator(Utf8Of(ctx->provider.name)), pbData, pdwDataLen));
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      if (ctx->container.empty()) return Fail(Err(NTE_BAD_KEYSET));
      return Done(CopyOut(TextWithTerminator(ctx->container), pbData, pdwDataLen));
    case PP_IMPTYPE:
      return Done(CopyOut(DwordBytes(ctx->impl->ImpType()), pbData, pdwDataLen));
    case PP_PROVTYPE:
      return Done(CopyOut(DwordBytes(ctx->provider.type), pbData, pdwDataLen));
    case PP_VERSION:
      return Done(CopyOut(DwordBytes(0x200), pbData, pdwDataLen));
    case PP_ENUMCONTAINERS:
      // dwFlags is passed on so that CRYPT_FIRST can restart the enumeration.
      return Done(EnumContainers(*ctx, pbData, pdwDataLen, dwFlags));
    case PP_ENUMALGS_EX:
      return Done(EnumAlgorithms(*ctx, pbData, pdwDataLen, dwFlags));
    default:
      return Fail(Err(NTE_BAD_TYPE));
  }
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  if (!LookupProv(hProv)) return Fail(Err(NTE_BAD_UID));
  // A zero length succeeds even with a null buffer.
  if (dwLen == 0) return TRUE;
  if (!pbBuffer) return Fail(ERROR_INVALID_PARAMETER);
  if (RAND_bytes(pbBuffer, static_cast<int>(dwLen)) != 1)
    return Fail(WinErrorFromOpenssl(Err(NTE_FAIL)));
  return TRUE;
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  auto ctx = LookupProv(hProv);
  if (!ctx) return Fail(Err(NTE_BAD_UID));
  if (!phKey) return Fail(ERROR_INVALID_PARAMETER);
  // The requested key size sits in the upper 16 bits of the flags: 0x08000000 asks for 2048 bits.
  DWORD bits = dwFlags >> 16;
  bool exportable = dwFlags & CRYPT_EXPORTABLE;
  std::unique_ptr<Key> key;
  // Implementations with their own store generate key pairs there.
  if (DWORD spec = SlotOf(*ctx->impl, Algid); spec && ctx->impl->Store()) {
    if (DWORD err = ctx->impl->Store()->GenerateKey(ctx, spec, Algid, bits, &key)) return Fail(err);
  } else if (spec) {
    UniqueEvpPkey pkey;
    if (DWORD err = ctx->impl->GenerateKeyPair(spec, bits, &pkey)) return Fail(err);
    // The key is stored under the slot's algorithm, even when Algid was the bare AT_ constant.
    if (DWORD err = InstallKeyPair(ctx, spec, ctx->impl->SlotAlgorithm(spec), exportable,
                                   std::move(pkey), &key))
      return Fail(err);
  } else {
    if (!Offers(*ctx, Algid)) return Fail(Err(NTE_BAD_ALGID));
    key = std::make_unique<Key>();
    key->ctx = ctx;
    key->alg = Algid;
    key->exportable = exportable;
    // Secret lengths of 16, 24 and 32 bytes are tried in order; the first that the algorithm
    // accepts and that matches any requested bit count is used.
    for (size_t bytes : {16u, 24u, 32u}) {
      if (SessionKeyBits(Algid, bytes, &key->bits)) continue;
      if (bits && bits != key->bits) continue;
      key->secret.resize(bytes);
      break;
    }
    // If no length fits, the requested size cannot be met.
    if (key->secret.empty()) return Fail(Err(NTE_BAD_FLAGS));
    if (RAND_bytes(key->secret.data(), static_cast<int>(key->secret.size())) != 1)
      return Fail(WinErrorFromOpenssl(Err(NTE_FAIL)));
  }
  *phKey = AddKey(std::move(key));
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  auto ctx = LookupProv(hProv);
  if (!ctx) return Fail(Err(NTE_BAD_UID));
  if (!phUserKey) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<Key> key;
  if (DWORD err = OpenStoredKey(ctx, dwKeySpec, &key)) return Fail(err);
  *phUserKey = AddKey(std::move(key));
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY hKey) { return Keys().Remove(hKey) ? TRUE : Fail(Err(NTE_BAD_KEY)); }

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen) {
  auto key = LookupKey(hKey);
  if (!key) return Fail(Err(NTE_BAD_KEY));
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  // A zero hExpKey means no wrapping key; a nonzero handle that does not resolve is an error.
  auto wrap = hExpKey ? LookupKey(hExpKey) : nullptr;
  if (hExpKey && !wrap) return Fail(Err(NTE_BAD_KEY));
  const Implementation& impl = *key->ctx->impl;
  std::vector<uint8_t> blob;
  DWORD err = 0;
  switch (dwBlobType) {
    case PUBLICKEYBLOB:
      err = key->IsSession() ? Err(NTE_BAD_KEY) : impl.ExportPublicBlob(*key, &blob);
      break;
    case PRIVATEKEYBLOB:
      // A private blob is always exported unwrapped, so a wrapping key is refused.
      if (key->IsSession() || wrap)
        err = Err(NTE_BAD_KEY);
      else if (!key->exportable)
        err = Err(NTE_BAD_KEY_STATE);
      else
        err = impl.ExportPrivateBlob(*key, &blob);
      break;
    case SIMPLEBLOB:
      err = ExportSimpleBlob(*key, wrap.get(), &blob);
      break;
    default:
      err = Err(NTE_BAD_TYPE);
  }
  if (!err) err = CopyOut(blob, pbData, pdwDataLen);
  // The blob may hold private or session key material, so it is wiped whether or not the copy
  // succeeded.
  OPENSSL_cleanse(blob.data(), blob.size());
  return Done(err);
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey) {
  auto ctx = LookupProv(hProv);
  if (!ctx) return Fail(Err(NTE_BAD_UID));
  if (!pbData || !phKey) return Fail(ERROR_INVALID_PARAMETER);
  if (dwDataLen < sizeof(BLOBHEADER)) return Fail(Err(NTE_BAD_DATA));
  auto unwrap = hPubKey ? LookupKey(hPubKey) : nullptr;
  if (hPubKey && !unwrap) return Fail(Err(NTE_BAD_KEY));
  std::span<const uint8_t> blob(pbData, dwDataLen);
  std::unique_ptr<Key> key;
  DWORD err = 0;
  // The blob type is read from the first byte, the bType field of BLOBHEADER.
  switch (pbData[0]) {
    case PUBLICKEYBLOB: {
      key = std::make_unique<Key>();
      key->ctx = ctx;
      err = ctx->impl->ImportPublicBlob(blob, &key->pkey, &key->alg);
      if (!err) key->bits = static_cast<DWORD>(EVP_PKEY_get_bits(key->pkey.get()));
      break;
    }
    case PRIVATEKEYBLOB:
      err = ctx->impl->ImportPrivateBlob(ctx, blob, dwFlags, &key);
      break;
    case SIMPLEBLOB:
      err = ImportSimpleBlob(ctx, blob, unwrap.get(), dwFlags, &key);
      break;
    default:
      err = Err(NTE_BAD_TYPE);
  }
  if (err) return Fail(err);
  *phKey = AddKey(std::move(key));
  return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags) {
  auto key = LookupKey(hKey);
  if (!key) return Fail(Err(NTE_BAD_KEY));
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  switch (dwParam) {
    case KP_ALGID:
      return Done(CopyOut(DwordBytes(key->alg), pbData, pdwDataLen));
    case KP_KEYLEN:
      return Done(CopyOut(DwordBytes(key->bits), pbData, pdwDataLen));
    case KP_BLOCKLEN:
      // Session keys report 128-bit blocks for AES algorithms and 64-bit blocks for the others;
      // key pairs report their key size.
      return Done(
          CopyOut(DwordBytes(key->IsSession() ? (key->alg >= CALG_AES_128 ? 128 : 64) : key->bits),
                  pbData, pdwDataLen));
    case KP_MODE:
      if (!key->IsSession()) return Fail(Err(NTE_BAD_TYPE));
      return Done(CopyOut(DwordBytes(key->mode), pbData, pdwDataLen));
    case KP_CERTIFICATE:
      return Done(GetCertificate(*key, pbData, pdwDataLen));
    default:
      return Fail(Err(NTE_BAD_TYPE));
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  auto key = LookupKey(hKey);
  if (!key) return Fail(Err(NTE_BAD_KEY));
  if (!pbData) return Fail(ERROR_INVALID_PARAMETER);
  if (dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  switch (dwParam) {
    case KP_MODE: {
      if (!key->IsSession()) return Fail(Err(NTE_BAD_TYPE));
      DWORD mode = 0;
      // pbData is read as a DWORD mode value.
      std::memcpy(&mode, pbData, sizeof(mode));
      if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) return Fail(Err(NTE_BAD_DATA));
      key->mode = mode;
      // Dropping the cipher context makes the next operation build a new one with the new mode or
      // IV.
      key->cipher.reset();
      return TRUE;
    }
    case KP_IV: {
      if (!key->IsSession()) return Fail(Err(NTE_BAD_TYPE));
      // The IV is as long as one block: 16 bytes for AES, 8 for the others.
      size_t block = key->alg >= CALG_AES_128 ? 16 : 8;
      key->iv.assign(pbData, pbData + block);
      key->cipher.reset();
      return TRUE;
    }
    case KP_CERTIFICATE:
      return Done(SetCertificate(*key, pbData));
    default:
      return Fail(Err(NTE_BAD_TYPE));
  }
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen) {
  auto key = LookupKey(hKey);
  if (!key) return Fail(Err(NTE_BAD_KEY));
  if (hHash || dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  if (!pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  size_t need = 0;
  if (key->IsSession()) {
    size_t block = key->alg >= CALG_AES_128 ? 16 : 8;
    // The final call makes room for padding up to the next whole block, adding a full block when
    // the data is already aligned: 10 bytes become 16, and 16 AES bytes become 32.
    need = Final ? *pdwDataLen + block - *pdwDataLen % block : *pdwDataLen;
  } else {
    // A public-key encryption always produces output of the key's size.
    need = static_cast<size_t>(EVP_PKEY_get_size(key->pkey.get()));
  }
  // A null buffer is a size query and returns TRUE; a buffer that is too small fails with
  // ERROR_MORE_DATA and the needed size.
  if (!pbData || dwBufLen < need) {
    *pdwDataLen = static_cast<DWORD>(need);
    return pbData ? Fail(ERROR_MORE_DATA) : TRUE;
  }
  std::vector<uint8_t> data(pbData, pbData + *pdwDataLen);
  DWORD err = 0;
  if (key->IsSession()) {
    err = SessionCrypt(*key, true, Final, &data);
  } else {
    std::vector<uint8_t> cipher;
    err = key->ctx->impl->Encrypt(key->pkey.get(), data, &cipher);
    // The plaintext copy is wiped once it has been encrypted.
    OPENSSL_cleanse(data.data(), data.size());
    data = std::move(cipher);
  }
  if (err) return Fail(err);
  std::memcpy(pbData, data.data(), data.size());
  *pdwDataLen = static_cast<DWORD>(data.size());
  return TRUE;
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen) {
  auto key = LookupKey(hKey);
  if (!key) return Fail(Err(NTE_BAD_KEY));
  if (hHash || dwFlags) return Fail(Err(NTE_BAD_FLAGS));
  if (!pbData || !pdwDataLen) return Fail(ERROR_INVALID_PARAMETER);
  // The data is decrypted in place, and the plaintext then overwrites the start of the caller's
  // buffer.
  std::vector<uint8_t> data(pbData, pbData + *pdwDataLen);
  DWORD err = 0;
  if (key->IsSession()) {
    err = SessionCrypt(*key, false, Final, &data);
  } else {
    std::vector<uint8_t> plain;
    err = key->ctx->impl->Decrypt(key->pkey.get(), data, &plain);
    data = std::move(plain);
  }
  if (err) return Fail(err);
  std::memcpy(pbData, data.data(), data.size());
  *pdwDataLen = static_cast<DWORD>(data.size());
  // The working copy of the plaintext is wiped after it has been handed back.
  OPENSSL_cleanse(data.data(), data.size());
  return TRUE;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              CERT_PUBLIC_KEY_INFO* pInfo, DWORD* pcbInfo) {
  auto ctx = LookupProv(hCryptProv);
  if (!ctx) return Fail(Err(NTE_BAD_UID));
  // The encoding type must include X509_ASN_ENCODING.
  if (!pcbInfo || !(dwCertEncodingType & X509_ASN_ENCODING)) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<Key> key;
  if (DWORD err = OpenStoredKey(ctx, dwKeySpec, &key)) return Fail(err);
  PublicKeyInfoParts parts;
  // Going through the decoded-key cache means repeated exports of the same stored key reuse one
  // encoding.
  if (DWORD err = Decoded().PublicInfo(key->pkey.get(), &parts)) return Fail(err);
  return Done(LayOutPublicKeyInfo(parts, pInfo, pcbInfo));
}
