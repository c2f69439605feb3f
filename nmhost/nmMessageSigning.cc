#include "nmhost/nmMessageSigning.h"

#include "nmhost/nmCommon.h"

namespace {

HRESULT nmGetVersion(UniqueCJSON& response, const cJSON* params, orvana::CCryptoAgent*) {
  nmGetVersionText(response, params, u"nmGetVersion", "GetVersion", kSigningHostVersion);
  return 0;
}

HRESULT nmCheckHostSigning(UniqueCJSON& response, const cJSON* params, orvana::CCryptoAgent*) {
  nmCheckHost(response, params);
  return 0;
}

// Compared in this order, without regard to case.
const DispatchEntry<orvana::CCryptoAgent> kTable[] = {
    {"GetVersion", nmGetVersion},
    {"checkHost", nmCheckHostSigning},
};

}  // namespace

std::span<const DispatchEntry<orvana::CCryptoAgent>> SigningDispatchTable() { return kTable; }
