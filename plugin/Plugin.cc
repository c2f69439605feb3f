// Wraps the browser's function table so that each call tolerates a missing entry, and implements
// CPlugin, which ties one plug-in instance to its scriptable object. The constructor stores the
// object in the instance's pdata; GetScriptableObject creates the scriptable object once and adds
// one reference for each caller; shut drops the instance's own reference and must run before
// deletion.
#define VENK_TRACE_UNIT "Plugin"

#include "plugin/Plugin.h"

#include "foundation/Trace.h"

void* NPN_MemAlloc(uint32_t size) {
  return g_NPNFuncs.memalloc ? g_NPNFuncs.memalloc(size) : nullptr;
}

void NPN_MemFree(void* ptr) {
  if (g_NPNFuncs.memfree) g_NPNFuncs.memfree(ptr);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  return g_NPNFuncs.getstringidentifier ? g_NPNFuncs.getstringidentifier(name) : nullptr;
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
  return g_NPNFuncs.utf8fromidentifier ? g_NPNFuncs.utf8fromidentifier(identifier) : nullptr;
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
  return g_NPNFuncs.createobject ? g_NPNFuncs.createobject(npp, aClass) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* obj) {
  // Without the browser's retain the pointer is returned as it is and no reference is added.
  return g_NPNFuncs.retainobject ? g_NPNFuncs.retainobject(obj) : obj;
}

void NPN_ReleaseObject(NPObject* obj) {
  if (g_NPNFuncs.releaseobject) g_NPNFuncs.releaseobject(obj);
}

std::string IdentifierText(NPIdentifier identifier) {
  NPUTF8* text = NPN_UTF8FromIdentifier(identifier);
  if (!text) return {};
  std::string copy(text);
  // The browser allocated the text for us.
  NPN_MemFree(text);
  return copy;
}

CPlugin::CPlugin(NPP pNPInstance) : m_pNPInstance(pNPInstance) { m_pNPInstance->pdata = this; }

CPlugin::~CPlugin() = default;

void CPlugin::shut() {
  if (m_pScriptableObject) {
    NPN_ReleaseObject(m_pScriptableObject);
    m_pScriptableObject = nullptr;
  }
}

NPObject* CPlugin::GetScriptableObject() {
  if (!m_pScriptableObject) {
    if (!g_pScriptableClass) {
      TraceEvent(TRACE_FLAG_ERROR, "ScriptableClassNotRecorded");
      return nullptr;
    }
    // The reference from creation belongs to the instance and is dropped by shut; the retain below
    // belongs to the caller.
    m_pScriptableObject = NPN_CreateObject(m_pNPInstance, g_pScriptableClass);
  }
  if (m_pScriptableObject) NPN_RetainObject(m_pScriptableObject);
  return m_pScriptableObject;
}
