#include "nmhost/nmCommon.h"

#include "foundation/Trace.h"

#define VENK_TRACE_UNIT "OrvanaHost"

void nmCheckHost(UniqueCJSON& response, const cJSON*) {
  TraceHelper scope(u"nmCheckHost");
  const int32_t zero = 0;
  ConstructResponseJSON(response, "CheckHost", 0, kValueInt, &zero);
}

void nmGetVersionText(UniqueCJSON& response, const cJSON* params, const char16_t* wrapperName,
                      const char* canonicalName, const char* version) {
  TraceHelper scope(wrapperName);
  HRESULT hr = 0;
  if (!params) {
    hr = E_INVALIDARG;
    VENK_TRACE_FAILURE(wrapperName, u"Check parameter(pArgs)", u"NULL == pJSONArgs", hr);
  } else if (JSONArgsCount(params) != 0) {
    hr = E_INVALIDARG;
    VENK_TRACE_FAILURE(wrapperName, u"Check parameter(Args count)", u"0 != nArgsCount", hr);
  }
  ConstructResponseJSON(response, canonicalName, hr, kValueString, hr == 0 ? version : nullptr);
}
