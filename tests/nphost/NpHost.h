// A small NPAPI browser: loads a plug-in library, gives it a browser function
// table (memory, identifiers, objects, variants) and calls its instances and
// scriptable objects the way a page would. It counts what the plug-in holds
// so tests can see leaks, double releases and frees of memory it never got.
#pragma once

#include <string>
#include <vector>

#include "plugin/npapi.h"

namespace venk::nphost {

// The browser's side, shared by every library loaded into the process.
struct BrowserCounts {
  long liveAllocations = 0;  // NPN_MemAlloc blocks not yet freed
  long liveObjects = 0;      // objects with references left
  long badFrees = 0;         // NPN_MemFree of memory not from NPN_MemAlloc (or freed twice)
  long badReleases = 0;      // retain or release of an object that is gone
};
const BrowserCounts& Counts();
// A table as a browser of this ABI fills it.
NPNetscapeFuncs BrowserFuncs();
// While set, NPN_MemAlloc answers null.
void SetAllocationsFail(bool fail);
NPIdentifier Identifier(const std::string& name);
// The reference count the browser keeps for a live object, -1 when it is gone.
long ReferenceCount(NPObject* object);
void ReleaseObject(NPObject* object);
void ReleaseVariantValue(NPVariant& value);

// A script value owned by the caller (strings and objects are released with it).
class Value {
 public:
  Value() { VOID_TO_NPVARIANT(v_); }
  ~Value() { ReleaseVariantValue(v_); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  NPVariant* get() { return &v_; }
  const NPVariant& operator*() const { return v_; }
  NPVariantType type() const { return v_.type; }
  std::string text() const;  // a string's characters, else ""
  bool flag() const { return v_.type == NPVariantType_Bool && v_.value.boolValue; }

 private:
  NPVariant v_;
};

// Arguments: the strings point into the list, so keep it alive during a call.
class Args {
 public:
  Args& Str(std::string s);
  Args& Int(int32_t i);
  Args& Dbl(double d);
  Args& Bool(bool b);
  Args& Null();
  const NPVariant* data();
  uint32_t size() const { return static_cast<uint32_t>(kinds_.size()); }

 private:
  std::vector<NPVariant> kinds_;
  std::vector<std::string> strings_;
};

// One plug-in library. `fresh` loads a private copy of the file, so the
// library's module state starts anew even when the process loaded it before.
class Library {
 public:
  explicit Library(const std::string& path, bool fresh = false);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  // NP_GetEntryPoints and NP_Initialize with full tables, as a browser does.
  NPError Start();

  NP_GetEntryPointsFunc GetEntryPoints = nullptr;
  NP_InitializeFunc Initialize = nullptr;
  NP_ShutdownFunc Shutdown = nullptr;
  NP_GetMIMEDescriptionFunc GetMIMEDescription = nullptr;
  NP_GetValueFunc GetValue = nullptr;
  NP_InstallFunc Install = nullptr;
  NPPluginFuncs funcs{};

 private:
  void* handle_ = nullptr;
  std::string copy_;
  std::string error_;
};

// One embedding element of a page.
class Instance {
 public:
  explicit Instance(Library& library) : library_(library) {}
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  NPError New(const char* mimeType = "application/npOrvana");
  NPError Destroy();
  NPP npp() { return &npp_; }
  // NPP_GetValue for the scriptable object: a reference for the caller.
  NPObject* Scriptable(NPError* error = nullptr);

 private:
  Library& library_;
  NPP_t npp_{};
  bool live_ = false;
};

// Script calls on an object.
bool HasMethod(NPObject* object, const std::string& name);
bool Invoke(NPObject* object, const std::string& method, Args& args, Value& result);
bool InvokeDefault(NPObject* object, Value& result);

}  // namespace venk::nphost
