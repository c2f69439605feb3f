// The scriptable object a page talks to: a browser object whose class
// forwards to these C++ classes, owning the kit's agent.
#pragma once

#include <span>
#include <string>

#include "foundation/Trace.h"
#include "platform/types.h"
#include "plugin/npapi.h"

#if VENK_ENROLLMENT_PLUGIN
#include "Daviro/CryptoAgent.h"
using PluginCryptoAgent = daviro::CCryptoAgent;
#else
#include "Orvana/CryptoAgent.h"
using PluginCryptoAgent = orvana::CCryptoAgent;
#endif

// The browser's object header is the base part; the browser only sees it.
class CScriptablePluginObjectBase : public NPObject {
 public:
  explicit CScriptablePluginObjectBase(NPP npp) : m_npp(npp) {}
  virtual ~CScriptablePluginObjectBase() = default;
  CScriptablePluginObjectBase(const CScriptablePluginObjectBase&) = delete;
  CScriptablePluginObjectBase& operator=(const CScriptablePluginObjectBase&) = delete;

  virtual void Invalidate() {}
  virtual bool HasMethod(NPIdentifier) { return false; }
  virtual bool Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
  virtual bool InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
  virtual bool HasProperty(NPIdentifier) { return false; }
  virtual bool GetProperty(NPIdentifier, NPVariant*) { return false; }
  virtual bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
  virtual bool RemoveProperty(NPIdentifier) { return false; }
  virtual bool Enumerate(NPIdentifier**, uint32_t*) { return false; }
  virtual bool Construct(const NPVariant*, uint32_t, NPVariant*) { return false; }

  static void _Deallocate(NPObject* npobj);
  static void _Invalidate(NPObject* npobj);
  static bool _HasMethod(NPObject* npobj, NPIdentifier name);
  static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                      NPVariant* result);
  static bool _InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                             NPVariant* result);
  static bool _HasProperty(NPObject* npobj, NPIdentifier name);
  static bool _GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result);
  static bool _SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value);
  static bool _RemoveProperty(NPObject* npobj, NPIdentifier name);
  static bool _Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count);
  static bool _Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                         NPVariant* result);

 protected:
  NPP m_npp;
};

NPObject* AllocateCScriptableObject(NPP npp, NPClass* aClass);

class CScriptablePluginObject final : public CScriptablePluginObjectBase {
 public:
  explicit CScriptablePluginObject(NPP npp);
  ~CScriptablePluginObject() override;

  bool HasMethod(NPIdentifier name) override;
  bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
              NPVariant* result) override;
  bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
  bool HasProperty(NPIdentifier name) override;
  bool GetProperty(NPIdentifier name, NPVariant* result) override;
  bool SetProperty(NPIdentifier name, const NPVariant* value) override;

  using Method = bool (CScriptablePluginObject::*)(const NPVariant* args, uint32_t argCount,
                                                   NPVariant* result);
  struct MethodEntry {
    const char* pszName;
    Method pfnMethod;
  };

 private:
  // The kit's methods in the order they are compared.
  static std::span<const MethodEntry> Methods();

#if VENK_ENROLLMENT_PLUGIN
  bool npVENK_GetCSPInfo(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_SetCSPInfo(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_SetKeyAlgorithm(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_ImportEncryptCert(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_GetContainer(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_ImportSignCert(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_PKCS10CertRequisition(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_GetAllCertInfo(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npVENK_PKCS10CertRequisitionwithMD5(const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
  bool npVENK_GetVersion(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npGetLastErrorDesc(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool Requisition(const char16_t* method, bool withMD5, const NPVariant* args, uint32_t argCount,
                   NPVariant* result);
#else
  bool npSelectCertificate(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npGetSignCertInfo(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npSignMsgPKCS7(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npSignHashMsgPKCS7Detached(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npGetKeyID(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npGetVersion(const NPVariant* args, uint32_t argCount, NPVariant* result);
  bool npGetLastErrorDesc(const NPVariant* args, uint32_t argCount, NPVariant* result);
#endif

  PluginCryptoAgent m_objCryptoAgent;
#if !VENK_ENROLLMENT_PLUGIN
  HRESULT m_hrLastError = 0;
#endif
};

// A new terminated copy of a page's UTF-8 characters.
HRESULT ConverNPStringtoNULLEndString(std::string& out, const NPUTF8* chars, uint32_t length);
// Sets `result` to a string variant holding a browser-allocated copy of the
// text; false (result untouched) without memory.
bool ConvertStringToNPVariant(const std::string& text, NPVariant* result);

// The steps of one kit method, in order: each returns false once a step has
// failed, and the first failure decides the method's code.
class NpMethodCall {
 public:
  // Opens the method's trace scope and traces the arguments.
  NpMethodCall(const char16_t* method, const NPVariant* args, uint32_t argCount);

  bool Check(bool ok, const char16_t* step, const char16_t* reason, HRESULT code);
  // ConverNPStringtoNULLEndString and UTF8ToUTF16 of one string argument.
  bool ReadString(uint32_t index, const char16_t* copyStep, const char16_t* convertStep,
                  std::u16string& out);
  // A script number: an integer as it is, a double truncated toward zero.
  bool ReadNumber(uint32_t index, LONG& out);
  // An agent result: only a negative one is a failure.
  bool Call(HRESULT hr, const char16_t* step);
  bool ToUtf8(const std::u16string& text, const char16_t* step, std::string& out);
  // A failure of the method's own (the false flag of a successful call).
  bool Fail(const char16_t* step, const char16_t* reason, HRESULT code);

  HRESULT code() const { return m_hr; }
  bool failed() const { return m_hr != 0; }
  const char16_t* name() const { return m_wstrName.c_str(); }

 private:
  std::u16string m_wstrScope;
  TraceHelper m_scope;
  std::u16string m_wstrName;
  const NPVariant* m_args;
  uint32_t m_argCount;
  HRESULT m_hr = 0;
};

// Ends a method whose result is a text: hands it over on success (a hand-over
// without memory still answers true and leaves the browser's value), null on
// failure.
bool FinishTextResult(const NpMethodCall& call, const std::string& text, NPVariant* result);
// The same for "GetLastErrorDesc", which answers the hand-over's outcome.
bool FinishDescription(const NpMethodCall& call, const std::string& text, NPVariant* result);
