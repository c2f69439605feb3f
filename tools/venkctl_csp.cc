// venkctl csp / container: the installed CSPs and their key containers.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/advapi.h"
#include "platform/csp_admin.h"
#include "platform/handles.h"
#include "platform/kernel.h"
#include "tools/venkctl.h"

namespace venkctl {
namespace {

long LastError() { return static_cast<long>(GetLastError()); }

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
    return Usage("csp add NAME [--type N] --impl software-rsa|rsa-token|sm2-token");
  }
  // Vendor CSPs, the SM2 token's included, are opened as PROV_RSA_FULL.
  if (!opt.count("type")) opt["type"] = std::to_string(PROV_RSA_FULL);
  char* end = nullptr;
  unsigned long type = std::strtoul(opt["type"].c_str(), &end, 10);
  if (*end || type == 0 || type > 0xFFFF) return Usage("csp add NAME --type 1..65535 --impl IMPL");
  if (DWORD err = CspInstallProvider(Wide(args[1]), static_cast<DWORD>(type), opt["impl"]))
    return Fail("csp add", static_cast<long>(err));
  return 0;
}

int ContainerList(const Args& args) {
  if (args.size() != 2) return Usage("container list CSP");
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
    std::printf("%s\n", name.c_str());
  }
}

int ContainerDelete(const Args& args) {
  if (args.size() != 3) return Usage("container delete CSP NAME");
  std::u16string container = Wide(args[2]);
  UniqueHCryptProv prov;
  long error = 0;
  if (!OpenProvider(args[1], &container, CRYPT_DELETEKEYSET, &prov, &error))
    return Fail("CryptAcquireContextW", error);
  return 0;
}

}  // namespace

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

int CspCommand(const Args& args) {
  if (args.size() == 1 && args[0] == "list") return CspList();
  if (!args.empty() && args[0] == "add") return CspAdd(args);
  return Usage("csp list | csp add NAME [--type N] --impl IMPL");
}

int ContainerCommand(const Args& args) {
  if (!args.empty() && args[0] == "list") return ContainerList(args);
  if (!args.empty() && args[0] == "delete") return ContainerDelete(args);
  return Usage("container list CSP | container delete CSP NAME");
}

}  // namespace venkctl
