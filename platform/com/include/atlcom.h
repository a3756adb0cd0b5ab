// ATL's object layer: object roots with their reference count and critical section,
// interface maps, creators, CComObject, the cached class factory and the object map.
// No aggregation: a creator given an outer unknown fails with CLASS_E_NOAGGREGATION.
#pragma once

#include <climits>

#include "atlbase.h"

namespace ATL {

// One interface of an object: its IID and the cast from the object to it.
struct _ATL_INTMAP_ENTRY {
  // A null piid ends a map, and the first entry's cast also answers requests for IUnknown.
  const IID* piid;
  IUnknown* (*pfnCast)(void* pThis);
};

class CComObjectRootBase {
 public:
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  void InternalFinalConstructAddRef() {}
  void InternalFinalConstructRelease() {}
  void SetVoid(void*) {}
  static void WINAPI ObjectMain(bool) {}
  static const _ATL_CATMAP_ENTRY* GetCategoryMap() { return nullptr; }
  // Compares the IID with each entry in turn until the null terminator, and hands out the first
  // match with one added reference; on E_NOINTERFACE or E_POINTER nothing is referenced.
  static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                               void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    // IUnknown always comes from the first entry, so every map needs at least one entry, and
    // queries for IUnknown through any interface return the same pointer.
    if (iid == IID_IUnknown) {
      IUnknown* unknown = pEntries->pfnCast(pThis);
      unknown->AddRef();
      *ppvObject = unknown;
      return S_OK;
    }
    for (; pEntries->piid; ++pEntries) {
      if (*pEntries->piid == iid) {
        IUnknown* unknown = pEntries->pfnCast(pThis);
        unknown->AddRef();
        *ppvObject = unknown;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

 protected:
  // Starts at 0 and stays there through construction, so the QueryInterface at the end of
  // CComCreator::CreateInstance brings it to 1.
  LONG m_dwRef = 0;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  typedef ThreadModel _ThreadModel;
  // Both calls return the new count; CComObject::Release deletes the object when the decrement
  // gives 0.
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  // CComCreator runs this before FinalConstruct, and a failure stops creation with the Init error.
  HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
  void Lock() { m_critsec.Lock(); }
  void Unlock() { m_critsec.Unlock(); }

 private:
  // Is deleted only if Init succeeded, so an object whose Init failed is still destroyed without
  // DeleteCriticalSection.
  typename ThreadModel::AutoDeleteCriticalSection m_critsec;
};

// Creates T1 (a CComObject or CComObjectCached) and queries it for riid.
template <class T1>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // For a class factory, pv is the instance creator function, which SetVoid then stores; other
    // classes ignore it.
    T1* p = new (std::nothrow) T1(pv);
    if (!p) return E_OUTOFMEMORY;
    p->SetVoid(pv);
    p->InternalFinalConstructAddRef();
    HRESULT hRes = p->_AtlInitialConstruct();
    if (SUCCEEDED(hRes)) hRes = p->FinalConstruct();
    p->InternalFinalConstructRelease();
    // A FinalConstruct result other than S_OK, even a success code, skips the query and deletes
    // the object. A failed query deletes it too. The count is still 0 then, so delete is used
    // directly, and the CComObject destructor gives back its module lock.
    if (hRes == S_OK) hRes = p->QueryInterface(riid, ppv);
    if (hRes != S_OK) delete p;
    return hRes;
  }
};

// Refuses creation inside an outer object.
template <class T1>
class CComNoAggregationCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Any outer unknown is refused before anything is allocated.
    if (pv) return CLASS_E_NOAGGREGATION;
    return T1::CreateInstance(nullptr, riid, ppv);
  }
};

// An object of class Base: counts its references and holds one module lock for its
// whole life.
template <class Base>
class CComObject : public Base {
 public:
  // Each live object keeps the module's lock count above 0, so DllCanUnloadNow answers S_FALSE
  // until every object is gone.
  explicit CComObject(void* = nullptr) { _pAtlModule->Lock(); }
  virtual ~CComObject() {
    // A large negative count means that any AddRef/Release pairs during FinalRelease cannot bring
    // the count to 0 and delete the object a second time.
    this->m_dwRef = -(0x7FFFFFFF / 2);
    this->FinalRelease();
    _pAtlModule->Unlock();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0) delete this;
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
};

// A class object kept by the module: the module's own reference does not lock the
// module; every further reference does.
template <class Base>
class CComObjectCached : public Base {
 public:
  explicit CComObjectCached(void* = nullptr) {}
  virtual ~CComObjectCached() {
    this->m_dwRef = -(0x7FFFFFFF / 2);
    this->FinalRelease();
  }
  // The module's own reference is count 1. Going from 1 to 2 takes a single module lock, and any
  // further references add none. For example, the counts go 1→2 (lock), 2→3, 3→2, then 2→1
  // (unlock).
  STDMETHOD_(ULONG, AddRef)() override {
    ULONG l = this->InternalAddRef();
    if (l == 2) _pAtlModule->Lock();
    return l;
  }
  // Dropping back to 1 leaves only the module's reference, so the lock taken at 2 is released
  // here. Only the module's final Release reaches 0 and deletes the object.
  STDMETHOD_(ULONG, Release)() override {
    ULONG l = this->InternalRelease();
    if (l == 0)
      delete this;
    else if (l == 1)
      _pAtlModule->Unlock();
    return l;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
    return this->_InternalQueryInterface(iid, ppvObject);
  }
};

}  // namespace ATL

#define BEGIN_COM_MAP(x)                                                                       \
 public:                                                                                       \
  typedef x _ComMapClass;                                                                      \
  HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {                              \
    return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                  \
  }                                                                                            \
  static const ATL::_ATL_INTMAP_ENTRY* WINAPI _GetEntries() {                                  \
    static const ATL::_ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(x) \
  {&IID_##x, [](void* p) -> IUnknown* { return static_cast<x*>(static_cast<_ComMapClass*>(p)); }},
#define END_COM_MAP()  \
  {nullptr, nullptr}}; \
  return _entries;     \
  }

#define DECLARE_REGISTRY_RESOURCEID(x)                         \
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {       \
    return ATL::_pAtlModule->UpdateRegistryFromResource(x, bRegister); \
  }

#define DECLARE_NOT_AGGREGATABLE(x) \
 public:                            \
  typedef ATL::CComNoAggregationCreator<ATL::CComCreator<ATL::CComObject<x>>> _CreatorClass;

#define DECLARE_CLASSFACTORY() \
  typedef ATL::CComCreator<ATL::CComObjectCached<ATL::CComClassFactory>> _ClassFactoryCreatorClass;

namespace ATL {

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComGlobalsThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  STDMETHOD(CreateInstance)(LPUNKNOWN pUnkOuter, REFIID riid, void** ppvObj) override {
    if (!ppvObj) return E_POINTER;
    *ppvObj = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    // pUnkOuter is null by this point. The stored function is an object's
    // _CreatorClass::CreateInstance, which checks its arguments again.
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
  }
  STDMETHOD(LockServer)(BOOL fLock) override {
    if (fLock)
      _pAtlModule->Lock();
    else
      _pAtlModule->Unlock();
    return S_OK;
  }
  // CComCreator passes the instance creator function here through pv. A factory created without
  // one would call a null pointer in CreateInstance.
  void SetVoid(void* pv) { m_pfnCreateInstance = reinterpret_cast<_ATL_CREATORFUNC*>(pv); }

 private:
  _ATL_CREATORFUNC* m_pfnCreateInstance = nullptr;
};

template <class T, const CLSID* pclsid>
class CComCoClass {
 public:
  DECLARE_CLASSFACTORY()
  DECLARE_NOT_AGGREGATABLE(T)
  static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
  // A null description means the object map entry carries no text for this class.
  static LPCWSTR WINAPI GetObjectDescription() { return nullptr; }
};

}  // namespace ATL

// Adds class to the module's object map.
#define OBJECT_ENTRY_AUTO(clsid, class)                                                            \
  static ATL::_ATL_OBJMAP_ENTRY atlObjMap_##class = {&clsid,                                       \
                                                     class ::UpdateRegistry,                       \
                                                     class ::_ClassFactoryCreatorClass::CreateInstance, \
                                                     class ::_CreatorClass::CreateInstance,        \
                                                     nullptr,                                      \
                                                     0,                                            \
                                                     class ::GetObjectDescription,                 \
                                                     class ::GetCategoryMap,                       \
                                                     class ::ObjectMain};                          \
  static const bool atlObjMapAdded_##class = ATL::AtlAddObjectMapEntry(&atlObjMap_##class)
