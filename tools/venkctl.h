// venkctl's subcommands: each takes the words after its name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/types.h"

namespace venkctl {

using Args = std::vector<std::string>;

// Exit codes, as the README lists them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // a platform call failed
inline constexpr int kExitUsage = 2;    // words or options not understood
inline constexpr int kExitRefused = 3;  // an input that cannot be used, or a used slot

int TraceCommand(const Args& args);
int StoreCommand(const Args& args);
int CspCommand(const Args& args);
int ContainerCommand(const Args& args);
int TokenCommand(const Args& args);
int ImportCommand(const Args& args);
int ChallengeCommand(const Args& args);
// container show CSP NAME
int ContainerShow(const Args& args);

// UTF-8 words of the command line as the platform's wide text, and back.
std::u16string Wide(const std::string& s);
std::string Narrow(const std::u16string& s);

// Reports a failed call on standard error, with the description of its code,
// and returns kExitFailed.
int Fail(const std::string& what, long code);
// Reports an input that cannot be used and returns kExitRefused.
int Refuse(const std::string& why);
// Prints a usage line and returns kExitUsage.
int Usage(const char* usage);

// "--name value" options after the positional words.
bool Options(const Args& args, size_t from, std::map<std::string, std::string>* out);

// The provider's type, looked up by name in the installed list; 0 when absent.
DWORD ProviderType(const std::u16string& name);
// A context of the provider named `csp` on `container` (null: none); *error
// holds the Windows error on failure.
bool OpenProvider(const std::string& csp, const std::u16string* container, DWORD flags,
                  UniqueHCryptProv* prov, long* error);

}  // namespace venkctl
