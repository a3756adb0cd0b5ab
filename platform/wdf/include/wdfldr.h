// The framework loader's binding calls, which the Windows 10 build's entry makes.
#pragma once

#include <wdm.h>

// The loader here accepts a bind only when Major is 1.
typedef struct _WDF_VERSION {
  ULONG Major;
  ULONG Minor;
  ULONG Build;
} WDF_VERSION;

// The stub sets Size to sizeof(WDF_BIND_INFO) and Version to 1.15.0, and leaves FuncCount,
// FuncTable and Module zero.
typedef struct _WDF_BIND_INFO {
  ULONG Size;
  PCWSTR Component;
  WDF_VERSION Version;
  ULONG FuncCount;
  PVOID FuncTable;
  PVOID Module;
} WDF_BIND_INFO, *PWDF_BIND_INFO;

typedef struct _WDF_CLASS_BIND_INFO {
  ULONG Size;
  PCWSTR ClassName;
  WDF_VERSION Version;
  PVOID FunctionTable;
  ULONG FunctionTableCount;
  PVOID ClassBindInfo;
} WDF_CLASS_BIND_INFO, *PWDF_CLASS_BIND_INFO;

typedef PVOID WDF_COMPONENT_GLOBALS;
typedef WDF_COMPONENT_GLOBALS* PWDF_COMPONENT_GLOBALS;

// On success this writes the globals through ComponentGlobals. Unbind and the class calls must
// later be given that same value.
NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                        PWDF_COMPONENT_GLOBALS ComponentGlobals);
NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                          WDF_COMPONENT_GLOBALS ComponentGlobals);
// The class calls take the globals value that WdfVersionBind produced, so they are only meaningful
// after a successful bind.
NTSTATUS WdfVersionBindClass(PWDF_BIND_INFO BindInfo, WDF_COMPONENT_GLOBALS ComponentGlobals,
                             PWDF_CLASS_BIND_INFO ClassBindInfo);
void WdfVersionUnbindClass(PWDF_BIND_INFO BindInfo, WDF_COMPONENT_GLOBALS ComponentGlobals,
                           PWDF_CLASS_BIND_INFO ClassBindInfo);
