// venkctl csp / container / import: the installed CSPs, their key containers,
// and putting a key pair with its certificate into a container.
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "foundation/Misc.h"
#include "platform/advapi.h"
#include "platform/certstore.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

std::string Narrow(const std::u16string& s) {
  std::string out;
  int32_t len = 0;
  UTF16ToUTF8(s.c_str(), out, len);
  return out;
}

long LastError() { return static_cast<long>(GetLastError()); }

// The provider's type, looked up by name in the installed list; 0 when absent.
DWORD ProviderType(const std::u16string& name) {
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) return 0;
    std::u16string found(size / sizeof(char16_t), u'\0');
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, found.data(), &size)) continue;
    found.resize(size / sizeof(char16_t) - 1);
    if (found == name) return type;
  }
}

// "--name value" options after the positional words.
bool Options(const Args& args, size_t from, std::map<std::string, std::string>* out) {
  for (size_t i = from; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return false;
    (*out)[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

int CspList() {
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return 0;
      return Fail("CryptEnumProvidersW", LastError());
    }
    std::u16string name(size / sizeof(char16_t), u'\0');
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size))
      return Fail("CryptEnumProvidersW", LastError());
    name.resize(size / sizeof(char16_t) - 1);
    std::printf("%s\t%u\n", Narrow(name).c_str(), type);
  }
}

int CspAdd(const Args& args) {
  std::map<std::string, std::string> opt;
  if (args.size() < 2 || !Options(args, 2, &opt) || !opt.count("impl")) {
    std::fprintf(stderr,
                 "venkctl: csp add NAME [--type N] --impl software-rsa|rsa-token|sm2-token\n");
    return 2;
  }
  // Vendor CSPs, the SM2 token's included, are opened as PROV_RSA_FULL.
  if (!opt.count("type")) opt["type"] = std::to_string(PROV_RSA_FULL);
  char* end = nullptr;
  unsigned long type = std::strtoul(opt["type"].c_str(), &end, 10);
  if (*end || type == 0 || type > 0xFFFF) return Fail("csp add: --type " + opt["type"], 87);
  if (DWORD err = CspInstallProvider(Wide(args[1]), static_cast<DWORD>(type), opt["impl"]))
    return Fail("csp add", static_cast<long>(err));
  return 0;
}

bool OpenProvider(const std::string& csp, const std::u16string* container, DWORD flags,
                  UniqueHCryptProv* prov, long* error) {
  std::u16string name = Wide(csp);
  DWORD type = ProviderType(name);
  if (type == 0) {
    *error = static_cast<long>(static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
    return false;
  }
  HCRYPTPROV raw = 0;
  if (!CryptAcquireContextW(&raw, container ? container->c_str() : nullptr, name.c_str(), type,
                            flags)) {
    *error = LastError();
    return false;
  }
  prov->reset(raw);
  return true;
}

// "exchange:RSA-1024", "signature:SM2-256": the key pairs a container holds.
std::string KeySlots(const std::string& csp, const std::string& container) {
  std::u16string name = Wide(container);
  UniqueHCryptProv prov;
  long error = 0;
  if (!OpenProvider(csp, &name, 0, &prov, &error)) return "";
  std::string out;
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    UniqueHCryptKey key;
    if (!CryptGetUserKey(prov.get(), spec, key.put())) continue;
    ALG_ID alg = 0;
    DWORD bits = 0, size = sizeof(alg);
    CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0);
    size = sizeof(bits);
    CryptGetKeyParam(key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0);
    const bool sm2 = alg == CALG_SM2_KEYX || alg == CALG_SM2_SIGN;
    out += std::string("\t") + (spec == AT_KEYEXCHANGE ? "exchange:" : "signature:") +
           (sm2 ? "SM2-" : "RSA-") + std::to_string(bits);
  }
  return out;
}

// One name a line; with --keys each name is followed by its key pairs.
int ContainerList(const Args& args) {
  const bool keys = args.size() == 3 && args[2] == "--keys";
  if (args.size() != 2 && !keys) return Fail("container list: CSP [--keys] expected", 87);
  UniqueHCryptProv prov;
  long error = 0;
  if (!OpenProvider(args[1], nullptr, CRYPT_VERIFYCONTEXT, &prov, &error))
    return Fail("CryptAcquireContextW", error);
  DWORD longest = 0;
  if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST))
    return Fail("CryptGetProvParam", LastError());
  std::string name(longest + 1, '\0');
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD size = static_cast<DWORD>(name.size());
    if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()),
                           &size, flags)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return 0;
      return Fail("CryptGetProvParam", LastError());
    }
    const std::string container(name.c_str());
    std::printf("%s%s\n", container.c_str(), keys ? KeySlots(args[1], container).c_str() : "");
  }
}

int ContainerDelete(const Args& args) {
  if (args.size() != 3) return Fail("container delete: CSP NAME expected", 87);
  std::u16string container = Wide(args[2]);
  UniqueHCryptProv prov;
  long error = 0;
  if (!OpenProvider(args[1], &container, CRYPT_DELETEKEYSET, &prov, &error))
    return Fail("CryptAcquireContextW", error);
  return 0;
}

bool LoadPfx(const std::string& file, const std::string& password, UniqueEvpPkey* key,
             UniqueX509* cert) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  PKCS12* raw = d2i_PKCS12_fp(f, nullptr);
  std::fclose(f);
  std::unique_ptr<PKCS12, OsslDeleter<PKCS12, PKCS12_free>> p12(raw);
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  if (!p12 || !PKCS12_parse(p12.get(), password.c_str(), &k, &c, nullptr)) return false;
  key->reset(k);
  cert->reset(c);
  return k && c;
}

bool LoadPem(const std::string& keyFile, const std::string& certFile, UniqueEvpPkey* key,
             UniqueX509* cert) {
  if (FILE* f = std::fopen(keyFile.c_str(), "rb")) {
    key->reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  if (FILE* f = std::fopen(certFile.c_str(), "rb")) {
    cert->reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return *key && *cert;
}

// As the enrollment kit binds a sign certificate: a "Microsoft" CSP gets the
// certificate into the user's MY store with its key-provider record; any other
// CSP keeps it with the key, and no store is touched.
int BindCertificate(const std::string& csp, std::u16string container, DWORD spec, HCRYPTKEY key,
                    X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return Fail("encoding the certificate", static_cast<long>(ERROR_INVALID_DATA));
  std::vector<uint8_t> encoded(der, der + len);
  OPENSSL_free(der);
  if (csp.find("Microsoft") == std::string::npos) {
    if (!CryptSetKeyParam(key, KP_CERTIFICATE, encoded.data(), 0))
      return Fail("CryptSetKeyParam", LastError());
    return 0;
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  if (!store) return Fail("CertOpenStore", LastError());
  PCCERT_CONTEXT added = nullptr;
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             encoded.data(), static_cast<DWORD>(encoded.size()),
                                             CERT_STORE_ADD_REPLACE_EXISTING, &added);
  long error = ok ? 0 : LastError();
  std::u16string provider = Wide(csp);
  if (ok) {
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = provider.data();
    info.dwProvType = ProviderType(provider);
    info.dwKeySpec = spec;
    ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    if (!ok) error = LastError();
    CertFreeCertificateContext(added);
  }
  CertCloseStore(store, 0);
  return ok ? 0 : Fail("adding the certificate to the MY store", error);
}

int Import(const Args& args) {
  std::map<std::string, std::string> opt;
  bool pfx = false, pem = false;
  if (args.size() >= 2 && Options(args, 2, &opt)) {
    pfx = opt.count("pfx") && !opt.count("key") && !opt.count("cert");
    pem = !opt.count("pfx") && opt.count("key") && opt.count("cert");
  }
  DWORD spec =
      opt.count("keyspec") ? static_cast<DWORD>(std::atoi(opt["keyspec"].c_str())) : AT_KEYEXCHANGE;
  if ((!pfx && !pem) || (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE)) {
    std::fprintf(stderr,
                 "venkctl: import CSP (--pfx FILE [--password PW] | --key KEY.pem --cert CERT.pem)"
                 " [--container NAME] [--keyspec 1|2]\n");
    return 2;
  }
  UniqueEvpPkey key;
  UniqueX509 cert;
  if (pfx ? !LoadPfx(opt["pfx"], opt["password"], &key, &cert)
          : !LoadPem(opt["key"], opt["cert"], &key, &cert))
    return Fail("reading the key and certificate", static_cast<long>(ERROR_INVALID_DATA));

  std::u16string container;
  if (opt.count("container")) {
    container = Wide(opt["container"]);
  } else if (FAILED(CreateGUIDStr(container))) {
    return Fail("CreateGUIDStr", LastError());
  }
  UniqueHCryptProv prov;
  long error = 0;
  if (!OpenProvider(args[1], &container, 0, &prov, &error)) {
    if (error != static_cast<long>(static_cast<DWORD>(NTE_BAD_KEYSET)) ||
        !OpenProvider(args[1], &container, CRYPT_NEWKEYSET, &prov, &error))
      return Fail("CryptAcquireContextW", error);
  }
  // SM2 keys may be read as EC keys on the SM2 curve; the curve tells.
  char group[16] = {};
  bool sm2 = EVP_PKEY_is_a(key.get(), "SM2") ||
             (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                             sizeof(group), nullptr) == 1 &&
              std::string_view(group) == "SM2");
  ALG_ID alg = sm2 ? (spec == AT_SIGNATURE ? CALG_SM2_SIGN : CALG_SM2_KEYX)
                   : (spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  std::vector<uint8_t> blob;
  if (DWORD err = CspPrivateKeyBlob(key.get(), alg, &blob))
    return Fail("converting the private key", static_cast<long>(err));
  UniqueHCryptKey imported;
  BOOL ok = CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                           imported.put());
  OPENSSL_cleanse(blob.data(), blob.size());
  if (!ok) return Fail("CryptImportKey", LastError());

  if (int rc = BindCertificate(args[1], container, spec, imported.get(), cert.get())) return rc;
  std::printf("%s\n", Narrow(container).c_str());
  return 0;
}

}  // namespace

bool OpenContainer(const std::string& csp, const std::u16string& container, UniqueHCryptProv* prov,
                   long* error) {
  return OpenProvider(csp, &container, 0, prov, error);
}

int CspCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "list") return CspList();
  if (!args.empty() && args[0] == "add") return CspAdd(args);
  std::fprintf(stderr, "venkctl: csp list | csp add NAME [--type N] --impl IMPL\n");
  return 2;
}

int ContainerCommand(const Args& args) {
  if (!args.empty() && args[0] == "list") return ContainerList(args);
  if (!args.empty() && args[0] == "delete") return ContainerDelete(args);
  if (!args.empty() && args[0] == "show") return ContainerShow(args);
  std::fprintf(stderr,
               "venkctl: container list CSP [--keys] | container delete CSP NAME | "
               "container show CSP NAME\n");
  return 2;
}

int ImportCommand(const Args& args) {
  Args withVerb = {"import"};
  withVerb.insert(withVerb.end(), args.begin(), args.end());
  return Import(withVerb);
}

}  // namespace venkctl
