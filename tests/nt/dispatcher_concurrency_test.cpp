// Many system threads on the dispatcher at once: semaphores, mutexes, spin locks and the
// virtual clock stay consistent.
#include <gtest/gtest.h>

#include <vector>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

class DispatcherConcurrency : public KernelTest {};

constexpr int kThreads = 8;
constexpr int kRounds = 200;

// counter is changed only under the mutex and spin_counter only under the spin lock, so a lost
// update shows as a total short of kThreads * kRounds. in_mutex and max_in_mutex record how many
// threads were inside the mutex at once.
struct Shared {
  KSEMAPHORE work;
  KMUTEX mutex;
  KSPIN_LOCK spin;
  LONG in_mutex = 0;
  LONG max_in_mutex = 0;
  LONG counter = 0;
  LONG spin_counter = 0;
  LONG delays_done = 0;
};

// Each round consumes one semaphore unit, so the workers block until the test releases the units.
void Worker(PVOID context) {
  auto* s = static_cast<Shared*>(context);
  for (int i = 0; i < kRounds; ++i) {
    KeWaitForSingleObject(&s->work, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&s->mutex, Executive, KernelMode, FALSE, nullptr);
    LONG inside = InterlockedIncrement(&s->in_mutex);
    // max_in_mutex is written only while the mutex is held, so a plain compare and store is
    // enough.
    if (inside > s->max_in_mutex) s->max_in_mutex = inside;
    s->counter++;
    InterlockedDecrement(&s->in_mutex);
    KeReleaseMutex(&s->mutex, FALSE);
    KIRQL old;
    KeAcquireSpinLock(&s->spin, &old);
    s->spin_counter++;
    KeReleaseSpinLock(&s->spin, old);
  }
  LARGE_INTEGER t;
  // Relative times are negative and in 100 ns units, so -10000 is 1 ms. Each thread takes a
  // distinct count n from 1 to kThreads and waits 1 + n ms. The last one waits 9 ms, which is the
  // 90000 that the clock check expects.
  t.QuadPart = -10000 * (1 + InterlockedIncrement(&s->delays_done));
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

TEST_F(DispatcherConcurrency, ThreadsShareObjectsWithoutLosingUpdates) {
  Shared s;
  // The semaphore starts at 0 with a limit of 1600 (8 * 200), so no worker runs a round before the
  // releases below.
  KeInitializeSemaphore(&s.work, 0, kThreads * kRounds);
  KeInitializeMutex(&s.mutex, 0);
  KeInitializeSpinLock(&s.spin);
  std::vector<PVOID> threads;
  for (int i = 0; i < kThreads; ++i) {
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, &s), STATUS_SUCCESS);
    PVOID object;
    // The thread object is referenced before its handle is closed, so the test can still wait on
    // it. It is dereferenced after the wait.
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(h);
    threads.push_back(object);
  }
  // 1600 releases of one unit each, exactly one for every round of every worker.
  for (int i = 0; i < kThreads * kRounds; ++i) KeReleaseSemaphore(&s.work, 0, 1, FALSE);
  int64_t start = InterruptTime();
  for (PVOID t : threads) {
    EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(t);
  }
  EXPECT_EQ(s.counter, kThreads * kRounds);
  EXPECT_EQ(s.spin_counter, kThreads * kRounds);
  EXPECT_EQ(s.max_in_mutex, 1);
  // The longest delay decides how far the virtual clock went: (kThreads + 1) ms.
  EXPECT_EQ(InterruptTime() - start, 10000 * (kThreads + 1));
  // Every system thread has finished by the time each wait returns.
  EXPECT_EQ(LiveSystemThreads(), 0u);
}

}  // namespace
