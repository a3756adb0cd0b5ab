// A test minidriver with pins, on the device stack of ks_test_stack.h: one filter with a
// video capture pin (0) and a pin that processes only when asked (1), both with a 64 x 48
// YUY2 range. The pin dispatch records its calls in a journal that any thread may write; the
// process routine fills buffers from a generator or misbehaves as `process_mode` says.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include <ksmedia.h>

#include "ks_test_stack.h"

namespace kstest {

// --- A journal several threads write -------------------------------------------------------
inline std::mutex pin_journal_lock;
// Guarded by pin_journal_lock, because Process and the dispatch routines may run on threads other
// than the test's.
inline std::vector<std::string> pin_journal;

// Appends under the lock and returns the status scripted in results for this event name, or
// success when none is set.
inline NTSTATUS Note(const std::string& event) {
  std::lock_guard lock(pin_journal_lock);
  pin_journal.push_back(event);
  auto it = results.find(event);
  return it == results.end() ? STATUS_SUCCESS : it->second;
}
// Returns a copy taken under the lock, so callers can scan it without holding the lock.
inline std::vector<std::string> PinJournal() {
  std::lock_guard lock(pin_journal_lock);
  return pin_journal;
}
inline size_t CountNotes(const std::string& event) {
  auto notes = PinJournal();
  return static_cast<size_t>(std::count(notes.begin(), notes.end(), event));
}

// Indexes by KSSTATE value, in the order STOP, ACQUIRE, PAUSE, RUN.
inline std::string StateName(KSSTATE state) {
  static const char* const names[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};
  return names[state];
}

// --- Formats ----------------------------------------------------------------------------------
constexpr LONG kWidth = 64;
constexpr LONG kHeight = 48;
// 16 bits per pixel gives 2 bytes: 64 × 48 × 2 = 6144 bytes per frame.
constexpr ULONG kImageSize = kWidth * kHeight * 2;
constexpr REFERENCE_TIME kInterval = 333333;
constexpr DWORD kYuy2 = 0x32595559;

// biSizeImage uses the same 2 bytes per pixel, so 64 × 48 gives 6144, which equals kImageSize.
inline KS_VIDEOINFOHEADER VideoInfo(LONG width, LONG height) {
  KS_VIDEOINFOHEADER v = {};
  v.AvgTimePerFrame = kInterval;
  v.bmiHeader.biSize = sizeof(KS_BITMAPINFOHEADER);
  v.bmiHeader.biWidth = width;
  v.bmiHeader.biHeight = height;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = 16;
  v.bmiHeader.biCompression = kYuy2;
  v.bmiHeader.biSizeImage = static_cast<DWORD>(width * height * 2);
  return v;
}

// FormatSize comes from the caller, so one helper serves both the range and the format, while
// SampleSize is always the 64 × 48 frame.
inline KSDATARANGE VideoType(ULONG size, const GUID& subformat = MEDIASUBTYPE_YUY2) {
  KSDATARANGE r = {};
  r.FormatSize = size;
  r.SampleSize = kImageSize;
  r.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  r.SubFormat = subformat;
  r.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  return r;
}

inline KS_DATARANGE_VIDEO VideoRange(LONG width, LONG height, const GUID& subformat = MEDIASUBTYPE_YUY2) {
  KS_DATARANGE_VIDEO r = {};
  r.DataRange = VideoType(sizeof(KS_DATARANGE_VIDEO), subformat);
  r.bFixedSizeSamples = TRUE;
  r.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
  r.VideoInfoHeader = VideoInfo(width, height);
  return r;
}

inline KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(LONG width = kWidth, LONG height = kHeight) {
  KS_DATAFORMAT_VIDEOINFOHEADER f = {};
  f.DataFormat = VideoType(sizeof(KS_DATAFORMAT_VIDEOINFOHEADER));
  f.VideoInfoHeader = VideoInfo(width, height);
  return f;
}

// Shared by both pins; PinSetDataFormat checks that the matched range is this very object.
inline KS_DATARANGE_VIDEO kRange = VideoRange(kWidth, kHeight);
inline PKSDATARANGE kRanges[] = {&kRange.DataRange};

// --- The pin context ----------------------------------------------------------------------------
struct PinContext {
  // Taken on ACQUIRE from STOP and released on STOP by PinSetDeviceState; FillFrame stamps times
  // only while it is set.
  PIKSREFERENCECLOCK clock = nullptr;
  LONGLONG pictures = 0;  // frames filled so far
  // Written by every Process call and atomic, so a test thread can read it while Process runs
  // elsewhere.
  std::atomic<PKTHREAD> process_thread{nullptr};  // the thread of the latest Process call
};

// Records in the pin journal rather than the device journal, because pins may be freed on other
// threads.
inline void FreeContext(PVOID item) {
  Note("free pin context");
  ExFreePool(item);
}

// --- Process behaviour ---------------------------------------------------------------------------
enum class ProcessMode {
  kFill,        // fill the leading frame, eject it, STATUS_SUCCESS
  kPoll,        // fill only while frames_ready > 0; else STATUS_PENDING and ask again
  kSlow,        // kFill after a 5 ms delay, signalling process_entered first
  kClone,       // clone the leading frame (cancel callback deletes it), eject, STATUS_SUCCESS
  kKeepMutex,   // return holding the processing mutex
  kKeepLocked,  // return with the leading edge locked
  kOverrun,     // advance the offsets one byte past the frame
};
// Read by Process on whatever thread runs it; SetUp resets it to kFill for each test.
inline std::atomic<ProcessMode> process_mode{ProcessMode::kFill};
inline std::atomic<int> frames_ready{0};
inline KEVENT process_entered;  // kSlow: set when Process starts

// Byte i of picture p is p × 7 + i, wrapped to 8 bits; for example, picture 1 at byte 300 gives
// 307, which is stored as 51.
inline BYTE Pattern(LONGLONG picture, ULONG i) { return static_cast<BYTE>(picture * 7 + i); }

inline void FillFrame(PKSPIN pin, PKSSTREAM_POINTER sp) {
  auto* context = static_cast<PinContext*>(pin->Context);
  PKSSTREAM_HEADER header = sp->StreamHeader;
  // Post-increment numbers the first frame 0 and keeps pictures equal to the count of frames
  // filled.
  LONGLONG picture = context->pictures++;
  // Fills the whole remaining buffer, so DataUsed equals the buffer space left at the offset.
  ULONG used = sp->Offset->Remaining;
  for (ULONG i = 0; i < used; ++i) sp->Offset->Data[i] = Pattern(picture, i);
  header->DataUsed = used;
  header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT | KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  header->Duration = kInterval;
  header->PresentationTime = {context->clock ? context->clock->GetTime() : 0, 1, 1};
  // Frame info sits right after the header and is written only when the header's Size leaves room
  // for it.
  if (header->Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
    auto* info = reinterpret_cast<PKS_FRAME_INFO>(header + 1);
    info->PictureNumber = picture;
    // DropCount is derived from the picture number, for example 2 for picture 5.
    info->DropCount = picture / 2;
  }
  // Advances the output offset by exactly the bytes filled, then unlocks and ejects the frame.
  KsStreamPointerAdvanceOffsetsAndUnlock(sp, 0, used, TRUE);
}

// Deleting the clone in its cancel callback lets the frame it holds complete.
inline void CloneCancelled(PKSSTREAM_POINTER clone) {
  Note("clone cancelled");
  KsStreamPointerDelete(clone);
}

// Leading frame, skipping frames without a data buffer; NULL (and the status) when none.
inline PKSSTREAM_POINTER DataFrame(PKSPIN pin, NTSTATUS* status) {
  // The while loop skips frames whose header has no data buffer. When an advance fails, its status
  // goes to the caller and NULL comes back. When there is no leading frame at all, *status keeps
  // the caller's value.
  PKSSTREAM_POINTER sp = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  while (sp && !sp->StreamHeader->Data) {
    *status = KsStreamPointerAdvance(sp);
    if (!NT_SUCCESS(*status)) return nullptr;
  }
  return sp;
}

// What each mode does with a locked frame; returns Process's status.
inline NTSTATUS Handle(PKSPIN pin, PKSSTREAM_POINTER sp) {
  switch (process_mode.load()) {
    case ProcessMode::kPoll:
      // With no frame ready, it unlocks without ejecting and asks to be processed again, so the
      // same frame is retried on the next pass.
      if (frames_ready.load() == 0) {
        KsStreamPointerUnlock(sp, FALSE);
        KsPinAttemptProcessing(pin, TRUE);
        return STATUS_PENDING;
      }
      --frames_ready;
      FillFrame(pin, sp);
      return STATUS_SUCCESS;
    case ProcessMode::kClone: {
      PKSSTREAM_POINTER clone = nullptr;
      // The clone holds the frame after the original is unlocked and ejected, until its cancel
      // callback deletes it.
      NTSTATUS status = KsStreamPointerClone(sp, CloneCancelled, 8, &clone);
      KsStreamPointerUnlock(sp, TRUE);
      return status;
    }
    // Returns with the stream pointer still locked.
    case ProcessMode::kKeepLocked: return STATUS_PENDING;
    case ProcessMode::kOverrun:
      // Advances one byte more than the buffer holds.
      KsStreamPointerAdvanceOffsetsAndUnlock(sp, 0, sp->Offset->Remaining + 1, TRUE);
      return STATUS_SUCCESS;
    // kFill, kSlow and kKeepMutex all fill normally; kSlow's delay and kKeepMutex's held mutex are
    // handled in PinProcess.
    default:
      FillFrame(pin, sp);
      return STATUS_SUCCESS;
  }
}

inline void SlowStart() {
  Note("Process begins");
  KeSetEvent(&process_entered, IO_NO_INCREMENT, FALSE);
  LARGE_INTEGER pause;
  // A negative interval is relative; 50000 units of 100 ns is the 5 ms that kSlow names.
  pause.QuadPart = -50000;
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  Note("Process ends");
}

inline NTSTATUS PinProcess(PKSPIN pin) {
  Note("Process " + std::to_string(pin->Id));
  // Recorded before any delay or mutex, so it reflects the thread even when Process later blocks.
  static_cast<PinContext*>(pin->Context)->process_thread = KeGetCurrentThread();
  // The slow phase runs before the processing mutex is taken, so other callers can contend while
  // Process is inside it.
  if (process_mode == ProcessMode::kSlow) SlowStart();
  KsPinAcquireProcessingMutex(pin);
  // Stays success when there is no leading frame, so an empty queue is not an error.
  NTSTATUS status = STATUS_SUCCESS;
  PKSSTREAM_POINTER sp = DataFrame(pin, &status);
  if (sp) status = Handle(pin, sp);
  // In kKeepMutex the mutex is left held on return.
  if (process_mode != ProcessMode::kKeepMutex) KsPinReleaseProcessingMutex(pin);
  return status;
}

// --- Pin dispatch -----------------------------------------------------------------------------
inline std::string Id(PKSPIN pin) { return std::to_string(pin->Id); }

inline NTSTATUS PinCreate(PKSPIN pin, PIRP irp) {
  EXPECT_EQ(KsGetPinFromIrp(irp), pin);
  EXPECT_NE(KsGetFilterFromIrp(irp), nullptr);
  // Pool memory is raw, so the context is constructed with placement new before use.
  auto* context = static_cast<PinContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PinContext), 'xtCP'));
  if (!context) return STATUS_INSUFFICIENT_RESOURCES;
  new (context) PinContext;
  NTSTATUS status = KsAddItemToObjectBag(pin->Bag, context, FreeContext);
  // When the bag refuses the item, it never took ownership, so the context is freed here directly.
  if (!NT_SUCCESS(status)) {
    ExFreePool(context);
    return status;
  }
  pin->Context = context;
  // The scripted result for "Create n" can fail the create after the context is already in the
  // bag.
  return Note("Create " + Id(pin));
}

inline NTSTATUS PinClose(PKSPIN pin, PIRP) { return Note("Close " + Id(pin)); }

inline NTSTATUS PinSetDataFormat(PKSPIN pin, PKSDATAFORMAT old_format, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                 const KSATTRIBUTE_LIST*) {
  EXPECT_EQ(range, kRanges[0]);
  // old_format is null on the first format set at creation and non-null on a later change.
  return Note("SetDataFormat " + Id(pin) + (old_format ? " (change)" : " (new)"));
}

// ACQUIRE from STOP takes the clock, STOP gives it back, as a capture driver does.
inline NTSTATUS PinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  NTSTATUS status = Note("SetDeviceState " + StateName(to) + " from " + StateName(from));
  auto* context = static_cast<PinContext*>(pin->Context);
  // The clock is taken only when the recorded call succeeds and the move is ACQUIRE from STOP.
  if (NT_SUCCESS(status) && to == KSSTATE_ACQUIRE && from == KSSTATE_STOP) {
    KsPinGetReferenceClockInterface(pin, &context->clock);
  }
  // Any move to STOP releases a held clock, even if the recorded status is a failure.
  if (to == KSSTATE_STOP && context->clock) {
    context->clock->Release();
    context->clock = nullptr;
  }
  return status;
}

inline NTSTATUS PinIntersect(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE range, PKSDATARANGE matching,
                             ULONG size, PVOID data, PULONG data_size) {
  Note("Intersect " + std::to_string(pin->PinId));
  EXPECT_EQ(context, KsGetFilterFromIrp(irp));
  // A caller range smaller than the video range cannot be read as one, so it gets no match.
  if (range->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  auto* caller = reinterpret_cast<PKS_DATARANGE_VIDEO>(range);
  auto* own = reinterpret_cast<PKS_DATARANGE_VIDEO>(matching);
  if (caller->VideoInfoHeader.bmiHeader.biWidth != own->VideoInfoHeader.bmiHeader.biWidth) return STATUS_NO_MATCH;
  *data_size = sizeof(KS_DATAFORMAT_VIDEOINFOHEADER);
  // A size of 0 is a size query: the needed size is already stored in *data_size and overflow is
  // reported.
  if (size == 0) return STATUS_BUFFER_OVERFLOW;
  if (size < *data_size) return STATUS_BUFFER_TOO_SMALL;
  KS_DATAFORMAT_VIDEOINFOHEADER format = {};
  // Builds the result from the pin's own range header and the caller's video info, with FormatSize
  // corrected to the full format.
  format.DataFormat = own->DataRange;
  format.DataFormat.FormatSize = sizeof(format);
  format.VideoInfoHeader = caller->VideoInfoHeader;
  std::memcpy(data, &format, sizeof(format));
  return STATUS_SUCCESS;
}

// --- Pin properties: dropped frames, and allocator framing beside the class's STATE item ----------
inline NTSTATUS GetDropped(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  EXPECT_NE(KsGetFilterFromIrp(irp), nullptr);
  auto* dropped = static_cast<PKSPROPERTY_DROPPEDFRAMES_CURRENT_S>(data);
  // PictureNumber is the number of frames filled so far; DropCount is always 3.
  dropped->PictureNumber = static_cast<PinContext*>(pin->Context)->pictures;
  dropped->DropCount = 3;
  dropped->AverageFrameSize = kImageSize;
  return Note("GetDropped " + Id(pin));
}

inline NTSTATUS GetFraming(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  *static_cast<PKSALLOCATOR_FRAMING_EX>(data) = *pin->Descriptor->AllocatorFraming;
  return Note("GetFraming " + Id(pin));
}

// A get-only item whose request must carry at least a KSPROPERTY and whose buffer must hold
// min_data bytes.
inline KSPROPERTY_ITEM GetItem(ULONG id, PFNKSHANDLER get, ULONG min_data) {
  KSPROPERTY_ITEM item = {};
  item.PropertyId = id;
  item.GetPropertyHandler = get;
  item.MinProperty = sizeof(KSPROPERTY);
  item.MinData = min_data;
  return item;
}

inline const KSPROPERTY_ITEM kDroppedItems[] = {
    GetItem(KSPROPERTY_DROPPEDFRAMES_CURRENT, GetDropped, sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))};
inline const KSPROPERTY_ITEM kConnectionItems[] = {
    GetItem(KSPROPERTY_CONNECTION_ALLOCATORFRAMING_EX, GetFraming, sizeof(KSALLOCATOR_FRAMING_EX))};
// Two sets of one item each; the count of 2 in kPinTable must match this array.
inline const KSPROPERTY_SET kPinSets[] = {
    {&PROPSETID_VIDCAP_DROPPEDFRAMES, 1, kDroppedItems, 0, nullptr},
    {&KSPROPSETID_Connection, 1, kConnectionItems, 0, nullptr},
};
inline const KSAUTOMATION_TABLE kPinTable = {2, sizeof(KSPROPERTY_ITEM), kPinSets, 0, 0, nullptr, 0, 0, nullptr};

// One framing item of `frames` frames, each exactly one 64 × 48 image, since the minimum and
// maximum are equal and the step is 0.
inline KSALLOCATOR_FRAMING_EX Framing(ULONG frames) {
  KSALLOCATOR_FRAMING_EX framing = {};
  framing.CountItems = 1;
  framing.FramingItem[0].MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  framing.FramingItem[0].Frames = frames;
  framing.FramingItem[0].FramingRange.Range = {kImageSize, kImageSize, 0};
  return framing;
}
inline const KSALLOCATOR_FRAMING_EX kFraming = Framing(2);

// --- The filter ---------------------------------------------------------------------------------
inline const KSPIN_DISPATCH kPinDispatch = {PinCreate, PinClose,          PinProcess, nullptr, PinSetDataFormat,
                                            PinSetDeviceState, nullptr, nullptr, nullptr, nullptr};

constexpr ULONG kCapturePin = 0;
// Marked with KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING, so it runs Process only through
// KsPinAttemptProcessing.
constexpr ULONG kAskedPin = 1;  // processes only when asked (KsPinAttemptProcessing)

// Both pins share this template and differ only in the extra flags; each allows one instance and
// processes only in RUN.
inline KSPIN_DESCRIPTOR_EX PinDescriptor(ULONG flags) {
  KSPIN_DESCRIPTOR_EX d = {};
  d.Dispatch = &kPinDispatch;
  d.AutomationTable = &kPinTable;
  d.PinDescriptor.DataRangesCount = 1;
  d.PinDescriptor.DataRanges = kRanges;
  d.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
  d.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  d.PinDescriptor.Category = &PINNAME_VIDEO_CAPTURE;
  d.PinDescriptor.Name = &PINNAME_VIDEO_CAPTURE;
  d.Flags = KSPIN_FLAG_ASYNCHRONOUS_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY | flags;
  d.InstancesPossible = 1;
  d.AllocatorFraming = &kFraming;
  d.IntersectHandler = PinIntersect;
  return d;
}

inline const KSPIN_DESCRIPTOR_EX kPins[] = {PinDescriptor(0), PinDescriptor(KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING)};
// Null filter dispatch, two pins with full KSPIN_DESCRIPTOR_EX strides, and no categories or
// nodes.
inline const KSFILTER_DESCRIPTOR kPinFilter = {
    nullptr, nullptr, KSFILTER_DESCRIPTOR_VERSION, 0, &KSNAME_Filter, 2, sizeof(KSPIN_DESCRIPTOR_EX), kPins,
    0, nullptr, 0, sizeof(KSNODE_DESCRIPTOR), nullptr, 0, nullptr, nullptr};

// --- The fixture ------------------------------------------------------------------------------------
// The device started with the filter open; pins opened through Open() are closed at the end.
class PinTest : public KsStackTest {
 protected:
  // The globals are reset here, because inline variables keep their values from one test to the
  // next.
  void SetUp() override {
    KsStackTest::SetUp();
    pin_journal.clear();
    process_mode = ProcessMode::kFill;
    frames_ready = 0;
    // A notification event that starts unset, so a test waits until Process actually enters kSlow.
    KeInitializeEvent(&process_entered, NotificationEvent, FALSE);
    post_start_descriptor = &kPinFilter;
    AddAndStart();
    ASSERT_EQ(harness::ks::OpenFilter(pdo_, u"GLOBAL", &filter_), STATUS_SUCCESS);
  }
  // Pins are closed before the filter that owns them, and only those still listed in pins_.
  void TearDown() override {
    for (harness::ks::PinHandle pin : pins_) harness::ks::ClosePin(pin);
    if (filter_) harness::ks::CloseFilter(filter_);
    KsStackTest::TearDown();
  }

  // Only successfully created pins are tracked, so TearDown closes exactly those.
  NTSTATUS Open(ULONG id, harness::ks::PinHandle* pin, const KS_DATAFORMAT_VIDEOINFOHEADER& format = VideoFormat()) {
    NTSTATUS status = harness::ks::CreatePin(filter_, id, &format.DataFormat, sizeof(format), pin);
    if (NT_SUCCESS(status)) pins_.push_back(*pin);
    return status;
  }
  // Expects the open to succeed and returns the handle; on failure it returns null.
  harness::ks::PinHandle OpenPin(ULONG id = kCapturePin) {
    harness::ks::PinHandle pin = nullptr;
    EXPECT_EQ(Open(id, &pin), STATUS_SUCCESS);
    return pin;
  }
  // Removed from the list first so TearDown does not close it a second time.
  NTSTATUS Close(harness::ks::PinHandle pin) {
    std::erase(pins_, pin);
    return harness::ks::ClosePin(pin);
  }

  harness::ks::FilterHandle filter_ = nullptr;
  std::vector<harness::ks::PinHandle> pins_;
};

}  // namespace kstest
