// The COM server module: exports, registration, the class object and lock count.
#include <dlfcn.h>

#include "QelMFT0_i.h"
#include "hstring.h"
#include "mfidl.h"
#include "plugin_fixture.h"

namespace {

using mft0test::kModulePath;
using mft0test::Ref;

// Registry paths the registration tests read back and expect to be removed. kClassKey is also the
// prefix for the class's subkeys, such as InprocServer32, TypeLib and Version.
const std::string kClassKey = "CLSID\\{5EF95E11-5FE0-40DD-A405-D8D43CEBA113}";
const std::string kLibKey = "TypeLib\\{9E137127-729A-459E-A72E-3D8C980044C4}";
const std::string kInterfaceKey = "Interface\\{7D51FFAA-C0A7-4623-90A5-7EEB616350A6}";

// These are the function types that GetProcAddress results are cast to. The first fits the
// no-argument exports, the second DllInstall, and the third DllGetClassObject.
typedef HRESULT (*NoArgExport)();
typedef HRESULT (*InstallExport)(BOOL, LPCWSTR);
typedef HRESULT (*ClassObjectExport)(REFCLSID, REFIID, LPVOID*);

// The module loaded through the loader (attach runs) for one test.
class ModuleTest : public ::testing::Test {
 protected:
  // The registry is cleared first, so no test sees a registration left by an earlier one. The path
  // is widened because LoadLibraryW takes a UTF-16 string. ASSERT ends the test on a failed load,
  // so Export never runs against a null module.
  void SetUp() override {
    comharness::ClearRegistry();
    std::u16string path(kModulePath.begin(), kModulePath.end());
    module_ = LoadLibraryW(path.c_str());
    ASSERT_NE(nullptr, module_);
  }
  // TearDown frees the module only if SetUp loaded it. It also clears the faults that tests set
  // with FailNext.
  void TearDown() override {
    if (module_) FreeLibrary(module_);
    comharness::ClearFaults();
  }
  // The symbol is not checked for null. Tests call only names that
  // ExportsTheFiveEntryPointsWithCLinkage shows are exported.
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module_, name));
  }
  HRESULT Call(const char* name) { return Export<NoArgExport>(name)(); }
  // The caller owns the returned reference and must release it, either directly or through Ref.
  // EXPECT, not ASSERT, is used so that a failed call hands back null instead of leaving the
  // helper.
  IClassFactory* Factory() {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(S_OK, Export<ClassObjectExport>("DllGetClassObject")(CLSID_QELMFT0, IID_IClassFactory,
                                                                   reinterpret_cast<void**>(&factory)));
    return factory;
  }
  HMODULE module_ = nullptr;
};

// RTLD_NOLOAD returns the copy that SetUp already mapped, or null if no module is loaded under
// kModulePath. It never loads a second copy, and dlclose drops only this extra reference.
TEST_F(ModuleTest, ExportsTheFiveEntryPointsWithCLinkage) {
  void* handle = dlopen(kModulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);
  for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                           "DllUnregisterServer"}) {
    EXPECT_NE(nullptr, dlsym(handle, name)) << name;
  }
  EXPECT_EQ(nullptr, dlsym(handle, "DllMain")) << "DllMain is the entry point, not an export";
  dlclose(handle);
}

// The thread locale is set beforehand to show that DllRegisterServer puts it back. Meanwhile every
// journaled write carries LOCALE_SYSTEM_DEFAULT. The journal is cleared first so that only this
// registration's writes are checked.
TEST_F(ModuleTest, RegistrationWritesTheClassAndTypeLibraryUnderTheSystemLocale) {
  comharness::ClearRegistryJournal();
  SetThreadLocale(0x0409);
  ASSERT_EQ(S_OK, Call("DllRegisterServer"));
  EXPECT_EQ(0x0409u, GetThreadLocale()) << "the caller's locale is restored";
  EXPECT_EQ("QELMFT0 Class", comharness::ReadString(kClassKey).value_or(""));
  EXPECT_EQ(comharness::ReadString(kClassKey + "\\InprocServer32").value_or(""), kModulePath);
  EXPECT_EQ("Both", comharness::ReadString(kClassKey + "\\InprocServer32", "ThreadingModel").value_or(""));
  EXPECT_EQ("{9E137127-729A-459E-A72E-3D8C980044C4}", comharness::ReadString(kClassKey + "\\TypeLib").value_or(""));
  EXPECT_EQ("1.0", comharness::ReadString(kClassKey + "\\Version").value_or(""));
  EXPECT_EQ("QELMFT0Lib", comharness::ReadString(kLibKey + "\\1.0").value_or(""));
  EXPECT_EQ(kModulePath, comharness::ReadString(kLibKey + "\\1.0\\0\\win64").value_or(""));
  EXPECT_EQ("IQELMFT0", comharness::ReadString(kInterfaceKey).value_or(""));
  EXPECT_FALSE(comharness::KeyExists("AppID")) << "the application-identifier script is empty";
  auto journal = comharness::RegistryJournal();
  ASSERT_FALSE(journal.empty());
  for (const auto& write : journal) EXPECT_EQ(LOCALE_SYSTEM_DEFAULT, write.locale) << write.path;
}

// A foreign CLSID subkey is written before registering, and a nested key under the class key
// after. Unregistering then deletes the class key with every subkey, including ones it never
// wrote, while other classes stay. The second round starts from an empty registry.
TEST_F(ModuleTest, UnregistrationRemovesTheClassKeyWholeAndKeepsClsid) {
  comharness::WriteString("CLSID\\{00000000-1111-2222-3333-444444444444}", "", "Someone else");
  ASSERT_EQ(S_OK, Call("DllRegisterServer"));
  comharness::WriteString(kClassKey + "\\Extra\\Deeper", "x", "written by others");
  ASSERT_EQ(S_OK, Call("DllUnregisterServer"));
  EXPECT_FALSE(comharness::KeyExists(kClassKey));
  EXPECT_TRUE(comharness::KeyExists("CLSID\\{00000000-1111-2222-3333-444444444444}"));
  EXPECT_FALSE(comharness::KeyExists(kLibKey));
  EXPECT_FALSE(comharness::KeyExists(kInterfaceKey));
  // With nothing of its own left, CLSID itself stays (NoRemove).
  comharness::ClearRegistry();
  ASSERT_EQ(S_OK, Call("DllRegisterServer"));
  ASSERT_EQ(S_OK, Call("DllUnregisterServer"));
  EXPECT_TRUE(comharness::KeyExists("CLSID"));
  EXPECT_TRUE(comharness::SubKeys("CLSID").empty());
}

// A stale subkey and an extra value are planted under the class key. Both are gone after
// registration, so it replaces the existing key rather than merging into it. The default value
// shows the key was then rewritten.
TEST_F(ModuleTest, RegistrationOverAnExistingClassKeyDeletesItFirst) {
  comharness::WriteString(kClassKey + "\\Stale\\Sub", "", "old");
  comharness::WriteString(kClassKey + "\\InprocServer32", "Old", "value");
  ASSERT_EQ(S_OK, Call("DllRegisterServer"));
  EXPECT_FALSE(comharness::KeyExists(kClassKey + "\\Stale"));
  EXPECT_FALSE(comharness::ReadString(kClassKey + "\\InprocServer32", "Old").has_value());
  EXPECT_EQ("QELMFT0 Class", comharness::ReadString(kClassKey).value_or(""));
}

// TRUE registers and FALSE unregisters, whether the string is text or null.
TEST_F(ModuleTest, DllInstallRegistersOrUndoesAFailedRegistration) {
  auto install = Export<InstallExport>("DllInstall");
  ASSERT_EQ(S_OK, install(TRUE, u"ignored"));
  EXPECT_TRUE(comharness::KeyExists(kClassKey));
  EXPECT_EQ(S_OK, install(FALSE, nullptr));
  EXPECT_FALSE(comharness::KeyExists(kClassKey));
  // The fourth registry write fails: inside the class key. The failure comes back,
  // and the clean-up leaves no class key behind.
  comharness::FailNext(comharness::ComFault::RegistryWrite, 3, ERROR_ACCESS_DENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), install(TRUE, nullptr));
  EXPECT_FALSE(comharness::KeyExists(kClassKey));
}

// Output pointers are preset to 1, so each failing call must be seen writing null. Only
// CLSID_QELMFT0 is served: an interface ID passed as the class gets CLASS_E_CLASSNOTAVAILABLE. Two
// requests return one cached factory.
TEST_F(ModuleTest, ClassObjectServesOnlyItsClassAndRefusesAggregation) {
  void* unknown = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            Export<ClassObjectExport>("DllGetClassObject")(IID_IMFTransform, IID_IClassFactory, &unknown));
  EXPECT_EQ(nullptr, unknown);
  Ref<IClassFactory> factory(Factory());
  Ref<IClassFactory> again(Factory());
  EXPECT_EQ(factory.get(), again.get()) << "one cached class object";
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory.get(), IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
  EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
  EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &object));
  EXPECT_EQ(nullptr, object);
}

// Trace: holding the factory gives S_FALSE. After the object is created, the lock taken and the
// factory released, the object and the lock still hold the module. Releasing the object leaves the
// lock. A fresh factory unlocks, and S_OK returns only once that factory is released too.
TEST_F(ModuleTest, LockCountFollowsObjectsLocksAndHeldFactories) {
  EXPECT_EQ(S_OK, Call("DllCanUnloadNow")) << "right after load";
  IClassFactory* factory = Factory();
  EXPECT_EQ(S_FALSE, Call("DllCanUnloadNow")) << "a held class object";
  IUnknown* object = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(S_OK, factory->LockServer(TRUE));
  factory->Release();
  EXPECT_EQ(S_FALSE, Call("DllCanUnloadNow"));
  object->Release();
  EXPECT_EQ(S_FALSE, Call("DllCanUnloadNow")) << "LockServer lock";
  Ref<IClassFactory> f(Factory());
  EXPECT_EQ(S_OK, f->LockServer(FALSE));
  f.reset();
  EXPECT_EQ(S_OK, Call("DllCanUnloadNow"));
}

// The fault hits the new object's critical section. CreateInstance returns the wrapped error with
// a null output. DllCanUnloadNow returning S_OK after the factory goes shows the half-built object
// gave its lock back.
TEST_F(ModuleTest, FailedCriticalSectionDestroysTheNewObject) {
  Ref<IClassFactory> factory(Factory());
  comharness::FailNext(comharness::ComFault::CriticalSectionInit, 0, ERROR_NOT_ENOUGH_MEMORY);
  void* object = nullptr;
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), factory->CreateInstance(nullptr, IID_IUnknown, &object));
  EXPECT_EQ(nullptr, object);
  factory.reset();
  EXPECT_EQ(S_OK, Call("DllCanUnloadNow")) << "the failed object released its module lock";
}

// The IUnknown reached through the IMFTransform pointer must equal the pointer CreateInstance
// returned, which is COM's identity rule. The last list holds interfaces outside the map, and each
// is refused with a null output.
TEST_F(ModuleTest, QueryInterfaceAnswersTheMapOnly) {
  Ref<IClassFactory> factory(Factory());
  Ref<IUnknown> object;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object.put())));
  for (const GUID* iid : {&IID_IQELMFT0, &IID_IMFTransform, &IID_IInspectable, &IID_IMFMediaEventGenerator,
                          &IID_IMFShutdown, &IID_IUnknown}) {
    IUnknown* p = nullptr;
    EXPECT_EQ(S_OK, object->QueryInterface(*iid, reinterpret_cast<void**>(&p)));
    if (p) p->Release();
  }
  IUnknown* identity = nullptr;
  object->QueryInterface(IID_IMFTransform, reinterpret_cast<void**>(&identity));
  IUnknown* viaTransform = nullptr;
  identity->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaTransform));
  EXPECT_EQ(object.get(), viaTransform) << "IUnknown is the IQELMFT0 pointer";
  viaTransform->Release();
  identity->Release();
  for (const GUID* iid : {&IID_IClassFactory, &IID_IMFAttributes, &IID_IKsControl}) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(*iid, &p));
    EXPECT_EQ(nullptr, p);
  }
}

// This is not a fixture test, because the fault has to be armed before the load. The failed attach
// leaves a load count of zero. The fault is consumed, so the next load succeeds.
TEST(ModuleLoad, FailedModuleInitialisationFailsTheLoad) {
  comharness::FailNext(comharness::ComFault::CriticalSectionInit, 0, ERROR_NOT_ENOUGH_MEMORY);
  std::u16string path(kModulePath.begin(), kModulePath.end());
  EXPECT_EQ(nullptr, LoadLibraryW(path.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DLL_INIT_FAILED), GetLastError());
  EXPECT_EQ(0, comharness::ModuleLoadCount(kModulePath));
  HMODULE module = LoadLibraryW(path.c_str());
  EXPECT_NE(nullptr, module) << "a later load succeeds";
  FreeLibrary(module);
}

// Until DllRegisterServer runs, CoCreateInstance finds no class. Afterwards it loads the module
// through the registry. CoFreeUnusedLibraries keeps the module while the transform lives and
// unloads it fully once that last reference is released.
TEST(ModuleActivation, CreatesTheTransformThroughTheRegistryAndUnloadsWhenFree) {
  comharness::ClearRegistry();
  IMFTransform* transform = nullptr;
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(CLSID_QELMFT0, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                                  reinterpret_cast<void**>(&transform)));
  ASSERT_EQ(S_OK, mftpipeline::CallServerExport(kModulePath, "DllRegisterServer"));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_QELMFT0, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                   reinterpret_cast<void**>(&transform)));
  CoFreeUnusedLibraries();
  EXPECT_EQ(1u, comharness::ActivatedModules().size()) << "a live transform keeps the module";
  transform->Release();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(comharness::ActivatedModules().empty());
  EXPECT_EQ(0, comharness::ModuleLoadCount(kModulePath));
}

}  // namespace
