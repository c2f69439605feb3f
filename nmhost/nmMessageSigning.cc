/*
 * Implements the signing host's commands over an orvana::CCryptoAgent and exposes them through
 * SigningDispatchTable. Every handler that uses the agent first checks the parameter array, the
 * agent pointer and the argument count. It then reads its arguments, makes one agent call, answers
 * through CommandWrapper::Respond and returns 0. Text arguments are converted to UTF-16 for the
 * agent, except in SignMsgPKCS7, whose agent call takes the request's UTF-8 directly and fills a
 * UTF-8 result.
 */
#include "nmhost/nmMessageSigning.h"

#include "foundation/Trace.h"
#include "nmhost/IOStream.h"
#include "nmhost/nmCommon.h"

using orvana::CCryptoAgent;

namespace {

// This code is reported for any failed argument check unless a handler passes its own;
// GetLastErrorDesc uses E_INVALIDARG.
constexpr HRESULT kArgsFailure = -1;

// Array, agent and element count, in that order.
bool CheckCall(CommandWrapper& w, const CCryptoAgent* agent, int count,
               HRESULT failure = kArgsFailure) {
  // A null agent is caught before the count, so a missing agent reports the failure code even when
  // the argument count is also wrong.
  return w.CheckArray(failure) && w.CheckAgent(agent, failure) && w.CheckCount(count, failure);
}

// This is the shared read-step name for the handlers that do not label each argument in the trace.
const char16_t kRead[] = u"ConverJSONArrayItemtoNULLEndString";

HRESULT nmSelectCertificate(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmSelectCertificate");
  CommandWrapper w(u"nmSelectCertificate", params);
  std::u16string subject, issuer, serial, csps;
  orvana::VARIANT_BOOL selected = orvana::VARIANT_FALSE;
  if (CheckCall(w, agent, 4) &&
      w.ReadString(0, u"ConverJSONArrayItemtoNULLEndString(SubjectDNFilter)",
                   u"UTF8ToUTF16(SubjectDNFilter)", subject) &&
      w.ReadString(1, u"ConverJSONArrayItemtoNULLEndString(IssuerDNFilter)",
                   u"UTF8ToUTF16(IssuerDNFilter)", issuer) &&
      w.ReadString(2, u"ConverJSONArrayItemtoNULLEndString(SNFilter)", u"UTF8ToUTF16(SNFilter)",
                   serial) &&
      w.ReadString(3, u"ConverJSONArrayItemtoNULLEndString(CSPNameList)",
                   u"UTF8ToUTF16(CSPNameList)", csps)) {
    // The four filters are traced in pairs before the call. An empty filter is passed on as empty
    // text, not as null.
    TraceTwoTextW(TRACE_FLAG_INFO, subject.c_str(), issuer.c_str());
    TraceTwoTextW(TRACE_FLAG_INFO, serial.c_str(), csps.c_str());
    w.Call(agent->SelectCertificate(subject.c_str(), issuer.c_str(), serial.c_str(), csps.c_str(),
                                    selected),
           u"pobjCryptoAgent->SelectCertificate");
  }
  // Any value other than VARIANT_FALSE counts as selected, so the reply flag is 1 or 0.
  const uint8_t flag = selected != orvana::VARIANT_FALSE;
  w.Respond(response, "SelectCertificate", kValueTrue, &flag);
  return 0;
}

HRESULT nmGetSignCertInfo(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmGetSignCertInfo");
  CommandWrapper w(u"nmGetSignCertInfo", params);
  std::u16string type, text;
  std::string result;
  if (CheckCall(w, agent, 1) && w.ReadString(0, kRead, u"UTF8ToUTF16(pszUTF8InfoType)", type) &&
      w.Call(agent->GetSignCertInfo(type.c_str(), text), u"GetSignCertInfo"))
    w.ToUtf8(text, u"UTF16ToUTF8(bstrInfoContent)", result);
  w.Respond(response, "GetSignCertInfo", kValueString, result.c_str());
  return 0;
}

HRESULT nmSignMsgPKCS7(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmSignMsgPKCS7");
  CommandWrapper w(u"nmSignMsgPKCS7", params);
  // The message stays where the parser put it: the agent takes UTF-8.
  const char* source = nullptr;
  const char* hashAlg = nullptr;
  bool withSource = false;
  std::string result;
  // The answer around the Base64 text, as short as it can be (no randomId).
  constexpr size_t kShell = sizeof(R"({"function":"SignMsgPKCS7","errorcode":0,"result":""})") - 1;
  // kShell counts the literal without its terminator, which is 53 bytes, so the agent gets
  // kMaxResponseBytes minus 53 for its result. The limit is set before the checks and only when an
  // agent exists, because CheckCall has not run yet.
  if (agent) agent->SetResultLimit(kMaxResponseBytes - kShell);
  // source and hashAlg point into the request and stay valid only while params does. The third
  // argument must read as a bool.
  if (CheckCall(w, agent, 3) && w.ReadText(0, kRead, source) && w.ReadText(1, kRead, hashAlg) &&
      w.ReadBool(2, u"ConverJSONArrayItemtobool(bWithSrc)", withSource))
    w.Call(agent->SignMsgPKCS7(source, hashAlg,
                               withSource ? orvana::VARIANT_TRUE : orvana::VARIANT_FALSE, result),
           u"SignMsgPKCS7");
  w.Respond(response, "SignMsgPKCS7", kValueString, result.c_str());
  return 0;
}

HRESULT nmSignHashMsgPKCS7Detached(UniqueCJSON& response, const cJSON* params,
                                   CCryptoAgent* agent) {
  TraceHelper scope(u"nmSignHashMsgPKCS7Detached");
  CommandWrapper w(u"nmSignHashMsgPKCS7Detached", params);
  std::u16string hash, hashAlg, signature;
  std::string result;
  // Two text arguments, the data and the hash algorithm name, are both converted to UTF-16. The
  // signature comes back as UTF-16 and is converted for the reply.
  if (CheckCall(w, agent, 2) && w.ReadString(0, kRead, u"UTF8ToUTF16(pszUTF8SrcData)", hash) &&
      w.ReadString(1, kRead, u"UTF8ToUTF16(pszUTF8HashAlg)", hashAlg) &&
      w.Call(agent->SignHashMsgPKCS7Detached(hash.c_str(), hashAlg.c_str(), signature),
             u"SignHashMsgPKCS7Detached"))
    w.ToUtf8(signature, u"UTF16ToUTF8(bstrSignature)", result);
  w.Respond(response, "SignHashMsgPKCS7Detached", kValueString, result.c_str());
  return 0;
}

HRESULT nmGetKeyID(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmGetKeyID");
  CommandWrapper w(u"nmGetKeyID", params);
  std::u16string keyType, keyId;
  std::string result;
  // A single key type argument selects which key's identifier the agent returns.
  if (CheckCall(w, agent, 1) && w.ReadString(0, kRead, u"UTF8ToUTF16(pszUTF8KeyType)", keyType) &&
      w.Call(agent->GetKeyID(keyType.c_str(), keyId), u"GetKeyID"))
    w.ToUtf8(keyId, u"UTF16ToUTF8(bstrKeyID)", result);
  w.Respond(response, "GetKeyID", kValueString, result.c_str());
  return 0;
}

HRESULT nmGetLastErrorDesc(UniqueCJSON& response, const cJSON* params, CCryptoAgent* agent) {
  TraceHelper scope(u"nmGetLastErrorDesc");
  CommandWrapper w(u"nmGetLastErrorDesc", params);
  std::u16string description;
  std::string result;
  // E_INVALIDARG replaces kArgsFailure here, so a missing agent or an extra argument reports that
  // code.
  if (CheckCall(w, agent, 0, E_INVALIDARG) &&
      w.Call(agent->GetLastErrorDesc(description), u"GetLastErrorDesc"))
    w.ToUtf8(description, u"UTF16ToUTF8", result);
  w.Respond(response, "GetLastErrorDesc", kValueString, result.c_str());
  return 0;
}

// This command needs no agent, so CheckCall is not used, and nmGetVersionText checks only that no
// arguments were sent.
HRESULT nmGetVersion(UniqueCJSON& response, const cJSON* params, CCryptoAgent*) {
  nmGetVersionText(response, params, u"nmGetVersion", "GetVersion", kSigningHostVersion);
  return 0;
}

HRESULT nmCheckHostSigning(UniqueCJSON& response, const cJSON* params, CCryptoAgent*) {
  nmCheckHost(response, params);
  return 0;
}

// Compared in this order, without regard to case.
const DispatchEntry<CCryptoAgent> kTable[] = {
    {"SelectCertificate", nmSelectCertificate},
    {"GetSignCertInfo", nmGetSignCertInfo},
    {"SignMsgPKCS7", nmSignMsgPKCS7},
    {"SignHashMsgPKCS7Detached", nmSignHashMsgPKCS7Detached},
    {"GetKeyID", nmGetKeyID},
    {"GetVersion", nmGetVersion},
    {"GetLastErrorDesc", nmGetLastErrorDesc},
    {"checkHost", nmCheckHostSigning},
};

}  // namespace

std::span<const DispatchEntry<CCryptoAgent>> SigningDispatchTable() { return kTable; }
