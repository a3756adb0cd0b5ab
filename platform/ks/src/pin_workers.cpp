// The pin worker threads of a driver. A pin is served by a worker from its create to its
// close; when the pin closes, its worker waits, idle, for the next pin of any device of the
// same driver (as the platform's worker threads serve one object after another), so opening
// and closing pins, and adding and removing devices, costs no thread creation and exit. Idle
// workers end when the driver unloads.
//
// A driver keeps at most kIdleWorkersKept idle workers: a worker is made only when none is
// idle, so a driver has as many workers as it had pins open at once, and the cap bounds the
// threads a client that opens many filters at once leaves behind it.
#include <nt_harness.h>

#include <map>
#include <mutex>
#include <vector>

#include "ks_harness.h"
#include "ks_internal.h"

namespace ksk {
namespace {

// Capture, still and transport-stream pins of one filter, and one more.
constexpr size_t kIdleWorkersKept = 4;

std::atomic<size_t> g_worker_threads{0};  // started and not yet joined

std::mutex g_idle_lock;  // guards g_idle
std::map<PDRIVER_OBJECT, std::vector<Worker*>> g_idle;  // by driver: workers whose pins closed

PDRIVER_OBJECT DriverOf(Pin* pin) { return pin->object.header.device->object.ks.FunctionalDeviceObject->DriverObject; }

// Every wait is a kernel wait, so the virtual clock counts an idle worker as waiting.
void WorkerMain(Worker* worker) {
  for (;;) {
    KeWaitForSingleObject(&worker->assigned, Executive, KernelMode, FALSE, nullptr);
    Pin* pin = worker->pin;
    if (!pin) return;
    ServePin(pin);
    KeSetEvent(&worker->released, IO_NO_INCREMENT, FALSE);
  }
}

Worker* NewWorker() {
  auto* worker = new Worker;
  KeInitializeEvent(&worker->assigned, SynchronizationEvent, FALSE);
  KeInitializeEvent(&worker->released, SynchronizationEvent, FALSE);
  worker->thread = harness::nt::StartKernelThread([worker] { WorkerMain(worker); }, "ks-pin-worker");
  ++g_worker_threads;
  return worker;
}

// The worker is idle: it wakes to no pin and returns.
void EndWorker(Worker* worker) {
  worker->pin = nullptr;
  KeSetEvent(&worker->assigned, IO_NO_INCREMENT, FALSE);
  worker->thread.join();
  delete worker;
  --g_worker_threads;
}

Worker* TakeIdleWorker(PDRIVER_OBJECT driver) {
  std::lock_guard lock(g_idle_lock);
  auto it = g_idle.find(driver);
  if (it == g_idle.end() || it->second.empty()) return nullptr;
  Worker* worker = it->second.back();
  it->second.pop_back();
  return worker;
}

// False when the driver already keeps enough idle workers.
bool KeepIdleWorker(PDRIVER_OBJECT driver, Worker* worker) {
  std::lock_guard lock(g_idle_lock);
  std::vector<Worker*>& idle = g_idle[driver];
  if (idle.size() >= kIdleWorkersKept) return false;
  idle.push_back(worker);
  return true;
}

}  // namespace

void StartWorker(Pin* pin) {
  Worker* worker = TakeIdleWorker(DriverOf(pin));
  if (!worker) worker = NewWorker();
  pin->worker = worker;
  worker->pin = pin;
  KeSetEvent(&worker->assigned, IO_NO_INCREMENT, FALSE);
}

void StopWorker(Pin* pin) {
  Worker* worker = pin->worker;
  pin->quit = true;
  KeSetEvent(&pin->work, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&worker->released, Executive, KernelMode, FALSE, nullptr);
  pin->worker = nullptr;
  worker->pin = nullptr;
  if (!KeepIdleWorker(DriverOf(pin), worker)) EndWorker(worker);
}

void EndIdleWorkers(PDRIVER_OBJECT driver) {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(g_idle_lock);
    auto it = g_idle.find(driver);
    if (it == g_idle.end()) return;
    idle.swap(it->second);
    g_idle.erase(it);
  }
  for (Worker* worker : idle) EndWorker(worker);
}

}  // namespace ksk

namespace harness::ks {

size_t PinWorkerThreads() { return ksk::g_worker_threads; }

size_t IdleWorkers(PKSDEVICE device) {
  std::lock_guard lock(ksk::g_idle_lock);
  auto it = ksk::g_idle.find(device->FunctionalDeviceObject->DriverObject);
  return it == ksk::g_idle.end() ? 0 : it->second.size();
}

}  // namespace harness::ks
