// The handle table shared by system threads and files.
#include <map>
#include <mutex>

#include "nt_internal.h"

namespace {

// Keeps one process-wide map from handle value to a shared object, guarded by a single mutex.
// InsertHandle hands out the next multiple of four, so values only grow and a closed value is not
// given out again. LookupHandle returns a shared reference that keeps the object alive after the
// lock drops. RemoveHandle, which ZwClose uses, takes the entry out, and OpenHandles lists the
// descriptions of whatever is still present.
struct HandleTable {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<ntk::HandleObject>> objects;
  uintptr_t next = 0;
};

HandleTable& Table() {
  // Allocated once and never deleted, so the table stays usable even while other static objects
  // are being destroyed.
  static HandleTable* table = new HandleTable;
  return *table;
}

}  // namespace

namespace ntk {

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.next += 4;  // handle values are multiples of four, never 0
  t.objects[t.next] = std::move(object);
  return reinterpret_cast<HANDLE>(t.next);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<HandleObject> object;  // released outside the table's lock
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return false;
  // `object` is declared before the lock_guard, so it is destroyed after the lock is released; a
  // destructor that calls back into the table cannot deadlock.
  object = std::move(it->second);
  t.objects.erase(it);
  return true;
}

std::vector<std::string> OpenHandles() {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<std::string> open;
  for (const auto& [value, object] : t.objects) open.push_back(object->Describe());
  return open;
}

}  // namespace ntk

NTSTATUS ZwClose(HANDLE Handle) {
  ntk::Verify(KeGetCurrentIrql() == PASSIVE_LEVEL, "ZwClose above PASSIVE_LEVEL");
  return ntk::RemoveHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
