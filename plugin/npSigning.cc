// The signing plug-in's methods, its registration data and its install
// sequence.
#define VENK_TRACE_UNIT "ScriptablePluginObject"

#include "chain/CertificateChainDelete.h"
#include "chain/CertificateChainOperate.h"
#include "foundation/ResultCodes.h"
#include "plugin/Plugin.h"
#include "plugin/ScriptablePluginObject.h"
#include "resources/ChainIds.h"

namespace {
// The same text fills both version fields of g_Registration and is what npGetVersion returns to
// script.
constexpr char kVersion[] = "3.4.0.4";
}  // namespace

// The MIME type in the first field is repeated inside the description, and the description spells
// the version out as a literal, so changing kVersion or the type means editing that text as well.
const PLUGIN_REGISTRATION g_Registration = {
    "application/npOrvana.Hestor.x86",
    "*",
    "npOrvana.Hestor.x86",
    kVersion,
    kVersion,
    "npOrvana.Hestor.x86",
    "npOrvana certificate utilities: signing, version 3.4.0.4 (application/npOrvana.Hestor.x86)",
};

// Each step's result is only traced; a failure does not stop the next one.
void RunChainMaintenance() {
  using namespace venk::res;
  // The two deletions run before the two imports, and each call's result goes to TraceResultLine
  // under the label beside it.
  TraceResultLine(u"DeleteRSADiscardCert", DeleteRSADiscardCert());
  TraceResultLine(u"DeleteSM2DiscardCert", DeleteSM2DiscardCert());
  // Ids 104 and 105 are read from this module's resources, where SigningChainData maps them to the
  // RSA production and test chain documents.
  TraceResultLine(u"ImportCertificateChainfromResoure(RSA Operation)",
                  ImportCertificateChainfromResoure(kSigningChainRsaProduction));
  TraceResultLine(u"ImportCertificateChainfromResoure(RSA Test)",
                  ImportCertificateChainfromResoure(kSigningChainRsaTest));
}

// Maps each script-visible name to the member that serves it; the array is a function-local
// static, so the returned span stays valid after the call and every caller sees the same seven
// entries.
std::span<const CScriptablePluginObject::MethodEntry> CScriptablePluginObject::Methods() {
  static const MethodEntry kMethods[] = {
      {"SelectCertificate", &CScriptablePluginObject::npSelectCertificate},
      {"GetSignCertInfo", &CScriptablePluginObject::npGetSignCertInfo},
      {"SignMsgPKCS7", &CScriptablePluginObject::npSignMsgPKCS7},
      {"SignHashMsgPKCS7Detached", &CScriptablePluginObject::npSignHashMsgPKCS7Detached},
      {"GetKeyID", &CScriptablePluginObject::npGetKeyID},
      {"GetVersion", &CScriptablePluginObject::npGetVersion},
      {"GetLastErrorDesc", &CScriptablePluginObject::npGetLastErrorDesc},
  };
  return kMethods;
}

namespace {

// The shared step label for the argument checks in this file; npGetLastErrorDesc passes its own
// text instead.
constexpr char16_t kCheck[] = u"Check parameter";

}  // namespace

// Needs exactly four strings: the subject, issuer and serial filters and a CSP name list, each
// read from UTF-8 into UTF-16. The && chain stops at the first false step, so a bad argument skips
// the later reads and the agent call.
bool CScriptablePluginObject::npSelectCertificate(const NPVariant* args, uint32_t argCount,
                                                  NPVariant* result) {
  NpMethodCall call(u"npSelectCertificate", args, argCount);
  std::u16string subject, issuer, serial, csps;
  VARIANT_BOOL selected = VARIANT_FALSE;
  if (call.Check(argCount == 4 && NPVARIANT_IS_STRING(args[0]) && NPVARIANT_IS_STRING(args[1]) &&
                     NPVARIANT_IS_STRING(args[2]) && NPVARIANT_IS_STRING(args[3]),
                 kCheck,
                 u"4 != argCount || !NPVARIANT_IS_STRING(args[0]) || "
                 u"!NPVARIANT_IS_STRING(args[1]) || !NPVARIANT_IS_STRING(args[2])|| "
                 u"!NPVARIANT_IS_STRING(args[3])",
                 E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString - SubjectDNFilter",
                      u"UTF8ToUTF16 - SubjectDNFilter", subject) &&
      call.ReadString(1, u"ConverNPStringtoNULLEndString - IssuerDNFilter",
                      u"UTF8ToUTF16 - IssuerDNFilter", issuer) &&
      call.ReadString(2, u"ConverNPStringtoNULLEndString - SNFilter", u"UTF8ToUTF16 - SNFilter",
                      serial) &&
      call.ReadString(3, u"ConverNPStringtoNULLEndString - pchUTF8CSPNameList",
                      u"UTF8ToUTF16 - lpwUTF16CSPNameList", csps)) {
    call.Call(m_objCryptoAgent.SelectCertificate(subject.c_str(), issuer.c_str(), serial.c_str(),
                                                 csps.c_str(), selected),
              u"m_objCryptoAgent.SelectCertificate");
  }
  // Stored on success as well as on failure, so npGetLastErrorDesc describes the latest method
  // that stores it.
  m_hrLastError = call.code();
  // Script sees true only when every step succeeded and the agent reported a selection. If
  // SelectCertificate succeeds but leaves selected at VARIANT_FALSE, the result is false while the
  // method still returns true.
  BOOLEAN_TO_NPVARIANT(!call.failed() && selected != VARIANT_FALSE, *result);
  return !call.failed();
}

bool CScriptablePluginObject::npGetSignCertInfo(const NPVariant* args, uint32_t argCount,
                                                NPVariant* result) {
  NpMethodCall call(u"npGetSignCertInfo", args, argCount);
  std::u16string type, info;
  std::string text;
  // ToUtf8 runs only when the check, the read and the agent call all succeed; otherwise text stays
  // empty and FinishTextResult receives it that way.
  if (call.Check(argCount == 1 && NPVARIANT_IS_STRING(args[0]), kCheck,
                 u"1 != argCount || !NPVARIANT_IS_STRING(args[0])", E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString - InfoType", u"UTF8ToUTF16 - InfoType",
                      type) &&
      call.Call(m_objCryptoAgent.GetSignCertInfo(type.c_str(), info),
                u"m_objCryptoAgent.GetSignCertInfo"))
    call.ToUtf8(info, u"UTF16ToUTF8 - Reture Content Info", text);
  m_hrLastError = call.code();
  return FinishTextResult(call, text, result);
}

// Takes the source data, a hash algorithm name and a boolean. The boolean is turned into
// VARIANT_TRUE or VARIANT_FALSE for the agent, and the signature comes back as UTF-16 before the
// UTF-8 conversion.
bool CScriptablePluginObject::npSignMsgPKCS7(const NPVariant* args, uint32_t argCount,
                                             NPVariant* result) {
  NpMethodCall call(u"npSignMsgPKCS7", args, argCount);
  std::u16string source, hashAlg, signature;
  std::string text;
  if (call.Check(argCount == 3 && NPVARIANT_IS_STRING(args[0]) && NPVARIANT_IS_STRING(args[1]) &&
                     NPVARIANT_IS_BOOLEAN(args[2]),
                 kCheck,
                 u"3 != argCount || !NPVARIANT_IS_STRING(args[0])|| "
                 u"!NPVARIANT_IS_STRING(args[1])|| !NPVARIANT_IS_BOOLEAN(args[2])",
                 E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString - SourceData", u"UTF8ToUTF16 - SourceData",
                      source) &&
      call.ReadString(1, u"ConverNPStringtoNULLEndString - Hash Algorithm",
                      u"UTF8ToUTF16 - Hash Algorithm", hashAlg) &&
      call.Call(m_objCryptoAgent.SignMsgPKCS7(
                    source.c_str(), hashAlg.c_str(),
                    args[2].value.boolValue ? VARIANT_TRUE : VARIANT_FALSE, signature),
                u"m_objCryptoAgent.SignMsgPKCS7"))
    call.ToUtf8(signature, u"UTF16ToUTF8 - Reture Signature", text);
  m_hrLastError = call.code();
  return FinishTextResult(call, text, result);
}

// Takes two strings, the hash data and the algorithm name, and returns the detached signature as
// UTF-8 text by the same path as npSignMsgPKCS7.
bool CScriptablePluginObject::npSignHashMsgPKCS7Detached(const NPVariant* args, uint32_t argCount,
                                                         NPVariant* result) {
  NpMethodCall call(u"npSignHashMsgPKCS7Detached", args, argCount);
  std::u16string hash, hashAlg, signature;
  std::string text;
  if (call.Check(argCount == 2 && NPVARIANT_IS_STRING(args[0]) && NPVARIANT_IS_STRING(args[1]),
                 kCheck,
                 u"2 != argCount || !NPVARIANT_IS_STRING(args[0])|| "
                 u"!NPVARIANT_IS_STRING(args[1])",
                 E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString - SourceData", u"UTF8ToUTF16 - SourceData",
                      hash) &&
      call.ReadString(1, u"ConverNPStringtoNULLEndString - Hash Algorithm",
                      u"UTF8ToUTF16 - Hash Algorithm", hashAlg) &&
      call.Call(m_objCryptoAgent.SignHashMsgPKCS7Detached(hash.c_str(), hashAlg.c_str(), signature),
                u"m_objCryptoAgent.SignHashMsgPKCS7Detached"))
    call.ToUtf8(signature, u"UTF16ToUTF8 - Reture Signature", text);
  m_hrLastError = call.code();
  return FinishTextResult(call, text, result);
}

// Takes one string naming the key type and returns the agent's key id converted to UTF-8.
bool CScriptablePluginObject::npGetKeyID(const NPVariant* args, uint32_t argCount,
                                         NPVariant* result) {
  NpMethodCall call(u"npGetKeyID", args, argCount);
  std::u16string keyType, keyId;
  std::string text;
  if (call.Check(argCount == 1 && NPVARIANT_IS_STRING(args[0]), kCheck,
                 u"1 != argCount || !NPVARIANT_IS_STRING(args[0])", E_INVALIDARG) &&
      call.ReadString(0, u"ConverNPStringtoNULLEndString - KeyType", u"UTF8ToUTF16 - KeyType",
                      keyType) &&
      call.Call(m_objCryptoAgent.GetKeyID(keyType.c_str(), keyId), u"m_objCryptoAgent.GetKeyID"))
    call.ToUtf8(keyId, u"UTF16ToUTF8 - Reture Key ID", text);
  m_hrLastError = call.code();
  return FinishTextResult(call, text, result);
}

bool CScriptablePluginObject::npGetVersion(const NPVariant* args, uint32_t argCount,
                                           NPVariant* result) {
  NpMethodCall call(u"npGetVersion", args, argCount);
  // The check's outcome is not tested, so kVersion is handed on either way. Here the check fails
  // with E_FAIL, and m_hrLastError is left as the previous method set it.
  call.Check(argCount == 0, kCheck, u"argCount != 0", E_FAIL);
  return FinishTextResult(call, kVersion, result);
}

// Reads m_hrLastError without changing it, so two calls in a row give the same text. The
// description comes from the tables of the module g_hInstance names and is finished with
// FinishDescription rather than FinishTextResult.
bool CScriptablePluginObject::npGetLastErrorDesc(const NPVariant* args, uint32_t argCount,
                                                 NPVariant* result) {
  NpMethodCall call(u"npGetLastErrorDesc", args, argCount);
  std::string text;
  if (call.Check(argCount == 0, u"Check parameters.", u"0 != argCount", E_INVALIDARG))
    call.ToUtf8(GetErrorDescription(m_hrLastError, g_hInstance), u"UTF16ToUTF8 - bstrDescription.",
                text);
  return FinishDescription(call, text, result);
}
