// venkctl import: a key pair and its certificate into a container slot, and
// for a "Microsoft" CSP into the user's MY store with its key-provider record,
// as one change of the user's state.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "foundation/Misc.h"
#include "platform/advapi.h"
#include "platform/certstore.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "platform/sqlite_store.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

// Options follow CSP at index 2 once ImportCommand has put "import" back in front of the words.
constexpr const char* kUsage =
    "import CSP (--pfx FILE [--password PW] | --key KEY.pem --cert CERT.pem) [--container NAME] "
    "[--keyspec 1|2] [--replace]";
// These are the encodings under which the DER certificate is added to the MY store.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

long LastError() { return static_cast<long>(GetLastError()); }

// Tests stop the process at a named step (VENKCTL_TEST_KILL_AT) to show that
// an import killed anywhere leaves the old state or the new one.
void Step(const char* name) {
  // Only an exact match of the step name kills the process; when the variable is unset the import
  // runs normally.
  const char* at = std::getenv("VENKCTL_TEST_KILL_AT");
  // SIGKILL cannot be caught, so no destructor or rollback code runs, which is the case the tests
  // check.
  if (at && std::strcmp(at, name) == 0) raise(SIGKILL);
}

using UniquePkcs12 = std::unique_ptr<PKCS12, OsslDeleter<PKCS12, PKCS12_free>>;

struct Inputs {
  UniqueEvpPkey key;
  UniqueX509 cert;
};

// Opens a named input; on failure *why says which file and why.
FILE* OpenInput(const std::string& file, std::string* why) {
  FILE* f = std::fopen(file.c_str(), "rb");
  // A missing file gets a short phrase, and any other errno gets its system text.
  if (!f) *why = file + ": " + (errno == ENOENT ? "no such file" : std::strerror(errno));
  return f;
}

bool LoadPfx(const std::string& file, const std::string& password, Inputs* in, std::string* why) {
  FILE* f = OpenInput(file, why);
  if (!f) return false;
  UniquePkcs12 p12(d2i_PKCS12_fp(f, nullptr));
  std::fclose(f);
  if (!p12) {
    *why = file + ": not a PKCS#12 file";
    return false;
  }
  // Checking the MAC first tells a wrong password apart from damaged contents; a file with no MAC
  // goes straight to parsing.
  if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), password.c_str(), -1)) {
    *why = file + ": wrong password";
    return false;
  }
  EVP_PKEY* k = nullptr;
  X509* c = nullptr;
  // With a null list for extra certificates, only the key and its own certificate are collected,
  // and any chain certificates in the file are not.
  if (!PKCS12_parse(p12.get(), password.c_str(), &k, &c, nullptr)) {
    *why = file + ": wrong password or damaged contents";
    return false;
  }
  // Both are handed to `in` before the check, so neither leaks when the other is missing.
  in->key.reset(k);
  in->cert.reset(c);
  if (!k || !c) *why = file + (k ? ": holds no certificate" : ": holds no private key");
  return k && c;
}

bool LoadPem(const std::string& keyFile, const std::string& certFile, Inputs* in,
             std::string* why) {
  FILE* f = OpenInput(keyFile, why);
  if (!f) return false;
  // A passphrase is never asked for: an encrypted key is refused.
  in->key.reset(PEM_read_PrivateKey(
      f, nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
  std::fclose(f);
  if (!in->key) {
    *why = keyFile + ": not a PEM private key (or one protected by a passphrase)";
    return false;
  }
  if (!(f = OpenInput(certFile, why))) return false;
  in->cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  if (!in->cert) *why = certFile + ": not a PEM certificate";
  return static_cast<bool>(in->cert);
}

std::string SubjectOf(const uint8_t* der, size_t size) {
  const unsigned char* p = der;
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert) return "an unreadable certificate";
  UniqueBio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  // The memory BIO's text has no terminating null, so its length bounds the copy.
  long length = BIO_get_mem_data(bio.get(), &text);
  return length > 0 ? std::string(text, static_cast<size_t>(length)) : "an empty subject";
}

// Any CSP whose name contains the word anywhere takes the store path in BindCertificate.
bool IsMicrosoft(const std::string& csp) { return csp.find("Microsoft") != std::string::npos; }

// The MY store's certificates whose key-provider record names the slot.
std::vector<UniqueCertContext> BoundCertificates(HCERTSTORE store, const std::u16string& container,
                                                 DWORD spec) {
  std::vector<UniqueCertContext> found;
  // CertEnumCertificatesInStore releases the context it is given, so the loop holds one reference
  // at a time and matches are kept by duplicating them.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c));) {
    DWORD size = 0;
    // The property is read in two steps, a size query and then a read into a buffer of that size;
    // certificates without it are skipped.
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
    std::vector<uint8_t> buffer(size);
    if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
      continue;
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    // A match needs the same container name and key spec, and a provider name that passes
    // IsMicrosoft.
    if (info->pwszContainerName && info->pwszProvName && info->dwKeySpec == spec &&
        container == info->pwszContainerName && IsMicrosoft(Narrow(info->pwszProvName)))
      found.emplace_back(CertDuplicateCertificateContext(c));
  }
  return found;
}

// What the slot holds now, in words; empty when it holds nothing.
std::string SlotHolds(HCRYPTPROV prov, DWORD spec, const std::vector<UniqueCertContext>& bound) {
  UniqueHCryptKey old;
  // A slot with no key counts as empty, whatever certificates name it.
  if (!CryptGetUserKey(prov, spec, old.put())) return {};
  // Only the first bound certificate is described, because the loop body returns at once.
  for (const UniqueCertContext& c : bound)
    return "a key with the certificate " + SubjectOf(c->pbCertEncoded, c->cbCertEncoded);
  // Without a bound certificate, the one kept with the key itself is tried through a 16 KiB
  // buffer; if the query fails, the key is described as having no certificate.
  std::vector<uint8_t> der(16384);
  DWORD size = static_cast<DWORD>(der.size());
  if (CryptGetKeyParam(old.get(), KP_CERTIFICATE, der.data(), &size, 0) && size > 0)
    return "a key with the certificate " + SubjectOf(der.data(), size);
  return "a key without a certificate";
}

// A "Microsoft" CSP: the certificate goes into the user's MY store with its
// key-provider record, in place of the ones bound to the slot before; any
// other CSP keeps it with the key, and no store is touched.
int BindCertificate(const std::string& csp, const std::u16string& container, DWORD spec,
                    HCRYPTKEY key, X509* cert, HCERTSTORE store,
                    const std::vector<UniqueCertContext>& replaced) {
  unsigned char* der = nullptr;
  // i2d_X509 allocates der, which is copied into a vector and freed at once so that every later
  // return leaves nothing allocated.
  int len = i2d_X509(cert, &der);
  if (len <= 0) return Fail("encoding the certificate", static_cast<long>(ERROR_INVALID_DATA));
  std::vector<uint8_t> encoded(der, der + len);
  OPENSSL_free(der);
  if (!IsMicrosoft(csp)) {
    if (!CryptSetKeyParam(key, KP_CERTIFICATE, encoded.data(), 0))
      return Fail("CryptSetKeyParam(KP_CERTIFICATE)", LastError());
    Step("certificate");
    return kExitOk;
  }
  // The old bindings are deleted before the new certificate is added, so re-importing the same
  // certificate ends with the newly added copy and its fresh record in the store.
  for (const UniqueCertContext& old : replaced) {
    // Deleting takes the caller's reference.
    if (!CertDeleteCertificateFromStore(CertDuplicateCertificateContext(old.get())))
      return Fail("CertDeleteCertificateFromStore", LastError());
  }
  Step("old-entry");
  PCCERT_CONTEXT raw = nullptr;
  // An equal certificate already in the store is replaced instead of making the add fail.
  if (!CertAddEncodedCertificateToStore(store, kEncoding, encoded.data(),
                                        static_cast<DWORD>(encoded.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &raw))
    return Fail("CertAddEncodedCertificateToStore", LastError());
  UniqueCertContext added(raw);
  Step("store-entry");
  // The record points into these local strings and is stored by the property call, so they only
  // need to live through that call.
  std::u16string containerName = container, provider = Wide(csp);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = containerName.data();
  info.pwszProvName = provider.data();
  // A provider that is not installed gives a type of 0 here.
  info.dwProvType = ProviderType(provider);
  info.dwKeySpec = spec;
  if (!CertSetCertificateContextProperty(added.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return Fail("CertSetCertificateContextProperty(CERT_KEY_PROV_INFO_PROP_ID)", LastError());
  Step("key-provider");
  return kExitOk;
}

ALG_ID SlotAlgorithm(EVP_PKEY* key, DWORD spec) {
  // SM2 keys may be read as EC keys on the SM2 curve; the curve tells.
  char group[16] = {};
  // group holds up to 15 characters and a terminating null, which is enough for the name being
  // compared.
  bool sm2 = EVP_PKEY_is_a(key, "SM2") ||
             (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                             nullptr) == 1 &&
              std::string_view(group) == "SM2");
  // Keyspec 2 takes the signature identifier and 1 the exchange identifier, and every key that is
  // not SM2 is given an RSA identifier.
  return sm2 ? (spec == AT_SIGNATURE ? CALG_SM2_SIGN : CALG_SM2_KEYX)
             : (spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
}

}  // namespace

int ImportCommand(const Args& words) {
  // --replace is removed wherever it appears, and "import" is put back at index 0 so that the CSP
  // sits at index 1 and options begin at 2, as Options expects.
  Args args = {"import"};
  bool replace = false;
  for (const std::string& w : words) {
    if (w == "--replace")
      replace = true;
    else
      args.push_back(w);
  }
  std::map<std::string, std::string> opt;
  bool pfx = false, pem = false;
  if (args.size() >= 2 && Options(args, 2, &opt)) {
    // Exactly one input form must be given: --pfx alone, or --key together with --cert.
    pfx = opt.count("pfx") && !opt.count("key") && !opt.count("cert");
    pem = !opt.count("pfx") && opt.count("key") && opt.count("cert");
  }
  // Without --keyspec the exchange slot, 1, is used.
  const std::string keyspec = opt.count("keyspec") ? opt["keyspec"] : "1";
  if ((!pfx && !pem) || (keyspec != "1" && keyspec != "2")) return Usage(kUsage);
  const DWORD spec = keyspec == "2" ? AT_SIGNATURE : AT_KEYEXCHANGE;
  const std::string& csp = args[1];

  Inputs in;
  std::string why;
  if (pfx ? !LoadPfx(opt["pfx"], opt["password"], &in, &why)
          : !LoadPem(opt["key"], opt["cert"], &in, &why))
    return Refuse("reading the key and certificate failed: " + why);
  // EVP_PKEY_eq returns 1 only for equal keys, so a mismatch or a pair that cannot be compared is
  // refused.
  if (EVP_PKEY_eq(in.key.get(), X509_get0_pubkey(in.cert.get())) != 1)
    return Refuse(pfx ? opt["pfx"] + ": the private key is not the key of the certificate"
                      : "the private key in " + opt["key"] +
                            " is not the key of the certificate in " + opt["cert"]);

  std::u16string container;
  if (opt.count("container")) {
    container = Wide(opt["container"]);
  } else if (FAILED(CreateGUIDStr(container))) {
    return Fail("CreateGUIDStr", LastError());
  }
  std::vector<uint8_t> blob;
  // The key becomes a CSP private-key blob labelled with the slot's algorithm.
  if (DWORD err = CspPrivateKeyBlob(in.key.get(), SlotAlgorithm(in.key.get(), spec), &blob))
    return Fail("converting the private key", static_cast<long>(err));
  // The blob holds private key material, and this guard overwrites it on every return below,
  // successful or not.
  struct Wipe {
    std::vector<uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{blob};

  // Everything from here to Commit() is one change: a failure or a kill part
  // way leaves the state as it was.
  venk::platform::UserStateChange change;
  if (DWORD err = change.status()) return Fail("beginning the change of the user state", err);
  Step("begin");
  UniqueHCryptProv prov;
  long error = 0;
  // An existing container is opened. Only NTE_BAD_KEYSET, meaning the container does not exist,
  // leads to creating it, and any other error is reported.
  if (!OpenProvider(csp, &container, 0, &prov, &error)) {
    if (error != static_cast<long>(static_cast<DWORD>(NTE_BAD_KEYSET)) ||
        !OpenProvider(csp, &container, CRYPT_NEWKEYSET, &prov, &error))
      return Fail("CryptAcquireContextW", error);
  }
  Step("container");
  UniqueCertStore store;
  std::vector<UniqueCertContext> bound;
  // Only this path opens the user's MY store and looks up the certificates already bound to the
  // slot.
  if (IsMicrosoft(csp)) {
    store.reset(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY"));
    if (!store) return Fail("CertOpenStore(MY)", LastError());
    bound = BoundCertificates(store.get(), container, spec);
  }
  // The slot is checked before anything is written, so a refusal changes nothing; the description
  // is kept to report after the commit.
  const std::string held = SlotHolds(prov.get(), spec, bound);
  if (!held.empty() && !replace)
    return Refuse("slot " + keyspec + " of container " + Narrow(container) + " already holds " +
                  held + "; give --replace to replace it");

  UniqueHCryptKey imported;
  // With flags of 0 the imported key is not marked exportable.
  if (!CryptImportKey(prov.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, 0,
                      imported.put()))
    return Fail("CryptImportKey", LastError());
  Step("key");
  // A nonzero result is already a reported exit code and ends the import before Commit.
  if (int rc =
          BindCertificate(csp, container, spec, imported.get(), in.cert.get(), store.get(), bound))
    return rc;
  Step("commit");
  if (DWORD err = change.Commit()) return Fail("committing the change of the user state", err);
  Step("committed");
  // The container name is printed so that a generated GUID is known to the caller.
  std::printf("%s\n", Narrow(container).c_str());
  if (!held.empty()) std::printf("replaced: %s\n", held.c_str());
  return kExitOk;
}

}  // namespace venkctl
