// The library's exports and the instance callbacks the browser calls.
#define VENK_TRACE_UNIT "np_entry"

#include <cstring>
#include <new>

#include "dialog/DialogModule.h"
#include "foundation/Trace.h"
#include "platform/token.h"
#include "plugin/Plugin.h"
#include "resources/Resources.h"

HMODULE g_hInstance = nullptr;
NPClass* g_pScriptableClass = nullptr;
NPNetscapeFuncs g_NPNFuncs = {};

extern NPClass g_ScriptableClass;

namespace {

// Runs as the library loads, before the browser can call any export, so g_hInstance is set for the
// kit chosen at build time.
__attribute__((constructor)) void OnLibraryAttach() {
#if VENK_ENROLLMENT_PLUGIN
  g_hInstance = venk::res::RegisterDaviroPluginResources();
#else
  g_hInstance = venk::res::RegisterOrvanaPluginResources();
#endif
}

// Nothing thrown inside may reach the browser.
template <typename Result, typename Body>
Result Guarded(Result onException, Body body) {
  // Returns the body's result; any exception is traced and replaced by onException, so that
  // nothing is thrown across the C boundary into the browser.
  try {
    return body();
  } catch (...) {
    TraceEvent(TRACE_FLAG_ERROR, "Unexpected exception");
    return onException;
  }
}

void FillEntryPoints(NPPluginFuncs* pFuncs);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [&] {
    TraceHelper scope(u"NP_GetEntryPoints");
    // Recorded before pFuncs is checked, so the class is set even when this call then fails.
    g_pScriptableClass = &g_ScriptableClass;
    // The table must be larger than kPluginFuncsMinSize; a null or smaller table is refused before
    // anything is written to it.
    if (!pFuncs || pFuncs->size <= kPluginFuncsMinSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    FillEntryPoints(pFuncs);
    return NPERR_NO_ERROR;
  });
}

// A Linux browser hands over its table and asks for ours in the same call;
// a browser that asked through NP_GetEntryPoints passes none.
__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* bFuncs,
                                                             NPPluginFuncs* pFuncs) {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [&] {
    // Started before the traced scope so that scope's own events have a provider; any failure
    // below stops it again.
    TraceProviderStart();
    const NPError e = [&] {
      TraceHelper scope(u"NP_Initialize");
      if (!bFuncs) return NPERR_INVALID_FUNCTABLE_ERROR;
      // The high byte of version is the major version: a browser newer in major version than these
      // headers is refused, while minor differences are accepted.
      if ((bFuncs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
      if (bFuncs->size <= kNetscapeFuncsMinSize) return NPERR_INVALID_FUNCTABLE_ERROR;
      std::memcpy(&g_NPNFuncs, bFuncs, sizeof(g_NPNFuncs));
      // The copy is stamped with this library's own table size, and the Java entries are cleared
      // so they are never called through it.
      g_NPNFuncs.size = sizeof(g_NPNFuncs);
      g_NPNFuncs.getJavaEnv = nullptr;
      g_NPNFuncs.getJavaPeer = nullptr;
      // A token's PIN is asked in a window, as in the hosts.
      UseTokenPinDialog();
      return pFuncs ? NP_GetEntryPoints(pFuncs) : NPERR_NO_ERROR;
    }();
    // A browser never shuts down a library that failed to start: undo the start here.
    if (e != NPERR_NO_ERROR) TraceProviderStop();
    return e;
  });
}

__attribute__((visibility("default"))) NPError NP_Shutdown() {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [] {
    TraceEvent(TRACE_FLAG_INFO, "NP_Shutdown");
    // The browser may unload the library next.
    ForgetTokenModules();
    TraceProviderStop();
    return NPERR_NO_ERROR;
  });
}

__attribute__((visibility("default"))) const char* NP_GetMIMEDescription() {
  return "application/npOrvana:*:npOrvana certificate utilities";
}

__attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable,
                                                           void* value) {
  // The instance argument is ignored; only the library-wide registration strings are answered.
  if (!value) return NPERR_GENERIC_ERROR;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = g_Registration.pszName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = g_Registration.pszDescription;
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

__attribute__((visibility("default"))) void NP_Install() {
  Guarded<int>(0, [] {
    TraceHelper scope(u"NP_Install");
    RunChainMaintenance();
    return 0;
  });
}

}  // extern "C"

namespace {

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t, char*[], char*[],
                NPSavedData*) {
  return Guarded<NPError>(NPERR_OUT_OF_MEMORY_ERROR, [&] {
    TraceHelper scope(u"NPP_New");
    TraceTextA(TRACE_FLAG_INFO, pluginType ? pluginType : "");
    TraceInt(TRACE_FLAG_INFO, mode);
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    // The constructor stores the object in instance->pdata; with nothrow a failed allocation gives
    // null and the out-of-memory error.
    CPlugin* plugin = new (std::nothrow) CPlugin(instance);
    return plugin ? NPERR_NO_ERROR : NPERR_OUT_OF_MEMORY_ERROR;
  });
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [&] {
    TraceHelper scope(u"NPP_Destroy");
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    // Null pdata means no object was created or it was already destroyed; shut drops the
    // scriptable reference before delete, and pdata is cleared so later callbacks find no plug-in.
    if (CPlugin* plugin = static_cast<CPlugin*>(instance->pdata)) {
      plugin->shut();
      delete plugin;
      instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
  });
}

NPError NPP_SetWindow(NPP instance, NPWindow*) {
  TraceHelper scope(u"NPP_SetWindow");
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  TraceHelper scope(u"NPP_NewStream");
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
  TraceHelper scope(u"NPP_DestroyStream");
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) { TraceHelper scope(u"NPP_StreamAsFile"); }

int32_t NPP_WriteReady(NPP instance, NPStream*) {
  TraceHelper scope(u"NPP_WriteReady");
  // Tells the browser how many bytes it may send at once; NPP_Write then claims every byte it is
  // given.
  return instance ? 0x0FFFFFFF : NPERR_INVALID_INSTANCE_ERROR;
}

int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*) {
  TraceHelper scope(u"NPP_Write");
  return instance ? len : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_Print(NPP, NPPrint*) { TraceHelper scope(u"NPP_Print"); }

int16_t NPP_HandleEvent(NPP, void*) {
  TraceHelper scope(u"NPP_HandleEvent");
  // Zero reports the event as not handled.
  return 0;
}

void NPP_URLNotify(NPP, const char*, NPReason, void*) { TraceHelper scope(u"NPP_URLNotify"); }

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  return Guarded<NPError>(NPERR_GENERIC_ERROR, [&] {
    TraceHelper scope(u"NPP_GetValue");
    TraceInt(TRACE_FLAG_INFO, variable);
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin* plugin = static_cast<CPlugin*>(instance->pdata);
    if (!plugin || !value) return NPERR_GENERIC_ERROR;
    switch (variable) {
      case NPPVpluginNameString:
        *static_cast<const char**>(value) = "NPRuntimeTest";
        return NPERR_NO_ERROR;
      case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = "NPRuntime scriptability API test plugin";
        return NPERR_NO_ERROR;
      case NPPVpluginNeedsXEmbed:
        *static_cast<NPBool*>(value) = true;
        return NPERR_NO_ERROR;
      case NPPVpluginScriptableNPObject: {
        // GetScriptableObject has already added the reference handed to the browser; null yields
        // an error.
        NPObject* object = plugin->GetScriptableObject();
        *static_cast<NPObject**>(value) = object;
        return object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
      }
      default:
        return NPERR_GENERIC_ERROR;
    }
  });
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
  TraceHelper scope(u"NPP_SetValue");
  return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

void FillEntryPoints(NPPluginFuncs* pFuncs) {
  // Major version in the high byte and minor in the low byte, the layout NP_Initialize checks on
  // the browser's table.
  pFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  pFuncs->newp = NPP_New;
  pFuncs->destroy = NPP_Destroy;
  pFuncs->setwindow = NPP_SetWindow;
  pFuncs->newstream = NPP_NewStream;
  pFuncs->destroystream = NPP_DestroyStream;
  pFuncs->asfile = NPP_StreamAsFile;
  pFuncs->writeready = NPP_WriteReady;
  pFuncs->write = NPP_Write;
  pFuncs->print = NPP_Print;
  pFuncs->event = NPP_HandleEvent;
  pFuncs->urlnotify = NPP_URLNotify;
  pFuncs->javaClass = nullptr;
  pFuncs->getvalue = NPP_GetValue;
  pFuncs->setvalue = NPP_SetValue;
}

}  // namespace
