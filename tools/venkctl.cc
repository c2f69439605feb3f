// venkctl: administers the platform state of this machine and user.
#include "tools/venkctl.h"

#include <cstdio>
#include <cstring>

#include "foundation/Misc.h"
#include "platform/kernel.h"

namespace venkctl {

std::u16string Wide(const std::string& s) {
  std::u16string out;
  int32_t len = 0;
  UTF8ToUTF16(s.c_str(), out, len);
  return out;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  int32_t len = 0;
  UTF16ToUTF8(s.c_str(), out, len);
  return out;
}

int Fail(const std::string& what, long code) {
  // Only the low 32 bits are kept, so a negative HRESULT passed as a long is looked up and printed
  // as its usual 0x8xxxxxxx code.
  const auto value = static_cast<DWORD>(static_cast<unsigned long>(code) & 0xFFFFFFFFul);
  char16_t text[512];
  // The message text goes into a buffer of 512 units; length is the number of characters written,
  // and 0 when the system has no text for the code.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                value, 0, text, 512, nullptr);
  std::u16string description(text, length);
  // System messages end in a line break, which would otherwise split the one-line report.
  while (!description.empty() && (description.back() == u'\n' || description.back() == u'\r'))
    description.pop_back();
  // This makes an unknown code still print a readable phrase next to its hex value.
  if (description.empty()) description = u"no description of this code";
  std::fprintf(stderr, "venkctl: %s failed: %s (0x%08x)\n", what.c_str(),
               Narrow(description).c_str(), value);
  return kExitFailed;
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "venkctl: %s\n", why.c_str());
  return kExitRefused;
}

int Usage(const char* usage) {
  std::fprintf(stderr, "usage: venkctl %s\n", usage);
  return kExitUsage;
}

// Options are read in pairs from index `from`, so "--type 1 --impl pkcs11" gives type=1 and
// impl=pkcs11. A bare word, or a name with no value after it, makes the call return false, and a
// repeated name keeps its last value.
bool Options(const Args& args, size_t from, std::map<std::string, std::string>* out) {
  for (size_t i = from; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return false;
    (*out)[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

}  // namespace venkctl

namespace {

struct Command {
  const char* name;
  int (*run)(const venkctl::Args&);
  const char* usage;
};

// main runs the entry whose name equals the first word, and AllUsage prints every usage line in
// this order.
const Command kCommands[] = {
    {"trace", venkctl::TraceCommand,
     "trace on [--file PATH] [--flags N] [--level N] | trace off | trace show"},
    {"store", venkctl::StoreCommand,
     "store list [--machine] STORE | store add [--machine] STORE FILE | "
     "store remove [--machine] STORE THUMBPRINT"},
    {"csp", venkctl::CspCommand,
     "csp list | csp add NAME --type N --impl software-rsa|rsa-token|sm2-token|pkcs11 "
     "[--module PATH|p11-kit]"},
    {"container", venkctl::ContainerCommand,
     "container list CSP [--keys] | container delete CSP NAME | container show CSP NAME"},
    {"import", venkctl::ImportCommand,
     "import CSP (--pfx FILE [--password PW] | --key KEY.pem --cert CERT.pem) [--container NAME] "
     "[--keyspec 1|2] [--replace]"},
    {"challenge", venkctl::ChallengeCommand, "challenge show | challenge set PASSWORD"},
    {"token", venkctl::TokenCommand, "token sync"},
};

int AllUsage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command& c : kCommands) std::fprintf(stderr, "  venkctl %s\n", c.usage);
  return venkctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return AllUsage();
  for (const Command& c : kCommands) {
    // The subcommand receives only the words after its name, so argv[2] becomes its args[0].
    if (std::strcmp(argv[1], c.name) == 0) return c.run(venkctl::Args(argv + 2, argv + argc));
  }
  return AllUsage();
}
