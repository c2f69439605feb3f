/*
 * Implements the enrollment host's commands over a daviro::CCryptoAgent. Each handler builds a
 * CommandWrapper and chains its argument checks and reads into one agent call. It converts any
 * UTF-16 result to UTF-8, always answers through Respond, and returns 0 whatever happened. kTable
 * maps request names to handlers, and EnrollmentDispatchTable hands that table to the host loop.
 * InstallCAChains serves the separate "-i" run: it removes discarded certificates and then imports
 * the bundled RSA chains.
 */
#include "nmhost/nmCryptoAgent.h"

#include "chain/CertificateChainDelete.h"
#include "chain/CertificateChainOperate.h"
#include "nmhost/nmCommon.h"
#include "resources/ChainIds.h"

using daviro::CCryptoAgent;

namespace {

// This is the errorcode of a failed argument check, unless a handler passes its own code, as the
// no-argument info commands do with E_INVALIDARG.
constexpr HRESULT kArgsFailure = -1;

// Array and element count; the host never runs without its agent.
bool CheckCall(CommandWrapper& w, int count, HRESULT failure = kArgsFailure) {
  // CheckCount runs only once the array is present, so the first failing check alone decides the
  // code.
  return w.CheckArray(failure) && w.CheckCount(count, failure);
}

// Takes no arguments, and any argument fails with E_INVALIDARG. A failed UTF-8 conversion leaves
// result empty and reports the conversion's code.
HRESULT nmVENK_GetCSPInfo(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmVENK_GetCSPInfo");
  CommandWrapper w(u"nmVENK_GetCSPInfo", params);
  std::u16string list;
  std::string result;
  if (CheckCall(w, 0, E_INVALIDARG) &&
      w.Call(agent->VENK_GetCSPInfo(list), u"pobjCryptoAgent->VENK_GetCSPInfo"))
    w.ToUtf8(list, u"UTF16ToUTF8(CSPName)", result);
  w.Respond(response, "VENK_GetCSPInfo", kValueString, result.c_str());
  return 0;
}

// Takes one argument, the provider name, which is converted to UTF-16 before the agent lists that
// provider's certificates.
HRESULT nmVENK_GetAllCertInfo(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmVENK_GetAllCertInfo");
  CommandWrapper w(u"nmVENK_GetAllCertInfo", params);
  std::u16string csp, list;
  std::string result;
  if (CheckCall(w, 1) &&
      w.ReadString(0, u"ConverJSONArrayItemtoNULLEndString(CSPName)", u"UTF8ToUTF16(CSPName)",
                   csp) &&
      w.Call(agent->VENK_GetAllCertInfo(csp.c_str(), list),
             u"pobjCryptoAgent->VENK_GetAllCertInfo"))
    w.ToUtf8(list, u"UTF16ToUTF8(AllCertInfo)", result);
  w.Respond(response, "VENK_GetAllCertInfo", kValueString, result.c_str());
  return 0;
}

HRESULT nmVENK_SetCSPInfo(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmVENK_SetCSPInfo");
  CommandWrapper w(u"nmVENK_SetCSPInfo", params);
  int32_t keyLength = 0;
  std::u16string csp;
  VARIANT_BOOL success = VARIANT_FALSE;
  // The key length comes first and the provider name second, matching the agent's parameter order.
  if (CheckCall(w, 2) && w.ReadInt(0, u"ConverJSONArrayItemtoint(nKeyLength)", keyLength) &&
      w.ReadString(1, u"ConverJSONArrayItemtoNULLEndString(CSPName)", u"UTF8ToUTF16(CSPName)", csp))
    w.Call(agent->VENK_SetCSPInfo(keyLength, csp.c_str(), success),
           u"pobjCryptoAgent->VENK_SetCSPInfo");
  // success stays VARIANT_FALSE after any failed step, and Respond drops the flag anyway whenever
  // errorcode is set. Only VARIANT_TRUE becomes 1.
  const uint8_t flag = success == VARIANT_TRUE;
  w.Respond(response, "VENK_SetCSPInfo", kValueTrue, &flag);
  return 0;
}

HRESULT nmVENK_SetKeyAlgorithm(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmVENK_SetKeyAlgorithm");
  CommandWrapper w(u"nmVENK_SetKeyAlgorithm", params);
  std::u16string algorithm;
  VARIANT_BOOL success = VARIANT_FALSE;
  if (CheckCall(w, 1) && w.ReadString(0, u"ConverJSONArrayItemtoNULLEndString(KeyAlgorithm)",
                                      u"UTF8ToUTF16(KeyAlgorithm)", algorithm))
    w.Call(agent->VENK_SetKeyAlgorithm(algorithm.c_str(), success),
           u"pobjCryptoAgent->VENK_SetKeyAlgorithm");
  // Only VARIANT_TRUE becomes 1; any other value the agent leaves is reported as false.
  const uint8_t flag = success == VARIANT_TRUE;
  w.Respond(response, "VENK_SetKeyAlgorithm", kValueTrue, &flag);
  return 0;
}

HRESULT nmVENK_GetContainer(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmVENK_GetContainer");
  CommandWrapper w(u"nmVENK_GetContainer", params);
  std::u16string name;
  std::string result;
  bool converted = false;
  // An agent failure is reported as kArgsFailure rather than the agent's own code. A failed UTF-8
  // conversion is reported as errorcode 0 with no result field.
  if (CheckCall(w, 0)) {
    if (!w.Call(agent->VENK_GetContainer(name), u"pobjCryptoAgent->VENK_GetContainer"))
      w.OverrideErrorcode(kArgsFailure);
    else if (!(converted = w.ToUtf8(name, u"UTF16ToUTF8(ContainerName)", result)))
      w.OverrideErrorcode(0);  // answered without a "result"
  }
  // With errorcode 0 and no conversion, nullptr suppresses the value. Otherwise result.c_str() is
  // passed, and Respond itself drops it for any nonzero code.
  w.Respond(response, "VENK_GetContainer", kValueString,
            w.errorcode() == 0 && !converted ? nullptr : result.c_str());
  return 0;
}

// Both request commands: the DN, the certificate type and the flags.
template <HRESULT (CCryptoAgent::*Operation)(LPCWSTR, LONG, LONG, std::u16string&)>
void Requisition(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent,
                 const char16_t* wrapperName, const char* canonicalName, const char16_t* callStep) {
  // Operation is a member-function pointer fixed at compile time. Both request commands share this
  // body and differ only in the agent method and in the names used in traces and in the reply.
  TraceHelper scope(wrapperName);
  CommandWrapper w(wrapperName, params);
  std::u16string subject, request;
  int32_t certType = 0, flags = 0;
  std::string result;
  // Three arguments come in order: the subject DN as text, then the certificate type and the key
  // generation flags as integers. The agent's request text is converted to UTF-8 for the reply.
  if (CheckCall(w, 3) &&
      w.ReadString(0, u"ConverJSONArrayItemtoNULLEndString(SubjectDN)", u"UTF8ToUTF16(SubjectDN)",
                   subject) &&
      w.ReadInt(1, u"ConverJSONArrayItemtoint(nCertType)", certType) &&
      w.ReadInt(2, u"ConverJSONArrayItemtoint(nSignPrivateKeyGenerateFlags)", flags) &&
      w.Call((agent->*Operation)(subject.c_str(), certType, flags, request), callStep))
    w.ToUtf8(request, u"UTF16ToUTF8(P10CertRequisition)", result);
  w.Respond(response, canonicalName, kValueString, result.c_str());
}

HRESULT nmVENK_PKCS10CertRequisition(UniqueCJSON& response, const cJSON* params,
                                     CCryptoAgent* agent) {
  Requisition<&CCryptoAgent::VENK_PKCS10CertRequisition>(
      response, params, agent, u"nmVENK_PKCS10CertRequisition", "VENK_PKCS10CertRequisition",
      u"pobjCryptoAgent->VENK_PKCS10CertRequisition");
  return 0;
}

HRESULT nmVENK_PKCS10CertRequisitionwithMD5(UniqueCJSON& response, const cJSON* params,
                                            CCryptoAgent* agent) {
  Requisition<&CCryptoAgent::VENK_PKCS10CertRequisitionwithMD5>(
      response, params, agent, u"nmVENK_PKCS10CertRequisitionwithMD5",
      "VENK_PKCS10CertRequisitionwithMD5", u"pobjCryptoAgent->VENK_PKCS10CertRequisitionwithMD5");
  return 0;
}

// The reply's function name is VENK_GetLastErrorDesc, while the table matches the request name
// GetLastErrorDesc.
HRESULT nmGetLastErrorDesc(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmGetLastErrorDesc");
  CommandWrapper w(u"nmGetLastErrorDesc", params);
  std::u16string description;
  std::string result;
  if (CheckCall(w, 0, E_INVALIDARG) &&
      w.Call(agent->GetLastErrorDesc(description), u"pobjCryptoAgent->GetLastErrorDesc"))
    w.ToUtf8(description, u"UTF16ToUTF8(ErrorDesc)", result);
  w.Respond(response, "VENK_GetLastErrorDesc", kValueString, result.c_str());
  return 0;
}

// The agent is unused; the reply carries kEnrollmentHostVersion.
HRESULT nmVENK_GetVersion(UniqueCJSON& response, const cJSON* params, CCryptoAgent*) {
  nmGetVersionText(response, params, u"nmVENK_GetVersion", "VENK_GetVersion",
                   kEnrollmentHostVersion);
  return 0;
}

HRESULT nmCheckHostEnrollment(UniqueCJSON& response, const cJSON* params, CCryptoAgent*) {
  nmCheckHost(response, params);
  return 0;
}

// Compared in this order, without regard to case.
const DispatchEntry<CCryptoAgent> kTable[] = {
    {"VENK_GetCSPInfo", nmVENK_GetCSPInfo},
    {"VENK_GetAllCertInfo", nmVENK_GetAllCertInfo},
    {"VENK_SetCSPInfo", nmVENK_SetCSPInfo},
    {"VENK_SetKeyAlgorithm", nmVENK_SetKeyAlgorithm},
    {"VENK_GetContainer", nmVENK_GetContainer},
    {"VENK_PKCS10CertRequisition", nmVENK_PKCS10CertRequisition},
    {"VENK_PKCS10CertRequisitionwithMD5", nmVENK_PKCS10CertRequisitionwithMD5},
    {"VENK_GetVersion", nmVENK_GetVersion},
    {"GetLastErrorDesc", nmGetLastErrorDesc},
    {"checkHost", nmCheckHostEnrollment},
};

}  // namespace

// The span covers the whole of kTable, so its size follows the table's entries.
std::span<const DispatchEntry<CCryptoAgent>> EnrollmentDispatchTable() { return kTable; }

// The deletions of discarded RSA and SM2 certificates come before the imports of the RSA
// production and test chains. The return value is 0 whatever the steps report.
HRESULT InstallCAChains() {
  TraceHelper scope(u"InstallCAChains");
  // No component runtime to start here: the XML parser needs none. Each
  // step's result is only traced; a failure does not stop the next one.
  TraceResultLine(u"DeleteRSADiscardCert", DeleteRSADiscardCert());
  TraceResultLine(u"DeleteSM2DiscardCert", DeleteSM2DiscardCert());
  TraceResultLine(u"ImportCertificateChainfromResoure(RSA Operation)",
                  ImportCertificateChainfromResoure(venk::res::kChainRsaProduction));
  TraceResultLine(u"ImportCertificateChainfromResoure(RSA Test)",
                  ImportCertificateChainfromResoure(venk::res::kChainRsaTest));
  return 0;
}
