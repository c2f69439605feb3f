// Tests and benchmarks put a selection into an agent directly, without the
// selection dialog.
#pragma once

#include <utility>

#include "Orvana/CryptoAgent.h"

namespace orvana {

struct CCryptoAgentTestAccess {
  static void SelectStoreCertificate(CCryptoAgent& agent, PCCERT_CONTEXT cert) {
    agent.m_pUnregisteredSignCertContext.reset();
    agent.m_pSignCertContext.reset(CertDuplicateCertificateContext(cert));
    agent.m_bSM2SignCert = FALSE;
  }
  static void SelectContainerCertificate(CCryptoAgent& agent, UniqueUnregisteredCert record) {
    agent.m_pSignCertContext.reset();
    agent.m_pUnregisteredSignCertContext = std::move(record);
    agent.m_bSM2SignCert = TRUE;
  }
  static HRESULT LastError(const CCryptoAgent& agent) { return agent.m_hrLastError; }
};

}  // namespace orvana
