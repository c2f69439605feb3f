/*
 * Hosts NPAPI plug-ins in tests by acting as the browser: its function table allocates, interns
 * identifiers and reference-counts objects while file-scope records track live blocks, live
 * objects and bad frees or releases, which tests read through Counts and ReferenceCount. That
 * record is shared by every library loaded in the process. Library loads a plug-in, optionally
 * from a fresh temporary copy, and resolves its NP_ exports; Start must run before any Instance
 * call, filling funcs from NP_GetEntryPoints and then calling NP_Initialize with this table.
 * Instance, HasMethod and Invoke go through funcs and the scriptable object's class, with Args and
 * Value packaging arguments and results.
 */
#include "tests/nphost/NpHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace venk::nphost {
namespace {

BrowserCounts g_counts;
bool g_failAllocations = false;
std::set<void*> g_blocks;
std::map<NPObject*, long> g_objects;
std::map<std::string, std::unique_ptr<std::string>> g_identifiers;

// While failing is on, returns null and counts nothing; a zero size still gets one byte so a
// distinct non-null block is tracked.
void* MemAlloc(uint32_t size) {
  if (g_failAllocations) return nullptr;
  void* p = std::malloc(size ? size : 1);
  if (p) {
    g_blocks.insert(p);
    ++g_counts.liveAllocations;
  }
  return p;
}

// Only pointers this allocator handed out are freed; any other, including a second free of the
// same block, bumps badFrees and is left alone.
void MemFree(void* p) {
  if (!p) return;
  if (g_blocks.erase(p) == 0) {
    ++g_counts.badFrees;
    return;
  }
  --g_counts.liveAllocations;
  std::free(p);
}

// Interns names: equal strings always yield the same pointer, the address of a string owned by
// g_identifiers for the life of the process.
NPIdentifier GetStringIdentifier(const NPUTF8* name) {
  if (!name) return nullptr;
  auto& slot = g_identifiers[name];
  if (!slot) slot = std::make_unique<std::string>(name);
  return slot.get();
}

bool IdentifierIsString(NPIdentifier id) { return id != nullptr; }

// The copy comes from MemAlloc, so it counts as a live allocation until the caller returns it
// through memfree.
NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
  if (!id) return nullptr;
  const std::string& name = *static_cast<std::string*>(id);
  auto* copy = static_cast<NPUTF8*>(MemAlloc(static_cast<uint32_t>(name.size() + 1)));
  if (copy) std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

// New objects start at a reference count of 1; without an allocate hook the raw block comes from
// malloc, and Release frees it the same way.
NPObject* CreateObject(NPP npp, NPClass* aClass) {
  if (!aClass) return nullptr;
  NPObject* obj = aClass->allocate ? aClass->allocate(npp, aClass)
                                   : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
  if (!obj) return nullptr;
  obj->_class = aClass;
  obj->referenceCount = 1;
  g_objects[obj] = 1;
  ++g_counts.liveObjects;
  return obj;
}

// An untracked object, including one already fully released, is counted as a bad release and
// returned without a retain.
NPObject* RetainObject(NPObject* obj) {
  auto it = g_objects.find(obj);
  if (it == g_objects.end()) {
    ++g_counts.badReleases;
    return obj;
  }
  it->second = ++obj->referenceCount;
  return obj;
}

// At zero the object stops being tracked before it is deallocated, so any later release of it
// counts as a bad one.
void Release(NPObject* obj) {
  if (!obj) return;
  auto it = g_objects.find(obj);
  if (it == g_objects.end()) {
    ++g_counts.badReleases;
    return;
  }
  it->second = --obj->referenceCount;
  if (it->second > 0) return;
  g_objects.erase(it);
  --g_counts.liveObjects;
  if (obj->_class && obj->_class->deallocate)
    obj->_class->deallocate(obj);
  else
    std::free(obj);
}

// String payloads go back through MemFree, so they must have come from memalloc; the variant is
// then void, so a second release does nothing.
void ReleaseVariant(NPVariant* v) {
  if (!v) return;
  if (v->type == NPVariantType_String)
    MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  else if (v->type == NPVariantType_Object)
    Release(v->value.objectValue);
  VOID_TO_NPVARIANT(*v);
}

}  // namespace

const BrowserCounts& Counts() { return g_counts; }

NPNetscapeFuncs BrowserFuncs() {
  NPNetscapeFuncs f{};
  f.size = sizeof(f);
  f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  f.memalloc = MemAlloc;
  f.memfree = MemFree;
  f.getstringidentifier = GetStringIdentifier;
  f.identifierisstring = IdentifierIsString;
  f.utf8fromidentifier = UTF8FromIdentifier;
  f.createobject = CreateObject;
  f.retainobject = RetainObject;
  f.releaseobject = Release;
  f.releasevariantvalue = ReleaseVariant;
  return f;
}

void SetAllocationsFail(bool fail) { g_failAllocations = fail; }
NPIdentifier Identifier(const std::string& name) { return GetStringIdentifier(name.c_str()); }

long ReferenceCount(NPObject* object) {
  auto it = g_objects.find(object);
  return it == g_objects.end() ? -1 : it->second;
}

void ReleaseObject(NPObject* object) { Release(object); }
void ReleaseVariantValue(NPVariant& value) { ReleaseVariant(&value); }

std::string Value::text() const {
  if (v_.type != NPVariantType_String) return {};
  return std::string(v_.value.stringValue.UTF8Characters, v_.value.stringValue.UTF8Length);
}

// Holds the index into strings_ with a null pointer until data(), because later Str calls can
// reallocate strings_ and move the text; e.g. Str("a").Str("b") leaves indexes 0 and 1.
Args& Args::Str(std::string s) {
  NPVariant v;
  STRINGN_TO_NPVARIANT(nullptr, static_cast<uint32_t>(strings_.size()), v);
  strings_.push_back(std::move(s));
  kinds_.push_back(v);
  return *this;
}
Args& Args::Int(int32_t i) {
  kinds_.emplace_back();
  INT32_TO_NPVARIANT(i, kinds_.back());
  return *this;
}
Args& Args::Dbl(double d) {
  kinds_.emplace_back();
  DOUBLE_TO_NPVARIANT(d, kinds_.back());
  return *this;
}
Args& Args::Bool(bool b) {
  kinds_.emplace_back();
  BOOLEAN_TO_NPVARIANT(b, kinds_.back());
  return *this;
}
Args& Args::Null() {
  kinds_.emplace_back();
  NULL_TO_NPVARIANT(kinds_.back());
  return *this;
}

const NPVariant* Args::data() {
  // A string's slot holds its index until the call: the texts do not move then.
  for (NPVariant& v : kinds_)
    if (v.type == NPVariantType_String && !v.value.stringValue.UTF8Characters) {
      const std::string& s = strings_[v.value.stringValue.UTF8Length];
      STRINGN_TO_NPVARIANT(s.data(), static_cast<uint32_t>(s.size()), v);
    }
  // With no arguments the plug-in receives a null array alongside a count of 0.
  return kinds_.empty() ? nullptr : kinds_.data();
}

// With fresh set the plug-in is loaded from a copy at a new path, so dlopen maps a new image
// instead of handing back one already loaded.
Library::Library(const std::string& path, bool fresh) {
  // A Linux browser has its toolkit loaded before any plug-in and keeps it: so
  // does this one, so unloading a plug-in never unloads GTK, which cannot be
  // unloaded cleanly (its type system and caches stay behind).
  static void* const toolkit = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  (void)toolkit;
  std::string load = path;
  if (fresh) {
    char dir[] = "/tmp/nphost-XXXXXX";
    if (!mkdtemp(dir)) {
      error_ = "mkdtemp failed";
      return;
    }
    copy_ = std::string(dir) + "/" + std::filesystem::path(path).filename().string();
    std::error_code ec;
    std::filesystem::copy_file(path, copy_, ec);
    if (ec) {
      error_ = ec.message();
      return;
    }
    load = copy_;
  }
  // RTLD_LOCAL keeps the plug-in's symbols out of symbol lookups for later loads.
  handle_ = dlopen(load.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
    return;
  }
  // Missing exports stay null; Start checks only GetEntryPoints and Initialize.
  GetEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(handle_, "NP_GetEntryPoints"));
  Initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(handle_, "NP_Initialize"));
  Shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(handle_, "NP_Shutdown"));
  GetMIMEDescription =
      reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(handle_, "NP_GetMIMEDescription"));
  GetValue = reinterpret_cast<NP_GetValueFunc>(dlsym(handle_, "NP_GetValue"));
  Install = reinterpret_cast<NP_InstallFunc>(dlsym(handle_, "NP_Install"));
}

Library::~Library() {
  if (handle_) dlclose(handle_);
  if (!copy_.empty()) {
    std::error_code ec;
    // Removes the whole mkdtemp directory, not just the copied file.
    std::filesystem::remove_all(std::filesystem::path(copy_).parent_path(), ec);
  }
}

// funcs is cleared and sized first so the plug-in sees how large a table it may fill; an error
// from it is returned without calling Initialize.
NPError Library::Start() {
  if (!GetEntryPoints || !Initialize) return NPERR_INVALID_FUNCTABLE_ERROR;
  funcs = {};
  funcs.size = sizeof(funcs);
  if (NPError e = GetEntryPoints(&funcs)) return e;
  NPNetscapeFuncs browser = BrowserFuncs();
  return Initialize(&browser, nullptr);
}

// Destroys only an instance that New created and that has not been destroyed since.
Instance::~Instance() {
  if (live_) Destroy();
}

NPError Instance::New(const char* mimeType) {
  if (!library_.funcs.newp) return NPERR_INVALID_FUNCTABLE_ERROR;
  NPError e =
      library_.funcs.newp(const_cast<char*>(mimeType), &npp_, 1, 0, nullptr, nullptr, nullptr);
  live_ = e == NPERR_NO_ERROR;
  return e;
}

// live_ is cleared first, so the destructor never calls destroy a second time, even after a
// failure.
NPError Instance::Destroy() {
  live_ = false;
  return library_.funcs.destroy ? library_.funcs.destroy(&npp_, nullptr)
                                : NPERR_INVALID_FUNCTABLE_ERROR;
}

// Returns null whenever getvalue reports an error; the error itself is written only when a pointer
// is supplied.
NPObject* Instance::Scriptable(NPError* error) {
  NPObject* object = nullptr;
  NPError e = library_.funcs.getvalue
                  ? library_.funcs.getvalue(&npp_, NPPVpluginScriptableNPObject, &object)
                  : NPERR_INVALID_FUNCTABLE_ERROR;
  if (error) *error = e;
  return e == NPERR_NO_ERROR ? object : nullptr;
}

// Expects a non-null object whose class provides hasMethod.
bool HasMethod(NPObject* object, const std::string& name) {
  return object->_class->hasMethod(object, Identifier(name));
}

bool Invoke(NPObject* object, const std::string& method, Args& args, Value& result) {
  // args.data() runs here, so string arguments point at their stored text only from the call on.
  return object->_class->invoke(object, Identifier(method), args.data(), args.size(), result.get());
}

bool InvokeDefault(NPObject* object, Value& result) {
  return object->_class->invokeDefault(object, nullptr, 0, result.get());
}

}  // namespace venk::nphost
