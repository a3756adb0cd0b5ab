// The registrar: runs a registry script (.rgs) in register or unregister mode against
// HKEY_CLASSES_ROOT and the other roots, with %NAME% replacements.
//
// Script grammar:
//   script  := { root '{' keys '}' }         root: HKCR HKLM HKCU or their long names
//   keys    := { [NoRemove|ForceRemove|Delete] name [= type 'value'] [ '{' body '}' ] }
//   body    := { 'val' name '=' type 'value' | keys }
//   type    := 's' (string) | 'd' (DWORD)
// Names are bare words, braced GUIDs or quoted strings; in quoted text '' stands for
// one quote. %NAME% is replaced (names match without regard to case); %% is a '%'.
//
// Register: a ForceRemove key is deleted with its subkeys first, then written; a
// Delete key is deleted; every other key is created or opened and its values set.
// Unregister: a ForceRemove key is deleted whole; a NoRemove key stays and its
// subkeys are unregistered; any other key has its subkeys unregistered and is then
// deleted when nothing is left in it. Keys that do not exist are skipped.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "atlbase.h"

namespace ATL {

class CRegObject : public IRegistrarBase {
 public:
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(AddReplacement)(LPCOLESTR key, LPCOLESTR item) override;
  STDMETHOD(ClearReplacements)() override;

  HRESULT ResourceRegister(HINSTANCE module, UINT id, LPCOLESTR type) { return RunResource(module, id, type, true); }
  HRESULT ResourceUnregister(HINSTANCE module, UINT id, LPCOLESTR type) { return RunResource(module, id, type, false); }
  HRESULT StringRegister(const std::u16string& script) { return Run(script, true); }
  HRESULT StringUnregister(const std::u16string& script) { return Run(script, false); }

 private:
  HRESULT RunResource(HINSTANCE module, UINT id, LPCOLESTR type, bool doRegister);
  HRESULT Run(const std::u16string& script, bool doRegister);
  std::vector<std::pair<std::u16string, std::u16string>> m_replacements;
};

}  // namespace ATL
