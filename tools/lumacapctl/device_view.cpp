/*
 * Reads a started device's driver extension into a JSON description (the chip ID and capability
 * bytes, pins with their data ranges, the video and still format tables, extension units, and the
 * registry writes the harness journaled) and renders that JSON as a text report. Only
 * DescribeDevice touches driver memory; DeviceReport reads just the JSON, so it relies on the keys
 * DescribeDevice writes and tests the optional ones (width, outside_output_sizes, deleted, value)
 * with contains. The format-table and extension-unit walks stop at the smaller of the stored count
 * and the array's fixed size.
 */
#include "device_view.h"

#include <cstdio>
#include <iterator>
#include <sstream>

#include "device_records.h"
#include "ks_harness.h"
#include "nt_harness.h"
#include "rate_text.h"
#include "resolution_table.h"

namespace lumacapctl {

namespace {

using nlohmann::json;

// Takes the low byte first, so 0x32595559 reads "YUY2"; any byte outside printable ASCII shows as
// '.'.
std::string FourCCText(ULONG fourcc) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '.';
  }
  return text;
}

// The GUID's text as RtlStringFromGUID writes it (empty when the pool refuses).
std::string GuidText(const GUID& g) {
  UNICODE_STRING string;
  // RtlStringFromGUID allocates the buffer, which is freed once converted; Length counts bytes,
  // hence the division by sizeof(WCHAR).
  if (!NT_SUCCESS(RtlStringFromGUID(g, &string))) return {};
  std::string text = harness::nt::Utf8({string.Buffer, string.Length / sizeof(WCHAR)});
  RtlFreeUnicodeString(&string);
  return text;
}

std::string RangeFormat(const KSDATARANGE& range) {
  // These two subtypes are named outright; for any other, the GUID's first field is shown as a
  // FOURCC.
  if (range.SubFormat == MEDIASUBTYPE_RGB24) return "RGB24";
  if (range.SubFormat == KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT) return "MPEG2-TS";
  return FourCCText(range.SubFormat.Data1);
}

json DescribeRange(const KSDATARANGE* range) {
  json r = {{"fourcc", RangeFormat(*range)}};
  // Only a range big enough for KS_DATARANGE_VIDEO and carrying the VIDEOINFO specifier is cast
  // and read for size and interval; any other gives just its format.
  if (range->FormatSize >= sizeof(KS_DATARANGE_VIDEO) && range->Specifier == KSDATAFORMAT_SPECIFIER_VIDEOINFO) {
    auto* video = reinterpret_cast<const KS_DATARANGE_VIDEO*>(range);
    r["width"] = video->VideoInfoHeader.bmiHeader.biWidth;
    r["height"] = video->VideoInfoHeader.bmiHeader.biHeight;
    r["interval"] = video->VideoInfoHeader.AvgTimePerFrame;
    if (!IsDriverOutputSize(r["width"], r["height"])) r["outside_output_sizes"] = true;
  }
  return r;
}

std::string PinName(const KSPIN_DESCRIPTOR& pin) {
  // A pin named with the still GUID is "still", a pin whose single range is a transport stream is
  // "transport stream", and every other pin is "capture".
  if (pin.Name && *pin.Name == PINNAME_VIDEO_STILL) return "still";
  if (pin.DataRangesCount == 1 && pin.DataRanges[0]->SubFormat == KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT) {
    return "transport stream";
  }
  return "capture";
}

json DescribePins(const KSFILTER_DESCRIPTOR& filter) {
  json pins = json::array();
  for (ULONG i = 0; i < filter.PinDescriptorsCount; ++i) {
    const KSPIN_DESCRIPTOR& pin = filter.PinDescriptors[i].PinDescriptor;
    json ranges = json::array();
    for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
      // Null range pointers are skipped, so "ranges" can be shorter than DataRangesCount, and the
      // report's count is that of the ranges described.
      if (pin.DataRanges[r]) ranges.push_back(DescribeRange(pin.DataRanges[r]));
    }
    pins.push_back({{"index", i}, {"name", PinName(pin)}, {"ranges", ranges}});
  }
  return pins;
}

json DescribeRows(const FORMAT_TABLE_ENTRY* rows, ULONG count) {
  json table = json::array();
  for (ULONG i = 0; i < count && i < FORMAT_TABLE_ROWS; ++i) {
    const FORMAT_TABLE_ENTRY& row = rows[i];
    json intervals = json::array();
    for (ULONG k = 0; k < row.IntervalCount && k < MAX_FRAME_INTERVALS; ++k) intervals.push_back(row.Intervals[k]);
    // A FourCC of 0 marks an RGB24 row.
    table.push_back({{"format_index", row.FormatIndex}, {"frame_index", row.FrameIndex},
                     {"fourcc", row.FourCC ? FourCCText(row.FourCC) : "RGB24"}, {"width", row.Width},
                     {"height", row.Height}, {"frame_size", row.FrameSize}, {"format_code", row.FormatCode},
                     {"intervals", intervals}});
  }
  return table;
}

json DescribeExtensionUnits(const EXTENSION_UNIT_TABLE& units) {
  json list = json::array();
  for (ULONG k = 0; k < units.Count && k < MAX_EXTENSION_UNITS; ++k) {
    json controls = json::array();
    for (ULONG s = 0; s < XU_SELECTORS; ++s) {
      // Selectors are listed from 1, and only those with a nonzero control length appear.
      if (units.ControlLength[k][s]) controls.push_back({{"selector", s + 1}, {"length", units.ControlLength[k][s]}});
    }
    list.push_back({{"index", k}, {"unit_id", units.UnitId[k]}, {"guid", GuidText(units.Guid[k])},
                    {"controls", controls}});
  }
  return list;
}

json DescribeRegistryWrites() {
  json writes = json::array();
  for (const auto& w : harness::nt::RegistryJournal()) {
    json entry = {{"key", harness::nt::Utf8(w.key)}, {"name", harness::nt::Utf8(w.name)}};
    if (w.deleted) {
      entry["deleted"] = true;
    } else if (w.type == REG_DWORD && w.data.size() == 4) {
      // A four-byte DWORD is rebuilt little-endian; a DWORD of any other length, like every type
      // but REG_DWORD and REG_SZ, keeps only key and name.
      entry["value"] = w.data[0] | (w.data[1] << 8) | (w.data[2] << 16) | (uint32_t(w.data[3]) << 24);
    } else if (w.type == REG_SZ) {
      // REG_SZ data is read as UTF-16 and cut at the first NUL; an odd trailing byte is dropped by
      // the halving.
      std::u16string text(reinterpret_cast<const char16_t*>(w.data.data()), w.data.size() / 2);
      entry["value"] = harness::nt::Utf8(text.substr(0, text.find(u'\0')));
    }
    writes.push_back(entry);
  }
  return writes;
}

// The interval is in 100 ns units, so 333333 gives about 30 fps; zero or a negative interval shows
// 0.
std::string Fps(int64_t interval) { return RateText(interval > 0 ? 1e7 / double(interval) : 0.0) + " fps"; }

}  // namespace

bool IsDriverOutputSize(long width, long height) {
  // The two macro lists are paired by index, and the static_assert keeps them the same length, so
  // a size matches only when width and height share an index.
  static const long kWidths[] = {RESOLUTION_TABLE_WIDTHS};
  static const long kHeights[] = {RESOLUTION_TABLE_HEIGHTS};
  static_assert(std::size(kWidths) == RESOLUTION_COUNT && std::size(kHeights) == RESOLUTION_COUNT);
  for (size_t i = 0; i < std::size(kWidths); ++i) {
    if (kWidths[i] == width && kHeights[i] == height) return true;
  }
  return false;
}

json DescribeDevice(host::Device& device) {
  PKSDEVICE ks_device = harness::ks::DeviceOf(device.top);
  // The driver's extension is reached through the KS device's context.
  auto* pDevExt = &static_cast<PDEVICE_CONTEXT>(ks_device->Context)->DevExt;
  json capabilities = json::array();
  for (UCHAR b : pDevExt->m_CapabilityBytes) capabilities.push_back(b);
  return {{"chip", {{"id", pDevExt->m_ChipID}, {"capabilities", capabilities}}},
          {"pins", DescribePins(pDevExt->m_FilterDescriptor)},
          {"video_formats", DescribeRows(pDevExt->m_VideoFormats, pDevExt->m_VideoRowCount)},
          {"still_formats", DescribeRows(pDevExt->m_StillFormats, pDevExt->m_StillRowCount)},
          {"extension_units", DescribeExtensionUnits(pDevExt->m_ExtensionUnits)},
          {"registry", DescribeRegistryWrites()}};
}

std::string DeviceReport(const json& d) {
  std::ostringstream out;
  char chip[16];
  std::snprintf(chip, sizeof chip, "0x%02X", d["chip"]["id"].get<int>());
  out << "Chip " << chip << "\n\nPins\n";
  for (const auto& pin : d["pins"]) {
    out << "  " << pin["index"].get<int>() << " " << pin["name"].get<std::string>() << " (" << pin["ranges"].size()
        << " data ranges)\n";
    for (const auto& r : pin["ranges"]) {
      out << "      " << r["fourcc"].get<std::string>();
      if (r.contains("width")) {
        out << "  " << r["width"].get<int>() << "x" << r["height"].get<int>() << "  " << Fps(r["interval"].get<int64_t>());
        if (r.contains("outside_output_sizes")) out << "  (not one of the driver's output sizes: cannot be started)";
      }
      out << "\n";
    }
  }
  for (const char* table : {"video_formats", "still_formats"}) {
    // The table key's first letter picks the heading.
    out << "\n" << (table[0] == 'v' ? "Video" : "Still") << " format table (" << d[table].size() << " rows)\n";
    for (const auto& row : d[table]) {
      out << "  " << row["fourcc"].get<std::string>() << "  " << row["width"].get<int>() << "x"
          << row["height"].get<int>() << "  format " << row["format_index"].get<int>() << " frame "
          << row["frame_index"].get<int>() << "  " << row["frame_size"].get<uint32_t>() << " bytes";
      for (const auto& interval : row["intervals"]) out << "  " << Fps(interval.get<int64_t>());
      out << "\n";
    }
  }
  out << "\nExtension units\n";
  for (const auto& unit : d["extension_units"]) {
    out << "  " << unit["index"].get<int>() << "  unit " << unit["unit_id"].get<int>() << "  "
        << unit["guid"].get<std::string>() << "  controls:";
    for (const auto& c : unit["controls"]) out << " " << c["selector"].get<int>() << "(" << c["length"].get<int>() << " B)";
    out << "\n";
  }
  out << "\nRegistry values written by the start\n";
  for (const auto& w : d["registry"]) {
    out << "  " << w["key"].get<std::string>() << "\n      " << w["name"].get<std::string>();
    if (w.contains("deleted")) {
      out << " (deleted)";
    } else if (w.contains("value")) {
      // dump prints the value as JSON, a bare number for a DWORD and a quoted string for REG_SZ.
      out << " = " << w["value"].dump();
    }
    out << "\n";
  }
  return out.str();
}

}  // namespace lumacapctl
