// The worker threads of a device. A pin is served by a worker from its create to its close;
// when the pin closes, its worker waits, idle, for the device's next pin (as the platform's
// worker threads serve one object after another), so opening and closing pins costs no
// thread creation and exit. Idle workers end when the device goes.
//
// A device keeps at most kIdleWorkersKept idle workers: a worker is made only when none is
// idle, so a device has as many workers as it had pins open at once, and the cap bounds the
// threads a client that opens many filters at once leaves behind it.
#include <nt_harness.h>

#include "ks_harness.h"
#include "ks_internal.h"

namespace ksk {
namespace {

// Capture, still and transport-stream pins of one filter, and one more.
constexpr size_t kIdleWorkersKept = 4;

std::atomic<size_t> g_worker_threads{0};  // started and not yet joined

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

Worker* TakeIdleWorker(Device* device) {
  std::lock_guard lock(device->workers_lock);
  if (device->idle_workers.empty()) return nullptr;
  Worker* worker = device->idle_workers.back();
  device->idle_workers.pop_back();
  return worker;
}

// False when the device already keeps enough idle workers.
bool KeepIdleWorker(Device* device, Worker* worker) {
  std::lock_guard lock(device->workers_lock);
  if (device->idle_workers.size() >= kIdleWorkersKept) return false;
  device->idle_workers.push_back(worker);
  return true;
}

}  // namespace

void StartWorker(Pin* pin) {
  Worker* worker = TakeIdleWorker(pin->object.header.device);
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
  if (!KeepIdleWorker(pin->object.header.device, worker)) EndWorker(worker);
}

void EndIdleWorkers(Device* device) {
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(device->workers_lock);
    idle.swap(device->idle_workers);
  }
  for (Worker* worker : idle) EndWorker(worker);
}

}  // namespace ksk

namespace harness::ks {

size_t PinWorkerThreads() { return ksk::g_worker_threads; }

size_t IdleWorkers(PKSDEVICE device) {
  auto* d = static_cast<ksk::Device*>(ksk::HeaderOf(device)->owner);
  std::lock_guard lock(d->workers_lock);
  return d->idle_workers.size();
}

}  // namespace harness::ks
