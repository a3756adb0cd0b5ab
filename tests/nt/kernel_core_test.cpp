// Pool, IRQL verifier, dispatcher objects, the virtual clock, system threads and IRPs.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/kernel_fixture.h"

using namespace harness::nt;

namespace {

// Fixture for the pool, verifier, dispatcher, clock, thread and IRP tests; it adds nothing to
// KernelTest.
class Core : public KernelTest {};

#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
// True when built with the address sanitizer, found by GCC's __SANITIZE_ADDRESS__ or Clang's
// __has_feature. As a constant it lets the poisoning checks below sit in an ordinary if.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || (defined(__has_feature) && __has_feature(thread_sanitizer))
// True under the thread sanitizer. Used below to skip the check that pages handed back by a kept
// block cannot be read.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Whether the process may read the byte at `p`: the kernel answers a write from it with
// EFAULT when it may not (a raw system call, which no sanitizer checks first).
bool Readable(const void* p) {
  // The pipe only gives the write somewhere to go: the kernel copies the byte from p itself, so a
  // closed page yields EFAULT and not a signal.
  int fds[2];
  // With no pipe the byte is reported unreadable.
  if (pipe(fds) != 0) return false;
  const long written = syscall(SYS_write, fds[1], p, 1);
  // Both ends are closed on every path that made them, so a probe leaves no descriptors behind;
  // the byte written goes away with the pipe.
  close(fds[0]);
  close(fds[1]);
  return written == 1;
}

// Kernel waits read a negative time as an interval from now in 100 ns units, and a positive one as
// an absolute system time. For example, Relative(10) is 1 µs ahead.
LARGE_INTEGER Relative(int64_t hundred_ns) {
  LARGE_INTEGER t;
  t.QuadPart = -hundred_ns;
  return t;
}

TEST_F(Core, PoolRecordsBlocksAndReportsLeaks) {
  void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, 'tseT');
  // A zero-byte request still yields a non-null block, recorded with size 0.
  void* b = ExAllocatePoolWithTag(PagedPool, 0, 'tseT');
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The records come in allocation order here: live[0] is a and live[1] is b.
  auto live = LivePool();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].type, NonPagedPoolNx);
  EXPECT_EQ(live[0].size, 100u);
  // The tag literal is written reversed, so its bytes in memory read "Test".
  EXPECT_EQ(TagText(live[0].tag), "Test");
  EXPECT_EQ(live[1].size, 0u);
  ExFreePoolWithTag(a, 'tseT');
  // Only b is left, so CheckClean names it as leaked: PagedPool is type 1 in POOL_TYPE, and its
  // size is 0.
  EXPECT_NE(CheckClean().find("leaked pool: tag 'Test' type 1 size 0"), std::string::npos);
  // b is freed only after the report, so the leak is observed but not left behind.
  ExFreePool(b);
}

TEST_F(Core, PoolFaultsOnDemand) {
  // Counted from this call, only the second request fails. The third succeeds again, as the checks
  // below show.
  FailNthAllocation(2);
  void* first = ExAllocatePoolWithTag(NonPagedPool, 8, 'A');
  void* second = ExAllocatePoolWithTag(NonPagedPool, 8, 'A');
  void* third = ExAllocatePoolWithTag(NonPagedPool, 8, 'A');
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  // The predicate sees type, tag and size; here it refuses every paged request and lets non-paged
  // ones through.
  FailAllocationsWhere([](POOL_TYPE type, ULONG, size_t) { return type == PagedPool; });
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, 'A'), nullptr);
  void* nonpaged = ExAllocatePoolWithTag(NonPagedPool, 8, 'A');
  EXPECT_NE(nonpaged, nullptr);
  for (void* p : {first, third, nonpaged}) ExFreePool(p);
  // Every request in this test is counted, the two refused ones included: three, then two more,
  // gives 5.
  EXPECT_EQ(PoolAllocationCount(), 5u);
}

// A freed large block comes back for the next allocation of its size with what its owner left
// in it (no fill); other sizes and small blocks do not, and the faults and records still apply.
TEST_F(Core, PoolRecyclingHandsFreedLargeBlocksBack) {
  // 64 KiB is the large size here and 64 bytes the small one.
  constexpr size_t kLarge = size_t{64} << 10;
  SetPoolRecycling(true);
  auto* a = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kLarge, 'A'));
  auto* small = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, 'S'));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(small, nullptr);
  // A fresh block comes filled with 0xCD; reading its last byte shows the fill reaches the end.
  EXPECT_EQ(a[kLarge - 1], 0xCD);
  a[0] = 0x11;
  small[0] = 0x22;
  ExFreePoolWithTag(a, 'A');
  ExFreePoolWithTag(small, 'S');
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
  // Though kept for reuse, the freed block stays poisoned.
  EXPECT_TRUE(__asan_address_is_poisoned(a));  // a use after free is still caught
#endif
  // A kept block is neither live nor reported as a leak.
  EXPECT_TRUE(LivePool().empty());
  EXPECT_TRUE(CheckClean().empty());

  // The fault is applied before a kept block is looked for: this request of the kept size fails,
  // and the block stays kept.
  FailNthAllocation(1);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, kLarge, 'B'), nullptr);
  // One byte larger does not match the kept size, so a fresh block filled with 0xCD comes back.
  auto* other = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kLarge + 1, 'B'));
  auto* again = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kLarge, 'B'));
  ASSERT_NE(other, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(other, a);
  EXPECT_EQ(other[0], 0xCD);
  EXPECT_EQ(again, a);
  EXPECT_EQ(again[0], 0x11);
  auto live = LivePool();
  ASSERT_EQ(live.size(), 2u);
  // The handed-back block is recorded as a new allocation under its new tag. Its serial is the
  // running count of requests: a, small, the refused one, other and again make 5.
  EXPECT_EQ(live[1].tag, ULONG{'B'});
  EXPECT_EQ(live[1].serial, PoolAllocationCount());
  ExFreePoolWithTag(again, 'B');

  // With recycling off, the next request of the same size is a fresh block, so fresh[0] holds the
  // fill again.
  SetPoolRecycling(false);  // frees what is kept
  auto* fresh = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kLarge, 'C'));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh[0], 0xCD);
  // again, which is a, was already freed above; other and fresh are what remain.
  for (void* p : {static_cast<void*>(other), static_cast<void*>(fresh)}) ExFreePool(p);
}

// A kept block is closed until it is handed out again: the pages its owner touched are
// poisoned for the address sanitizer, the long run of pages RtlZeroMemory handed back cannot be
// read at all. Handed out again, every byte is open and holds what its owner left.
TEST_F(Core, KeptBlocksStayClosedUntilHandedOutAgain) {
  // 9 MiB plus 123 bytes, so the block ends mid-page; kMiddle lies well inside the long run zeroed
  // below.
  constexpr size_t kBlock = (size_t{9} << 20) + 123;
  constexpr size_t kMiddle = size_t{5} << 20;
  SetPoolRecycling(true);
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBlock, 'K'));
  ASSERT_NE(block, nullptr);
  // Zeroing the whole block is what hands its long run of pages back.
  RtlZeroMemory(block, kBlock);
  // The first and last bytes are written after the zeroing, so the pages at both ends are touched
  // and must keep these values.
  block[0] = 0x5A;
  block[kBlock - 1] = 0x6B;
  ExFreePoolWithTag(block, 'K');
  if (!kThreadSanitizer) {
    // After the free, the zeroed middle cannot be read at all.
    EXPECT_FALSE(Readable(block + kMiddle)) << "the handed-back pages are closed";
  }
  if (kAddressSanitizer) {
    EXPECT_TRUE(__asan_address_is_poisoned(block));
    EXPECT_TRUE(__asan_address_is_poisoned(block + kBlock - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(block + (size_t{1} << 20) - 1)) << "the last page written";
  }

  // The same size takes the kept block back at the same address.
  auto* again = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, kBlock, 'K'));
  ASSERT_EQ(again, block);
  // The handed-back middle is open again.
  EXPECT_TRUE(Readable(again + kMiddle));
  if (kAddressSanitizer) {
    EXPECT_EQ(__asan_region_is_poisoned(again, kBlock), nullptr);
  }
  EXPECT_EQ(again[0], 0x5A);
  EXPECT_EQ(again[kBlock - 1], 0x6B);
  // Every byte between the two written ones reads zero, including those in the pages that were
  // closed.
  EXPECT_TRUE(std::all_of(again + 1, again + kBlock - 1, [](uint8_t b) { return b == 0; }));
  // A write to the middle shows it is writable, not only readable.
  again[kMiddle] = 1;
  ExFreePoolWithTag(again, 'K');
  // This also frees the block, which is kept again after the free above.
  SetPoolRecycling(false);
}

// RtlZeroMemory of a megabyte or more: inside a pool block (fresh or handed back, whatever
// its owner left), every byte of the span reads zero and every byte around it is kept; spans
// that start or end mid-page, spans of the block's last bytes, and memory that is not pool.
TEST_F(Core, LargeZeroingClearsExactlyTheSpan) {
  constexpr size_t kBlock = (size_t{9} << 20) + 123;
  struct Span {
    size_t offset, length;
  };
  // Spans: the whole block; 1 MiB starting at byte 1; one starting at 4095 and ending mid-page;
  // the last 2 MiB plus one byte, ending exactly at the block's end; and 5 MiB from an unaligned
  // offset.
  const Span spans[] = {{0, kBlock}, {1, size_t{1} << 20}, {4095, (size_t{3} << 20) + 7},
                        {kBlock - (size_t{2} << 20) - 1, (size_t{2} << 20) + 1}, {12345, (size_t{5} << 20)}};
  // With recycling on, the block freed after one span can come back for the next, carrying 0xAB
  // and zeros left by earlier spans.
  SetPoolRecycling(true);
  for (int round = 0; round < 2; ++round) {  // a fresh block, then the same block handed back
    for (const Span& span : spans) {
      auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(PagedPool, kBlock, 'Z'));
      ASSERT_NE(block, nullptr);
      // Each byte is filled with 0xAB first, so a byte zeroed outside the span shows up.
      std::memset(block, 0xAB, kBlock);
      RtlZeroMemory(block + span.offset, span.length);
      uint8_t* end = block + span.offset + span.length;
      // is(v) makes a predicate that tests one byte against v.
      const auto is = [](uint8_t v) { return [v](uint8_t b) { return b == v; }; };
      EXPECT_TRUE(std::all_of(block, block + span.offset, is(0xAB))) << round << " " << span.offset;
      EXPECT_TRUE(std::all_of(block + span.offset, end, is(0))) << round << " " << span.offset;
      EXPECT_TRUE(std::all_of(end, block + kBlock, is(0xAB))) << round << " " << span.offset;
      ExFreePoolWithTag(block, 'Z');
    }
  }
  SetPoolRecycling(false);
  // Memory that is not pool: 3 MiB plus 5 bytes on the heap, zeroed from 3 bytes in to 3 bytes
  // before the end.
  std::vector<uint8_t> heap((size_t{3} << 20) + 5, 0xAB);
  RtlZeroMemory(heap.data() + 3, heap.size() - 6);
  EXPECT_EQ(heap[2], 0xAB);
  EXPECT_EQ(heap[heap.size() - 3], 0xAB);
  EXPECT_EQ(std::count(heap.begin() + 3, heap.end() - 3, 0), static_cast<ptrdiff_t>(heap.size() - 6));
}

using CoreDeathTest = Core;

// Each case runs in the child process EXPECT_DEATH starts, so the raised IRQL or held lock it
// leaves never reaches the parent. The verifier's message must contain the rule text.
TEST_F(CoreDeathTest, VerifierStopsOnKernelRuleBreaks) {
  struct Case {
    const char* rule;
    void (*breaks)();
  };
  const Case cases[] = {
      {"wait with a time-out at DISPATCH_LEVEL",
       [] {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // A nonzero time-out; a zero one is allowed at this level, as the next test shows.
         LARGE_INTEGER t = Relative(10);
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
       }},
      {"paged pool allocated at DISPATCH_LEVEL",
       [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         ExAllocatePoolWithTag(PagedPool, 8, 'x');
       }},
      {"pool block freed twice",
       [] {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 8, 'x');
         ExFreePool(p);
         ExFreePool(p);
       }},
      {"spin lock released out of order",
       [] {
         KSPIN_LOCK a, b;
         KeInitializeSpinLock(&a);
         KeInitializeSpinLock(&b);
         KIRQL ia, ib;
         KeAcquireSpinLock(&a, &ia);
         KeAcquireSpinLock(&b, &ib);
         // b was acquired last, so releasing a first breaks the order.
         KeReleaseSpinLock(&a, ib);
       }},
      {"spin lock acquired twice",
       [] {
         KSPIN_LOCK a;
         KeInitializeSpinLock(&a);
         KIRQL i1, i2;
         KeAcquireSpinLock(&a, &i1);
         // The same lock acquired again while it is held.
         KeAcquireSpinLock(&a, &i2);
       }},
      {"KeDelayExecutionThread at DISPATCH_LEVEL",
       [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         LARGE_INTEGER t = Relative(10);
         KeDelayExecutionThread(KernelMode, FALSE, &t);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_DEATH(c.breaks(), c.rule);
  }
}

TEST_F(Core, ZeroTimeoutWaitIsAllowedAtDispatchLevel) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER zero{};
  // A zero time-out only polls: unsignalled, the event answers STATUS_TIMEOUT at once.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  KeSetEvent(&e, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // Restores the IRQL that the raise saved.
  KeLowerIrql(old);
}

TEST_F(Core, EventsSemaphoresAndMutexesFollowTheirRules) {
  KEVENT notification, sync;
  KeInitializeEvent(&notification, NotificationEvent, TRUE);
  KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
  LARGE_INTEGER zero{};
  // A notification event stays signalled after a wait it satisfies, so both polls succeed.
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // A synchronization event resets as it satisfies a wait, so the second poll times out.
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  // KeSetEvent returns the state before the set, 0, since the wait cleared it; KeResetEvent then
  // returns 1.
  EXPECT_EQ(KeSetEvent(&sync, 0, FALSE), 0);
  EXPECT_EQ(KeResetEvent(&sync), 1);

  KSEMAPHORE s;
  // Count 0, limit 2. Releasing 2 returns the old count 0; two waits take it back to 0, and the
  // third times out.
  KeInitializeSemaphore(&s, 0, 2);
  EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);

  KMUTEX m;
  KeInitializeMutex(&m, 0);
  EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The owner may acquire the mutex again; each acquire needs its own release.
  EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);  // recursive
  KeReleaseMutex(&m, FALSE);
  // After one of two releases the mutex is still held (state 0); after the second it is signalled
  // (1).
  EXPECT_EQ(KeReadStateMutex(&m), 0);
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST_F(Core, VirtualClockMovesOnlyByDeadlines) {
  int64_t start = InterruptTime();
  // Each 100 ms delay moves the virtual clock by exactly its interval: 52 × 1,000,000 = 52,000,000
  // units, or 5.2 s.
  for (int i = 0; i < 52; ++i) {
    LARGE_INTEGER t = Relative(1000000);  // 100 ms
    KeDelayExecutionThread(KernelMode, FALSE, &t);
  }
  EXPECT_EQ(InterruptTime() - start, 52 * 1000000);
  EXPECT_EQ(DelayCount(), 52u);
  EXPECT_EQ(DelayTotal(), 52 * 1000000);

  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  LARGE_INTEGER three_seconds = Relative(30000000);
  // With no one to signal the event, the clock jumps straight to the 3 s deadline.
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &three_seconds), STATUS_TIMEOUT);
  EXPECT_EQ(InterruptTime() - start, 52 * 1000000 + 30000000);

  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LARGE_INTEGER absolute;
  // A positive time is absolute: 5000 units ahead of now. System time moves by exactly that much
  // too.
  absolute.QuadPart = now.QuadPart + 5000;
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  LARGE_INTEGER after;
  KeQuerySystemTime(&after);
  EXPECT_EQ(after.QuadPart - now.QuadPart, 5000);
}

// go releases the thread from its wait, and started tells the creator the thread is running. steps
// counts what the thread did after its wait, and woke_at holds the interrupt time when that wait
// ended.
struct ThreadProbe {
  KEVENT go;
  KEVENT started;
  LONG steps = 0;
  int64_t woke_at = 0;
};

void WaitingThread(PVOID context) {
  auto* probe = static_cast<ThreadProbe*>(context);
  // Signalled before the wait, so the creator can know the thread has begun before it sets go.
  KeSetEvent(&probe->started, 0, FALSE);
  LARGE_INTEGER five_seconds = Relative(50000000);
  // Five seconds: 50,000,000 units.
  NTSTATUS status = KeWaitForSingleObject(&probe->go, Executive, KernelMode, FALSE, &five_seconds);
  probe->woke_at = InterruptTime();
  InterlockedIncrement(&probe->steps);
  // Terminating does not return, so steps stays at 1 and status becomes the thread's exit status.
  PsTerminateSystemThread(status);
  InterlockedIncrement(&probe->steps);  // never reached
}

// The reference is taken before the handle is closed, so the thread object outlives the handle.
// The wait on it ends when the thread ends, and dropping the reference after that releases the
// object.
void WaitForThread(HANDLE handle) {
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
}

TEST_F(Core, SystemThreadTimesOutOnTheVirtualClockAndTerminatesAlone) {
  ThreadProbe probe;
  KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
  KeInitializeEvent(&probe.started, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitingThread, &probe),
            STATUS_SUCCESS);
  int64_t start = InterruptTime();
  // Nothing sets go, so once every thread waits the clock jumps to the thread's deadline: woke_at
  // - start is 50,000,000.
  WaitForThread(handle);
  EXPECT_EQ(probe.steps, 1);
  EXPECT_EQ(probe.woke_at - start, 50000000);
  // The ended thread is no longer counted.
  EXPECT_EQ(LiveSystemThreads(), 0u);
}

TEST_F(Core, SignalledThreadWakesWithoutTimeMoving) {
  ThreadProbe probe;
  KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
  KeInitializeEvent(&probe.started, NotificationEvent, FALSE);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitingThread, &probe),
            STATUS_SUCCESS);
  // The thread has started before go is set.
  KeWaitForSingleObject(&probe.started, Executive, KernelMode, FALSE, nullptr);
  int64_t start = InterruptTime();
  KeSetEvent(&probe.go, 0, FALSE);
  WaitForThread(handle);
  // A wait satisfied by a signal moves no time, so woke_at equals start.
  EXPECT_EQ(probe.woke_at, start);
}

// The wait for ended threads' last steps returns while another system thread still runs, and
// again once that one has ended too.
TEST_F(Core, TheWaitForEndedThreadsDoesNotWaitForLiveOnes) {
  ThreadProbe waiting, done;
  for (ThreadProbe* probe : {&waiting, &done}) {
    KeInitializeEvent(&probe->go, NotificationEvent, FALSE);
    KeInitializeEvent(&probe->started, NotificationEvent, FALSE);
  }
  // done.go is set beforehand, so the second thread's wait ends at once and it terminates; the
  // first stays blocked on its own go.
  KeSetEvent(&done.go, 0, FALSE);
  HANDLE first, second;
  ASSERT_EQ(PsCreateSystemThread(&first, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitingThread, &waiting),
            STATUS_SUCCESS);
  KeWaitForSingleObject(&waiting.started, Executive, KernelMode, FALSE, nullptr);
  ASSERT_EQ(PsCreateSystemThread(&second, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitingThread, &done),
            STATUS_SUCCESS);
  WaitForThread(second);
  // This returns although the first thread still waits; the live count of 1 and steps of 0 show
  // that thread is untouched.
  WaitForEndedSystemThreads();
  EXPECT_EQ(LiveSystemThreads(), 1u);
  EXPECT_EQ(waiting.steps, 0);
  KeSetEvent(&waiting.go, 0, FALSE);
  WaitForThread(first);
  WaitForEndedSystemThreads();
  // Once the first thread has ended too, no system thread is left.
  EXPECT_EQ(LiveSystemThreads(), 0u);
}

struct Queue {
  // ready gives one turn per unit released. idle is never set, so waits on it end only by
  // time-out. recorded is a synchronization event, so each set wakes the test once.
  KSEMAPHORE ready;
  KEVENT idle;      // never signalled
  KEVENT recorded;  // a thread has taken its turn
  int64_t deadline_base = 0;
  LONG served = 0;
  LONG timed_out = 0;
  // Slots filled in the order threads were served, and in the order they timed out.
  int serve_order[3] = {};
  int timeout_order[3] = {};
};

struct QueueThread {
  Queue* queue;
  int index;
  int64_t deadline;  // absolute system time of its second wait
};

// Waits for its turn on the semaphore (the second of two objects), then for a deadline.
void QueueingThread(PVOID context) {
  // Each thread gets its own QueueThread and shares one Queue.
  auto* me = static_cast<QueueThread*>(context);
  Queue& q = *me->queue;
  // idle comes first and ready second, so STATUS_WAIT_1 means the semaphore satisfied the WaitAny.
  PVOID objects[] = {&q.idle, &q.ready};
  NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  EXPECT_EQ(status, STATUS_WAIT_1);
  // InterlockedIncrement returns the new count, so minus one gives slots 0 to 2 without two
  // threads sharing one.
  q.serve_order[InterlockedIncrement(&q.served) - 1] = me->index;
  // Lets the test release the next turn only after this one is recorded.
  KeSetEvent(&q.recorded, 0, FALSE);
  LARGE_INTEGER deadline;
  deadline.QuadPart = me->deadline;
  // An absolute deadline on an event never set: it must time out.
  EXPECT_EQ(KeWaitForSingleObject(&q.idle, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
  q.timeout_order[InterlockedIncrement(&q.timed_out) - 1] = me->index;
}

// The waiters of one object are served in the order they began to wait; time-outs come by
// deadline, and of equal deadlines the wait that began first ends first.
TEST_F(Core, WaitersAreServedInTheOrderTheyBegan) {
  Queue q;
  KeInitializeSemaphore(&q.ready, 0, 3);
  KeInitializeEvent(&q.idle, NotificationEvent, FALSE);
  KeInitializeEvent(&q.recorded, SynchronizationEvent, FALSE);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // One second ahead. Thread 2's deadline is one unit earlier than the other two.
  const int64_t late = now.QuadPart + 10000000;
  QueueThread threads[] = {{&q, 0, late}, {&q, 1, late}, {&q, 2, late - 1}};
  HANDLE handles[3];
  const auto settle = [] {  // the virtual clock moves only once every thread waits
    LARGE_INTEGER tick = Relative(1);
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  };
  // Threads start in the order 1, 0, 2, and settle() lets each begin its wait before the next
  // starts. The semaphore must serve them in that order and not by index.
  for (int i : {1, 0, 2}) {
    ASSERT_EQ(PsCreateSystemThread(&handles[i], THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, QueueingThread,
                                   &threads[i]),
              STATUS_SUCCESS);
    settle();
  }
  for (int turn = 0; turn < 3; ++turn) {
    // One unit serves one waiter. Waiting for recorded and settling makes that thread begin its
    // deadline wait before the next release.
    KeReleaseSemaphore(&q.ready, 0, 1, FALSE);
    KeWaitForSingleObject(&q.recorded, Executive, KernelMode, FALSE, nullptr);
    settle();
  }
  for (HANDLE handle : handles) WaitForThread(handle);
  EXPECT_EQ(std::vector<int>(q.serve_order, q.serve_order + 3), (std::vector<int>{1, 0, 2}));
  // Thread 2 has the earliest deadline and times out first. Threads 1 and 0 share a deadline, and
  // 1 began its wait first, giving 2, 1, 0.
  EXPECT_EQ(std::vector<int>(q.timeout_order, q.timeout_order + 3), (std::vector<int>{2, 1, 0}));
}

TEST_F(Core, ThreadCreationCanFail) {
  // Only the next creation fails. No thread starts, so a null context is never used.
  FailNextThreadCreation();
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WaitingThread, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(LiveSystemThreads(), 0u);
}

// --- IRPs -------------------------------------------------------------------------------------------

struct LowerDriver {
  // A driver object of its own with one device, standing in for the driver below.
  DRIVER_OBJECT driver{};
  PDEVICE_OBJECT device = nullptr;
  // Static because the dispatch and cancel routines are plain function pointers with no context.
  // held is the IRP left pending, and answer picks the outcome of every dispatch.
  static inline PIRP held = nullptr;
  static inline NTSTATUS answer = STATUS_SUCCESS;

  static void Cancel(PDEVICE_OBJECT, PIRP irp) {
    // A cancel routine is entered with the cancel spin lock held. It releases it at the IRP's
    // saved CancelIrql before completing the IRP as cancelled.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }

  static NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    // To pend, the IRP is marked pending before STATUS_PENDING is returned, and it gets a cancel
    // routine so IoCancelIrp can reach it.
    if (answer == STATUS_PENDING) {
      IoMarkIrpPending(irp);
      held = irp;
      IoSetCancelRoutine(irp, Cancel);
      return STATUS_PENDING;
    }
    irp->IoStatus.Status = answer;
    // Seven is the Information value the tests check for.
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return answer;
  }

  LowerDriver() {
    // Only internal device control is dispatched; the device has no extension and no name.
    driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    EXPECT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  }
  ~LowerDriver() { IoDeleteDevice(device); }
};

TEST_F(Core, ThreadedIrpCompletesIntoTheCallersStatusBlockAndFreesItself) {
  LowerDriver lower;
  LowerDriver::answer = STATUS_SUCCESS;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // TRUE builds an internal device control IRP, the only request the lower driver takes. It is
  // tied to event and iosb, which receive the result on completion, and is never freed here.
  PIRP irp = IoBuildDeviceIoControlRequest(0x220003, lower.device, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(IoCallDriver(lower.device, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 7u);
}

struct CompletionLog {
  std::vector<NTSTATUS> seen;
};

// Records the status it saw. Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the
// IRP stays with its caller, who frees it.
NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  static_cast<CompletionLog*>(context)->seen.push_back(irp->IoStatus.Status);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(Core, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor) {
  LowerDriver lower;
  struct Case {
    NTSTATUS answer;
    bool on_success, on_error;
    size_t calls;
  };
  // Success with on_success set gives one call. Failure with only on_success set gives none, and
  // failure with on_error set gives one.
  for (const Case& c : {Case{STATUS_SUCCESS, true, false, 1}, Case{STATUS_UNSUCCESSFUL, true, false, 0},
                        Case{STATUS_UNSUCCESSFUL, false, true, 1}}) {
    LowerDriver::answer = c.answer;
    // One location more than the device needs, for the caller itself.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lower.device->StackSize + 1), FALSE);
    // Steps onto the caller's location, so the next one is the lower driver's and takes the
    // completion routine.
    IoSetNextIrpStackLocation(irp);  // the caller's own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    CompletionLog log;
    IoSetCompletionRoutine(irp, KeepIrp, &log, c.on_success, c.on_error, FALSE);
    // Without its routine the caller's own IRP runs past its top: the verifier says so.
    std::string verifier;
    // The handler captures the verifier's message so the test can check it.
    SetVerifierHandler([&](const std::string& message) { verifier = message; });
    IoCallDriver(lower.device, irp);
    SetVerifierHandler(nullptr);
    EXPECT_EQ(log.seen.size(), c.calls);
    // A message comes exactly in the case where the routine did not run.
    EXPECT_EQ(verifier.empty(), c.calls == 1) << verifier;
    // The caller frees the IRP in every case; when KeepIrp ran, it held the IRP back for this.
    IoFreeIrp(irp);
  }
}

TEST_F(Core, CancelRunsTheHoldersCancelRoutine) {
  LowerDriver lower;
  LowerDriver::answer = STATUS_PENDING;
  // Sized to the device's stack alone, with no location for the caller.
  PIRP irp = IoAllocateIrp(lower.device->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  CompletionLog log;
  // InvokeOnCancel is TRUE, so the routine sees the cancelled status.
  IoSetCompletionRoutine(irp, KeepIrp, &log, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(lower.device, irp), STATUS_PENDING);
  // TRUE because a cancel routine was set. LowerDriver::Cancel then completes the IRP, and KeepIrp
  // records STATUS_CANCELLED.
  EXPECT_TRUE(IoCancelIrp(irp));
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0], STATUS_CANCELLED);
  EXPECT_TRUE(irp->Cancel);
  EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine any more
  IoFreeIrp(irp);
}

}  // namespace
