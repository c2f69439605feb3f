#include "nmhost/nmCryptoAgent.h"

#include "nmhost/nmCommon.h"

namespace {

HRESULT nmVENK_GetVersion(UniqueCJSON& response, const cJSON* params, daviro::CCryptoAgent*) {
  nmGetVersionText(response, params, u"nmVENK_GetVersion", "VENK_GetVersion",
                   kEnrollmentHostVersion);
  return 0;
}

HRESULT nmCheckHostEnrollment(UniqueCJSON& response, const cJSON* params, daviro::CCryptoAgent*) {
  nmCheckHost(response, params);
  return 0;
}

const DispatchEntry<daviro::CCryptoAgent> kTable[] = {
    {"VENK_GetVersion", nmVENK_GetVersion},
    {"checkHost", nmCheckHostEnrollment},
};

}  // namespace

std::span<const DispatchEntry<daviro::CCryptoAgent>> EnrollmentDispatchTable() { return kTable; }

HRESULT InstallCAChains() {
  TraceHelper scope(u"InstallCAChains");
  // The chain documents and their installer arrive with the chain maintenance
  // work; until then there is nothing shipped to install.
  return 0;
}
