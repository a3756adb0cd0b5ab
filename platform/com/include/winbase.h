// Win32 user-mode services: last error, critical sections, interlocked counters,
// thread locale, modules and their resources.
#pragma once

#include "guiddef.h"
#include "windef.h"
#include "winerror.h"

extern "C" {

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);

// A critical section may be entered again by the thread that holds it.
struct CRITICAL_SECTION {
  void* LockState;  // owned by the platform between Initialize and Delete
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
// Returns FALSE (and sets the last error) when the section cannot be created.
BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);

LONG WINAPI InterlockedIncrement(LONG volatile* value);
LONG WINAPI InterlockedDecrement(LONG volatile* value);
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
LONG WINAPI InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
// The locale each thread starts with on this machine.
#define LOCALE_MACHINE_START 0x0409
LCID WINAPI GetThreadLocale();
BOOL WINAPI SetThreadLocale(LCID locale);

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

HMODULE WINAPI LoadLibraryW(LPCWSTR path);
BOOL WINAPI FreeLibrary(HMODULE module);
typedef void (*FARPROC)();
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
// Returns the number of characters copied, without the terminator; 0 on failure.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD size);

#define MAKEINTRESOURCEW(i) ((LPCWSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
LPVOID WINAPI LockResource(HGLOBAL data);

}  // extern "C"
