// The browser plug-in interface (NPAPI) as the plug-ins and our test host use
// it: the types, the two function tables and the scriptable object class,
// laid out at the native width of this ABI.
#pragma once

#include <cstdint>

extern "C" {

using NPError = int16_t;
using NPReason = int16_t;
using NPBool = unsigned char;
using NPUTF8 = char;
using NPMIMEType = char*;
using NPIdentifier = void*;

// Only the codes these plug-ins use are defined; the numbers must match the browser's, so the gaps
// between them stay unused.
inline constexpr NPError NPERR_NO_ERROR = 0;
inline constexpr NPError NPERR_GENERIC_ERROR = 1;
inline constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
inline constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
inline constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
inline constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;

// Under NPAPI a table's version field carries major << 8 | minor, which here gives 0 << 8 | 22 =
// 22.
inline constexpr uint16_t NP_VERSION_MAJOR = 0;
inline constexpr uint16_t NP_VERSION_MINOR = 22;
// With structVersion 3 the browser reads every NPClass entry, enumerate and construct included.
inline constexpr uint32_t NP_CLASS_STRUCT_VERSION = 3;

// One instance of a plug-in: its data and the browser's.
struct NPP_t {
  // Owned and read only by the plug-in; the browser hands the same NPP back on each call for the
  // instance, so per-instance state hangs here.
  void* pdata;
  void* ndata;
};
using NPP = NPP_t*;

// len counts the bytes at buf.
struct NPSavedData {
  int32_t len;
  void* buf;
};

// Only passed through by the plug-ins.
struct NPWindow;
struct NPStream;
struct NPPrint;

// The values are fixed by the browser's numbering, and the int32_t base keeps the enum the width
// of a C int across the boundary.
enum NPPVariable : int32_t {
  NPPVpluginNameString = 1,
  NPPVpluginDescriptionString = 2,
  NPPVpluginNeedsXEmbed = 14,
  // Asked for through getvalue when a page scripts the plug-in; the answer is written through
  // value as an NPObject pointer.
  NPPVpluginScriptableNPObject = 15,
};
using NPNVariable = int32_t;

// Script values.
struct NPString {
  // The text is counted by UTF8Length, in bytes, and need not end in a NUL, so readers must copy
  // it out with that length before using it as a C string.
  const NPUTF8* UTF8Characters;
  uint32_t UTF8Length;
};

enum NPVariantType : int32_t {
  NPVariantType_Void = 0,
  NPVariantType_Null = 1,
  NPVariantType_Bool = 2,
  NPVariantType_Int32 = 3,
  NPVariantType_Double = 4,
  NPVariantType_String = 5,
  NPVariantType_Object = 6,
};

struct NPObject;

// type says which union member is live, and nothing checks it on read. Callers test it with the
// NPVARIANT_IS macros first, as the signing methods do before reading a string or boolean.
struct NPVariant {
  NPVariantType type;
  union {
    bool boolValue;
    int32_t intValue;
    double doubleValue;
    NPString stringValue;
    NPObject* objectValue;
  } value;
};

// The browser's object: a class and a reference count the browser keeps.
struct NPClass;
// _class names the callback table the browser calls for this object, and referenceCount is raised
// and lowered through retainobject and releaseobject.
struct NPObject {
  NPClass* _class;
  uint32_t referenceCount;
};

using NPAllocateFunctionPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPDeallocateFunctionPtr = void (*)(NPObject* npobj);
using NPInvalidateFunctionPtr = void (*)(NPObject* npobj);
using NPHasMethodFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPInvokeFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                     uint32_t argCount, NPVariant* result);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args,
                                            uint32_t argCount, NPVariant* result);
using NPHasPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPGetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name, NPVariant* result);
using NPSetPropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name,
                                          const NPVariant* value);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier name);
using NPEnumerationFunctionPtr = bool (*)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
using NPConstructFunctionPtr = bool (*)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);

// structVersion tells the browser how far into this table it may read. The entries must keep this
// order because the browser reaches them by position.
struct NPClass {
  uint32_t structVersion;
  NPAllocateFunctionPtr allocate;
  NPDeallocateFunctionPtr deallocate;
  NPInvalidateFunctionPtr invalidate;
  NPHasMethodFunctionPtr hasMethod;
  NPInvokeFunctionPtr invoke;
  NPInvokeDefaultFunctionPtr invokeDefault;
  NPHasPropertyFunctionPtr hasProperty;
  NPGetPropertyFunctionPtr getProperty;
  NPSetPropertyFunctionPtr setProperty;
  NPRemovePropertyFunctionPtr removeProperty;
  NPEnumerationFunctionPtr enumerate;
  NPConstructFunctionPtr construct;
};

// The plug-in's callbacks, filled by NP_GetEntryPoints.
using NPP_NewProcPtr = NPError (*)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                   char* argn[], char* argv[], NPSavedData* saved);
using NPP_DestroyProcPtr = NPError (*)(NPP instance, NPSavedData** save);
using NPP_SetWindowProcPtr = NPError (*)(NPP instance, NPWindow* window);
using NPP_NewStreamProcPtr = NPError (*)(NPP instance, NPMIMEType type, NPStream* stream,
                                         NPBool seekable, uint16_t* stype);
using NPP_DestroyStreamProcPtr = NPError (*)(NPP instance, NPStream* stream, NPReason reason);
using NPP_StreamAsFileProcPtr = void (*)(NPP instance, NPStream* stream, const char* fname);
using NPP_WriteReadyProcPtr = int32_t (*)(NPP instance, NPStream* stream);
using NPP_WriteProcPtr = int32_t (*)(NPP instance, NPStream* stream, int32_t offset, int32_t len,
                                     void* buffer);
using NPP_PrintProcPtr = void (*)(NPP instance, NPPrint* platformPrint);
using NPP_HandleEventProcPtr = int16_t (*)(NPP instance, void* event);
using NPP_URLNotifyProcPtr = void (*)(NPP instance, const char* url, NPReason reason,
                                      void* notifyData);
using NPP_GetValueProcPtr = NPError (*)(NPP instance, NPPVariable variable, void* value);
using NPP_SetValueProcPtr = NPError (*)(NPP instance, NPNVariable variable, void* value);

// size and version come first so the browser can check the table before touching any callback; the
// plug-in fills the entries from newp on.
struct NPPluginFuncs {
  uint16_t size;
  uint16_t version;
  NPP_NewProcPtr newp;
  NPP_DestroyProcPtr destroy;
  NPP_SetWindowProcPtr setwindow;
  NPP_NewStreamProcPtr newstream;
  NPP_DestroyStreamProcPtr destroystream;
  NPP_StreamAsFileProcPtr asfile;
  NPP_WriteReadyProcPtr writeready;
  NPP_WriteProcPtr write;
  NPP_PrintProcPtr print;
  NPP_HandleEventProcPtr event;
  NPP_URLNotifyProcPtr urlnotify;
  // An untyped pointer slot, kept so that getvalue and setvalue sit at their expected offsets.
  void* javaClass;
  NPP_GetValueProcPtr getvalue;
  NPP_SetValueProcPtr setvalue;
};

// The browser's functions. Those the plug-ins and the test host call carry
// their types; the others are kept as untyped slots so the layout holds.
using NPN_Slot = void (*)();
using NPN_MemAllocProcPtr = void* (*)(uint32_t size);
using NPN_MemFreeProcPtr = void (*)(void* ptr);
using NPN_GetStringIdentifierProcPtr = NPIdentifier (*)(const NPUTF8* name);
using NPN_IdentifierIsStringProcPtr = bool (*)(NPIdentifier identifier);
using NPN_UTF8FromIdentifierProcPtr = NPUTF8* (*)(NPIdentifier identifier);
using NPN_CreateObjectProcPtr = NPObject* (*)(NPP npp, NPClass* aClass);
using NPN_RetainObjectProcPtr = NPObject* (*)(NPObject* obj);
using NPN_ReleaseObjectProcPtr = void (*)(NPObject* obj);
using NPN_ReleaseVariantValueProcPtr = void (*)(NPVariant* variant);

// Entries are found by position, so none may be removed or reordered; retyping an NPN_Slot is
// harmless as long as it stays one pointer wide.
struct NPNetscapeFuncs {
  uint16_t size;
  uint16_t version;
  NPN_Slot geturl;
  NPN_Slot posturl;
  NPN_Slot requestread;
  NPN_Slot newstream;
  NPN_Slot write;
  NPN_Slot destroystream;
  NPN_Slot status;
  NPN_Slot uagent;
  // Memory the browser later frees, such as a string returned to script, has to come from
  // memalloc.
  NPN_MemAllocProcPtr memalloc;
  NPN_MemFreeProcPtr memfree;
  NPN_Slot memflush;
  NPN_Slot reloadplugins;
  NPN_Slot getJavaEnv;
  NPN_Slot getJavaPeer;
  NPN_Slot geturlnotify;
  NPN_Slot posturlnotify;
  NPN_Slot getvalue;
  NPN_Slot setvalue;
  NPN_Slot invalidaterect;
  NPN_Slot invalidateregion;
  NPN_Slot forceredraw;
  NPN_GetStringIdentifierProcPtr getstringidentifier;
  NPN_Slot getstringidentifiers;
  NPN_Slot getintidentifier;
  NPN_IdentifierIsStringProcPtr identifierisstring;
  NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
  NPN_Slot intfromidentifier;
  NPN_CreateObjectProcPtr createobject;
  NPN_RetainObjectProcPtr retainobject;
  NPN_ReleaseObjectProcPtr releaseobject;
  NPN_Slot invoke;
  NPN_Slot invokeDefault;
  NPN_Slot evaluate;
  NPN_Slot getproperty;
  NPN_Slot setproperty;
  NPN_Slot removeproperty;
  NPN_Slot hasproperty;
  NPN_Slot hasmethod;
  // Frees what a variant owns, such as the text of a string the browser returned, and leaves the
  // variant void.
  NPN_ReleaseVariantValueProcPtr releasevariantvalue;
  NPN_Slot setexception;
  NPN_Slot pushpopupsenabledstate;
  NPN_Slot poppopupsenabledstate;
  NPN_Slot enumerate;
  NPN_Slot pluginthreadasynccall;
  NPN_Slot construct;
  NPN_Slot getvalueforurl;
  NPN_Slot setvalueforurl;
  // The last entry; kNetscapeFuncsMinSize and the size assert below both count through it.
  NPN_Slot getauthenticationinfo;
};

// A table must reach at least through its last entry listed above: the
// plug-ins refuse a size at or below these.
inline constexpr uint16_t kPluginFuncsMinSize = sizeof(NPPluginFuncs) - 1;
// One less than the full size, so a table of exactly sizeof passes a greater-than check. On 64-bit
// a size of 392 passes, while 391, or a table one slot short at 384, is refused.
inline constexpr uint16_t kNetscapeFuncsMinSize = sizeof(NPNetscapeFuncs) - 1;

// The library's exports.
using NP_GetEntryPointsFunc = NPError (*)(NPPluginFuncs* pFuncs);
using NP_InitializeFunc = NPError (*)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
using NP_ShutdownFunc = NPError (*)();
using NP_GetMIMEDescriptionFunc = const char* (*)();
using NP_GetValueFunc = NPError (*)(void* future, NPPVariable variable, void* value);
using NP_InstallFunc = void (*)();

// Each test looks only at type; none of them checks the union.
#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)

// objectValue is cleared as well, so no stale pointer survives in the union.
inline void VOID_TO_NPVARIANT(NPVariant& v) {
  v.type = NPVariantType_Void;
  v.value.objectValue = nullptr;
}
inline void NULL_TO_NPVARIANT(NPVariant& v) {
  v.type = NPVariantType_Null;
  v.value.objectValue = nullptr;
}
inline void BOOLEAN_TO_NPVARIANT(bool b, NPVariant& v) {
  v.type = NPVariantType_Bool;
  v.value.boolValue = b;
}
inline void INT32_TO_NPVARIANT(int32_t i, NPVariant& v) {
  v.type = NPVariantType_Int32;
  v.value.intValue = i;
}
inline void DOUBLE_TO_NPVARIANT(double d, NPVariant& v) {
  v.type = NPVariantType_Double;
  v.value.doubleValue = d;
}
// Stores the pointer and length as given, with no copy, so the characters must outlive the
// variant.
inline void STRINGN_TO_NPVARIANT(const NPUTF8* chars, uint32_t length, NPVariant& v) {
  v.type = NPVariantType_String;
  v.value.stringValue = {chars, length};
}
// Stores the pointer without retaining it, so the reference count is unchanged.
inline void OBJECT_TO_NPVARIANT(NPObject* obj, NPVariant& v) {
  v.type = NPVariantType_Object;
  v.value.objectValue = obj;
}

}  // extern "C"

// Layout on this ABI: the size of each table through its last entry.
static_assert(sizeof(void*) != 8 || sizeof(NPPluginFuncs) == 120);
// On 64-bit each table is two uint16_t fields padded to 8 bytes plus one 8-byte pointer per entry:
// 8 + 14 * 8 = 120 and 8 + 48 * 8 = 392. Other pointer widths skip the check.
static_assert(sizeof(void*) != 8 || sizeof(NPNetscapeFuncs) == 392);
