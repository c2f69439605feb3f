#define VENK_TRACE_UNIT "CryptoAgent"

#include "Orvana/CryptoAgent.h"

#include <openssl/crypto.h>

#include "Orvana/KeyID.h"
#include "foundation/ResultCodes.h"
#include "foundation/Trace.h"
#include "platform/kernel.h"

namespace orvana {

HMODULE CCryptoAgent::OwnModule() {
  static const int anchor = 0;
  return GetModuleHandleFromAddress(&anchor);
}

CCryptoAgent::CCryptoAgent() {
  TraceHelper scope(u"CCryptoAgent::CCryptoAgent");
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

CCryptoAgent::~CCryptoAgent() {
  TraceHelper scope(u"CCryptoAgent::~CCryptoAgent");
  m_pSignCertContext.reset();
  m_pUnregisteredSignCertContext.reset();
  // The library's process-wide tables cannot be built again once freed, and
  // the platform layer and later agents still need them; what one agent can
  // give back is this thread's share.
  OPENSSL_thread_stop();
}

HRESULT CCryptoAgent::GetKeyID(LPCWSTR bstrKeyType, std::u16string& keyId) {
  m_hrLastError = orvana::GetKeyID(bstrKeyType, keyId);
  return m_hrLastError;
}

HRESULT CCryptoAgent::GetVersion(std::u16string&) {
  TraceHelper scope(u"CCryptoAgent::GetVersion");
  return VENK_OK;
}

HRESULT CCryptoAgent::GetLastErrorDesc(std::u16string& description) {
  TraceHelper scope(u"CCryptoAgent::GetLastErrorDesc");
  description = GetErrorDescription(m_hrLastError, OwnModule());
  return VENK_OK;
}

}  // namespace orvana
