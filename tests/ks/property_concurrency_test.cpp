// Property requests from several threads: one filter's requests are serialised, while other
// clients open and close filters of the same factory.
#include <atomic>

#include "ks_test_stack.h"

namespace kstest {
namespace {

constexpr GUID kSet = {0x5c31d0e2, 0x0b7a, 0x4f61, {0x8e, 0x21, 0x6a, 0x02, 0x9d, 0x33, 0x10, 0x01}};
constexpr int kThreads = 3;
constexpr int kRounds = 20;

// Shared by every client thread: inside counts the handlers running right now, overlapped latches
// once a second one has entered while another was still inside, and calls numbers each completed
// get so the final total proves every request reached the handler exactly once.
std::atomic<int> inside{0};
std::atomic<bool> overlapped{false};
std::atomic<int> calls{0};

// fetch_add returns the count from before this call, so any value other than zero means another
// request is inside the handler. Holding the handler open makes a missing serialisation show up as
// an overlap. Each call writes its running number into the caller's LONG.
NTSTATUS SlowGet(PIRP, PKSIDENTIFIER, PVOID data) {
  if (inside.fetch_add(1) != 0) overlapped = true;
  LARGE_INTEGER pause;
  pause.QuadPart = -10000;  // 1 ms: the other requests queue up meanwhile
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  *static_cast<LONG*>(data) = ++calls;
  inside.fetch_sub(1);
  return STATUS_SUCCESS;
}

// One get-only item with id 0, taking a plain KSPROPERTY and returning a LONG; the positional
// fields leave set, values, relations and support empty.
const KSPROPERTY_ITEM kItems[] = {{0, {SlowGet}, sizeof(KSPROPERTY), sizeof(LONG), {nullptr}, nullptr, 0, nullptr, nullptr, 4}};
const KSPROPERTY_SET kSets[] = {{&kSet, 1, kItems, 0, nullptr}};
const KSAUTOMATION_TABLE kTable = {1, sizeof(KSPROPERTY_ITEM), kSets, 0, 0, nullptr, 0, 0, nullptr};
// A filter with no pins and no nodes, only the automation table; this is enough for filters to
// open and to answer the one property.
const KSFILTER_DESCRIPTOR kDescriptor = {
    nullptr, &kTable, KSFILTER_DESCRIPTOR_VERSION, 0, &KSNAME_Filter, 0, sizeof(KSPIN_DESCRIPTOR_EX), nullptr,
    0, nullptr, 0, sizeof(KSNODE_DESCRIPTOR), nullptr, 0, nullptr, nullptr};

struct Work {
  PDEVICE_OBJECT pdo;
  harness::ks::FilterHandle shared;
  std::atomic<int> failures{0};
};

// Each round sends one get on the shared filter, then opens and closes a filter of its own on the
// same factory, so factory opens and closes race with the shared filter's requests. A failed open
// counts once and skips the close.
void Client(PVOID context) {
  auto* work = static_cast<Work*>(context);
  for (int i = 0; i < kRounds; ++i) {
    LONG value = 0;
    if (harness::ks::GetProperty(work->shared, kSet, 0, 0, {}, harness::ks::DataBytes(value)).status != STATUS_SUCCESS) {
      ++work->failures;
    }
    harness::ks::FilterHandle own = nullptr;
    if (harness::ks::OpenFilter(work->pdo, u"GLOBAL", &own) != STATUS_SUCCESS) {
      ++work->failures;
      continue;
    }
    if (harness::ks::CloseFilter(own) != STATUS_SUCCESS) ++work->failures;
  }
}

class PropertyConcurrencyTest : public KsStackTest {};

TEST_F(PropertyConcurrencyTest, RequestsOnOneFilterDoNotOverlap) {
  post_start_descriptor = &kDescriptor;
  AddAndStart();
  Work work{pdo_, nullptr};
  ASSERT_EQ(harness::ks::OpenFilter(pdo_, u"GLOBAL", &work.shared), STATUS_SUCCESS);
  std::vector<PVOID> threads;
  // The handle is turned into a referenced thread object so the wait below can end on thread exit;
  // the handle itself is closed at once.
  for (int i = 0; i < kThreads; ++i) {
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Client, &work),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    threads.push_back(thread);
  }
  for (PVOID thread : threads) {
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
  }
  EXPECT_EQ(work.failures, 0);
  EXPECT_FALSE(overlapped);
  // 3 threads times 20 rounds gives 60 gets.
  EXPECT_EQ(calls, kThreads * kRounds);
  // Every client closed its own filter, so only the shared one may still count as open.
  EXPECT_EQ(harness::ks::FilterFactories(device())[0].open_filters, 1u);
  EXPECT_EQ(harness::ks::CloseFilter(work.shared), STATUS_SUCCESS);
}

}  // namespace
}  // namespace kstest
