// venkctl: administers the platform state of this machine and user.
#include "tools/venkctl.h"

#include <cstdio>
#include <cstring>

#include "foundation/Misc.h"

namespace venkctl {

std::u16string Wide(const std::string& s) {
  std::u16string out;
  int32_t len = 0;
  UTF8ToUTF16(s.c_str(), out, len);
  return out;
}

int Fail(const std::string& what, long code) {
  std::fprintf(stderr, "venkctl: %s failed (0x%08lx)\n", what.c_str(),
               static_cast<unsigned long>(code) & 0xFFFFFFFFul);
  return 1;
}

}  // namespace venkctl

namespace {

struct Command {
  const char* name;
  int (*run)(const venkctl::Args&);
  const char* usage;
};

const Command kCommands[] = {
    {"trace", venkctl::TraceCommand,
     "trace on [--file PATH] [--flags N] [--level N] | trace off | trace show"},
    {"store", venkctl::StoreCommand,
     "store list [--machine] STORE | store add [--machine] STORE FILE | "
     "store remove [--machine] STORE THUMBPRINT"},
    {"csp", venkctl::CspCommand,
     "csp list | csp add NAME --type N --impl software-rsa|rsa-token|sm2-token"},
    {"container", venkctl::ContainerCommand,
     "container list CSP [--keys] | container delete CSP NAME | container show CSP NAME"},
    {"import", venkctl::ImportCommand,
     "import CSP (--pfx FILE [--password PW] | --key KEY.pem --cert CERT.pem) [--container NAME] "
     "[--keyspec 1|2]"},
    {"challenge", venkctl::ChallengeCommand, "challenge show | challenge set PASSWORD"},
};

int Usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command& c : kCommands) std::fprintf(stderr, "  venkctl %s\n", c.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  for (const Command& c : kCommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(venkctl::Args(argv + 2, argv + argc));
  }
  return Usage();
}
