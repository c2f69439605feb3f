// venkctl store: lists, adds and removes the certificates of a system store of
// the current user or, with --machine, of the local machine.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/Misc.h"
#include "platform/crypt32.h"
#include "platform/kernel.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

// Both encodings are given to every crypt32 call in this file: store open, name formatting and
// certificate add.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kUsage = "store list|add|remove [--machine] STORE [FILE|THUMBPRINT]";

// The command after parsing. location stays the current user's store set unless --machine appears.
struct Target {
  std::string verb;
  DWORD location = CERT_SYSTEM_STORE_CURRENT_USER;
  std::u16string store;
  std::string operand;
};

// A "--machine" at any position after the verb switches to the local machine and is dropped. What
// remains must be verb and store for list, or verb, store and operand otherwise. For example,
// {"add","--machine","Root","a.cer"} gives words {"add","Root","a.cer"} and the local machine. An
// unknown verb is held to three words here; StoreCommand then rejects it.
bool ParseArgs(const Args& args, Target* out) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i] == "--machine")
      out->location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
    else
      words.push_back(args[i]);
  }
  if (words.empty()) return false;
  out->verb = words[0];
  const size_t wanted = out->verb == "list" ? 2 : 3;
  if (words.size() != wanted || words[1].empty()) return false;
  int32_t len = 0;
  UTF8ToUTF16(words[1].c_str(), out->store, len);
  if (wanted == 3) out->operand = words[2];
  return true;
}

// The SHA-1 hash is 20 bytes, printed as 40 uppercase hex digits. If the property can't be read,
// the result is empty.
std::string Thumbprint(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD size = sizeof(hash);
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
  std::string out;
  // Holds two hex digits plus the terminator that snprintf writes.
  char digits[3];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof(digits), "%02X", hash[i]);
    out += digits;
  }
  return out;
}

std::string Subject(PCCERT_CONTEXT cert) {
  constexpr DWORD kForm =
      CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;
  CERT_NAME_BLOB* name = &cert->pCertInfo->Subject;
  // The first call returns the length including the terminator, and the string is sized to match.
  // The UTF-8 conversion stops at that terminator, so it is not copied into the result.
  std::u16string text(CertNameToStrW(kEncoding, name, kForm, nullptr, 0), u'\0');
  CertNameToStrW(kEncoding, name, kForm, text.data(), static_cast<DWORD>(text.size()));
  std::string utf8;
  int32_t len = 0;
  UTF16ToUTF8(text.c_str(), utf8, len);
  return utf8;
}

// DER as it is, or the first PEM certificate block of the file.
bool ReadCertificate(const std::string& path, std::vector<uint8_t>* der) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t from = data.find(begin);
  if (from == std::string::npos) {
    der->assign(data.begin(), data.end());
    return true;
  }
  from += begin.size();
  size_t to = data.find(end, from);
  if (to == std::string::npos) return false;
  std::string body = data.substr(from, to - from);
  DWORD count = 0;
  return SUCCEEDED(Base64DecodeEx(static_cast<int32_t>(body.size()), *der, body.c_str(), count)) &&
         count > 0 && (der->resize(count), true);
}

// Prints one "thumbprint<TAB>subject" line per certificate. The loop ends on a null context, so
// there is nothing left to free.
int List(HCERTSTORE store) {
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
    std::printf("%s\t%s\n", Thumbprint(cert).c_str(), Subject(cert).c_str());
  return 0;
}

int Add(HCERTSTORE store, const std::string& file) {
  std::vector<uint8_t> der;
  if (!ReadCertificate(file, &der)) {
    return Refuse("cannot read a certificate from " + file);
  }
  PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching certificate already in the store instead
  // of failing.
  if (!CertAddEncodedCertificateToStore(store, kEncoding, der.data(),
                                        static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added))
    return Fail("CertAddEncodedCertificateToStore", static_cast<long>(GetLastError()));
  // Prints the stored context, not the file bytes, then releases it.
  std::printf("%s\t%s\n", Thumbprint(added).c_str(), Subject(added).c_str());
  CertFreeCertificateContext(added);
  return 0;
}

int Remove(HCERTSTORE store, std::string thumbprint) {
  // Uppercasing lets lower-case input match Thumbprint's output. No other normalisation is done,
  // so spaces or colons never match.
  for (char& c : thumbprint) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (Thumbprint(cert) != thumbprint) continue;
    // Only the first certificate with that thumbprint is deleted.
    if (!CertDeleteCertificateFromStore(cert))
      return Fail("CertDeleteCertificateFromStore", static_cast<long>(GetLastError()));
    return 0;
  }
  return Fail("finding the certificate " + thumbprint + " in the store",
              static_cast<long>(static_cast<DWORD>(CRYPT_E_NOT_FOUND)));
}

}  // namespace

int StoreCommand(const Args& args) {
  Target target;
  if (!ParseArgs(args, &target) ||
      (target.verb != "list" && target.verb != "add" && target.verb != "remove")) {
    return Usage(kUsage);
  }
  // Only list opens the store read-only. The store is closed after the verb runs, whatever it
  // returned.
  DWORD flags = target.location | (target.verb == "list" ? CERT_STORE_READONLY_FLAG : 0);
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0, flags, target.store.c_str());
  if (store == nullptr) return Fail("CertOpenStore", static_cast<long>(GetLastError()));
  int rc = target.verb == "list"  ? List(store)
           : target.verb == "add" ? Add(store, target.operand)
                                  : Remove(store, target.operand);
  CertCloseStore(store, 0);
  return rc;
}

}  // namespace venkctl
