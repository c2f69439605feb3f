// The enrollment plug-in's methods, its registration data and its install
// sequence. The agent keeps the last result code; argument problems of these
// methods leave it as it was.
#define VENK_TRACE_UNIT "ScriptablePluginObject"

#include "chain/CertificateChainDelete.h"
#include "chain/CertificateChainOperate.h"
#include "foundation/ResultCodes.h"
#include "plugin/Plugin.h"
#include "plugin/ScriptablePluginObject.h"
#include "resources/ChainIds.h"

namespace {
// kVersion fills two registration entries and is also the text npVENK_GetVersion answers, so
// changing it changes both.
constexpr char kVersion[] = "3.2.0.2";
}  // namespace

// The last entry spells the version and MIME type out as literal text, so it does not follow
// kVersion or the first entry.
const PLUGIN_REGISTRATION g_Registration = {
    "application/npOrvana.Daviro.Quilm.x86",
    "*",
    "npOrvana.Daviro.Quilm",
    kVersion,
    kVersion,
    "npOrvana.Daviro.Quilm",
    "npOrvana certificate utilities: enrollment, version 3.2.0.2 "
    "(application/npOrvana.Daviro.Quilm.x86)",
};

// Each step's result is only traced; a failure does not stop the next one.
void RunChainMaintenance() {
  using namespace venk::res;
  // Both deletions run before any import. The imports then go in order: the RSA and SM2 operation
  // chains first, then the test chains.
  TraceResultLine(u"DeleteRSADiscardCert", DeleteRSADiscardCert());
  TraceResultLine(u"DeleteSM2DiscardCert", DeleteSM2DiscardCert());
  TraceResultLine(u"ImportCertificateChainfromResoure(RSA operation)",
                  ImportCertificateChainfromResoure(kChainRsaProduction));
  TraceResultLine(u"ImportCertificateChainfromResoure(SM2 operation)",
                  ImportCertificateChainfromResoure(kChainSm2Production));
  TraceResultLine(u"ImportCertificateChainfromResoure(RSA test)",
                  ImportCertificateChainfromResoure(kChainRsaTest));
  TraceResultLine(u"ImportCertificateChainfromResoure(SM2 test)",
                  ImportCertificateChainfromResoure(kChainSm2Test));
}

// The only place where a script-visible name is tied to a member. HasMethod and Invoke scan it
// front to back, so a new method needs both its declaration and an entry here. The array is
// static, so the returned span stays valid.
std::span<const CScriptablePluginObject::MethodEntry> CScriptablePluginObject::Methods() {
  using C = CScriptablePluginObject;
  static const MethodEntry kMethods[] = {
      {"VENK_GetCSPInfo", &C::npVENK_GetCSPInfo},
      {"VENK_SetCSPInfo", &C::npVENK_SetCSPInfo},
      {"VENK_SetKeyAlgorithm", &C::npVENK_SetKeyAlgorithm},
      {"VENK_ImportEncryptCert", &C::npVENK_ImportEncryptCert},
      {"VENK_GetContainer", &C::npVENK_GetContainer},
      {"VENK_ImportSignCert", &C::npVENK_ImportSignCert},
      {"VENK_PKCS10CertRequisition", &C::npVENK_PKCS10CertRequisition},
      {"VENK_GetAllCertInfo", &C::npVENK_GetAllCertInfo},
      {"VENK_PKCS10CertRequisitionwithMD5", &C::npVENK_PKCS10CertRequisitionwithMD5},
      {"VENK_GetVersion", &C::npVENK_GetVersion},
      {"GetLastErrorDesc", &C::npGetLastErrorDesc},
  };
  return kMethods;
}

namespace {

// Serves as the step label of the argument check in most methods. GetCSPInfo, GetContainer,
// GetVersion, GetLastErrorDesc and the MD5 requisition use their own labels instead.
constexpr char16_t kInvalid[] = u"Invalid parameters";

// A script's whole number may arrive as either Int32 or Double, so both are accepted and left to
// ReadNumber.
bool IsNumber(const NPVariant& v) { return NPVARIANT_IS_INT32(v) || NPVARIANT_IS_DOUBLE(v); }

// A setting or import: a successful call with a false flag fails too; the
// result is the flag in every case.
bool FinishFlag(NpMethodCall& call, bool called, VARIANT_BOOL flag, NPVariant* result) {
  // There are three cases. If the arguments failed, the failure is already recorded and called is
  // false. If the agent call failed, that code stands. Only a successful call whose flag is false
  // adds E_FAIL, with the method name as its step.
  if (called && !call.failed() && flag == VARIANT_FALSE)
    call.Fail(call.name(), u"VARIANT_FALSE == vbSuccess", E_FAIL);
  // The result is the flag whatever happened. It stays VARIANT_FALSE, and so false, whenever the
  // agent was never reached.
  BOOLEAN_TO_NPVARIANT(flag != VARIANT_FALSE, *result);
  return !call.failed();
}

}  // namespace

bool CScriptablePluginObject::npVENK_GetCSPInfo(const NPVariant* args, uint32_t argCount,
                                                NPVariant* result) {
  // Each step runs only when the one before answered true; on failure text stays empty. For
  // example, one argument records E_INVALIDARG, skips the agent, and answers null and false.
  NpMethodCall call(u"npVENK_GetCSPInfo", args, argCount);
  std::u16string list;
  std::string text;
  if (call.Check(argCount == 0, u"Check parameters.", u"0 != argCount", E_INVALIDARG) &&
      call.Call(m_objCryptoAgent.VENK_GetCSPInfo(list), u"m_objCryptoAgent.GetCSPInfo"))
    call.ToUtf8(list, u"UTF16ToUTF8 - CSPInfo", text);
  return FinishTextResult(call, text, result);
}

bool CScriptablePluginObject::npVENK_SetCSPInfo(const NPVariant* args, uint32_t argCount,
                                                NPVariant* result) {
  NpMethodCall call(u"npVENK_SetCSPInfo", args, argCount);
  LONG keyLength = 0;
  std::u16string csp;
  VARIANT_BOOL flag = VARIANT_FALSE;
  bool called = false;
  // Types are checked before anything is read, because ReadNumber and ReadString read the
  // variant's union without checking. For example, a key length passed as 1024.9 reaches the agent
  // as 1024.
  if (call.Check(argCount == 2 && IsNumber(args[0]) && NPVARIANT_IS_STRING(args[1]), kInvalid,
                 u"(argCount != 2 || (args[0].type != NPVariantType_Int32 && args[0].type != "
                 u"NPVariantType_Double) || args[1].type != NPVariantType_String)",
                 E_INVALIDARG) &&
      call.ReadNumber(0, keyLength) &&
      call.ReadString(1, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", csp)) {
    // called marks that the agent was reached. FinishFlag uses it so that a false flag adds E_FAIL
    // only after a completed call.
    called = true;
    call.Call(m_objCryptoAgent.VENK_SetCSPInfo(keyLength, csp.c_str(), flag), u"VENK_SetCSPInfo");
  }
  return FinishFlag(call, called, flag, result);
}

bool CScriptablePluginObject::npVENK_SetKeyAlgorithm(const NPVariant* args, uint32_t argCount,
                                                     NPVariant* result) {
  NpMethodCall call(u"npVENK_SetKeyAlgorithm", args, argCount);
  std::u16string algorithm;
  VARIANT_BOOL flag = VARIANT_FALSE;
  bool called = false;
  // The algorithm must be the only argument and a string. Any other shape records E_INVALIDARG and
  // answers false without calling the agent.
  if (call.Check(argCount == 1 && NPVARIANT_IS_STRING(args[0]), kInvalid,
                 u"(argCount != 1 || args[0].type != NPVariantType_String)", E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", algorithm)) {
    called = true;
    call.Call(m_objCryptoAgent.VENK_SetKeyAlgorithm(algorithm.c_str(), flag),
              u"VENK_SetKeyAlgorithm");
  }
  return FinishFlag(call, called, flag, result);
}

bool CScriptablePluginObject::npVENK_ImportEncryptCert(const NPVariant* args, uint32_t argCount,
                                                       NPVariant* result) {
  NpMethodCall call(u"npVENK_ImportEncryptCert", args, argCount);
  std::u16string key, cert, container;
  LONG flags = 0;
  VARIANT_BOOL flag = VARIANT_FALSE;
  bool called = false;
  // The arguments are three strings and then a number, read in that order. A failure while reading
  // args[1], for example, leaves the later arguments unread and the agent uncalled.
  if (call.Check(argCount == 4 && NPVARIANT_IS_STRING(args[0]) && NPVARIANT_IS_STRING(args[1]) &&
                     NPVARIANT_IS_STRING(args[2]) && IsNumber(args[3]),
                 kInvalid,
                 u"(argCount != 4 || args[0].type != NPVariantType_String || args[1].type != "
                 u"NPVariantType_String || args[2].type != NPVariantType_String || "
                 u"(args[3].type != NPVariantType_Int32 && args[3].type != "
                 u"NPVariantType_Double))",
                 E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", key) &&
      call.ReadString(1, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", cert) &&
      call.ReadString(2, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", container) &&
      call.ReadNumber(3, flags)) {
    called = true;
    call.Call(m_objCryptoAgent.VENK_ImportEncryptCert(key.c_str(), cert.c_str(), container.c_str(),
                                                      flags, flag),
              u"VENK_ImportEncryptCert");
  }
  return FinishFlag(call, called, flag, result);
}

bool CScriptablePluginObject::npVENK_GetContainer(const NPVariant* args, uint32_t argCount,
                                                  NPVariant* result) {
  NpMethodCall call(u"npVENK_GetContainer", args, argCount);
  std::u16string container;
  std::string text;
  // A wrong argument count is recorded with E_FAIL here, not E_INVALIDARG.
  if (call.Check(argCount == 0, u"Check parameter", u"argCount != 0", E_FAIL) &&
      call.Call(m_objCryptoAgent.VENK_GetContainer(container), u"VENK_GetContainer"))
    call.ToUtf8(container, u"UTF16ToUTF8", text);
  return FinishTextResult(call, text, result);
}

bool CScriptablePluginObject::npVENK_ImportSignCert(const NPVariant* args, uint32_t argCount,
                                                    NPVariant* result) {
  NpMethodCall call(u"npVENK_ImportSignCert", args, argCount);
  LONG certType = 0;
  std::u16string cert, container;
  VARIANT_BOOL flag = VARIANT_FALSE;
  bool called = false;
  if (call.Check(argCount == 3 && IsNumber(args[0]) && NPVARIANT_IS_STRING(args[1]) &&
                     NPVARIANT_IS_STRING(args[2]),
                 kInvalid,
                 u"(argCount != 3 || (args[0].type != NPVariantType_Int32 && args[0].type != "
                 u"NPVariantType_Double) || args[1].type != NPVariantType_String || "
                 u"args[2].type != NPVariantType_String)",
                 E_INVALIDARG) &&
      call.ReadNumber(0, certType) &&
      call.ReadString(1, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", cert) &&
      call.ReadString(2, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", container)) {
    called = true;
    call.Call(m_objCryptoAgent.VENK_ImportSignCert(certType, cert.c_str(), container.c_str(), flag),
              u"VENK_ImportSignCert");
  }
  return FinishFlag(call, called, flag, result);
}

bool CScriptablePluginObject::Requisition(const char16_t* method, bool withMD5,
                                          const NPVariant* args, uint32_t argCount,
                                          NPVariant* result) {
  NpMethodCall call(method, args, argCount);
  std::u16string subject, request;
  LONG certType = 0, generateFlags = 0;
  std::string text;
  // argsOk is computed once. withMD5 only chooses the trace texts and which agent method runs; the
  // expected count and types are the same for both.
  const bool argsOk =
      argCount == 3 && NPVARIANT_IS_STRING(args[0]) && IsNumber(args[1]) && IsNumber(args[2]);
  const bool checked =
      withMD5 ? call.Check(argsOk, u"Check parameter",
                           u"(3 != argCount ||NPVariantType_String != args[0].type ||"
                           u"(args[1].type != NPVariantType_Int32 && args[1].type != "
                           u"NPVariantType_Double) ||(args[2].type != NPVariantType_Int32 && "
                           u"args[2].type != NPVariantType_Double))",
                           E_INVALIDARG)
              : call.Check(argsOk, kInvalid,
                           u"(argCount != 3 || args[0].type != NPVariantType_String || "
                           u"(args[1].type != NPVariantType_Int32 && args[1].type != "
                           u"NPVariantType_Double) || (args[2].type != NPVariantType_Int32 && "
                           u"args[2].type != NPVariantType_Double))",
                           E_INVALIDARG);
  if (checked && call.ReadString(0, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", subject) &&
      call.ReadNumber(1, certType) && call.ReadNumber(2, generateFlags)) {
    // The agent fills request. A negative code records the failure and skips the conversion, so
    // text stays empty and the result becomes null.
    const bool ok = withMD5 ? call.Call(m_objCryptoAgent.VENK_PKCS10CertRequisitionwithMD5(
                                            subject.c_str(), certType, generateFlags, request),
                                        u"m_objCryptoAgent.VENK_PKCS10CertRequisitionwithMD5")
                            : call.Call(m_objCryptoAgent.VENK_PKCS10CertRequisition(
                                            subject.c_str(), certType, generateFlags, request),
                                        u"VENK_PKCS10CertRequisition");
    // A failed ToUtf8 also leaves the method failed, so FinishTextResult answers null and false
    // instead of a partial request.
    if (ok)
      call.ToUtf8(
          request,
          withMD5 ? u"UTF16ToUTF8 - P10CertRequisition." : u"UTF16ToUTF8 - PKCS10CertRequisition",
          text);
  }
  return FinishTextResult(call, text, result);
}

bool CScriptablePluginObject::npVENK_PKCS10CertRequisition(const NPVariant* args, uint32_t argCount,
                                                           NPVariant* result) {
  // This and the MD5 variant below only pass their trace name and the withMD5 choice to
  // Requisition, which holds the shared body.
  return Requisition(u"npVENK_PKCS10CertRequisition", false, args, argCount, result);
}

bool CScriptablePluginObject::npVENK_PKCS10CertRequisitionwithMD5(const NPVariant* args,
                                                                  uint32_t argCount,
                                                                  NPVariant* result) {
  return Requisition(u"npVENK_PKCS10CertRequisitionwithMD5", true, args, argCount, result);
}

bool CScriptablePluginObject::npVENK_GetAllCertInfo(const NPVariant* args, uint32_t argCount,
                                                    NPVariant* result) {
  NpMethodCall call(u"npVENK_GetAllCertInfo", args, argCount);
  std::u16string csp, list;
  std::string text;
  // The agent is asked only after the provider name has been read and converted. A failure in
  // either step leaves list unused and answers null.
  if (call.Check(argCount == 1 && NPVARIANT_IS_STRING(args[0]), kInvalid,
                 u"(argCount != 1 || args[0].type != NPVariantType_String)", E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString", u"UTF8ToUTF16", csp) &&
      call.Call(m_objCryptoAgent.VENK_GetAllCertInfo(csp.c_str(), list),
                u"m_objCryptoAgent.GetAllCertInfo"))
    call.ToUtf8(list, u"UTF16ToUTF8 - AllCertInfo", text);
  return FinishTextResult(call, text, result);
}

bool CScriptablePluginObject::npVENK_GetVersion(const NPVariant* args, uint32_t argCount,
                                                NPVariant* result) {
  NpMethodCall call(u"npVENK_GetVersion", args, argCount);
  // The result of Check is not used. With any arguments, it records E_FAIL and FinishTextResult
  // answers null and false. With none, kVersion is returned and the agent is never consulted.
  call.Check(argCount == 0, u"Check parameter", u"argCount != 0", E_FAIL);
  return FinishTextResult(call, kVersion, result);
}

bool CScriptablePluginObject::npGetLastErrorDesc(const NPVariant* args, uint32_t argCount,
                                                 NPVariant* result) {
  NpMethodCall call(u"npGetLastErrorDesc", args, argCount);
  std::u16string description;
  std::string text;
  // A wrong count records E_FAIL. FinishDescription also answers null and false when the final
  // copy can't be allocated, unlike the other text methods.
  if (call.Check(argCount == 0, u"Check parameter", u"argCount != 0", E_FAIL) &&
      call.Call(m_objCryptoAgent.GetLastErrorDesc(description), u"GetLastErrorDesc"))
    call.ToUtf8(description, u"UTF16ToUTF8", text);
  return FinishDescription(call, text, result);
}
