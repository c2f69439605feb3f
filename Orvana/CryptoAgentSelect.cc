// Certificate selection and the fields of the selected certificate. Not
// written yet: both operations answer E_NOTIMPL until they are.
#define VENK_TRACE_UNIT "CryptoAgentSelect"

#include "Orvana/CryptoAgent.h"
#include "foundation/Trace.h"

namespace orvana {

HRESULT CCryptoAgent::SelectCertificate(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR,
                                        VARIANT_BOOL& bSelected) {
  TraceHelper scope(u"CCryptoAgent::SelectCertificate");
  bSelected = VARIANT_FALSE;
  m_hrLastError = E_NOTIMPL;
  return m_hrLastError;
}

HRESULT CCryptoAgent::GetSignCertInfo(LPCWSTR, std::u16string& text) {
  TraceHelper scope(u"CCryptoAgent::GetSignCertInfo");
  text.clear();
  m_hrLastError = E_NOTIMPL;
  return m_hrLastError;
}

}  // namespace orvana
