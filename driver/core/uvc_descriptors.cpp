// CUsbCamera::ParseUvcDescriptors: one walk over the camera's configuration descriptor that
// builds the video and still format tables with their data ranges, the transport-stream
// range, the frame-interval list, the unit ids and control bitmaps, the extension-unit table
// with its property items and sets, and the alternate-setting tables.
//
// Nothing the device sends is trusted: the walk ends at a bLength below 2 or at a descriptor
// that runs past wTotalLength, a field beyond a descriptor's bLength reads as 0, and every
// table stops taking entries when it is full.
#include "uvc_descriptors.h"

#include "capture_device.h"
#include "property_sets.h"
#include "registry_lookup.h"

// Filled by OnInterface during the walk and cleared at the start of each parse: interface 1's
// alternate settings go to the video table and interface 2's to the transport-stream table.
ALT_SETTING_ENTRY g_VideoAltSettings[ALT_SETTING_TABLE_ROWS];
ALT_SETTING_ENTRY g_TsAltSettings[ALT_SETTING_TABLE_ROWS];
// Set only by FinishWalk, from the video table's row count; the transport-stream table's count is
// not kept here.
ULONG g_VideoAltSettingCount;

namespace {

// Starting bit depth for uncompressed rows until a format descriptor supplies its own, and the bit
// count given to YUY2 still ranges.
constexpr UCHAR kDefaultBitsPerPixel = 16;
constexpr UCHAR kMjpegBitsPerPixel = 24;
// AvgTimePerFrame of every still range; in the 100 ns units of that field this is one second.
constexpr LONGLONG kStillFrameInterval = 10000000;
constexpr ULONG kTsSampleSize = 0x10000000;
constexpr LONG kTsSemaphoreLimit = 0x7FFFFFFF;
constexpr ULONG kXuPropertyMinimum = 24;
// Length recorded for a declared control whose GET_LEN request fails; such a control still gets no
// property item.
constexpr ULONG kXuLengthOnFailure = 4;
constexpr ULONG kLowLightSelectorBit = 1u << 8;  // extension-unit control selector 9
// Transactions is a UCHAR, so sums of transactions over endpoints are capped here instead of
// wrapping.
constexpr ULONG kMaxTransactions = 0xFF;

// Field offsets inside the descriptors read here.
constexpr ULONG kConfigNumInterfaces = 4;
constexpr ULONG kInterfaceNumber = 2;
constexpr ULONG kInterfaceAlternate = 3;
constexpr ULONG kInterfaceSubclass = 6;
constexpr ULONG kEndpointAttributes = 3;
constexpr ULONG kEndpointMaxPacket = 4;
constexpr ULONG kSubtype = 2;
constexpr ULONG kVcHeaderClock = 7;
constexpr ULONG kVsHeaderStillMethod = 9;
constexpr ULONG kTerminalId = 3;
constexpr ULONG kCameraTerminalControls = 15;
constexpr ULONG kUnitId = 3;
constexpr ULONG kProcessingUnitControls = 8;
constexpr ULONG kExtensionGuid = 4;
constexpr ULONG kExtensionControls = 24;  // the layout with one input pin
constexpr ULONG kFormatIndex = 3;
constexpr ULONG kFormatFrameCount = 4;
constexpr ULONG kUncompressedGuid = 5;
constexpr ULONG kUncompressedBits = 21;
constexpr ULONG kUncompressedDefault = 22;
constexpr ULONG kMjpegDefault = 6;
constexpr ULONG kFrameIndex = 3;
constexpr ULONG kFrameWidth = 5;
constexpr ULONG kFrameHeight = 7;
constexpr ULONG kFrameMinBitRate = 9;
constexpr ULONG kFrameMaxBitRate = 13;
constexpr ULONG kFrameBufferSize = 17;
constexpr ULONG kFrameIntervalType = 25;
constexpr ULONG kFrameIntervals = 26;
constexpr ULONG kStillPatternCount = 4;
constexpr ULONG kStillPatterns = 5;

// One descriptor of the walk: its bytes and the bLength that bounds every read of it.
struct Descriptor {
  const UCHAR* bytes;
  ULONG length;

  // Each read goes through Byte, so a Word or Dword that straddles the end of bLength keeps its
  // in-range bytes and reads the rest as zero.
  UCHAR Byte(ULONG offset) const { return offset < length ? bytes[offset] : 0; }
  USHORT Word(ULONG offset) const { return static_cast<USHORT>(Byte(offset) | (Byte(offset + 1) << 8)); }
  ULONG Dword(ULONG offset) const { return Word(offset) | (static_cast<ULONG>(Word(offset + 2)) << 16); }
  // The 16 bytes are copied as they lie in the descriptor; on a short descriptor the missing tail
  // bytes are zero.
  GUID Guid(ULONG offset) const {
    UCHAR raw[sizeof(GUID)];
    for (ULONG i = 0; i < sizeof(raw); ++i) raw[i] = Byte(offset + i);
    GUID guid;
    RtlCopyMemory(&guid, raw, sizeof(guid));
    return guid;
  }
  // How many 'size'-byte entries starting at 'offset' the descriptor really holds.
  ULONG EntriesHeld(ULONG offset, ULONG size) const { return length > offset ? (length - offset) / size : 0; }
};

// The frame facts that rows and data ranges are made from.
struct FrameFacts {
  UCHAR frameIndex;
  USHORT width;
  USHORT height;
  ULONG minBitRate;
  ULONG maxBitRate;
  ULONG bufferSize;
  ULONG intervalCount;
  // Frame intervals in the descriptor's 100 ns units, widened from 32 to 64 bits; only the first
  // intervalCount entries are set.
  LONGLONG intervals[MAX_FRAME_INTERVALS];
};

// What the walk carries from one descriptor to the next.
struct ParseState {
  PDEVICE_EXTENSION pDevExt;
  CUsbCamera* camera;
  UCHAR subclass;             // bInterfaceSubClass of the last interface descriptor
  PALT_SETTING_ENTRY altRow;  // the row of the current alternate setting, if it has one
  // Index 0 counts rows of interface 1 and index 1 rows of interface 2.
  ULONG altCount[2];
  GUID subFormat;
  UCHAR bitsPerPixel;
  UCHAR formatIndex;
  // Row number where the current format's rows begin; PlaceIntervals offsets the default row's end
  // entries from it.
  ULONG formatFirstRow;
  ULONG videoRows;
  ULONG stillRows;
  ULONG xuCount;
  ULONG intervalTotal;  // entries placed in the frame-interval list, over all formats
  // Interval lists of rows that come before the default row, kept until the default row arrives
  // and can be placed first.
  LONGLONG holding[FRAME_INTERVAL_LIST_SIZE];
  // holdingEnd[r + 1] is the end offset of held row r in the holding list; holdingEnd[0] stays 0
  // from the zeroed state.
  UCHAR holdingEnd[FORMAT_TABLE_ROWS];
};

// The pass-through item of an extension-unit control selector.
constexpr KSPROPERTY_ITEM XuItem(ULONG selector) {
  KSPROPERTY_ITEM item{};
  item.PropertyId = selector;
  item.GetPropertyHandler = FilterPropertyGet;
  item.MinProperty = kXuPropertyMinimum;
  item.MinData = 0;
  item.SetPropertyHandler = FilterPropertySet;
  item.SerializedSize = sizeof(ULONG);
  return item;
}

// Indexed by bit j of an extension unit's bmControls, which stands for control selector j + 1.
const KSPROPERTY_ITEM kXuItemTemplates[XU_SELECTORS] = {XuItem(1), XuItem(2), XuItem(3), XuItem(4),
                                                         XuItem(5), XuItem(6), XuItem(7), XuItem(8)};

// Media subtype GUIDs built from a FourCC carry that code in Data1, so this gives the
// biCompression value.
ULONG FourCcOf(const GUID& subFormat) { return subFormat.Data1; }

// Resets every output the walk writes, so a second parse never keeps rows, ranges or extension
// units from an earlier one.
void ClearParserOutputs(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera) {
  RtlZeroMemory(pDevExt->m_FrameIntervalList, sizeof(pDevExt->m_FrameIntervalList));
  RtlZeroMemory(pDevExt->m_FrameIntervalEnd, sizeof(pDevExt->m_FrameIntervalEnd));
  pDevExt->m_FrameIntervalListLength = 0;
  pDevExt->m_StillCaptureMethod = 0;
  pDevExt->m_NumInterfaces = 0;
  pDevExt->m_dwClockFrequency = 0;
  pDevExt->m_CameraTerminalId = 0;
  pDevExt->m_ProcessingUnitId = 0;
  pDevExt->m_CameraTerminalControls = 0;
  pDevExt->m_ProcessingUnitControls = 0;
  pDevExt->m_UncompressedFrameCount = 0;
  pDevExt->m_DefaultFrameIndex = 0;
  pDevExt->m_MjpegDefaultIndex = 0;
  pDevExt->m_StillPatternCount = 0;
  RtlZeroMemory(pDevExt->m_VideoFormats, sizeof(pDevExt->m_VideoFormats));
  RtlZeroMemory(pDevExt->m_StillFormats, sizeof(pDevExt->m_StillFormats));
  RtlZeroMemory(pDevExt->m_VideoDataRanges, sizeof(pDevExt->m_VideoDataRanges));
  RtlZeroMemory(pDevExt->m_StillDataRanges, sizeof(pDevExt->m_StillDataRanges));
  RtlZeroMemory(&pDevExt->m_TsDataRange, sizeof(pDevExt->m_TsDataRange));
  RtlZeroMemory(&pDevExt->m_ExtensionUnits, sizeof(pDevExt->m_ExtensionUnits));
  RtlZeroMemory(pDevExt->m_XuPropertyItems, sizeof(pDevExt->m_XuPropertyItems));
  // Only the extension-unit slots after the first PROPERTY_SET_COUNT property sets are cleared;
  // the fixed sets before them stay.
  RtlZeroMemory(&pDevExt->m_PropertySets[PROPERTY_SET_COUNT], MAX_EXTENSION_UNITS * sizeof(KSPROPERTY_SET));
  RtlZeroMemory(pDevExt->m_NodePropertySets, sizeof(pDevExt->m_NodePropertySets));
  pDevExt->m_bTsFormatPresent = FALSE;
  RtlZeroMemory(g_VideoAltSettings, sizeof(g_VideoAltSettings));
  RtlZeroMemory(g_TsAltSettings, sizeof(g_TsAltSettings));
  g_VideoAltSettingCount = 0;
  camera->m_bTsMuxOn = FALSE;
  camera->m_bLowLightProbe = FALSE;
}

// StillPin_Enable ends as 0 when the registry query fails; a still image frame descriptor later
// sets it to 1 regardless.
void ReadStillPinSwitch(PDEVICE_EXTENSION pDevExt, CUsbCamera* camera) {
  pDevExt->StillPin_Enable = 0;
  ULONG value = 0;
  if (NT_SUCCESS(QueryRegistryDword(camera->m_DefaultSettingsPath, u"StillPin_Enable", REGISTRY_LOOKUP_REQUIRED,
                                    &value))) {
    pDevExt->StillPin_Enable = value;
  }
}

// ---------------------------------------------------------------------------------------
// Standard descriptors: interfaces and their endpoints fill the alternate-setting tables.

void OnInterface(ParseState& s, const Descriptor& d) {
  s.subclass = d.Byte(kInterfaceSubclass);
  // Cleared for every interface so endpoints of a non-streaming interface, or of one whose table
  // is full, add to no row.
  s.altRow = NULL;
  if (s.subclass != UVC_SC_VIDEOSTREAMING) return;
  UCHAR number = d.Byte(kInterfaceNumber);
  // Only interface numbers 1 and 2 have tables; altCount is indexed by number minus one.
  if (number != 1 && number != 2) return;
  ULONG& count = s.altCount[number - 1];
  if (count >= ALT_SETTING_TABLE_ROWS) return;
  PALT_SETTING_ENTRY table = number == 1 ? g_VideoAltSettings : g_TsAltSettings;
  s.altRow = &table[count++];
  s.altRow->AlternateSetting = d.Byte(kInterfaceAlternate);
}

void OnEndpoint(ParseState& s, const Descriptor& d) {
  // Bit 0 of bmAttributes is set for transfer types 1 and 3; endpoints before any streaming
  // interface row are skipped.
  if (!(d.Byte(kEndpointAttributes) & 1) || !s.altRow) return;
  USHORT maxPacket = d.Word(kEndpointMaxPacket);
  // wMaxPacketSize holds the size in bits 0-10 and extra transactions in bits 11-12. Example:
  // 0x1400 gives size 0x400 = 1024 and 1 + 2 = 3 transactions.
  ULONG packetSize = maxPacket & 0x7FF;
  ULONG transactions = 1 + ((maxPacket >> 11) & 3);
  ALT_SETTING_ENTRY& row = *s.altRow;
  // The first endpoint sets the row; a later one adds its transactions only if its packet size
  // matches, and one with another size is ignored.
  if (row.Transactions == 0) {
    row.PacketSize = packetSize;
    row.Transactions = static_cast<UCHAR>(transactions);
  } else if (row.PacketSize == packetSize) {
    ULONG sum = row.Transactions + transactions;
    row.Transactions = static_cast<UCHAR>(sum > kMaxTransactions ? kMaxTransactions : sum);
  }
}

// ---------------------------------------------------------------------------------------
// Video rows: format table, data range and frame-interval list.

FrameFacts ReadFrame(const Descriptor& d) {
  FrameFacts f = {};
  f.frameIndex = d.Byte(kFrameIndex);
  f.width = d.Word(kFrameWidth);
  f.height = d.Word(kFrameHeight);
  f.minBitRate = d.Dword(kFrameMinBitRate);
  f.maxBitRate = d.Dword(kFrameMaxBitRate);
  f.bufferSize = d.Dword(kFrameBufferSize);
  // The count is bounded by the entries bLength really holds and by the table size. Example:
  // bFrameIntervalType 5 with bLength 38 yields 3 intervals; type 0 (continuous) yields none.
  ULONG count = d.Byte(kFrameIntervalType);
  ULONG held = d.EntriesHeld(kFrameIntervals, sizeof(ULONG));
  if (count > held) count = held;
  if (count > MAX_FRAME_INTERVALS) count = MAX_FRAME_INTERVALS;
  f.intervalCount = count;
  for (ULONG i = 0; i < count; ++i) f.intervals[i] = d.Dword(kFrameIntervals + i * sizeof(ULONG));
  return f;
}

// The parts of a data range that video and still rows share.
void FillRangeCommon(KS_DATARANGE_VIDEO& range, const GUID& subFormat, ULONG sampleSize, LONG width, LONG height) {
  range.DataRange.FormatSize = sizeof(KS_DATARANGE_VIDEO);
  range.DataRange.SampleSize = sampleSize;
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  range.DataRange.SubFormat = subFormat;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  KS_VIDEO_STREAM_CONFIG_CAPS& caps = range.ConfigCaps;
  caps.guid = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  // Minimum and maximum sizes are equal, so each range offers exactly one frame size.
  const SIZE size = {width, height};
  caps.InputSize = size;
  caps.MinCroppingSize = size;
  caps.MaxCroppingSize = size;
  caps.MinOutputSize = size;
  caps.MaxOutputSize = size;
  caps.CropGranularityX = 1;
  caps.CropGranularityY = 1;
  caps.CropAlignX = 1;
  caps.CropAlignY = 1;
  caps.OutputGranularityX = 1;
  caps.OutputGranularityY = 1;
  KS_BITMAPINFOHEADER& bmi = range.VideoInfoHeader.bmiHeader;
  bmi.biSize = sizeof(KS_BITMAPINFOHEADER);
  bmi.biWidth = width;
  bmi.biHeight = height;
  bmi.biPlanes = 1;
  bmi.biCompression = FourCcOf(subFormat);
  bmi.biSizeImage = sampleSize;
}

void FillVideoRange(KS_DATARANGE_VIDEO& range, const ParseState& s, const FrameFacts& f, bool mjpeg,
                    ULONG interval) {
  RtlZeroMemory(&range, sizeof(range));
  FillRangeCommon(range, s.subFormat, f.bufferSize, f.width, f.height);
  range.bFixedSizeSamples = mjpeg ? 0 : 1;
  range.StreamDescriptionFlags = KS_VIDEOSTREAM_CAPTURE;
  range.ConfigCaps.MinFrameInterval = f.intervals[0];
  // Callers only reach this with intervalCount of at least 1, so the last index is valid.
  range.ConfigCaps.MaxFrameInterval = f.intervals[f.intervalCount - 1];
  range.ConfigCaps.MinBitsPerSecond = static_cast<LONG>(f.minBitRate);
  range.ConfigCaps.MaxBitsPerSecond = static_cast<LONG>(f.maxBitRate);
  // MJPEG rows report the sum of the minimum and maximum bit rates; uncompressed rows report the
  // maximum.
  range.VideoInfoHeader.dwBitRate = mjpeg ? f.minBitRate + f.maxBitRate : f.maxBitRate;
  // Each row made from one frame descriptor differs only in this interval, picked by the loop
  // index in OnFrame.
  range.VideoInfoHeader.AvgTimePerFrame = f.intervals[interval];
  range.VideoInfoHeader.bmiHeader.biBitCount = mjpeg ? kMjpegBitsPerPixel : s.bitsPerPixel;
}

void FillVideoRow(FORMAT_TABLE_ENTRY& row, const ParseState& s, const FrameFacts& f, ULONG formatCode) {
  row.FormatIndex = s.formatIndex;
  row.FrameIndex = f.frameIndex;
  row.Width = f.width;
  row.Height = f.height;
  row.FourCC = FourCcOf(s.subFormat);
  row.FrameSize = f.bufferSize;
  row.FormatCode = formatCode;
  row.IntervalCount = static_cast<UCHAR>(f.intervalCount);
  for (ULONG i = 0; i < f.intervalCount; ++i) row.Intervals[i] = f.intervals[i];
}

// Entries past the table are dropped, and values are stored as single bytes.
void SetEndOffset(PUCHAR table, ULONG entry, ULONG value) {
  if (entry < FORMAT_TABLE_ROWS) table[entry] = static_cast<UCHAR>(value);
}

// Places row r's intervals in the frame-interval list. The rows before the default row D
// wait in the holding list; the default row's intervals go first and the held ones follow
// them. A row whose intervals no longer fit in the list keeps them in its table row only.
void PlaceIntervals(ParseState& s, ULONG r, ULONG defaultRow, const FrameFacts& f, bool uncompressed) {
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  const ULONG n = f.intervalCount;
  const ULONG total = s.intervalTotal;
  // Rows whose intervals would overflow the list are skipped entirely, including their holding
  // entries and end offsets.
  if (total + n > FRAME_INTERVAL_LIST_SIZE) return;
  PLONGLONG list = pDevExt->m_FrameIntervalList;
  if (r < defaultRow) {
    RtlCopyMemory(&s.holding[total], f.intervals, n * sizeof(LONGLONG));
    SetEndOffset(s.holdingEnd, r + 1, total + n);
  } else if (r == defaultRow) {
    RtlCopyMemory(list, f.intervals, n * sizeof(LONGLONG));
    SetEndOffset(pDevExt->m_FrameIntervalEnd, s.formatFirstRow + 1, n);
    RtlCopyMemory(&list[n], s.holding, total * sizeof(LONGLONG));
    for (ULONG i = 0; i < defaultRow && i + 1 < FORMAT_TABLE_ROWS; ++i) {
      SetEndOffset(pDevExt->m_FrameIntervalEnd, s.formatFirstRow + 2 + i, s.holdingEnd[i + 1] + n);
    }
  } else {
    RtlCopyMemory(&list[total], f.intervals, n * sizeof(LONGLONG));
    SetEndOffset(pDevExt->m_FrameIntervalEnd, r + 1, total + n);
  }
  s.intervalTotal = total + n;
  // Only uncompressed rows move the recorded list length; MJPEG intervals are placed but not
  // counted in it.
  if (uncompressed) pDevExt->m_FrameIntervalListLength = s.intervalTotal;
}

// An uncompressed or MJPEG frame descriptor: one row per discrete interval. Continuous
// intervals (bFrameIntervalType 0) give no row.
void OnFrame(ParseState& s, const Descriptor& d, bool mjpeg) {
  const FrameFacts f = ReadFrame(d);
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  // The default row is compared with absolute row numbers; for MJPEG it comes from
  // bDefaultFrameIndex minus one, for uncompressed from the byte as read.
  const ULONG defaultRow = mjpeg ? pDevExt->m_MjpegDefaultIndex : pDevExt->m_DefaultFrameIndex;
  const ULONG formatCode = mjpeg ? STREAM_FORMAT_MJPEG : STREAM_FORMAT_YUY2;
  // A frame with n intervals yields up to n rows, each holding all n intervals, until the format
  // table is full.
  for (ULONG i = 0; i < f.intervalCount && s.videoRows < FORMAT_TABLE_ROWS; ++i) {
    const ULONG r = s.videoRows++;
    FillVideoRange(pDevExt->m_VideoDataRanges[r], s, f, mjpeg, i);
    FillVideoRow(pDevExt->m_VideoFormats[r], s, f, formatCode);
    PlaceIntervals(s, r, defaultRow, f, !mjpeg);
  }
}

// ---------------------------------------------------------------------------------------
// Formats.

void OnUncompressedFormat(ParseState& s, const Descriptor& d) {
  s.subFormat = d.Guid(kUncompressedGuid);
  s.bitsPerPixel = d.Byte(kUncompressedBits);
  s.formatIndex = d.Byte(kFormatIndex);
  // Uncompressed rows are placed as if the format starts at row 0.
  s.formatFirstRow = 0;
  s.pDevExt->m_UncompressedFrameCount = d.Byte(kFormatFrameCount);
  s.pDevExt->m_DefaultFrameIndex = d.Byte(kUncompressedDefault);
}

void OnMjpegFormat(ParseState& s, const Descriptor& d) {
  s.subFormat = MEDIASUBTYPE_MJPG;
  s.formatIndex = d.Byte(kFormatIndex);
  // MJPEG rows follow whatever video rows already exist, so their default row's end entries start
  // after them.
  s.formatFirstRow = s.videoRows;
  s.pDevExt->m_MjpegDefaultIndex = static_cast<UCHAR>(d.Byte(kMjpegDefault) - 1);
}

// A still image frame descriptor: one still row and data range per image size pattern.
void OnStillFrame(ParseState& s, const Descriptor& d) {
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  // Any still image frame descriptor turns the still pin on, overriding a registry value of 0.
  pDevExt->StillPin_Enable = 1;
  pDevExt->m_MjpegDefaultIndex = 0;
  ULONG patterns = d.Byte(kStillPatternCount);
  // Each pattern is a wWidth and a wHeight word, 4 bytes, so the count is bounded by the bytes
  // bLength holds.
  ULONG held = d.EntriesHeld(kStillPatterns, 2 * sizeof(USHORT));
  if (patterns > held) patterns = held;
  pDevExt->m_StillPatternCount = static_cast<UCHAR>(patterns);
  // The still format follows the subformat of the most recent format descriptor; only YUY2 is
  // treated as 2 bytes per pixel, all others as 3.
  const ULONG fourCC = FourCcOf(s.subFormat);
  const bool yuy2 = fourCC == FOURCC_YUY2;
  const ULONG bytesPerPixel = yuy2 ? 2 : 3;
  for (ULONG i = 0; i < patterns && s.stillRows < FORMAT_TABLE_ROWS; ++i) {
    const ULONG r = s.stillRows++;
    const USHORT width = d.Word(kStillPatterns + 4 * i);
    const USHORT height = d.Word(kStillPatterns + 4 * i + 2);
    const ULONG pixels = static_cast<ULONG>(width) * height;
    KS_DATARANGE_VIDEO& range = pDevExt->m_StillDataRanges[r];
    RtlZeroMemory(&range, sizeof(range));
    FillRangeCommon(range, s.subFormat, pixels * bytesPerPixel, width, height);
    range.bFixedSizeSamples = 1;
    // Example: 640 x 480 YUY2 gives 307200 pixels, a sample size of 614400 bytes and a bit rate of
    // 4915200.
    range.VideoInfoHeader.dwBitRate = pixels * 16;
    range.VideoInfoHeader.AvgTimePerFrame = kStillFrameInterval;
    range.VideoInfoHeader.bmiHeader.biBitCount = yuy2 ? kDefaultBitsPerPixel : kMjpegBitsPerPixel;
    FORMAT_TABLE_ENTRY& row = pDevExt->m_StillFormats[r];
    RtlZeroMemory(&row, sizeof(row));
    row.FormatIndex = s.formatIndex;
    // Still frame indexes are one-based, in pattern order.
    row.FrameIndex = static_cast<UCHAR>(i + 1);
    row.Width = width;
    row.Height = height;
    row.FourCC = fourCC;
    row.FrameSize = pixels * bytesPerPixel;
    row.FormatCode = yuy2 ? STREAM_FORMAT_YUY2 : STREAM_FORMAT_MJPEG;
  }
}

void OnTransportStreamFormat(ParseState& s) {
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  pDevExt->m_bTsFormatPresent = TRUE;
  s.camera->m_bTsMuxOn = TRUE;
  // The semaphore starts empty each time a transport-stream format descriptor is seen.
  KeInitializeSemaphore(&s.camera->m_TsSemaphore, 0, kTsSemaphoreLimit);
  KS_DATARANGE_VIDEO& slot = pDevExt->m_TsDataRange;
  RtlZeroMemory(&slot, sizeof(slot));
  KSDATARANGE& range = slot.DataRange;
  // Only the KSDATARANGE header of the slot is declared as the format; the video header fields
  // after it are not counted in FormatSize.
  range.FormatSize = sizeof(KSDATARANGE);
  range.SampleSize = kTsSampleSize;
  range.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
  range.SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT;
  range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  slot.VideoInfoHeader.bmiHeader.biCompression = FOURCC_H264;
}

// ---------------------------------------------------------------------------------------
// Units of the video-control interface.

// An extension unit: GET_LEN of every control it declares in bits 0-7; the answering ones
// become its pass-through items. A unit none of whose controls answers is not kept.
void OnExtensionUnit(ParseState& s, const Descriptor& d) {
  if (s.xuCount >= MAX_EXTENSION_UNITS) return;
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  EXTENSION_UNIT_TABLE& table = pDevExt->m_ExtensionUnits;
  const ULONG k = s.xuCount;
  // Read at the offset that fits a unit with one input pin; a unit with more pins has other bytes
  // read here.
  const ULONG controls = d.Dword(kExtensionControls);
  const UCHAR unitId = d.Byte(kUnitId);
  table.Controls[k] = controls;
  table.UnitId[k] = unitId;
  table.Guid[k] = d.Guid(kExtensionGuid);
  // Only the unit with this GUID decides the low-light flag; its selector 9 bit turns it on.
  if (table.Guid[k] == GUID_DEFAULT_XU) s.camera->m_bLowLightProbe = (controls & kLowLightSelectorBit) ? TRUE : FALSE;
  PKSPROPERTY_ITEM items = pDevExt->m_XuPropertyItems[k];
  RtlZeroMemory(items, sizeof(pDevExt->m_XuPropertyItems[k]));
  ULONG itemCount = 0;
  for (ULONG j = 0; j < XU_SELECTORS; ++j) {
    table.ControlLength[k][j] = 0;
    if (!(controls & (1u << j))) continue;
    UCHAR answer[2] = {0, 0};
    // GET_LEN puts the selector in the high byte of wValue and the unit id in the high byte of
    // wIndex. Example: bmControls 0x05 queries selectors 1 and 3 only.
    NTSTATUS status = s.camera->UvcControlRequest(UVC_GET_LEN, static_cast<USHORT>((j + 1) << 8),
                                                  static_cast<USHORT>(unitId << 8), answer, sizeof(answer), TRUE);
    if (!NT_SUCCESS(status)) {
      table.ControlLength[k][j] = kXuLengthOnFailure;
      continue;
    }
    // The two answer bytes are read as a little-endian length.
    table.ControlLength[k][j] = static_cast<USHORT>(answer[0] | (answer[1] << 8));
    // Items are packed: only answering controls take a slot, in selector order.
    items[itemCount++] = kXuItemTemplates[j];
  }
  const KSPROPERTY_SET set = {&table.Guid[k], itemCount, items, 0, NULL};
  // The set is written even when no control answered, but xuCount then stays put, so the next unit
  // overwrites this slot and FinishWalk does not count it.
  pDevExt->m_PropertySets[PROPERTY_SET_COUNT + k] = set;
  pDevExt->m_NodePropertySets[k] = set;
  if (itemCount > 0) ++s.xuCount;
}

// MJPEG frames and the transport-stream format count in whichever interface they stand.
void OnAnyInterface(ParseState& s, const Descriptor& d, UCHAR subtype) {
  // Reached from the default cases of both the video-control and the other-interface switches.
  if (subtype == UVC_VS_FRAME_MJPEG) {
    OnFrame(s, d, true);
  } else if (subtype == UVC_VS_FORMAT_MPEG2TS) {
    OnTransportStreamFormat(s);
  }
}

void OnVideoControl(ParseState& s, const Descriptor& d, UCHAR subtype) {
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  switch (subtype) {
    case UVC_VC_HEADER:
      pDevExt->m_dwClockFrequency = d.Dword(kVcHeaderClock);
      break;
    case UVC_VC_INPUT_TERMINAL:
      pDevExt->m_CameraTerminalId = d.Byte(kTerminalId);
      pDevExt->m_CameraTerminalControls = d.Dword(kCameraTerminalControls);
      break;
    case UVC_VC_PROCESSING_UNIT:
      pDevExt->m_ProcessingUnitId = d.Byte(kUnitId);
      pDevExt->m_ProcessingUnitControls = d.Word(kProcessingUnitControls);
      break;
    case UVC_VC_EXTENSION_UNIT:
      OnExtensionUnit(s, d);
      break;
    default:
      OnAnyInterface(s, d, subtype);
      break;
  }
}

// Class-specific descriptors outside the video-control interface.
void OnOtherInterface(ParseState& s, const Descriptor& d, UCHAR subtype) {
  const bool streaming = s.subclass == UVC_SC_VIDEOSTREAMING;
  switch (subtype) {
    case UVC_VS_INPUT_HEADER: {
      // The largest still capture method over all input headers is kept.
      USHORT method = d.Byte(kVsHeaderStillMethod);
      if (method > s.pDevExt->m_StillCaptureMethod) s.pDevExt->m_StillCaptureMethod = method;
      break;
    }
    case UVC_VS_STILL_IMAGE_FRAME:
      OnStillFrame(s, d);
      break;
    case UVC_VS_FORMAT_UNCOMPRESSED:
      // Formats count only inside a video-streaming interface, while uncompressed frames below
      // count wherever they stand.
      if (streaming) OnUncompressedFormat(s, d);
      break;
    case UVC_VS_FRAME_UNCOMPRESSED:
      OnFrame(s, d, false);
      break;
    case UVC_VS_FORMAT_MJPEG:
      if (streaming) OnMjpegFormat(s, d);
      break;
    default:
      OnAnyInterface(s, d, subtype);
      break;
  }
}

void OnDescriptor(ParseState& s, const Descriptor& d) {
  // Byte 1 is bDescriptorType; class-specific interface descriptors are routed by the subclass of
  // the last interface descriptor.
  switch (d.Byte(1)) {
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      s.pDevExt->m_NumInterfaces = d.Byte(kConfigNumInterfaces);
      break;
    case USB_INTERFACE_DESCRIPTOR_TYPE:
      OnInterface(s, d);
      break;
    case USB_ENDPOINT_DESCRIPTOR_TYPE:
      OnEndpoint(s, d);
      break;
    case USB_CS_INTERFACE_DESCRIPTOR_TYPE:
      if (s.subclass == UVC_SC_VIDEOCONTROL) OnVideoControl(s, d, d.Byte(kSubtype));
      else OnOtherInterface(s, d, d.Byte(kSubtype));
      break;
    default:
      break;
  }
}

void FinishWalk(ParseState& s) {
  PDEVICE_EXTENSION pDevExt = s.pDevExt;
  g_VideoAltSettingCount = s.altCount[0];
  pDevExt->m_ExtensionUnits.Count = static_cast<UCHAR>(s.xuCount);
  // The fixed property sets plus one set per extension unit that kept at least one item.
  pDevExt->m_FilterAutomation.PropertySetsCount = PROPERTY_SET_COUNT + s.xuCount;
  // The node carries the first unit that offers a control; without one it has no set.
  pDevExt->m_NodeAutomation.PropertySetsCount = s.xuCount > 0 ? 1 : 0;
  // A second pin is declared when the still pin is on or a transport-stream format was found.
  const bool secondPin = pDevExt->StillPin_Enable != 0 || pDevExt->m_bTsFormatPresent;
  pDevExt->m_FilterDescriptor.PinDescriptorsCount = secondPin ? 2 : 1;
  pDevExt->m_VideoRowCount = s.videoRows;
  // Row counts are kept both full-width and as single bytes.
  pDevExt->m_VideoRows = static_cast<UCHAR>(s.videoRows);
  pDevExt->m_StillRowCount = s.stillRows;
  pDevExt->m_StillRows = static_cast<UCHAR>(s.stillRows);
}

}  // namespace

void CUsbCamera::ParseUvcDescriptors(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
  PDEVICE_EXTENSION pDevExt = m_pDevExt;
  // The buffer must hold wTotalLength bytes; the walk reads nothing past that length.
  if (!pDevExt || !configuration) return;
  ClearParserOutputs(pDevExt, this);
  ReadStillPinSwitch(pDevExt, this);

  ParseState s;
  RtlZeroMemory(&s, sizeof(s));
  s.pDevExt = pDevExt;
  s.camera = this;
  s.subFormat = GUID_NULL;
  s.bitsPerPixel = kDefaultBitsPerPixel;

  const PUCHAR bytes = reinterpret_cast<PUCHAR>(configuration);
  const ULONG total = configuration->wTotalLength;
  ULONG offset = 0;
  // At least two bytes must remain so bLength and bDescriptorType can be read.
  while (offset + 2 <= total) {
    const ULONG length = bytes[offset];
    // A bLength below 2 would never advance the offset, so the walk stops there.
    if (length < 2 || length > total - offset) break;
    OnDescriptor(s, Descriptor{bytes + offset, length});
    offset += length;
  }
  FinishWalk(s);
}
