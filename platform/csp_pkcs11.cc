// The pkcs11 CSP: a provider over PKCS#11 tokens. Each private or public key
// object with a CKA_ID is a container; its one key pair answers both key
// slots, and the certificate object with the same CKA_ID is its
// KP_CERTIFICATE. Private keys stay in the token: signing and decryption run
// there, and a key object here carries only the public half plus where the
// private half is (as the EVP_PKEY's ex_data).
#include "platform/csp_pkcs11.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace venk::platform::csp::p11 {
namespace {

constexpr DWORD kDefaultBits = 2048;
// What tokens commonly generate; the slot's PP_ENUMALGS_EX range is the CSPs' own.
constexpr DWORD kMinBits = 1024;
constexpr DWORD kMaxBits = 4096;

// Where a key object's private half lives.
struct TokenKeyRef {
  std::shared_ptr<Module> module;
  CK_SLOT_ID slot = 0;
  std::string serial;
  std::vector<uint8_t> id;
  bool silent = false;
  // The private key object once found, and the session it was found in: a
  // token taken out and put back may number its objects anew, so in another
  // session it is looked up again. Used under the module's lock.
  mutable CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
  mutable uint64_t privateKeySession = 0;
};

void FreeRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TokenKeyRef*>(ptr);
}
int RefIndex() {
  static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeRef);
  return index;
}
const TokenKeyRef* RefOf(EVP_PKEY* key) {
  return key ? static_cast<const TokenKeyRef*>(EVP_PKEY_get_ex_data(key, RefIndex())) : nullptr;
}

// A container found on a token: which module, slot and token, and its CKA_ID.
struct Found {
  std::shared_ptr<Module> module;
  CK_SLOT_ID slot = 0;
  std::string serial;
  std::vector<uint8_t> id;
};

// Runs `body(token)` on each present token of the provider's modules, with
// that module's lock held, until it returns true. kNoSmartcard when no module
// has a token.
template <typename Body>
DWORD ForEachToken(const ProviderEntry& provider, Body body) {
  std::vector<std::shared_ptr<Module>> modules;
  if (DWORD err = ModulesOf(provider, &modules)) return err;
  bool any = false;
  for (const auto& module : modules) {
    std::lock_guard lock(module->mutex);
    std::vector<Token> tokens;
    if (TokensOf(*module, &tokens)) continue;
    for (const Token& token : tokens) {
      any = true;
      if (body(module, token)) return 0;
    }
  }
  return any ? 0 : kNoSmartcard;
}

// The classes whose CKA_ID makes a container. A token that asks for a login
// may hide its private keys until then, so there a certificate stands for the
// key it was stored with; a token without login (a list of trusted
// certificates) has no keys behind its certificates.
std::vector<CK_OBJECT_CLASS> ContainerClasses(const Token& token) {
  if (token.flags & CKF_LOGIN_REQUIRED) return {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE};
  return {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY};
}

bool HasKeyObject(const Token& token, const std::vector<uint8_t>& id) {
  std::vector<CK_OBJECT_HANDLE> objects;
  for (CK_OBJECT_CLASS cls : ContainerClasses(token))
    if (FindObjects(token, cls, &id, &objects, 1) == 0 && !objects.empty()) return true;
  return false;
}

// NTE_BAD_KEYSET when no token has the container, kNoSmartcard without tokens.
DWORD Resolve(const ProviderEntry& provider, const std::string& name, Found* out) {
  const auto ids = IdsOfName(name);
  bool found = false;
  DWORD err = ForEachToken(provider, [&](const std::shared_ptr<Module>& module, const Token& t) {
    for (const auto& id : ids) {
      if (!HasKeyObject(t, id)) continue;
      *out = {module, t.slot, t.serial, id};
      found = true;
      return true;
    }
    return false;
  });
  if (err) return err;
  return found ? 0 : Err(NTE_BAD_KEYSET);
}

// Containers created in this process and not yet given a key pair: a token
// has no object for a container without keys.
std::mutex& PendingMutex() {
  static std::mutex m;
  return m;
}
std::set<std::pair<std::string, std::string>>& Pending() {
  static std::set<std::pair<std::string, std::string>> pending;
  return pending;
}
std::pair<std::string, std::string> PendingKey(const Context& ctx) {
  return {Utf8Of(ctx.provider.name), ctx.container};
}
bool IsPending(const Context& ctx) {
  std::lock_guard lock(PendingMutex());
  return Pending().count(PendingKey(ctx)) != 0;
}

UniqueEvpPkey RsaPublic(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e) {
  UniqueBignum bn(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  UniqueBignum be(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return nullptr;
  UniqueParams params(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return UniqueEvpPkey(key);
}

// The public half of a container: its public key object, else its
// certificate, else the public parts of the private key object.
UniqueEvpPkey PublicKeyOf(const Token& token, const std::vector<uint8_t>& id) {
  auto rsaOf = [&](CK_OBJECT_CLASS cls) -> UniqueEvpPkey {
    std::vector<CK_OBJECT_HANDLE> objects;
    std::vector<uint8_t> n, e;
    if (FindObjects(token, cls, &id, &objects, 1) || objects.empty() ||
        ReadAttribute(token, objects[0], CKA_MODULUS, &n) ||
        ReadAttribute(token, objects[0], CKA_PUBLIC_EXPONENT, &e))
      return nullptr;
    return RsaPublic(n, e);
  };
  if (auto key = rsaOf(CKO_PUBLIC_KEY)) return key;
  std::vector<CK_OBJECT_HANDLE> certs;
  std::vector<uint8_t> der;
  if (FindObjects(token, CKO_CERTIFICATE, &id, &certs, 1) == 0 && !certs.empty() &&
      ReadAttribute(token, certs[0], CKA_VALUE, &der) == 0) {
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) return UniqueEvpPkey(X509_get_pubkey(cert.get()));
  }
  return rsaOf(CKO_PRIVATE_KEY);
}

// The token of a key object, its session open again.
DWORD TokenOf(const TokenKeyRef& ref, Token* token) {
  return Reopen(*ref.module, ref.slot, ref.serial, token);
}

// The private key object of a key, logging in when the token hides it.
DWORD PrivateKeyOf(const TokenKeyRef& ref, const Token& token, CK_OBJECT_HANDLE* out) {
  if (ref.privateKey != CK_INVALID_HANDLE && ref.privateKeySession == token.sessionNumber) {
    *out = ref.privateKey;
    return 0;
  }
  std::vector<CK_OBJECT_HANDLE> objects;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (DWORD err = FindObjects(token, CKO_PRIVATE_KEY, &ref.id, &objects, 1)) return err;
    if (!objects.empty()) {
      *out = ref.privateKey = objects[0];
      ref.privateKeySession = token.sessionNumber;
      return 0;
    }
    if (attempt == 0)
      if (DWORD err = Login(token, ref.silent)) return err;
  }
  return Err(NTE_NO_KEY);
}

// Runs one operation with the private key, logging in and retrying once when
// the token asks for it.
template <typename Op>
DWORD WithPrivateKey(EVP_PKEY* key, Op op) {
  const TokenKeyRef* ref = RefOf(key);
  if (!ref) return Err(NTE_BAD_KEY);
  std::lock_guard lock(ref->module->mutex);
  Token token;
  if (DWORD err = TokenOf(*ref, &token)) return err;
  CK_RV rv = CKR_OK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CK_OBJECT_HANDLE object = 0;
    if (DWORD err = PrivateKeyOf(*ref, token, &object)) return err;
    rv = op(token, object);
    if (rv == CKR_USER_NOT_LOGGED_IN) {
      if (DWORD err = Login(token, ref->silent)) return err;
      rv = op(token, object);
    }
    if (rv != CKR_KEY_HANDLE_INVALID && rv != CKR_OBJECT_HANDLE_INVALID) break;
    ref->privateKey = CK_INVALID_HANDLE;  // found again on the second round
  }
  return ErrorOf(rv, Err(NTE_FAIL));
}

// PKCS#1 DigestInfo of a finished digest.
DWORD DigestInfo(ALG_ID hashAlg, std::span<const uint8_t> digest, std::vector<uint8_t>* out) {
  const EVP_MD* md = DigestOf(hashAlg);
  if (!md || hashAlg == CALG_SM3) return Err(NTE_BAD_ALGID);
  if (digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) return Err(NTE_BAD_HASH);
  std::unique_ptr<X509_SIG, OsslDeleter<X509_SIG, X509_SIG_free>> sig(X509_SIG_new());
  if (!sig) return Err(NTE_NO_MEMORY);
  X509_ALGOR* algor = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(sig.get(), &algor, &value);
  if (!X509_ALGOR_set0(algor, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) ||
      !ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size())))
    return WinErrorFromOpenssl(Err(NTE_FAIL));
  unsigned char* der = nullptr;
  int len = i2d_X509_SIG(sig.get(), &der);
  if (len <= 0) return WinErrorFromOpenssl(Err(NTE_FAIL));
  out->assign(der, der + len);
  OPENSSL_free(der);
  return 0;
}

// One CKM_RSA_PKCS operation of the token's (a signature or a decryption):
// `in` goes to the token, the result comes back big-endian.
template <auto Init, auto Run>
DWORD RsaPkcs(EVP_PKEY* key, std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  out->assign(static_cast<size_t>(EVP_PKEY_get_size(key)), 0);
  return WithPrivateKey(key, [&](const Token& t, CK_OBJECT_HANDLE o) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG size = out->size();
    CK_RV rv = (t.f()->*Init)(t.session, &mech, o);
    if (rv == CKR_OK)
      rv = (t.f()->*Run)(t.session, const_cast<uint8_t*>(in.data()), in.size(), out->data(), &size);
    if (rv == CKR_OK) out->resize(std::min<size_t>(size, out->size()));
    return rv;
  });
}

// What the store keeps for a context: its container's place, and the public
// half once read, carrying where its private half is.
struct ContextState {
  Found found;
  UniqueEvpPkey pkey;
};

DWORD AttachRef(const Found& found, bool silent, EVP_PKEY* pkey) {
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return Err(NTE_BAD_KEY);
  auto* ref = new TokenKeyRef{found.module, found.slot, found.serial, found.id, silent};
  if (!EVP_PKEY_set_ex_data(pkey, RefIndex(), ref)) {
    delete ref;
    return WinErrorFromOpenssl(Err(NTE_NO_MEMORY));
  }
  return 0;
}

std::unique_ptr<Key> MakeKey(const std::shared_ptr<Context>& ctx, DWORD spec, EVP_PKEY* pkey) {
  auto key = std::make_unique<Key>();
  key->ctx = ctx;
  key->alg = spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  key->bits = static_cast<DWORD>(EVP_PKEY_get_bits(pkey));
  key->exportable = false;
  key->spec = spec;
  EVP_PKEY_up_ref(pkey);
  key->pkey.reset(pkey);
  return key;
}

class TokenStore : public ContainerStore {
 public:
  DWORD List(const Context& ctx, std::vector<std::string>* names) const override {
    names->clear();
    return ForEachToken(ctx.provider, [&](const std::shared_ptr<Module>&, const Token& t) {
      for (CK_OBJECT_CLASS cls : ContainerClasses(t)) {
        std::vector<CK_OBJECT_HANDLE> objects;
        if (FindObjects(t, cls, nullptr, &objects)) continue;
        for (CK_OBJECT_HANDLE o : objects) {
          std::vector<uint8_t> id;
          if (ReadAttribute(t, o, CKA_ID, &id) || id.empty()) continue;
          std::string name = NameOfId(id);
          if (std::find(names->begin(), names->end(), name) == names->end())
            names->push_back(std::move(name));
        }
      }
      return false;
    });
  }

  DWORD Exists(Context& ctx) const override {
    if (IsPending(ctx)) return 0;
    auto state = std::make_shared<ContextState>();
    if (DWORD err = Resolve(ctx.provider, ctx.container, &state->found)) return err;
    ctx.storeState = std::move(state);
    return 0;
  }

  DWORD Create(const Context& ctx) const override {
    if (IdsOfName(ctx.container).empty()) return Err(NTE_BAD_KEYSET_PARAM);
    Found found;
    DWORD err = Resolve(ctx.provider, ctx.container, &found);
    if (!err || IsPending(ctx)) return Err(NTE_EXISTS);
    if (err != Err(NTE_BAD_KEYSET)) return err;
    std::lock_guard lock(PendingMutex());
    Pending().insert(PendingKey(ctx));
    return 0;
  }

  DWORD Delete(const Context& ctx) const override {
    {
      std::lock_guard lock(PendingMutex());
      if (Pending().erase(PendingKey(ctx))) return 0;
    }
    Found found;
    if (DWORD err = Resolve(ctx.provider, ctx.container, &found)) return err;
    std::lock_guard lock(found.module->mutex);
    Token token;
    if (DWORD err = Reopen(*found.module, found.slot, found.serial, &token)) return err;
    if (DWORD err = Login(token, ctx.silent)) return err;
    for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      std::vector<CK_OBJECT_HANDLE> objects;
      if (DWORD err = FindObjects(token, cls, &found.id, &objects)) return err;
      for (CK_OBJECT_HANDLE o : objects)
        if (CK_RV rv = token.f()->C_DestroyObject(token.session, o))
          return ErrorOf(rv, Err(NTE_FAIL));
    }
    return 0;
  }

  DWORD OpenKey(const std::shared_ptr<Context>& ctx, DWORD spec,
                std::unique_ptr<Key>* out) const override {
    if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return Err(NTE_BAD_KEY);
    auto state = std::static_pointer_cast<ContextState>(ctx->storeState);
    if (!state) {
      state = std::make_shared<ContextState>();
      if (DWORD err = Resolve(ctx->provider, ctx->container, &state->found))
        return err == Err(NTE_BAD_KEYSET) ? Err(NTE_NO_KEY) : err;
      ctx->storeState = state;
    }
    if (!state->pkey) {
      const Found& found = state->found;
      UniqueEvpPkey pkey;
      {
        std::lock_guard lock(found.module->mutex);
        Token token;
        if (DWORD err = Reopen(*found.module, found.slot, found.serial, &token)) return err;
        pkey = PublicKeyOf(token, found.id);
        if (!pkey) {
          // Nothing public to read: the private key object, after login.
          if (DWORD err = Login(token, ctx->silent)) return err;
          pkey = PublicKeyOf(token, found.id);
        }
      }
      if (!pkey) return Err(NTE_BAD_KEY);
      if (DWORD err = AttachRef(found, ctx->silent, pkey.get())) return err;
      state->pkey = std::move(pkey);
    }
    *out = MakeKey(ctx, spec, state->pkey.get());
    return 0;
  }

  DWORD GenerateKey(const std::shared_ptr<Context>& ctx, DWORD spec, DWORD bits,
                    std::unique_ptr<Key>* out) const override {
    if (bits == 0) bits = kDefaultBits;
    if (bits < kMinBits || bits > kMaxBits || bits % 8 != 0) return Err(NTE_BAD_FLAGS);
    Found existing;
    DWORD err = Resolve(ctx->provider, ctx->container, &existing);
    // A token's key pair is never replaced: it may be the only copy.
    if (!err) return Err(NTE_EXISTS);
    if (err != Err(NTE_BAD_KEYSET)) return err;
    if (!IsPending(*ctx)) return Err(NTE_BAD_KEYSET);
    std::vector<uint8_t> id(ctx->container.begin(), ctx->container.end());
    Found found;
    DWORD genErr = kNoSmartcard;
    err = ForEachToken(ctx->provider, [&](const std::shared_ptr<Module>& module, const Token& t) {
      if (t.flags & CKF_WRITE_PROTECTED) return false;
      genErr = Generate(t, id, ctx->container, spec, bits, ctx->silent);
      if (genErr == 0) found = {module, t.slot, t.serial, id};
      return true;
    });
    if (err) return err;
    if (genErr) return genErr;
    {
      std::lock_guard lock(PendingMutex());
      Pending().erase(PendingKey(*ctx));
    }
    auto state = std::make_shared<ContextState>();
    state->found = found;
    ctx->storeState = std::move(state);
    return OpenKey(ctx, spec, out);
  }

  DWORD ReadCertificate(const Key& key, std::vector<uint8_t>* der) const override {
    const TokenKeyRef* ref = RefOf(key.pkey.get());
    if (!ref) return Err(NTE_BAD_KEY);
    std::lock_guard lock(ref->module->mutex);
    Token token;
    if (DWORD err = TokenOf(*ref, &token)) return err;
    std::vector<CK_OBJECT_HANDLE> certs;
    if (DWORD err = FindObjects(token, CKO_CERTIFICATE, &ref->id, &certs, 1)) return err;
    if (certs.empty()) return Err(NTE_NOT_FOUND);
    return ReadAttribute(token, certs[0], CKA_VALUE, der);
  }

  DWORD WriteCertificate(const Key& key, std::span<const uint8_t> der) const override {
    const TokenKeyRef* ref = RefOf(key.pkey.get());
    if (!ref) return Err(NTE_BAD_KEY);
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
    // The certificate must be the key's: a token keeps them together by id.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.pkey.get()) != 1) return Err(NTE_BAD_KEY);
    std::vector<uint8_t> subject, issuer, serial;
    if (!Der(i2d_X509_NAME, X509_get_subject_name(cert.get()), &subject) ||
        !Der(i2d_X509_NAME, X509_get_issuer_name(cert.get()), &issuer) ||
        !Der(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert.get()), &serial))
      return WinErrorFromOpenssl(Err(NTE_BAD_DATA));
    std::lock_guard lock(ref->module->mutex);
    Token token;
    if (DWORD err = TokenOf(*ref, &token)) return err;
    if (DWORD err = Login(token, ref->silent)) return err;
    std::vector<CK_OBJECT_HANDLE> old;
    if (DWORD err = FindObjects(token, CKO_CERTIFICATE, &ref->id, &old)) return err;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    std::string label = key.ctx->container;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_ID, const_cast<uint8_t*>(ref->id.data()), ref->id.size()},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_ISSUER, issuer.data(), issuer.size()},
        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
        {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
    };
    CK_OBJECT_HANDLE created = 0;
    CK_RV rv = token.f()->C_CreateObject(token.session, tmpl, std::size(tmpl), &created);
    if (rv != CKR_OK) return ErrorOf(rv, Err(NTE_FAIL));
    // The old certificate goes only once the new one is written.
    for (CK_OBJECT_HANDLE o : old) token.f()->C_DestroyObject(token.session, o);
    return 0;
  }

 private:
  template <typename T>
  static bool Der(int (*i2d)(const T*, unsigned char**), const T* value,
                  std::vector<uint8_t>* out) {
    unsigned char* der = nullptr;
    int len = i2d(value, &der);
    if (len <= 0) return false;
    out->assign(der, der + len);
    OPENSSL_free(der);
    return true;
  }

  static DWORD Generate(const Token& token, const std::vector<uint8_t>& id,
                        const std::string& label, DWORD spec, DWORD bits, bool silent) {
    if (DWORD err = Login(token, silent)) return err;
    CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG modulusBits = bits;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BBOOL exchange = spec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
    auto* idp = const_cast<uint8_t*>(id.data());
    auto* labelp = const_cast<char*>(label.data());
    CK_ATTRIBUTE pub[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_ID, idp, id.size()},
        {CKA_LABEL, labelp, label.size()},
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
        {CKA_VERIFY, &yes, sizeof(yes)},
        {CKA_ENCRYPT, &exchange, sizeof(exchange)},
    };
    CK_ATTRIBUTE priv[] = {
        {CKA_TOKEN, &yes, sizeof(yes)},     {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_SENSITIVE, &yes, sizeof(yes)}, {CKA_EXTRACTABLE, &no, sizeof(no)},
        {CKA_ID, idp, id.size()},           {CKA_LABEL, labelp, label.size()},
        {CKA_SIGN, &yes, sizeof(yes)},      {CKA_DECRYPT, &exchange, sizeof(exchange)},
    };
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    CK_RV rv = token.f()->C_GenerateKeyPair(token.session, &mech, pub, std::size(pub), priv,
                                            std::size(priv), &hPub, &hPriv);
    return ErrorOf(rv, Err(NTE_FAIL));
  }
};

class Pkcs11 : public Implementation {
 public:
  DWORD ImpType() const override { return CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE; }
  std::span<const PROV_ENUMALGS_EX> Algorithms(DWORD provType) const override {
    return RsaAlgorithms(provType == PROV_RSA_AES);
  }
  bool KeepsCertificates() const override { return true; }
  const ContainerStore* Store() const override { return &store_; }

  ALG_ID SlotAlgorithm(DWORD spec) const override {
    return spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  }
  DWORD GenerateKeyPair(DWORD, DWORD, UniqueEvpPkey*) const override {
    return Err(NTE_BAD_TYPE);  // generated in the token, through the store
  }

  DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                   std::vector<uint8_t>* signature) const override {
    std::vector<uint8_t> info;
    if (DWORD err = DigestInfo(hashAlg, digest, &info)) return err;
    if (DWORD err =
            RsaPkcs<&CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign>(key, info, signature))
      return err;
    *signature = Reversed(*signature);
    return 0;
  }

  DWORD VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                     std::span<const uint8_t> signature) const override {
    return Software().VerifyDigest(key, hashAlg, digest, signature);
  }
  DWORD Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain,
                std::vector<uint8_t>* cipher) const override {
    return Software().Encrypt(key, plain, cipher);
  }
  DWORD Decrypt(EVP_PKEY* key, std::span<const uint8_t> cipher,
                std::vector<uint8_t>* plain) const override {
    if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) return Err(NTE_BAD_DATA);
    return RsaPkcs<&CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt>(
        key, Reversed(cipher), plain);
  }

  DWORD ExportPublicBlob(const Key& key, std::vector<uint8_t>* blob) const override {
    return RsaPublicBlob(key.pkey.get(), key.alg, blob);
  }
  DWORD ExportPrivateBlob(const Key&, std::vector<uint8_t>*) const override {
    return Err(NTE_BAD_KEY_STATE);  // private keys never leave the token
  }
  DWORD ImportPublicBlob(std::span<const uint8_t> blob, UniqueEvpPkey* out,
                         ALG_ID* alg) const override {
    return RsaFromPublicBlob(blob, out, alg);
  }
  DWORD ImportPrivateBlob(const std::shared_ptr<Context>&, std::span<const uint8_t>, DWORD,
                          std::unique_ptr<Key>*) const override {
    return Err(NTE_BAD_TYPE);
  }

 private:
  static const Implementation& Software() { return *ImplementationOf(Impl::kSoftwareRsa); }
  TokenStore store_;
};

}  // namespace
}  // namespace venk::platform::csp::p11

namespace venk::platform::csp {
const Implementation* Pkcs11Implementation() {
  static const p11::Pkcs11 impl;
  return &impl;
}
}  // namespace venk::platform::csp
