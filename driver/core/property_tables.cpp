// The filter's constant property item tables: the video-control set and the private sets.
#include "property_tables.h"

#include "property_sets.h"

namespace {

// Every private item declares a serialized size of one ULONG.
constexpr ULONG kItemSerializedSize = sizeof(ULONG);

// The value description every private item shares: no type set, no member list.
const KSPROPERTY_VALUES kEmptyValues = {};

// Bit flags: kGetSet is kGet|kSet, and Item tests each bit separately.
enum Access { kGet = 1, kSet = 2, kGetSet = 3 };

// Both directions route to FilterPropertyGet and FilterPropertySet; a direction the access lacks
// gets a NULL handler.
constexpr KSPROPERTY_ITEM Item(ULONG id, Access access, ULONG minProperty, ULONG minData,
                               const KSPROPERTY_VALUES* values, ULONG serializedSize) {
  KSPROPERTY_ITEM item{};
  item.PropertyId = id;
  item.GetPropertyHandler = (access & kGet) ? FilterPropertyGet : NULL;
  item.MinProperty = minProperty;
  item.MinData = minData;
  item.SetPropertyHandler = (access & kSet) ? FilterPropertySet : NULL;
  item.Values = values;
  item.SerializedSize = serializedSize;
  return item;
}

// MinProperty and MinData are the same size, because each private record begins with its own
// KSPROPERTY header.
constexpr KSPROPERTY_ITEM Private(ULONG id, Access access, ULONG size = CONTROL_RECORD_SIZE) {
  return Item(id, access, size, size, &kEmptyValues, kItemSerializedSize);
}

constexpr KSPROPERTY_ITEM Custom(ULONG id, Access access) { return Private(id, access, CUSTOM_PROP_RECORD_SIZE); }

// The frame-rates item has MinData 0, so a request with no data buffer passes the size check and
// can learn the needed size.
const KSPROPERTY_ITEM kVideoControlItems[] = {
    Item(KSPROPERTY_VIDEOCONTROL_CAPS, kGetSet, 8, 8, NULL, 0),
    Item(KSPROPERTY_VIDEOCONTROL_MODE, kGetSet, 8, 8, NULL, 0),
    Item(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, kGet, sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S),
         sizeof(KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S), NULL, 0),
    Item(KSPROPERTY_VIDEOCONTROL_FRAME_RATES, kGet, sizeof(KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S), 0, NULL, 0),
};

const KSPROPERTY_ITEM kAsicRegisterItems[] = {Private(0, kGet), Private(1, kSet)};

// The order does not follow the ids, since items are matched by PropertyId. Ids 3, 4 and 5 are set
// only, 12 is get only, and 30 uses the 48-byte record.
const KSPROPERTY_ITEM kCustomPropItems[] = {
    Custom(8, kGetSet),  Custom(9, kGetSet),  Custom(3, kSet),     Custom(4, kSet),     Custom(5, kSet),
    Custom(0, kGetSet),  Custom(1, kGetSet),  Custom(6, kGetSet),  Custom(15, kGetSet), Custom(16, kGetSet),
    Custom(17, kGetSet), Custom(18, kGetSet), Custom(10, kGetSet), Custom(11, kGetSet), Custom(7, kGetSet),
    Custom(2, kGetSet),  Custom(19, kGetSet), Custom(20, kGetSet), Custom(21, kGetSet), Custom(23, kGetSet),
    Custom(22, kGetSet), Custom(24, kGetSet), Custom(25, kGetSet), Custom(26, kGetSet), Custom(12, kGet),
    Private(30, kGetSet, CUSTOM_PROP_30_RECORD_SIZE),
};

// Ids 0 to 7 are set only; from 8 on each item is either get only or get and set.
const KSPROPERTY_ITEM kDigitalZoomItems[] = {
    Private(0, kSet),     Private(1, kSet),     Private(2, kSet),  Private(3, kSet),     Private(4, kSet),
    Private(5, kSet),     Private(6, kSet),     Private(7, kSet),  Private(8, kGetSet),  Private(9, kGet),
    Private(10, kGet),    Private(11, kGetSet), Private(12, kGet), Private(13, kGet),    Private(14, kGet),
    Private(15, kGetSet), Private(16, kGet),    Private(17, kGetSet), Private(18, kGet),
};

}  // namespace

// Only the item pointers and counts of these four sets are written; their GUIDs are not touched
// here.
void BuildFixedPropertySets(PDEVICE_EXTENSION pDevExt) {
  PKSPROPERTY_SET sets = pDevExt->m_PropertySets;
  sets[PROPERTY_SET_VIDEO_CONTROL].PropertyItem = kVideoControlItems;
  sets[PROPERTY_SET_VIDEO_CONTROL].PropertiesCount = ARRAYSIZE(kVideoControlItems);
  sets[PROPERTY_SET_ASIC_REGISTER].PropertyItem = kAsicRegisterItems;
  sets[PROPERTY_SET_ASIC_REGISTER].PropertiesCount = ARRAYSIZE(kAsicRegisterItems);
  sets[PROPERTY_SET_CUSTOM_PROP].PropertyItem = kCustomPropItems;
  sets[PROPERTY_SET_CUSTOM_PROP].PropertiesCount = ARRAYSIZE(kCustomPropItems);
  sets[PROPERTY_SET_DIGITAL_ZOOM].PropertyItem = kDigitalZoomItems;
  sets[PROPERTY_SET_DIGITAL_ZOOM].PropertiesCount = ARRAYSIZE(kDigitalZoomItems);
}
