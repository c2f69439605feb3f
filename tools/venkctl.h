// venkctl's subcommands: each takes the words after its name.
#pragma once

#include <string>
#include <vector>

#include "platform/handles.h"

namespace venkctl {

using Args = std::vector<std::string>;

int TraceCommand(const Args& args);
int StoreCommand(const Args& args);
int CspCommand(const Args& args);
int ContainerCommand(const Args& args);
int ImportCommand(const Args& args);
int ChallengeCommand(const Args& args);
// container show CSP NAME
int ContainerShow(const Args& args);

// Opens an existing container of the named CSP; the last error on failure.
bool OpenContainer(const std::string& csp, const std::u16string& container, UniqueHCryptProv* prov,
                   long* error);

// UTF-8 words of the command line as the platform's wide text.
std::u16string Wide(const std::string& s);

// Reports a failed step on standard error and returns the exit code 1.
int Fail(const std::string& what, long code);

}  // namespace venkctl
