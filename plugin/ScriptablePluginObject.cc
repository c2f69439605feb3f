// The object class the browser sees, the default behaviour, and the steps
// every kit method shares.
#define VENK_TRACE_UNIT "ScriptablePluginObject"

#include "plugin/ScriptablePluginObject.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "foundation/Misc.h"
#include "foundation/ResultCodes.h"
#include "plugin/Plugin.h"

namespace {

// Turns the browser's object back into the C++ object. This is valid because
// CScriptablePluginObjectBase derives from NPObject, and g_ScriptableClass creates its objects
// through AllocateCScriptableObject.
CScriptablePluginObjectBase* Impl(NPObject* npobj) {
  return static_cast<CScriptablePluginObjectBase*>(npobj);
}

// Nothing thrown inside may reach the browser; a throwing call answers false.
template <typename Body>
bool Guarded(Body body) {
  // The lambda's bool is passed straight back. For the void entry points, _Deallocate and
  // _Invalidate, the true they return is discarded.
  try {
    return body();
  } catch (...) {
    TraceEvent(TRACE_FLAG_ERROR, "Unexpected exception");
    return false;
  }
}

// The identifier's text is built only when info tracing is on, so calls that are not traced skip
// the conversion.
void TraceName(NPIdentifier name) {
  if (TraceIsEnabled(TRACE_FLAG_INFO)) TraceTextA(TRACE_FLAG_INFO, IdentifierText(name).c_str());
}

// Any value outside the seven listed types falls through to "Unknown" instead of leaving the
// switch without a result.
const char* TypeName(NPVariantType type) {
  switch (type) {
    case NPVariantType_Void:
      return "Void";
    case NPVariantType_Null:
      return "Null";
    case NPVariantType_Bool:
      return "Bool";
    case NPVariantType_Int32:
      return "Int32";
    case NPVariantType_Double:
      return "Double";
    case NPVariantType_String:
      return "String";
    case NPVariantType_Object:
      return "Object";
  }
  return "Unknown";
}

// Writes one trace line per argument, giving the type of each and the value of Bool, Int32 and
// Double arguments. Strings and objects show only their type.
void TraceArguments(const NPVariant* args, uint32_t argCount) {
  if (!TraceIsEnabled(TRACE_FLAG_INFO)) return;
  for (uint32_t i = 0; i < argCount; ++i) {
    // Each line fits in 96 bytes; snprintf cuts longer output short and still terminates it. A
    // Bool prints through %d as its integer value.
    char line[96];
    const NPVariant& v = args[i];
    if (v.type == NPVariantType_Bool)
      std::snprintf(line, sizeof(line), "args[%u]: %s %d", i, TypeName(v.type), v.value.boolValue);
    else if (v.type == NPVariantType_Int32)
      std::snprintf(line, sizeof(line), "args[%u]: %s %d", i, TypeName(v.type), v.value.intValue);
    else if (v.type == NPVariantType_Double)
      std::snprintf(line, sizeof(line), "args[%u]: %s %g", i, TypeName(v.type),
                    v.value.doubleValue);
    else
      std::snprintf(line, sizeof(line), "args[%u]: %s", i, TypeName(v.type));
    // The first check returns early when info tracing is off, so the loop and the formatting never
    // run for untraced calls.
    TraceTextA(TRACE_FLAG_INFO, line);
  }
}

}  // namespace

// The browser calls these in the slots that NPClass defines, so the order must match that struct.
// Every slot after allocate goes through a static forwarder that wraps the virtual member in
// Guarded.
NPClass g_ScriptableClass = {
    NP_CLASS_STRUCT_VERSION,
    AllocateCScriptableObject,
    CScriptablePluginObjectBase::_Deallocate,
    CScriptablePluginObjectBase::_Invalidate,
    CScriptablePluginObjectBase::_HasMethod,
    CScriptablePluginObjectBase::_Invoke,
    CScriptablePluginObjectBase::_InvokeDefault,
    CScriptablePluginObjectBase::_HasProperty,
    CScriptablePluginObjectBase::_GetProperty,
    CScriptablePluginObjectBase::_SetProperty,
    CScriptablePluginObjectBase::_RemoveProperty,
    CScriptablePluginObjectBase::_Enumerate,
    CScriptablePluginObjectBase::_Construct,
};

// A nothrow new yields null when memory runs out, and the browser treats null as a failed
// allocation. The catch covers exceptions thrown by the constructor itself, such as from the agent
// member.
NPObject* AllocateCScriptableObject(NPP npp, NPClass*) {
  try {
    return new (std::nothrow) CScriptablePluginObject(npp);
  } catch (...) {
    TraceEvent(TRACE_FLAG_ERROR, "Unexpected exception");
    return nullptr;
  }
}

// Deleting through the base pointer runs CScriptablePluginObject's destructor, and so the agent's,
// because the base destructor is virtual.
void CScriptablePluginObjectBase::_Deallocate(NPObject* npobj) {
  Guarded([&] {
    delete Impl(npobj);
    return true;
  });
}

void CScriptablePluginObjectBase::_Invalidate(NPObject* npobj) {
  Guarded([&] {
    Impl(npobj)->Invalidate();
    return true;
  });
}

// Each forwarder dispatches through a virtual member. The base's default answer of false therefore
// stands for RemoveProperty, Enumerate and Construct, which CScriptablePluginObject does not
// override.
bool CScriptablePluginObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name) {
  return Guarded([&] { return Impl(npobj)->HasMethod(name); });
}

bool CScriptablePluginObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                          uint32_t argCount, NPVariant* result) {
  return Guarded([&] { return Impl(npobj)->Invoke(name, args, argCount, result); });
}

bool CScriptablePluginObjectBase::_InvokeDefault(NPObject* npobj, const NPVariant* args,
                                                 uint32_t argCount, NPVariant* result) {
  return Guarded([&] { return Impl(npobj)->InvokeDefault(args, argCount, result); });
}

bool CScriptablePluginObjectBase::_HasProperty(NPObject* npobj, NPIdentifier name) {
  return Guarded([&] { return Impl(npobj)->HasProperty(name); });
}

bool CScriptablePluginObjectBase::_GetProperty(NPObject* npobj, NPIdentifier name,
                                               NPVariant* result) {
  return Guarded([&] { return Impl(npobj)->GetProperty(name, result); });
}

bool CScriptablePluginObjectBase::_SetProperty(NPObject* npobj, NPIdentifier name,
                                               const NPVariant* value) {
  return Guarded([&] { return Impl(npobj)->SetProperty(name, value); });
}

bool CScriptablePluginObjectBase::_RemoveProperty(NPObject* npobj, NPIdentifier name) {
  return Guarded([&] { return Impl(npobj)->RemoveProperty(name); });
}

bool CScriptablePluginObjectBase::_Enumerate(NPObject* npobj, NPIdentifier** identifier,
                                             uint32_t* count) {
  return Guarded([&] { return Impl(npobj)->Enumerate(identifier, count); });
}

bool CScriptablePluginObjectBase::_Construct(NPObject* npobj, const NPVariant* args,
                                             uint32_t argCount, NPVariant* result) {
  return Guarded([&] { return Impl(npobj)->Construct(args, argCount, result); });
}

CScriptablePluginObject::CScriptablePluginObject(NPP npp) : CScriptablePluginObjectBase(npp) {}

CScriptablePluginObject::~CScriptablePluginObject() = default;

// Scans the method table in order. The browser gives the same identifier for the same string, so
// comparing identifiers compares names; e.g. "VENK_GetVersion" matches its table entry. A null
// name never matches.
bool CScriptablePluginObject::HasMethod(NPIdentifier name) {
  TraceHelper scope(u"CScriptablePluginObject::HasMethod");
  TraceName(name);
  for (const MethodEntry& m : Methods())
    if (name && name == NPN_GetStringIdentifier(m.pszName)) return true;
  TraceEvent(TRACE_FLAG_FAILURE, "MethodNotFound");
  return false;
}

bool CScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result) {
  TraceHelper scope(u"CScriptablePluginObject::Invoke");
  TraceName(name);
  TraceInt(TRACE_FLAG_INFO, static_cast<int32_t>(argCount));
  // A count without arguments is a browser's mistake: no method sees it.
  if (!result || (argCount && !args)) return false;
  // The first entry with an equal name wins. Its member is called on this object, and its bool
  // becomes the success the script sees.
  for (const MethodEntry& m : Methods())
    if (name && name == NPN_GetStringIdentifier(m.pszName))
      return (this->*m.pfnMethod)(args, argCount, result);
  TraceEvent(TRACE_FLAG_ERROR, "UnknownFunction");
  return false;
}

// The arguments are ignored: calling the object itself always yields the fixed text. The answer is
// false only when result is null or the copy can't be allocated.
bool CScriptablePluginObject::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result) {
  TraceHelper scope(u"CScriptablePluginObject::InvokeDefault");
  return result && ConvertStringToNPVariant("default method return val", result);
}

// No properties are exposed: the has, get and set queries all trace the name and answer false.
bool CScriptablePluginObject::HasProperty(NPIdentifier name) {
  TraceHelper scope(u"CScriptablePluginObject::HasProperty");
  TraceName(name);
  return false;
}

bool CScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant*) {
  TraceHelper scope(u"CScriptablePluginObject::GetProperty");
  TraceName(name);
  return false;
}

bool CScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant*) {
  TraceHelper scope(u"CScriptablePluginObject::SetProperty");
  TraceName(name);
  return false;
}

HRESULT ConverNPStringtoNULLEndString(std::string& out, const NPUTF8* chars, uint32_t length) {
  // Null characters with a nonzero length are refused. Null characters with a length of zero
  // produce an empty string.
  if (!chars && length) return E_INVALIDARG;
  try {
    // Copies exactly length bytes, since an NPString need not be terminated. For example, "abcdef"
    // with length 3 gives "abc". Embedded zero bytes are kept, and std::string supplies the
    // terminator.
    out.assign(chars ? chars : "", length);
  } catch (const std::bad_alloc&) {
    VENK_TRACE_FAILURE(u"ConverNPStringtoNULLEndString", u"ConverNPStringtoNULLEndString",
                       u"New Memory", E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  return VENK_OK;
}

bool ConvertStringToNPVariant(const std::string& text, NPVariant* result) {
  // The +1 for the terminator must fit in a uint32_t, so a size of UINT32_MAX or more is refused.
  if (!result || text.size() >= UINT32_MAX) return false;
  // The copy uses the browser's allocator so the browser can free it when it releases the variant.
  // For example, "abc" allocates 4 bytes, copies the terminator, and records a length of 3.
  auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(text.size() + 1)));
  if (!copy) return false;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(text.size()), *result);
  return true;
}

namespace {
std::u16string ScopeName(const char16_t* method) {
  return std::u16string(u"CScriptablePluginObject::") + method;
}
}  // namespace

// Members are built in declaration order, m_wstrScope before m_scope. The scope therefore opens
// from a finished name; e.g. u"npVENK_GetVersion" becomes
// u"CScriptablePluginObject::npVENK_GetVersion".
NpMethodCall::NpMethodCall(const char16_t* method, const NPVariant* args, uint32_t argCount)
    : m_wstrScope(ScopeName(method)),
      m_scope(m_wstrScope.c_str()),
      m_wstrName(method),
      m_args(args),
      m_argCount(argCount) {
  TraceArguments(args, argCount);
}

bool NpMethodCall::Fail(const char16_t* step, const char16_t* reason, HRESULT code) {
  VENK_TRACE_FAILURE(m_wstrName.c_str(), step, reason, code);
  // Only the first nonzero code is kept. Later failures are traced but never replace it, so code()
  // reports the earliest step that failed.
  if (!m_hr) m_hr = code;
  return false;
}

bool NpMethodCall::Check(bool ok, const char16_t* step, const char16_t* reason, HRESULT code) {
  if (ok) return true;
  return Fail(step, reason, code);
}

bool NpMethodCall::ReadString(uint32_t index, const char16_t* copyStep, const char16_t* convertStep,
                              std::u16string& out) {
  // Reads stringValue without checking the type, so the caller must already have checked that
  // args[index] is a string, as every caller's Check does.
  const NPString& s = m_args[index].value.stringValue;
  std::string utf8;
  // Here any nonzero result counts as a failure, unlike the FAILED test on the UTF-16 conversion
  // below.
  if (HRESULT hr = ConverNPStringtoNULLEndString(utf8, s.UTF8Characters, s.UTF8Length); hr)
    return Fail(copyStep, u"VENK_OK != hResult", hr);
  TraceStep(m_wstrName.c_str(), copyStep);
  int32_t units = 0;
  if (HRESULT hr = UTF8ToUTF16(utf8.c_str(), out, units); FAILED(hr))
    return Fail(convertStep, u"FAILED(hResult)", hr);
  TraceStep(m_wstrName.c_str(), convertStep);
  return true;
}

// Callers first check that args[index] is Int32 or Double. Anything other than Int32 is read as a
// double.
bool NpMethodCall::ReadNumber(uint32_t index, LONG& out) {
  const NPVariant& v = m_args[index];
  if (v.type == NPVariantType_Int32) {
    out = v.value.intValue;
    return true;
  }
  // Truncation of a value outside the 32-bit range has no defined result.
  const double d = std::trunc(v.value.doubleValue);
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
  // For example, -2.7 truncates to -2 and passes, while 3e10 is refused with E_INVALIDARG.
  if (!(d >= INT32_MIN && d <= INT32_MAX))
    return Fail(u"Convert number", u"double out of the 32-bit range", E_INVALIDARG);
  out = static_cast<LONG>(d);
  return true;
}

bool NpMethodCall::Call(HRESULT hr, const char16_t* step) {
  // FAILED tests only the sign, so positive success codes are traced as completed steps.
  if (FAILED(hr)) return Fail(step, u"FAILED(hResult)", hr);
  TraceStep(m_wstrName.c_str(), step);
  return true;
}

bool NpMethodCall::ToUtf8(const std::u16string& text, const char16_t* step, std::string& out) {
  int32_t len = 0;
  if (HRESULT hr = UTF16ToUTF8(text.c_str(), out, len); FAILED(hr))
    return Fail(step, u"FAILED(hResult)", hr);
  TraceStep(m_wstrName.c_str(), step);
  return true;
}

bool FinishTextResult(const NpMethodCall& call, const std::string& text, NPVariant* result) {
  if (call.failed()) {
    NULL_TO_NPVARIANT(*result);
    return false;
  }
  ConvertStringToNPVariant(text, result);
  return true;
}

bool FinishDescription(const NpMethodCall& call, const std::string& text, NPVariant* result) {
  if (call.failed() || !ConvertStringToNPVariant(text, result)) {
    NULL_TO_NPVARIANT(*result);
    return false;
  }
  return true;
}
