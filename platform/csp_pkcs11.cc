// The pkcs11 CSP: a provider over PKCS#11 tokens. Each private or public key
// object with a CKA_ID is a container; its one key pair answers both key
// slots, and the certificate object with the same CKA_ID is its
// KP_CERTIFICATE. Private keys stay in the token: signing and decryption run
// there, and a key object here carries only the public half plus where the
// private half is (as the EVP_PKEY's ex_data).
//
// Key pairs are RSA or EC. An EC signature leaves the CSP as the SM2 token's
// do: r then s, each as wide as the curve's order and least significant byte
// first. PKCS#11 names no SM2 mechanism (each vendor numbers its own), so a
// key on the SM2 curve is shown but never signs: ECDSA with it would be a
// signature no SM2 verifier accepts.
#include "platform/csp_pkcs11.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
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

// The curves a token is asked to generate on, by CryptGenKey's key length.
struct Curve {
  DWORD bits;
  int nid;
};
constexpr Curve kCurves[] = {
    {256, NID_X9_62_prime256v1},
    {384, NID_secp384r1},
    {521, NID_secp521r1},
};
constexpr DWORD kDefaultCurveBits = 256;

enum class Family { kRsa, kEc, kSm2, kOther };

Family FamilyOf(EVP_PKEY* key) {
  if (!key) return Family::kOther;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return Family::kRsa;
  if (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2")) return Family::kOther;
  char group[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     nullptr) != 1)
    return Family::kOther;  // explicit curve parameters: no token names them
  return std::strcmp(group, "SM2") == 0 ? Family::kSm2 : Family::kEc;
}

// Bytes of one EC signature half: the size of the curve's order.
size_t EcHalf(EVP_PKEY* key) { return (static_cast<size_t>(EVP_PKEY_get_bits(key)) + 7) / 8; }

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

}  // namespace

UniqueEvpPkey EcPublic(std::span<const uint8_t> params, std::span<const uint8_t> ecPoint) {
  // Only a named curve: a token's explicit parameters would be a curve of
  // its own choosing.
  const unsigned char* p = params.data();
  UniqueAsn1Object curve(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size())));
  if (!curve || p != params.data() + params.size()) return nullptr;
  const int nid = OBJ_obj2nid(curve.get());
  const char* group = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  if (!group) return nullptr;
  // CKA_EC_POINT is the DER OCTET STRING of the point; some tokens give the
  // bare point.
  std::span<const uint8_t> point = ecPoint;
  p = ecPoint.data();
  std::unique_ptr<ASN1_OCTET_STRING, OsslDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>
      wrapped(d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(ecPoint.size())));
  if (wrapped && p == ecPoint.data() + ecPoint.size())
    point = {ASN1_STRING_get0_data(wrapped.get()),
             static_cast<size_t>(ASN1_STRING_length(wrapped.get()))};
  UniqueParamBld bld(OSSL_PARAM_BLD_new());
  if (point.empty() || !bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return nullptr;
  UniqueParams built(OSSL_PARAM_BLD_to_param(bld.get()));
  UniqueEvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, nid == NID_sm2 ? "SM2" : "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!built || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, built.get()) <= 0)
    return nullptr;
  UniqueEvpPkey key(raw);
  // Importing takes the point at infinity too; the quick check refuses it
  // and any point off the curve (the named curves here have cofactor 1, so
  // the full check's multiplication by the order would add nothing).
  UniqueEvpPkeyCtx check(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
  return key;
}

namespace {

// The public half of a key object, from the attributes of its key type.
UniqueEvpPkey KeyOfObject(const Token& token, CK_OBJECT_HANDLE object) {
  std::vector<uint8_t> type, a, b;
  CK_KEY_TYPE keyType = CKK_RSA;
  if (ReadAttribute(token, object, CKA_KEY_TYPE, &type) == 0 && type.size() == sizeof(keyType))
    std::memcpy(&keyType, type.data(), sizeof(keyType));
  if (keyType == CKK_EC) {
    if (ReadAttribute(token, object, CKA_EC_PARAMS, &a) ||
        ReadAttribute(token, object, CKA_EC_POINT, &b))
      return nullptr;
    return EcPublic(a, b);
  }
  if (keyType != CKK_RSA || ReadAttribute(token, object, CKA_MODULUS, &a) ||
      ReadAttribute(token, object, CKA_PUBLIC_EXPONENT, &b))
    return nullptr;
  return RsaPublic(a, b);
}

// The public half of a container: its public key object, else its
// certificate, else the public parts of the private key object.
UniqueEvpPkey PublicKeyOf(const Token& token, const std::vector<uint8_t>& id) {
  auto keyOf = [&](CK_OBJECT_CLASS cls) -> UniqueEvpPkey {
    std::vector<CK_OBJECT_HANDLE> objects;
    if (FindObjects(token, cls, &id, &objects, 1) || objects.empty()) return nullptr;
    return KeyOfObject(token, objects[0]);
  };
  if (auto key = keyOf(CKO_PUBLIC_KEY)) return key;
  std::vector<CK_OBJECT_HANDLE> certs;
  std::vector<uint8_t> der;
  if (FindObjects(token, CKO_CERTIFICATE, &id, &certs, 1) == 0 && !certs.empty() &&
      ReadAttribute(token, certs[0], CKA_VALUE, &der) == 0) {
    const unsigned char* p = der.data();
    UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert) return UniqueEvpPkey(X509_get_pubkey(cert.get()));
  }
  return keyOf(CKO_PRIVATE_KEY);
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

// ECDSA in the token over a finished digest (CKM_ECDSA hashes nothing
// itself); the token's r || s, each big-endian, comes back with each half
// turned least significant byte first.
DWORD EcdsaSign(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                std::vector<uint8_t>* signature) {
  const EVP_MD* md = DigestOf(hashAlg);
  if (!md || hashAlg == CALG_SM3) return Err(NTE_BAD_ALGID);
  if (digest.size() != static_cast<size_t>(EVP_MD_get_size(md))) return Err(NTE_BAD_HASH);
  const size_t half = EcHalf(key);
  std::vector<uint8_t> raw(2 * half);
  DWORD err = WithPrivateKey(key, [&](const Token& t, CK_OBJECT_HANDLE o) {
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    CK_ULONG size = raw.size();
    CK_RV rv = t.f()->C_SignInit(t.session, &mech, o);
    if (rv == CKR_OK)
      rv = t.f()->C_Sign(t.session, const_cast<uint8_t*>(digest.data()), digest.size(), raw.data(),
                         &size);
    if (rv == CKR_OK && size != raw.size()) rv = CKR_GENERAL_ERROR;
    return rv;
  });
  if (err) return err;
  signature->resize(raw.size());
  std::reverse_copy(raw.begin(), raw.begin() + static_cast<long>(half), signature->begin());
  std::reverse_copy(raw.begin() + static_cast<long>(half), raw.end(),
                    signature->begin() + static_cast<long>(half));
  return 0;
}

DWORD EcdsaVerify(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                  std::span<const uint8_t> signature) {
  const EVP_MD* md = DigestOf(hashAlg);
  if (!md || hashAlg == CALG_SM3) return Err(NTE_BAD_ALGID);
  return VerifyReversedRs(key, digest, signature, EcHalf(key));
}

// Whether the token offers a mechanism for what `flags` asks.
bool OffersMechanism(const Token& token, CK_MECHANISM_TYPE mech, CK_FLAGS flags) {
  CK_MECHANISM_INFO info{};
  return token.f()->C_GetMechanismInfo(token.slot, mech, &info) == CKR_OK &&
         (info.flags & flags) == flags;
}

// What the store keeps for a context: its container's place, and the public
// half once read, carrying where its private half is.
struct ContextState {
  Found found;
  UniqueEvpPkey pkey;
};

DWORD AttachRef(const Found& found, bool silent, EVP_PKEY* pkey) {
  if (FamilyOf(pkey) == Family::kOther) return Err(NTE_BAD_KEY);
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
  const bool sign = spec == AT_SIGNATURE;
  switch (FamilyOf(pkey)) {
    case Family::kEc:
      key->alg = sign ? CALG_ECDSA : CALG_ECDH;
      break;
    case Family::kSm2:
      key->alg = sign ? CALG_SM2_SIGN : CALG_SM2_KEYX;
      break;
    default:
      key->alg = sign ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  }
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

  DWORD GenerateKey(const std::shared_ptr<Context>& ctx, DWORD spec, ALG_ID alg, DWORD bits,
                    std::unique_ptr<Key>* out) const override {
    // No SM2 mechanism to sign with, so no SM2 key pair is made (see above).
    if (alg == CALG_SM2_SIGN || alg == CALG_SM2_KEYX) return Err(NTE_BAD_ALGID);
    int curve = NID_undef;
    if (alg == CALG_ECDSA || alg == CALG_ECDH) {
      if (bits == 0) bits = kDefaultCurveBits;
      for (const Curve& c : kCurves)
        if (c.bits == bits) curve = c.nid;
      if (curve == NID_undef) return Err(NTE_BAD_FLAGS);
    } else {
      if (bits == 0) bits = kDefaultBits;
      if (bits < kMinBits || bits > kMaxBits || bits % 8 != 0) return Err(NTE_BAD_FLAGS);
    }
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
      genErr = curve == NID_undef ? Generate(t, id, ctx->container, spec, bits, ctx->silent)
                                  : GenerateEc(t, id, ctx->container, spec, curve, ctx->silent);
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

  // A key pair made in the token, never to leave it: the attributes every
  // key pair has here, then the key type's own (`pubExtra`, `privExtra`).
  static DWORD GenerateKeyPairIn(const Token& token, CK_MECHANISM_TYPE mechanism,
                                 const std::vector<uint8_t>& id, const std::string& label,
                                 std::span<const CK_ATTRIBUTE> pubExtra,
                                 std::span<const CK_ATTRIBUTE> privExtra) {
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    auto* idp = const_cast<uint8_t*>(id.data());
    auto* labelp = const_cast<char*>(label.data());
    std::vector<CK_ATTRIBUTE> pub = {
        {CKA_TOKEN, &yes, sizeof(yes)},  {CKA_PRIVATE, &no, sizeof(no)},
        {CKA_ID, idp, id.size()},        {CKA_LABEL, labelp, label.size()},
        {CKA_VERIFY, &yes, sizeof(yes)},
    };
    std::vector<CK_ATTRIBUTE> priv = {
        {CKA_TOKEN, &yes, sizeof(yes)},     {CKA_PRIVATE, &yes, sizeof(yes)},
        {CKA_SENSITIVE, &yes, sizeof(yes)}, {CKA_EXTRACTABLE, &no, sizeof(no)},
        {CKA_ID, idp, id.size()},           {CKA_LABEL, labelp, label.size()},
        {CKA_SIGN, &yes, sizeof(yes)},
    };
    pub.insert(pub.end(), pubExtra.begin(), pubExtra.end());
    priv.insert(priv.end(), privExtra.begin(), privExtra.end());
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
    CK_RV rv = token.f()->C_GenerateKeyPair(token.session, &mech, pub.data(), pub.size(),
                                            priv.data(), priv.size(), &hPub, &hPriv);
    return ErrorOf(rv, Err(NTE_FAIL));
  }

  static DWORD Generate(const Token& token, const std::vector<uint8_t>& id,
                        const std::string& label, DWORD spec, DWORD bits, bool silent) {
    if (DWORD err = Login(token, silent)) return err;
    CK_ULONG modulusBits = bits;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_BBOOL exchange = spec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
    const CK_ATTRIBUTE pub[] = {
        {CKA_MODULUS_BITS, &modulusBits, sizeof(modulusBits)},
        {CKA_PUBLIC_EXPONENT, exponent, sizeof(exponent)},
        {CKA_ENCRYPT, &exchange, sizeof(exchange)},
    };
    const CK_ATTRIBUTE priv[] = {{CKA_DECRYPT, &exchange, sizeof(exchange)}};
    return GenerateKeyPairIn(token, CKM_RSA_PKCS_KEY_PAIR_GEN, id, label, pub, priv);
  }

  static DWORD GenerateEc(const Token& token, const std::vector<uint8_t>& id,
                          const std::string& label, DWORD spec, int curve, bool silent) {
    // A key pair the token cannot sign with would be an enrollment's dead end.
    if (!OffersMechanism(token, CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR) ||
        !OffersMechanism(token, CKM_ECDSA, CKF_SIGN))
      return Err(NTE_BAD_ALGID);
    std::vector<uint8_t> params;
    if (!Der(i2d_ASN1_OBJECT, OBJ_nid2obj(curve), &params)) return Err(NTE_FAIL);
    if (DWORD err = Login(token, silent)) return err;
    CK_BBOOL exchange = spec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
    const CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, params.data(), params.size()}};
    const CK_ATTRIBUTE priv[] = {{CKA_DERIVE, &exchange, sizeof(exchange)}};
    return GenerateKeyPairIn(token, CKM_EC_KEY_PAIR_GEN, id, label, pub, priv);
  }
};

class Pkcs11 : public Implementation {
 public:
  DWORD ImpType() const override { return CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE; }
  std::span<const PROV_ENUMALGS_EX> Algorithms(DWORD provType) const override {
    static const auto withEc = [](bool aes) {
      std::vector<PROV_ENUMALGS_EX> algs = RsaAlgorithms(aes);
      algs.push_back(AlgorithmRecord(CALG_ECDSA, 256, 256, 521, "ECDSA", "Elliptic Curve DSA"));
      algs.push_back(AlgorithmRecord(CALG_ECDH, 256, 256, 521, "ECDH", "Elliptic Curve DH"));
      return algs;
    };
    static const std::vector<PROV_ENUMALGS_EX> full = withEc(false), aes = withEc(true);
    return provType == PROV_RSA_AES ? aes : full;
  }
  bool KeepsCertificates() const override { return true; }
  const ContainerStore* Store() const override { return &store_; }

  ALG_ID SlotAlgorithm(DWORD spec) const override {
    return spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  }
  DWORD OtherKeyPairSlot(ALG_ID alg) const override {
    if (alg == CALG_ECDSA || alg == CALG_SM2_SIGN) return AT_SIGNATURE;
    if (alg == CALG_ECDH || alg == CALG_SM2_KEYX) return AT_KEYEXCHANGE;
    return 0;
  }
  DWORD SignatureSize(EVP_PKEY* key) const override {
    const Family family = FamilyOf(key);
    if (family == Family::kEc || family == Family::kSm2) return static_cast<DWORD>(2 * EcHalf(key));
    return static_cast<DWORD>(EVP_PKEY_get_size(key));
  }
  DWORD GenerateKeyPair(DWORD, DWORD, UniqueEvpPkey*) const override {
    return Err(NTE_BAD_TYPE);  // generated in the token, through the store
  }

  DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, std::span<const uint8_t> digest,
                   std::vector<uint8_t>* signature) const override {
    switch (FamilyOf(key)) {
      case Family::kEc:
        return EcdsaSign(key, hashAlg, digest, signature);
      case Family::kSm2:
        return Err(NTE_BAD_ALGID);
      default:
        break;
    }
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
    switch (FamilyOf(key)) {
      case Family::kEc:
        return EcdsaVerify(key, hashAlg, digest, signature);
      case Family::kSm2:
        return Sm2TokenImplementation()->VerifyDigest(key, hashAlg, digest, signature);
      default:
        return Software().VerifyDigest(key, hashAlg, digest, signature);
    }
  }
  DWORD Encrypt(EVP_PKEY* key, std::span<const uint8_t> plain,
                std::vector<uint8_t>* cipher) const override {
    if (FamilyOf(key) != Family::kRsa) return Err(NTE_BAD_KEY);
    return Software().Encrypt(key, plain, cipher);
  }
  DWORD Decrypt(EVP_PKEY* key, std::span<const uint8_t> cipher,
                std::vector<uint8_t>* plain) const override {
    if (FamilyOf(key) != Family::kRsa) return Err(NTE_BAD_KEY);
    if (cipher.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) return Err(NTE_BAD_DATA);
    return RsaPkcs<&CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt>(
        key, Reversed(cipher), plain);
  }

  DWORD ExportPublicBlob(const Key& key, std::vector<uint8_t>* blob) const override {
    switch (FamilyOf(key.pkey.get())) {
      case Family::kSm2:
        return Sm2PublicBlob(key.pkey.get(), key.alg, blob);
      case Family::kEc:
        // No PUBLICKEYBLOB layout for these curves: CryptExportPublicKeyInfo serves.
        return Err(NTE_BAD_TYPE);
      default:
        return RsaPublicBlob(key.pkey.get(), key.alg, blob);
    }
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
