// A kernel mutex that is ready as soon as the object holding it is constructed. Waits on it
// run at PASSIVE_LEVEL; the same thread may take it again.
#pragma once

#include "lumacap.h"

class CKernelMutex {
 public:
  CKernelMutex() { KeInitializeMutex(&m_Mutex, 0); }
  CKernelMutex(const CKernelMutex&) = delete;
  CKernelMutex& operator=(const CKernelMutex&) = delete;

  void Acquire() { KeWaitForSingleObject(&m_Mutex, Executive, KernelMode, FALSE, NULL); }
  void Release() { KeReleaseMutex(&m_Mutex, FALSE); }

 private:
  KMUTEX m_Mutex;
};
