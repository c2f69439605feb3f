// Both plug-in libraries as a browser meets them: exports, registration,
// function tables, instances, the scriptable object's life and its default
// behaviour. Each test loads its own copy of the library, so module state
// (the recorded class, the browser table) starts anew.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "tests/nphost/PluginSession.h"
#include "tests/support/TempState.h"

namespace {

using namespace venk::nphost;

struct Kit {
  const char* name;
  const char* path;
  const char* pluginName;
  const char* version;  // in the description
  const char* method;   // one of its methods
};
// Each kit pairs a library with the plug-in name and version it must report and one method its
// scriptable object answers.
const Kit kKits[] = {
    {"signing", SIGNING_PLUGIN, "npOrvana.Hestor.x86", "3.4.0.4", "GetVersion"},
    {"enrollment", ENROLLMENT_PLUGIN, "npOrvana.Daviro.Quilm", "3.2.0.2", "VENK_GetVersion"},
};

// Lets googletest print a parameter by its kit name.
void PrintTo(const Kit& kit, std::ostream* os) { *os << kit.name; }

class PluginModule : public ::testing::TestWithParam<Kit> {
 protected:
  void SetUp() override {
    // No display is reachable for any test in this suite.
    unsetenv("DISPLAY");
    // A private copy, so module state left by an earlier test or by the other suite is not seen
    // here.
    library_ = std::make_unique<Library>(GetParam().path, true);
    ASSERT_TRUE(library_->loaded()) << library_->error();
  }
  void TearDown() override {
    // The library is released before the counts are compared, so anything it still holds is
    // counted.
    library_.reset();
    counts_.ExpectBalanced();
  }

  venk::test::TempState state_;
  // Declared before library_, so the snapshot is taken before any copy of the library is loaded.
  CountsAtStart counts_;
  std::unique_ptr<Library> library_;
};

TEST_P(PluginModule, ExportsAndRegistration) {
  Library& lib = *library_;
  ASSERT_TRUE(lib.GetEntryPoints && lib.Initialize && lib.Shutdown && lib.GetMIMEDescription &&
              lib.GetValue && lib.Install);
  // Read straight from the export, before NP_Initialize.
  EXPECT_STREQ(lib.GetMIMEDescription(), "application/npOrvana:*:npOrvana certificate utilities");
  const char* name = nullptr;
  const char* description = nullptr;
  EXPECT_EQ(lib.GetValue(nullptr, NPPVpluginNameString, &name), NPERR_NO_ERROR);
  EXPECT_STREQ(name, GetParam().pluginName);
  EXPECT_EQ(lib.GetValue(nullptr, NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
  EXPECT_NE(std::string(description).find(GetParam().version), std::string::npos) << description;
  // Module-level GetValue refuses NPPVpluginNeedsXEmbed with NPERR_GENERIC_ERROR, though an
  // instance answers it.
  EXPECT_EQ(lib.GetValue(nullptr, NPPVpluginNeedsXEmbed, &name), NPERR_GENERIC_ERROR);
  // A null out-pointer is refused rather than written through.
  EXPECT_EQ(lib.GetValue(nullptr, NPPVpluginNameString, nullptr), NPERR_GENERIC_ERROR);
}

TEST_P(PluginModule, EntryPointTableSizes) {
  Library& lib = *library_;
  // A null table gives NPERR_INVALID_FUNCTABLE_ERROR.
  EXPECT_EQ(lib.GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  struct Case {
    uint16_t size;
    NPError expected;
  } cases[] = {{0, 3}, {kPluginFuncsMinSize, 3}, {kPluginFuncsMinSize + 1, 0}, {0xFFFF, 0}};
  // Pins the threshold on 64-bit builds; on other pointer sizes no value is checked.
  static_assert(sizeof(void*) != 8 || kPluginFuncsMinSize == 119);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    NPPluginFuncs funcs{};
    funcs.size = c.size;
    // A non-null marker, so an accepted table shows the library clearing javaClass.
    funcs.javaClass = &funcs;
    EXPECT_EQ(lib.GetEntryPoints(&funcs), c.expected);
    if (c.expected) {
      EXPECT_EQ(funcs.newp, nullptr) << "a refused table is left as it was";
      EXPECT_EQ(funcs.version, 0);
      continue;
    }
    EXPECT_EQ(funcs.version, 22);
    // The caller's size is kept, even 0xFFFF.
    EXPECT_EQ(funcs.size, c.size);
    EXPECT_EQ(funcs.javaClass, nullptr);
    // All thirteen callbacks must be filled.
    for (void* p :
         {(void*)funcs.newp, (void*)funcs.destroy, (void*)funcs.setwindow, (void*)funcs.newstream,
          (void*)funcs.destroystream, (void*)funcs.asfile, (void*)funcs.writeready,
          (void*)funcs.write, (void*)funcs.print, (void*)funcs.event, (void*)funcs.urlnotify,
          (void*)funcs.getvalue, (void*)funcs.setvalue})
      EXPECT_NE(p, nullptr);
  }
}

TEST_P(PluginModule, InitializeChecksTheBrowserTable) {
  Library& lib = *library_;
  static_assert(sizeof(void*) != 8 || kNetscapeFuncsMinSize == 391);
  struct Case {
    const char* name;
    uint16_t size;
    uint16_t version;
    NPError expected;
  } cases[] = {
      {"major version 1", sizeof(NPNetscapeFuncs), 0x0100, 8},
      {"version 0x00FF", sizeof(NPNetscapeFuncs), 0x00FF, 0},
      {"size at the threshold", kNetscapeFuncsMinSize, 22, 3},
      {"version checked before size", kNetscapeFuncsMinSize, 0x0100, 8},
      {"full table", sizeof(NPNetscapeFuncs), 22, 0},
  };
  // Two null tables give NPERR_INVALID_FUNCTABLE_ERROR.
  EXPECT_EQ(lib.Initialize(nullptr, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NPNetscapeFuncs browser = BrowserFuncs();
    browser.size = c.size;
    browser.version = c.version;
    EXPECT_EQ(lib.Initialize(&browser, nullptr), c.expected);
    // Shutdown must answer no error after every case, whether or not initialization was refused.
    EXPECT_EQ(lib.Shutdown(), NPERR_NO_ERROR);
  }
  // A Linux browser asks for the plug-in's table in the same call.
  NPNetscapeFuncs browser = BrowserFuncs();
  NPPluginFuncs funcs{};
  funcs.size = sizeof(funcs);
  // Passing the plug-in table in the same call must fill it too, as getvalue shows.
  EXPECT_EQ(lib.Initialize(&browser, &funcs), NPERR_NO_ERROR);
  EXPECT_NE(funcs.getvalue, nullptr);
  lib.Shutdown();
}

TEST_P(PluginModule, InstanceCallbacks) {
  Library& lib = *library_;
  ASSERT_EQ(lib.Start(), NPERR_NO_ERROR);
  NPPluginFuncs& f = lib.funcs;
  // Without an instance, newp and destroy give 2, NPERR_INVALID_INSTANCE_ERROR.
  EXPECT_EQ(f.newp(nullptr, nullptr, 1, 0, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(f.destroy(nullptr, nullptr), 2);
  Instance instance(lib);
  // Any MIME type is accepted.
  ASSERT_EQ(instance.New("text/anything"), NPERR_NO_ERROR);
  NPP npp = instance.npp();
  EXPECT_NE(npp->pdata, nullptr);
  struct Case {
    const char* name;
    long withInstance, without;
    long got, gotWithout;
  } cases[] = {
      {"SetWindow", 0, 2, f.setwindow(npp, nullptr), f.setwindow(nullptr, nullptr)},
      {"NewStream", 0, 2, f.newstream(npp, nullptr, nullptr, 0, nullptr),
       f.newstream(nullptr, nullptr, nullptr, 0, nullptr)},
      {"DestroyStream", 0, 2, f.destroystream(npp, nullptr, 0),
       f.destroystream(nullptr, nullptr, 0)},
      {"SetValue", 0, 2, f.setvalue(npp, 0, nullptr), f.setvalue(nullptr, 0, nullptr)},
      {"WriteReady", 0x0FFFFFFF, 2, f.writeready(npp, nullptr), f.writeready(nullptr, nullptr)},
      {"Write of 500 bytes", 500, 2, f.write(npp, nullptr, 0, 500, nullptr),
       f.write(nullptr, nullptr, 0, 500, nullptr)},
      {"HandleEvent", 0, 0, f.event(npp, nullptr), f.event(nullptr, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.withInstance);
    EXPECT_EQ(c.gotWithout, c.without);
  }
  // These return nothing; they run only to show they neither fail nor leave anything uncounted.
  f.asfile(npp, nullptr, "x");
  f.print(npp, nullptr);
  f.urlnotify(npp, "http://x", 0, nullptr);

  const char* text = nullptr;
  // The instance answers with its own name and description, not the module-level ones checked in
  // ExportsAndRegistration.
  EXPECT_EQ(f.getvalue(npp, NPPVpluginNameString, &text), 0);
  EXPECT_STREQ(text, "NPRuntimeTest");
  EXPECT_EQ(f.getvalue(npp, NPPVpluginDescriptionString, &text), 0);
  EXPECT_STREQ(text, "NPRuntime scriptability API test plugin");
  NPBool xembed = false;
  EXPECT_EQ(f.getvalue(npp, NPPVpluginNeedsXEmbed, &xembed), 0);
  EXPECT_TRUE(xembed);
  // An unsupported variable gives 1, NPERR_GENERIC_ERROR; a null instance gives 2.
  EXPECT_EQ(f.getvalue(npp, static_cast<NPPVariable>(3), &text), 1);
  EXPECT_EQ(f.getvalue(nullptr, NPPVpluginNameString, &text), 2);
  NPP_t bare{};
  // An NPP whose pdata is null gives the generic error, not the instance error.
  EXPECT_EQ(f.getvalue(&bare, NPPVpluginNameString, &text), 1) << "an instance without CPlugin";

  EXPECT_EQ(instance.Destroy(), NPERR_NO_ERROR);
  // Destroy clears pdata, so a second destroy on the same NPP succeeds with nothing to free.
  EXPECT_EQ(npp->pdata, nullptr);
  EXPECT_EQ(f.destroy(npp, nullptr), NPERR_NO_ERROR) << "a second destroy finds no CPlugin";
  lib.Shutdown();
}

TEST_P(PluginModule, ScriptableObjectReferences) {
  Library& lib = *library_;
  ASSERT_EQ(lib.Start(), NPERR_NO_ERROR);
  Instance instance(lib);
  ASSERT_EQ(instance.New(), NPERR_NO_ERROR);
  NPObject* first = instance.Scriptable();
  ASSERT_NE(first, nullptr);
  // Each Scriptable call hands out one more reference to the same object.
  EXPECT_EQ(ReferenceCount(first), 2) << "the instance's and ours";
  NPObject* second = instance.Scriptable();
  EXPECT_EQ(second, first);
  EXPECT_EQ(ReferenceCount(first), 3);
  ReleaseObject(first);
  ReleaseObject(second);
  // After both of ours are released, only the instance's own remains.
  EXPECT_EQ(ReferenceCount(first), 1) << "the instance keeps its own";
  // The page may hold the object beyond its instance.
  NPObject* held = instance.Scriptable();
  ASSERT_EQ(instance.Destroy(), NPERR_NO_ERROR);
  // Destroying the instance drops its reference, leaving only ours.
  EXPECT_EQ(ReferenceCount(held), 1);
  Value v;
  Args none;
  // The object still answers after its instance is gone.
  EXPECT_TRUE(Invoke(held, GetParam().method, none, v));
  EXPECT_EQ(v.text(), GetParam().version);
  ReleaseObject(held);
  // The last release frees it, and the browser then reports -1.
  EXPECT_EQ(ReferenceCount(held), -1);
  lib.Shutdown();
}

TEST_P(PluginModule, DefaultMethodAndProperties) {
  Library& lib = *library_;
  ASSERT_EQ(lib.Start(), NPERR_NO_ERROR);
  Instance instance(lib);
  ASSERT_EQ(instance.New(), NPERR_NO_ERROR);
  NPObject* object = instance.Scriptable();
  ASSERT_NE(object, nullptr);
  NPClass* c = object->_class;
  // Version 3 of NPClass.
  EXPECT_EQ(c->structVersion, 3u);

  Value v;
  EXPECT_TRUE(InvokeDefault(object, v));
  EXPECT_EQ(v.text(), "default method return val");
  // "default method return val" has 25 characters, and the buffer also ends in a NUL.
  EXPECT_EQ((*v).value.stringValue.UTF8Length, 25u);
  EXPECT_EQ((*v).value.stringValue.UTF8Characters[25], '\0');
  {
    Value untouched;
    // With the browser's allocator failing, the default call fails and leaves the result as Void.
    SetAllocationsFail(true);
    EXPECT_FALSE(InvokeDefault(object, untouched));
    SetAllocationsFail(false);
    EXPECT_EQ(untouched.type(), NPVariantType_Void);
  }

  NPIdentifier name = Identifier("anything");
  Value p;
  // Every property hook refuses; invalidate is called directly only to show it returns.
  EXPECT_FALSE(c->hasProperty(object, name));
  EXPECT_FALSE(c->getProperty(object, name, p.get()));
  EXPECT_FALSE(c->setProperty(object, name, p.get()));
  EXPECT_FALSE(c->removeProperty(object, name));
  NPIdentifier* ids = nullptr;
  uint32_t count = 0;
  EXPECT_FALSE(c->enumerate(object, &ids, &count));
  EXPECT_FALSE(c->construct(object, nullptr, 0, p.get()));
  c->invalidate(object);

  // Identifiers are case-sensitive; an unknown name leaves the result alone.
  std::string lower = GetParam().method;
  // The lower-case name differs only in case, and the object does not find it.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  EXPECT_TRUE(HasMethod(object, GetParam().method));
  EXPECT_TRUE(HasMethod(object, "GetLastErrorDesc"));
  EXPECT_FALSE(HasMethod(object, lower));
  EXPECT_FALSE(HasMethod(object, "checkHost"));
  Value r;
  // Preset to Int32 7, so the failed call below shows it leaves the result untouched.
  INT32_TO_NPVARIANT(7, *r.get());
  Args none;
  EXPECT_FALSE(Invoke(object, lower, none, r));
  EXPECT_EQ(r.type(), NPVariantType_Int32);
  ReleaseObject(object);
  lib.Shutdown();
}

// With the trace on, a call leaves its scope, argument and check lines, and
// the identifier texts the plug-in asked for are given back.
TEST_P(PluginModule, TraceOfACall) {
  const std::string file = state_.root() + "/trace.log";
  // Trace output is discarded; only the exit status matters.
  ASSERT_EQ(
      std::system((std::string(VENKCTL) + " trace on --file " + file + " >/dev/null").c_str()), 0);
  Library lib(GetParam().path, true);
  ASSERT_EQ(lib.Start(), NPERR_NO_ERROR);
  Instance instance(lib);
  // This MIME type must appear in the trace.
  ASSERT_EQ(instance.New("application/npOrvana.test"), NPERR_NO_ERROR);
  NPObject* object = instance.Scriptable();
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(HasMethod(object, GetParam().method));
  EXPECT_FALSE(HasMethod(object, "NoSuchMethod"));
  Value v;
  Args args;
  // One argument of each kind, so the trace shows a line per type, e.g. "args[1]: Int32 4".
  args.Str("x").Int(4).Dbl(2.5).Bool(true);
  // The method takes no arguments, so the call fails, and the trace gives the reason as argCount
  // != 0.
  EXPECT_FALSE(Invoke(object, GetParam().method, args, v));
  ReleaseObject(object);
  EXPECT_EQ(instance.Destroy(), NPERR_NO_ERROR);
  lib.Shutdown();

  const std::string trace = venk::test::ReadFileText(file);
  // E.g. "CScriptablePluginObject::npGetVersion" for the signing kit.
  const std::string scope = std::string("CScriptablePluginObject::np") + GetParam().method;
  for (const std::string& expected :
       {std::string("application/npOrvana.test"), std::string(GetParam().method),
        std::string("NoSuchMethod"), scope, std::string("args[0]: String"),
        std::string("args[1]: Int32 4"), std::string("args[2]: Double 2.5"),
        std::string("args[3]: Bool 1"), std::string("[Reason:argCount != 0]"),
        std::string("NPP_Destroy")}) {
    SCOPED_TRACE(expected);
    EXPECT_NE(trace.find(expected), std::string::npos) << trace;
  }
}

// The suffix is the kit's name, giving names such as Kits/PluginModule.TraceOfACall/signing.
INSTANTIATE_TEST_SUITE_P(Kits, PluginModule, ::testing::ValuesIn(kKits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
