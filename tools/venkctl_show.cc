// venkctl container show: what a container holds, slot by slot: the key
// pair's algorithm, length and public key, and the certificate that goes with
// it (kept with the key by the CSP, or in the user's MY store with a
// key-provider record naming this container and slot). Only public material
// is read; no private key is ever exported.
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "foundation/Misc.h"
#include "platform/advapi.h"
#include "platform/certstore.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/ossl.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Pem(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The slot's SubjectPublicKeyInfo as PEM; empty when it cannot be read.
std::string PublicKeyPem(HCRYPTPROV prov, DWORD spec) {
  // CryptExportPublicKeyInfo is called twice: first with no buffer to learn the size, then to fill
  // it. If either call fails, the caller prints nothing after the slot's length line.
  DWORD size = 0;
  if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, nullptr, &size)) return "";
  Bytes buffer(size);
  // The structure's pointers lead into this same buffer, so buffer must stay alive for as long as
  // info is used.
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
  if (!CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, info, &size)) return "";
  // With no_name set to 1, only dotted numeric OID text is accepted. That is the form the exported
  // info carries.
  UniqueAsn1Object oid(OBJ_txt2obj(info->Algorithm.pszObjId, 1));
  const unsigned char* p = info->Algorithm.Parameters.pbData;
  // Parameters are decoded only when present. A zero-length field leaves params null, and ptype
  // becomes V_ASN1_UNDEF.
  UniqueAsn1Type params(info->Algorithm.Parameters.cbData
                            ? d2i_ASN1_TYPE(nullptr, &p, info->Algorithm.Parameters.cbData)
                            : nullptr);
  X509_PUBKEY* raw = X509_PUBKEY_new();
  std::unique_ptr<X509_PUBKEY, OsslDeleter<X509_PUBKEY, X509_PUBKEY_free>> pub(raw);
  // Only an OBJECT parameter carries a value, duplicated because X509_PUBKEY_set0_param takes
  // ownership. Any other parameter type is passed with a null value.
  const int ptype = params ? params->type : V_ASN1_UNDEF;
  void* pval = nullptr;
  if (ptype == V_ASN1_OBJECT) pval = OBJ_dup(params->value.object);
  // At least one byte is allocated, so an empty key still yields a non-null pointer. The length
  // handed on below is still the real cbData.
  unsigned char* bits = static_cast<unsigned char*>(
      OPENSSL_memdup(info->PublicKey.pbData, info->PublicKey.cbData ? info->PublicKey.cbData : 1));
  // On success, pub owns oid, pval and bits. On failure only bits is freed here.
  if (!oid || !pub || !bits ||
      !X509_PUBKEY_set0_param(pub.get(), oid.release(), ptype, pval, bits,
                              static_cast<int>(info->PublicKey.cbData))) {
    OPENSSL_free(bits);
    return "";
  }
  // Read back through the DER, so OpenSSL checks the key as it loads it.
  unsigned char* der = nullptr;
  // With der null, i2d allocates the encoding. It is freed once d2i_PUBKEY has parsed it.
  const int length = i2d_X509_PUBKEY(pub.get(), &der);
  if (length <= 0) return "";
  const unsigned char* q = der;
  UniqueEvpPkey key(d2i_PUBKEY(nullptr, &q, length));
  OPENSSL_free(der);
  UniqueBio bio(BIO_new(BIO_s_mem()));
  // A null key means OpenSSL rejected the algorithm or the key bytes, and the slot then shows no
  // PEM at all.
  if (!bio || !key || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return "";
  return Pem(bio.get());
}

// Reads the certificate's key-provider record with the same two-call pattern. It matches only when
// the key spec, container name and provider name are all equal; the names are compared as exact,
// case-sensitive UTF-16. A certificate with no record, or with a null name in it, never matches.
bool ProvInfoNames(PCCERT_CONTEXT cert, const std::u16string& csp, const std::u16string& container,
                   DWORD spec) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return false;
  Bytes buffer(size);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
    return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  return info->dwKeySpec == spec && info->pwszContainerName && info->pwszProvName &&
         container == info->pwszContainerName && csp == info->pwszProvName;
}

// The certificate of the slot and where it was found.
Bytes SlotCertificate(const std::u16string& csp, const std::u16string& container, DWORD spec,
                      HCRYPTKEY key, const char** where) {
  DWORD size = 0;
  // The CSP's own copy comes first. A failed query or a zero size falls through to the MY store
  // search.
  if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0) && size) {
    Bytes cert(size);
    if (CryptGetKeyParam(key, KP_CERTIFICATE, cert.data(), &size, 0)) {
      *where = "kept with the key";
      // Trims the buffer to the size the second call reports.
      cert.resize(size);
      return cert;
    }
  }
  // If the current user's MY store can't be opened, the result is empty and where keeps the
  // caller's "none".
  UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                      u"MY"));
  if (!store) return {};
  // The first matching certificate wins. CertEnumCertificatesInStore frees the context passed back
  // into it, so only the matched context, which leaves the loop, is freed by hand.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c;
       c = CertEnumCertificatesInStore(store.get(), c)) {
    if (!ProvInfoNames(c, csp, container, spec)) continue;
    Bytes cert(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    CertFreeCertificateContext(c);
    *where = "personal store";
    return cert;
  }
  return {};
}

// Prints the certificate's subject on one line in RFC 2253 order, then its PEM. DER that does not
// parse prints "unreadable" with its location. If the PEM cannot be written, nothing at all is
// printed.
void PrintCertificate(const Bytes& der, const char* where) {
  const unsigned char* p = der.data();
  UniqueX509 cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  UniqueBio bio(BIO_new(BIO_s_mem()));
  if (!cert || !bio) {
    std::printf("certificate: unreadable (%s)\n", where);
    return;
  }
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  const std::string subject = Pem(bio.get());
  UniqueBio pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), cert.get()) != 1) return;
  std::printf("certificate: %s\nsubject: %s\n%s", where, subject.c_str(), Pem(pem.get()).c_str());
}

}  // namespace

int ContainerShow(const Args& args) {
  // args[1] names the provider and args[2] the container. The container name is widened for the
  // key-provider record match.
  if (args.size() != 3) return Usage("container show CSP NAME");
  const std::u16string csp = Wide(args[1]), container = Wide(args[2]);
  UniqueHCryptProv prov;
  long error = 0;
  if (!OpenProvider(args[1], &container, 0, &prov, &error))
    return Fail("CryptAcquireContextW", error);
  std::printf("container: %s\n", args[2].c_str());
  // Both slots are shown, exchange first. A slot with no key prints "empty" and the loop moves on.
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    const char* slot = spec == AT_KEYEXCHANGE ? "exchange" : "signature";
    UniqueHCryptKey key;
    if (!CryptGetUserKey(prov.get(), spec, key.put())) {
      std::printf("\n%s: empty\n", slot);
      continue;
    }
    // The results of these queries are not checked. If one fails, alg or bits stays 0; for
    // example, alg 0 prints as "RSA 0 bits".
    ALG_ID alg = 0;
    DWORD bits = 0, size = sizeof(alg);
    CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0);
    size = sizeof(bits);
    CryptGetKeyParam(key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0);
    const bool sm2 = alg == CALG_SM2_KEYX || alg == CALG_SM2_SIGN;
    const bool ec = alg == CALG_ECDH || alg == CALG_ECDSA;
    // Any algorithm that is not SM2 or EC is labelled RSA.
    const char* family = sm2 ? "SM2" : ec ? "EC" : "RSA";
    // The PEM text ends in its own newline, so none follows %s. An empty PEM leaves just the
    // length line.
    std::printf("\n%s: %s %u bits\n%s", slot, family, bits, PublicKeyPem(prov.get(), spec).c_str());
    const char* where = "none";
    const Bytes cert = SlotCertificate(csp, container, spec, key.get(), &where);
    if (cert.empty())
      std::printf("certificate: none\n");
    else
      PrintCertificate(cert, where);
  }
  return 0;
}

}  // namespace venkctl
