// The module-wide state of a plug-in library, its instance class and the
// browser functions it calls. One source set serves both kits;
// VENK_ENROLLMENT_PLUGIN selects the enrollment kit.
#pragma once

#include <string>

#include "platform/types.h"
#include "plugin/npapi.h"

// Recorded when the library is attached: its string tables and chain
// resources are looked up under this handle.
extern HMODULE g_hInstance;
// Recorded by NP_GetEntryPoints; none until then.
extern NPClass* g_pScriptableClass;
// The library's own copy of the browser's functions (NP_Initialize).
extern NPNetscapeFuncs g_NPNFuncs;

// The browser functions the plug-ins use; each fails softly when the browser
// gave no such function.
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);

// An identifier's text for the trace; empty when the browser has none.
std::string IdentifierText(NPIdentifier identifier);

// One per embedding element; stored as the instance's plug-in data.
class CPlugin {
 public:
  explicit CPlugin(NPP pNPInstance);
  ~CPlugin();
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;

  // Drops the instance's own reference to its scriptable object.
  void shut();
  // The instance's scriptable object with one reference for the caller, or
  // none when the browser never gave the library its entry points.
  NPObject* GetScriptableObject();

 private:
  NPP m_pNPInstance;
  NPObject* m_pScriptableObject = nullptr;
};

// The kit's part of NP_Install: the CA chain maintenance sequence.
void RunChainMaintenance();

// Registration data of the kit's library.
struct PLUGIN_REGISTRATION {
  const char* pszMIMEType;
  const char* pszFileExtents;
  const char* pszFileOpenName;
  const char* pszFileVersion;
  const char* pszProductVersion;
  // Plug-in name and description as NP_GetValue hands them to a browser.
  const char* pszName;
  const char* pszDescription;
};
extern const PLUGIN_REGISTRATION g_Registration;
