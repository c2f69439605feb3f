// venkctl csp / container: the installed CSPs and their key containers.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "platform/token.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

// This is the thread's last error, in the long that Fail takes.
long LastError() { return static_cast<long>(GetLastError()); }

int CspList() {
  // Each index is asked twice: first for the name's size in bytes, then for the name itself.
  // ERROR_NO_MORE_ITEMS on the size query ends the listing with success.
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return 0;
      return Fail("CryptEnumProvidersW", LastError());
    }
    std::u16string name(size / sizeof(char16_t), u'\0');
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &size))
      return Fail("CryptEnumProvidersW", LastError());
    // size includes the terminating null, so a 40-byte answer is 20 units, which leaves a
    // 19-character name.
    name.resize(size / sizeof(char16_t) - 1);
    std::printf("%s\t%u\n", Narrow(name).c_str(), type);
  }
}

int CspAdd(const Args& args) {
  std::map<std::string, std::string> opt;
  // The positional words are csp add NAME, so options start at index 2; --impl is required.
  if (args.size() < 2 || !Options(args, 2, &opt) || !opt.count("impl")) {
    return Usage(
        "csp add NAME [--type N] --impl software-rsa|rsa-token|sm2-token|pkcs11 "
        "[--module PATH|p11-kit]");
  }
  const bool pkcs11 = opt["impl"] == "pkcs11";
  // --module is required with pkcs11 and rejected with any other implementation.
  if (pkcs11 != (opt.count("module") != 0))
    return Usage("csp add NAME [--type N] --impl pkcs11 --module PATH|p11-kit");
  // p11-kit is passed through as a name, and any other module must be an absolute path to an
  // existing regular file.
  if (pkcs11 && opt["module"] != "p11-kit") {
    // A bare name would be looked up in whatever library path a process has.
    struct stat st {};
    if (opt["module"].empty() || opt["module"][0] != '/')
      return Refuse(opt["module"] + ": a module is named by its full path");
    if (stat(opt["module"].c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return Refuse(opt["module"] + ": no such module file");
  }
  // Vendor CSPs, the SM2 token's included, are opened as PROV_RSA_FULL.
  if (!opt.count("type")) opt["type"] = std::to_string(PROV_RSA_FULL);
  char* end = nullptr;
  // strtoul must consume the whole word: "12x" leaves end on the x and is refused, and so are 0
  // and values above 65535.
  unsigned long type = std::strtoul(opt["type"].c_str(), &end, 10);
  if (*end || type == 0 || type > 0xFFFF) return Usage("csp add NAME --type 1..65535 --impl IMPL");
  if (DWORD err = CspInstallProvider(Wide(args[1]), static_cast<DWORD>(type), opt["impl"],
                                     pkcs11 ? opt["module"] : std::string()))
    return Fail("csp add", static_cast<long>(err));
  return 0;
}

// "exchange:RSA-1024", "signature:SM2-256": the key pairs a container holds.
std::string KeySlots(const std::string& csp, const std::string& container) {
  std::u16string name = Wide(container);
  UniqueHCryptProv prov;
  long error = 0;
  // A container that cannot be opened yields no slots, so the listing shows only its name.
  if (!OpenProvider(csp, &name, 0, &prov, &error)) return "";
  std::string out;
  // The exchange slot is reported before the signature slot, and a slot holding no key is skipped.
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    UniqueHCryptKey key;
    if (!CryptGetUserKey(prov.get(), spec, key.put())) continue;
    ALG_ID alg = 0;
    DWORD bits = 0, size = sizeof(alg);
    // Neither query's result is checked, so when one fails alg or bits keep 0 and are printed as
    // they stand.
    CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&alg), &size, 0);
    size = sizeof(bits);
    CryptGetKeyParam(key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0);
    const bool sm2 = alg == CALG_SM2_KEYX || alg == CALG_SM2_SIGN;
    const bool ec = alg == CALG_ECDH || alg == CALG_ECDSA;
    // Any algorithm other than the SM2 or EC identifiers is labelled RSA.
    const char* family = sm2 ? "SM2-" : ec ? "EC-" : "RSA-";
    out += std::string("\t") + (spec == AT_KEYEXCHANGE ? "exchange:" : "signature:") + family +
           std::to_string(bits);
  }
  return out;
}

// One name a line; with --keys each name is followed by its key pairs.
int ContainerList(const Args& args) {
  // The only accepted forms are exactly CSP, or CSP followed by --keys.
  const bool keys = args.size() == 3 && args[2] == "--keys";
  if (args.size() != 2 && !keys) return Usage("container list CSP [--keys]");
  UniqueHCryptProv prov;
  long error = 0;
  // A verify context lists containers without opening any one of them.
  if (!OpenProvider(args[1], nullptr, CRYPT_VERIFYCONTEXT, &prov, &error))
    return Fail("CryptAcquireContextW", error);
  DWORD longest = 0;
  // The CRYPT_FIRST query with no buffer reports the size of the longest name, which sizes the one
  // buffer used for every name.
  if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST))
    return Fail("CryptGetProvParam", LastError());
  std::string name(longest + 1, '\0');
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    // size is reset on each pass because every call overwrites it with the length it returned.
    DWORD size = static_cast<DWORD>(name.size());
    if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()),
                           &size, flags)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return 0;
      return Fail("CryptGetProvParam", LastError());
    }
    // Names come back null-terminated, and c_str cuts at the first null so bytes left over from a
    // longer earlier name are not shown.
    const std::string container(name.c_str());
    std::printf("%s%s\n", container.c_str(), keys ? KeySlots(args[1], container).c_str() : "");
  }
}

int ContainerDelete(const Args& args) {
  if (args.size() != 3) return Usage("container delete CSP NAME");
  std::u16string container = Wide(args[2]);
  UniqueHCryptProv prov;
  long error = 0;
  // With CRYPT_DELETEKEYSET the container is removed during acquisition and no context is
  // returned.
  if (!OpenProvider(args[1], &container, CRYPT_DELETEKEYSET, &prov, &error))
    return Fail("CryptAcquireContextW", error);
  return 0;
}

}  // namespace

// This is a linear search by exact name. The first failed size query, including the end of the
// list, gives 0, which callers treat as not installed.
DWORD ProviderType(const std::u16string& name) {
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, size = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &size)) return 0;
    std::u16string found(size / sizeof(char16_t), u'\0');
    // An entry whose name cannot be read is skipped rather than ending the search.
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, found.data(), &size)) continue;
    found.resize(size / sizeof(char16_t) - 1);
    if (found == name) return type;
  }
}

bool OpenProvider(const std::string& csp, const std::u16string* container, DWORD flags,
                  UniqueHCryptProv* prov, long* error) {
  std::u16string name = Wide(csp);
  DWORD type = ProviderType(name);
  // A name that is not installed is reported as NTE_KEYSET_NOT_DEF without calling into any
  // provider.
  if (type == 0) {
    *error = static_cast<long>(static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
    return false;
  }
  HCRYPTPROV raw = 0;
  // A null container opens the provider's default container, or no container when
  // CRYPT_VERIFYCONTEXT is given.
  if (!CryptAcquireContextW(&raw, container ? container->c_str() : nullptr, name.c_str(), type,
                            flags)) {
    *error = LastError();
    return false;
  }
  // The handle is stored only on success, so on failure *prov keeps what it held before.
  prov->reset(raw);
  return true;
}

int CspCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "list") return CspList();
  // CspAdd receives the words with "add" still at index 0.
  if (!args.empty() && args[0] == "add") return CspAdd(args);
  return Usage("csp list | csp add NAME [--type N] --impl IMPL [--module PATH|p11-kit]");
}

// token sync: the tokens' certificates into the personal store, and those of
// tokens that are gone out of it.
int TokenCommand(const Args& args) {
  if (args.size() != 1 || args[0] != "sync") return Usage("token sync");
  DWORD added = 0, removed = 0;
  DWORD err = SyncTokenCertificates(&added, &removed);
  // The counts are printed even when the sync fails, so partial progress shows before the error.
  std::printf("added %u, removed %u\n", added, removed);
  return err ? Fail("token sync", static_cast<long>(err)) : 0;
}

int ContainerCommand(const Args& args) {
  if (!args.empty() && args[0] == "list") return ContainerList(args);
  if (!args.empty() && args[0] == "delete") return ContainerDelete(args);
  if (!args.empty() && args[0] == "show") return ContainerShow(args);
  return Usage("container list CSP [--keys] | container delete CSP NAME | container show CSP NAME");
}

}  // namespace venkctl
