// The kernel-streaming records a device start builds inside the DEVICE_EXTENSION: control
// range records, property sets and automation tables, the filter descriptor, the pin
// templates and the extension-unit node.
#include "capture_device.h"
#include "property_sets.h"
#include "property_tables.h"

// Record i describes control index g_RangeControlIndex[i]; indices 12 and 19 appear nowhere, so
// they get no range record.
const LONG g_RangeControlIndex[RANGE_CONTROL_COUNT] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 18, 16, 17, 20};

namespace {

const GUID g_FilterCategories[] = {KSCATEGORY_VIDEO, KSCATEGORY_CAPTURE};

const GUID* const g_FixedPropertySets[PROPERTY_SET_COUNT] = {
    &PROPSETID_VIDCAP_CAMERACONTROL, &PROPSETID_VIDCAP_VIDEOPROCAMP, &PROPSETID_VIDCAP_VIDEOCONTROL,
    &PROPSETID_CUSTOM_ASICREGISTER,  &PROPSETID_CUSTOM_PROP,          &PROPSETID_CUSTOM_DIGITALZOOM,
};

// Members points into the record itself, so a record copied after this call would still point at
// the original's stepping. The default is not copied in: the record points at defaultSlot, so a
// value stored there later is the default it reports.
void BuildControlRange(CONTROL_RANGE_RECORD& record, LONG controlIndex, LONG* defaultSlot) {
  RtlZeroMemory(&record, sizeof(record));
  record.ControlIndex = controlIndex;
  record.Stepping.SteppingDelta = 1;
  record.Stepping.Reserved = 0;
  record.Stepping.Bounds.SignedMinimum = 0;
  record.Stepping.Bounds.SignedMaximum = 100;
  // One stepped range of 0 to 100 in steps of 1, plus one default value.
  record.Members[0].MembersHeader = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
  record.Members[0].Members = &record.Stepping;
  record.Members[1].MembersHeader = {KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT};
  record.Members[1].Members = defaultSlot;
  record.Values.PropTypeSet = {KSPROPTYPESETID_General, VT_I4, 0};
  record.Values.MembersListCount = 2;
  record.Values.MembersList = record.Members;
}

void BuildPropertySets(PDEVICE_EXTENSION pDevExt) {
  // Zeroing first leaves every field that neither the loop nor BuildFixedPropertySets sets at
  // zero.
  RtlZeroMemory(pDevExt->m_PropertySets, sizeof(pDevExt->m_PropertySets));
  for (ULONG i = 0; i < PROPERTY_SET_COUNT; ++i) pDevExt->m_PropertySets[i].Set = g_FixedPropertySets[i];
  // The camera-control and video-processing items are appended when the ranges are read.
  pDevExt->m_PropertySets[0].PropertiesCount = CAMERA_CONTROL_ITEM_COUNT;
  pDevExt->m_PropertySets[0].PropertyItem = pDevExt->m_CameraControlItems;
  pDevExt->m_PropertySets[1].PropertiesCount = VIDEO_PROCAMP_ITEM_COUNT;
  pDevExt->m_PropertySets[1].PropertyItem = pDevExt->m_VideoProcAmpItems;
  BuildFixedPropertySets(pDevExt);
  KSAUTOMATION_TABLE& table = pDevExt->m_FilterAutomation;
  RtlZeroMemory(&table, sizeof(table));
  // The table points at the extension's own array of sets, so the extension must outlive the
  // filter that uses it.
  table.PropertySetsCount = PROPERTY_SET_COUNT;
  table.PropertyItemSize = sizeof(KSPROPERTY_ITEM);
  table.PropertySets = pDevExt->m_PropertySets;
}

void BuildFilterDescriptor(PDEVICE_EXTENSION pDevExt) {
  KSFILTER_DESCRIPTOR& filter = pDevExt->m_FilterDescriptor;
  RtlZeroMemory(&filter, sizeof(filter));
  filter.Dispatch = &g_FilterDispatch;
  filter.AutomationTable = &pDevExt->m_FilterAutomation;
  filter.Version = KSFILTER_DESCRIPTOR_VERSION;
  filter.Flags = 0;
  filter.ReferenceGuid = &KSNAME_Filter;
  // Two pins are read from m_Pins, and one node from m_NodeDescriptor, which BuildNode fills
  // later; only the addresses are stored here.
  filter.PinDescriptorsCount = 2;
  filter.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
  filter.PinDescriptors = pDevExt->m_Pins;
  filter.CategoriesCount = ARRAYSIZE(g_FilterCategories);
  filter.Categories = g_FilterCategories;
  filter.NodeDescriptorsCount = 1;
  filter.NodeDescriptorSize = sizeof(KSNODE_DESCRIPTOR);
  filter.NodeDescriptors = &pDevExt->m_NodeDescriptor;
}

void BuildNode(PDEVICE_EXTENSION pDevExt) {
  KSAUTOMATION_TABLE& table = pDevExt->m_NodeAutomation;
  RtlZeroMemory(&table, sizeof(table));
  // The node's one property set lives in m_NodePropertySets, which is not filled here.
  table.PropertySetsCount = 1;
  table.PropertyItemSize = sizeof(KSPROPERTY_ITEM);
  table.PropertySets = pDevExt->m_NodePropertySets;
  RtlZeroMemory(&pDevExt->m_NodeDescriptor, sizeof(pDevExt->m_NodeDescriptor));
  pDevExt->m_NodeDescriptor.AutomationTable = &table;
  pDevExt->m_NodeDescriptor.Type = &KSNODETYPE_DEV_SPECIFIC;
  pDevExt->m_NodeDescriptor.Name = NULL;
}

}  // namespace

// A linear search of the index table; an index with no record, such as 12, gives NULL.
CONTROL_RANGE_RECORD* ControlRangeRecord(PDEVICE_EXTENSION pDevExt, ULONG index) {
  for (ULONG i = 0; i < RANGE_CONTROL_COUNT; ++i) {
    if (static_cast<ULONG>(g_RangeControlIndex[i]) == index) return &pDevExt->m_ControlRanges[i];
  }
  return NULL;
}

void BuildKsRecords(PDEVICE_EXTENSION pDevExt) {
  // Each record gets its default slot by control index, not by its position in the table: record
  // 12 uses m_ControlDefaults[13].
  for (ULONG i = 0; i < RANGE_CONTROL_COUNT; ++i) {
    LONG index = g_RangeControlIndex[i];
    BuildControlRange(pDevExt->m_ControlRanges[i], index, &pDevExt->m_ControlDefaults[index]);
  }
  BuildPropertySets(pDevExt);
  BuildFilterDescriptor(pDevExt);
  BuildPinTemplates(pDevExt);
  RtlZeroMemory(pDevExt->m_Pins, sizeof(pDevExt->m_Pins));
  BuildNode(pDevExt);
}
