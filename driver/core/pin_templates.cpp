// The three output pin templates (video capture, transport stream, still) and the allocator
// framing they share. Their data ranges are the device's range arrays; the counts are set when
// the offered formats are known.
#include "capture_device.h"

namespace {

const KSALLOCATOR_FRAMING_EX g_PinFraming = {
    1,                 // CountItems
    0,                 // PinFlags
    {1, 1, 0},         // OutputCompression
    0,                 // PinWeight
    {{
        {STATIC_KSMEMORY_TYPE_KERNEL_NONPAGED},     // MemoryType
        {},                                          // BusType: none
        0,                                           // MemoryFlags
        0,                                           // BusFlags
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY,
        2,                                           // Frames
        {0},                                         // FileAlignment
        0,                                           // MemoryTypeWeight
        {0, 0xFFFFFFFF, 1},                          // PhysicalRange
        {{8192, 8192, 1}, 0, 0},                     // FramingRange
    }},
};

constexpr ULONG kCapturePinFlags = KSPIN_FLAG_ASYNCHRONOUS_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;

void FillTemplate(KSPIN_DESCRIPTOR_EX& pin, PKSDATARANGE* ranges, const GUID* name, ULONG flags,
                  const KSPIN_DISPATCH* dispatch, const KSAUTOMATION_TABLE* automation) {
  RtlZeroMemory(&pin, sizeof(pin));
  pin.Dispatch = dispatch;
  pin.AutomationTable = automation;
  pin.PinDescriptor.DataRangesCount = 1;
  pin.PinDescriptor.DataRanges = ranges;
  pin.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
  pin.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
  pin.PinDescriptor.Category = name;
  pin.PinDescriptor.Name = name;
  pin.Flags = flags;
  pin.InstancesPossible = 1;
  pin.InstancesNecessary = 0;
  pin.AllocatorFraming = &g_PinFraming;
  pin.IntersectHandler = CapturePinIntersectHandler;
}

}  // namespace

void BuildPinTemplates(PDEVICE_EXTENSION pDevExt) {
  FillTemplate(pDevExt->m_PinTemplates[0], pDevExt->m_VideoRangeArray, &PINNAME_VIDEO_CAPTURE, kCapturePinFlags,
               g_pCapturePinDispatch, g_pCapturePinAutomation);
  FillTemplate(pDevExt->m_PinTemplates[1], pDevExt->m_TsRangeArray, &PINNAME_VIDEO_CAPTURE, kCapturePinFlags,
               g_pCapturePinDispatch, g_pCapturePinAutomation);
  FillTemplate(pDevExt->m_PinTemplates[2], pDevExt->m_StillRangeArray, &PINNAME_VIDEO_STILL,
               kCapturePinFlags | KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING, g_pStillPinDispatch, NULL);
}
