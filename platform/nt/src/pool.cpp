// Pool: every block records type, tag, size and serial; faults on demand; leak reports.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "nt_harness.h"
#include "nt_internal.h"

namespace {

constexpr uint8_t kFreshFill = 0xCD;  // new pool is not zeroed on the platform either

// A run of a kept block's whole pages that is closed by page protection instead of poisoning.
struct ProtectedRun {
  uintptr_t begin;
  size_t length;
};

struct KeptBlock {
  size_t size;
  void* p;
  std::vector<ProtectedRun> protected_runs;  // in address order
};

// A live block's record: what the harness sees, and whether RtlZeroMemory handed pages of it
// back to the host (only then can it have long runs of absent pages when it is kept).
struct LiveBlock {
  harness::nt::PoolBlock block;
  bool pages_handed_back = false;
};

struct PoolState {
  std::mutex mutex;
  using Live = std::map<uintptr_t, LiveBlock>;  // by address
  Live live;
  // Records of freed blocks, reused for the next allocations instead of a heap node each.
  std::vector<Live::node_type> spare_records;
  uint64_t allocations = 0;
  uint64_t fail_at = 0;  // allocation count that fails, 0 = none
  harness::nt::PoolFilter filter;
  // Freed large blocks kept for reuse (SetPoolRecycling), oldest first.
  bool recycling = false;
  std::vector<KeptBlock> kept;
  size_t kept_bytes = 0;
  std::vector<unsigned char> residency;  // mincore's answer for the block being kept
};

// Only blocks of this size and more are kept, and no more than kKeptLimit bytes of them.
constexpr size_t kRecycledSize = size_t{64} << 10;
constexpr size_t kKeptLimit = size_t{256} << 20;

PoolState& State() {
  static PoolState* state = new PoolState;  // outlives static destructors of other objects
  return *state;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kRaceDetector = true;
#elif defined(__has_feature)
constexpr bool kRaceDetector = __has_feature(thread_sanitizer);
#else
constexpr bool kRaceDetector = false;
#endif

constexpr size_t kSpareRecords = 4096;

void Record(PoolState& s, void* p, const harness::nt::PoolBlock& block) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  if (s.spare_records.empty()) {
    s.live.emplace(address, LiveBlock{block});
    return;
  }
  auto record = std::move(s.spare_records.back());
  s.spare_records.pop_back();
  record.key() = address;
  record.mapped() = LiveBlock{block};
  s.live.insert(std::move(record));
}

void Forget(PoolState& s, PoolState::Live::iterator it) {
  auto record = s.live.extract(it);
  if (s.spare_records.size() < kSpareRecords) s.spare_records.push_back(std::move(record));
}

constexpr uintptr_t kPage = 4096;
// What RtlZeroMemory writes of a large span before it hands pages back.
constexpr uintptr_t kResidentHead = uintptr_t{1} << 20;

// The live block [begin, begin + length) lies inside; nullptr when there is none.
LiveBlock* LiveBlockAround(PoolState& s, uintptr_t begin, size_t length) {
  auto it = s.live.upper_bound(begin);
  if (it == s.live.begin()) return nullptr;
  --it;
  return begin + length <= it->first + it->second.block.size ? &it->second : nullptr;
}

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

// The whole huge pages inside a block of at least two of them are advised as such; the first
// touch of a frame buffer (the fresh fill) then faults in a few pages instead of thousands: a
// camera's start allocates some 70 MB of frame and noise-reduction buffers.
void AdviseHugePages(void* block, size_t size) {
  if (size < 2 * kHugePage) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

bool IsPaged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

bool ShouldFail(PoolState& s, POOL_TYPE type, ULONG tag, size_t size) {
  if (s.fail_at != 0 && s.allocations == s.fail_at) {
    s.fail_at = 0;
    return true;
  }
  return s.filter && s.filter(type, tag, size);
}

// Only runs of absent pages this long are protected, and at most kMaxProtectedRuns of them a
// block: every run splits the host's mapping, and short runs poison cheaply.
constexpr size_t kMinProtectedRun = size_t{64} * kPage;
constexpr size_t kMaxProtectedRuns = 4;

// The runs of whole pages of [begin, end) that no one has touched since they were last handed
// back to the host (absent from memory): a block's tail that RtlZeroMemory handed back.
std::vector<ProtectedRun> AbsentRuns(PoolState& s, uintptr_t begin, uintptr_t end) {
  std::vector<ProtectedRun> runs;
  const size_t pages = (end - begin) / kPage;
  s.residency.resize(pages);
  if (pages == 0 || mincore(reinterpret_cast<void*>(begin), end - begin, s.residency.data()) != 0) return runs;
  for (size_t i = 0; i < pages && runs.size() < kMaxProtectedRuns;) {
    size_t j = i;
    while (j < pages && (s.residency[j] & 1) == 0) ++j;
    if ((j - i) * kPage >= kMinProtectedRun) runs.push_back({begin + i * kPage, (j - i) * kPage});
    i = j + 1;
  }
  return runs;
}

// Applies `poison` to the bytes of the block outside its protected runs.
template <typename Poison>
void OutsideRuns(const KeptBlock& k, Poison poison) {
  uintptr_t at = reinterpret_cast<uintptr_t>(k.p);
  for (const ProtectedRun& run : k.protected_runs) {
    poison(at, run.begin - at);
    at = run.begin + run.length;
  }
  poison(at, reinterpret_cast<uintptr_t>(k.p) + k.size - at);
}

// A kept block is closed to every access until it is handed out again, so that a use after
// free is still caught. Its pages in memory are poisoned for the address sanitizer; long runs
// of absent pages are protected instead (an access faults): poisoning writes an eighth of the
// bytes it covers, and most of a large frame buffer is never touched.
KeptBlock Close(PoolState& s, void* p, size_t size, bool pages_handed_back) {
  KeptBlock k{size, p, {}};
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + size) & ~(kPage - 1);
  if (pages_handed_back && last > first && last - first >= kMinProtectedRun) {
    for (const ProtectedRun& run : AbsentRuns(s, first, last)) {
      if (mprotect(reinterpret_cast<void*>(run.begin), run.length, PROT_NONE) == 0) k.protected_runs.push_back(run);
    }
  }
  OutsideRuns(k, [](uintptr_t at, size_t length) { ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(at), length); });
  return k;
}

// Opens a block closed by Close: what its last owner left in it reads back.
void Open(const KeptBlock& k) {
  for (const ProtectedRun& run : k.protected_runs) {
    if (mprotect(reinterpret_cast<void*>(run.begin), run.length, PROT_READ | PROT_WRITE) != 0) std::abort();
  }
  OutsideRuns(k, [](uintptr_t at, size_t length) { ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(at), length); });
}

// The last kept block of `size` bytes, opened; nullptr when none is kept.
void* TakeKept(PoolState& s, size_t size) {
  if (size < kRecycledSize) return nullptr;  // never kept
  auto it = std::find_if(s.kept.rbegin(), s.kept.rend(), [size](const KeptBlock& k) { return k.size == size; });
  if (it == s.kept.rend()) return nullptr;
  void* p = it->p;
  Open(*it);
  s.kept.erase(std::next(it).base());
  s.kept_bytes -= size;
  return p;
}

void FreeKeptBlock(const KeptBlock& k) {
  Open(k);
  std::free(k.p);
}

// Keeps a freed block for reuse when recycling is on, freeing the oldest kept blocks while
// the limit would be passed; false when it is not kept. The list's room stays for the next.
bool Keep(PoolState& s, void* p, size_t size, bool pages_handed_back) {
  if (!s.recycling || size < kRecycledSize || size > kKeptLimit) return false;
  size_t freed = 0;
  while (s.kept_bytes + size > kKeptLimit) {
    FreeKeptBlock(s.kept[freed]);
    s.kept_bytes -= s.kept[freed++].size;
  }
  s.kept.erase(s.kept.begin(), s.kept.begin() + ptrdiff_t(freed));
  s.kept.push_back(Close(s, p, size, pages_handed_back));
  s.kept_bytes += size;
  return true;
}

void FreeKept(PoolState& s) {
  for (const KeptBlock& k : s.kept) FreeKeptBlock(k);
  s.kept.clear();
  s.kept_bytes = 0;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  KIRQL irql = KeGetCurrentIrql();
  ntk::Verify(irql <= DISPATCH_LEVEL, "pool allocated above DISPATCH_LEVEL");
  ntk::Verify(!IsPaged(PoolType) || irql <= APC_LEVEL, "paged pool allocated at DISPATCH_LEVEL");
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.allocations;
  if (ShouldFail(s, PoolType, Tag, NumberOfBytes)) return nullptr;
  void* p = TakeKept(s, NumberOfBytes);  // holds what its last owner left, as the platform's pool may
  if (!p) {
    p = std::malloc(NumberOfBytes ? NumberOfBytes : 1);
    if (!p) return nullptr;
    AdviseHugePages(p, NumberOfBytes);
    std::memset(p, kFreshFill, NumberOfBytes);
  }
  Record(s, p, harness::nt::PoolBlock{PoolType, Tag, NumberOfBytes, s.allocations});
  return p;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN');
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) {
  ntk::Verify(P != nullptr, "ExFreePool of a NULL pointer");
  if (!P) return;
  PoolState& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto it = s.live.find(reinterpret_cast<uintptr_t>(P));
  if (it == s.live.end()) {
    lock.unlock();
    ntk::Verify(false, "pool block freed twice or never allocated");
    return;
  }
  const harness::nt::PoolBlock block = it->second.block;
  const bool pages_handed_back = it->second.pages_handed_back;
  Forget(s, it);
  const bool kept = Keep(s, P, block.size, pages_handed_back);
  lock.unlock();
  ntk::Verify(Tag == 0 || Tag == block.tag, "pool block freed with another tag");
  ntk::Verify(KeGetCurrentIrql() <= DISPATCH_LEVEL, "pool freed above DISPATCH_LEVEL");
  ntk::Verify(!IsPaged(block.type) || KeGetCurrentIrql() <= APC_LEVEL, "paged pool freed at DISPATCH_LEVEL");
  if (!kept) std::free(P);
}

void ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }

namespace ntk {

// Pool memory is private and anonymous: pages the host takes back read as zero when touched
// again. A page taken back costs a fault at its next touch, far more than writing it, so the
// head of the span, where a frame buffer's user writes first, is written and stays; only the
// pages after it are taken back. The race detector is not told of pages taken back, so under
// it every byte is written.
void ZeroLargeSpan(void* destination, size_t length) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(destination);
  const uintptr_t first = (begin + kResidentHead + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = begin + length;
  const uintptr_t last = end & ~(kPage - 1);
  bool pooled = false;
  if (!kRaceDetector && last > first) {
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (LiveBlock* block = LiveBlockAround(s, begin, length)) {
      block->pages_handed_back = true;
      pooled = true;
    }
  }
  if (!pooled || madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) {
    std::memset(destination, 0, length);
    return;
  }
  std::memset(destination, 0, first - begin);
  std::memset(reinterpret_cast<void*>(last), 0, end - last);
}

void ResetPoolState() {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.allocations = 0;
  s.fail_at = 0;
  s.filter = nullptr;
}

}  // namespace ntk

namespace harness::nt {

std::vector<PoolBlock> LivePool() {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<PoolBlock> blocks;
  for (const auto& [p, live] : s.live) blocks.push_back(live.block);
  std::sort(blocks.begin(), blocks.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
  return blocks;
}

uint64_t PoolAllocationCount() {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.allocations;
}

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '.';
  }
  return text;
}

void FailNthAllocation(uint64_t nth) {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_at = nth ? s.allocations + nth : 0;
}

void FailAllocationsWhere(PoolFilter filter) {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.filter = std::move(filter);
}

void SetPoolRecycling(bool on) {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.recycling = on;
  if (!on) FreeKept(s);
}

void ClearPoolFaults() {
  PoolState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail_at = 0;
  s.filter = nullptr;
}

}  // namespace harness::nt
