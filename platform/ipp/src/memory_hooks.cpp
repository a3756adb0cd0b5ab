// Aligned allocation through installable hooks. Each block is over-allocated by the
// alignment plus one pointer; the pointer the hook returned sits just before the block.
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "ippframe.h"

namespace {

constexpr size_t kAlignment = 64;

void* LibcMalloc(size_t size) { return std::malloc(size); }
void LibcFree(void* p) { std::free(p); }

std::atomic<IppMallocHook> g_allocate{LibcMalloc};
std::atomic<IppFreeHook> g_release{LibcFree};

}  // namespace

extern "C" {

void ippSetMemoryHooks(const IppMemoryHooks* hooks) {
  g_allocate.store(hooks && hooks->pMalloc ? hooks->pMalloc : LibcMalloc);
  g_release.store(hooks && hooks->pFree ? hooks->pFree : LibcFree);
}

Ipp8u* ippsMalloc_8u(int len) {
  if (len <= 0) return nullptr;
  size_t total = static_cast<size_t>(len) + kAlignment + sizeof(void*);
  void* raw = g_allocate.load()(total);
  if (!raw) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
  uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t(kAlignment) - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<Ipp8u*>(aligned);
}

void ippsFree(void* p) {
  if (!p) return;
  g_release.load()(static_cast<void**>(p)[-1]);
}

}  // extern "C"
