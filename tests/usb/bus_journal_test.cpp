// What the bus records: the journal (full control records, summed isochronous traffic)
// and the usbmon pcap capture, checked with tshark when it is installed.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "usb_iso_support.h"

namespace usbtest {
namespace {

using harness::usb::Journal;
using harness::usb::TransferType;

class JournalTest : public BusTest {
 protected:
  // Each test gets its own capture file, named after the process id and the test name, so tests
  // run side by side or one after another never share or reuse a pcap.
  void SetUp() override {
    BusTest::SetUp();
    capture = std::filesystem::temp_directory_path() /
              ("usb_capture_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap");
  }
  void TearDown() override {
    // The base TearDown destroys the bus first, so the capture is removed only after the bus that
    // wrote it is gone; setting KEEP_PCAP in the environment leaves the file in place for
    // inspection.
    BusTest::TearDown();
    if (!getenv("KEEP_PCAP")) std::filesystem::remove(capture);
  }
  // Plugs, selects the configuration and the streaming setting, and streams `requests`.
  void Stream(int requests) {
    ASSERT_NE(Plug(), nullptr);
    // The class request's scripted answer: these two bytes are what the journal later shows as
    // that control record's data.
    camera->Answer(0xA1, 0x81, 0x0200, 0x0100, {{0x11, 0x22}});
    // Each packet gets its frame's low byte as data. Frames divisible by 4 return 0 and stay
    // empty, and frames 5 mod 8 are flagged, so any 24 consecutive frames give 6 empty and 3
    // flagged packets, the figures the journal test checks.
    camera->OnIsochIn([](uint8_t, uint32_t frame, uint8_t* data, uint32_t) {
      data[0] = static_cast<uint8_t>(frame);
      return usbsim::IsoPacketResult{frame % 4 ? 1u : 0u, frame % 8 == 5};
    });
    Configured configured = SelectConfiguration(pdo);
    uint8_t buffer[2];
    UrbBlock<> block;
    // The class request must succeed before the alternate setting is chosen, so the journal
    // records it between select configuration and select interface.
    BuildClassRequest(block.urb(), URB_FUNCTION_CLASS_INTERFACE, true, 0x81, 0x0200, 0x0100, buffer, 2);
    ASSERT_EQ(SendUrb(pdo, block.urb()), STATUS_SUCCESS);
    pipe = SelectAlternate(pdo, configured.handle, 1, 1);
    // Two requests in flight, resubmitted until `requests` completions have been seen in all.
    IsoStream stream(pdo, pipe, 2);
    stream.Start(requests);
    ASSERT_TRUE(stream.Wait());
  }

  std::filesystem::path capture;
  USBD_PIPE_INFORMATION pipe{};
};

TEST_F(JournalTest, ControlTransfersInFullIsochronousSummed) {
  // kRecentIso + 6 completions overflow the recent isochronous list by six, so the test can see
  // the list keep only the latest while the counters go on summing.
  Stream(Journal::kRecentIso + 6);
  Journal& journal = bus->GetJournal();
  auto transfers = journal.Transfers();
  ASSERT_EQ(transfers.size(), 5u + 2u + 1u + 1u);  // enumeration, config descriptor and select, class request, interface
  // Index 7 comes after the five enumeration transfers, the configuration descriptor read and the
  // select configuration at index 6.
  const auto& request = transfers[7];
  EXPECT_EQ(request.type, TransferType::Control);
  EXPECT_EQ(request.function, URB_FUNCTION_CLASS_INTERFACE);
  EXPECT_EQ(request.setup.bmRequestType, 0xA1);
  EXPECT_EQ(request.data, (std::vector<uint8_t>{0x11, 0x22}));
  EXPECT_EQ(transfers[6].function, URB_FUNCTION_SELECT_CONFIGURATION);
  EXPECT_EQ(transfers[6].setup.bRequest, USB_REQUEST_SET_CONFIGURATION);
  EXPECT_EQ(transfers[8].function, URB_FUNCTION_SELECT_INTERFACE);
  // Serials strictly rise, so the list is in recording order.
  for (size_t i = 1; i < transfers.size(); ++i) EXPECT_GT(transfers[i].serial, transfers[i - 1].serial);

  // Isochronous transfers stay out of Transfers(); they land here, bounded to kRecentIso records.
  auto recent = journal.RecentIso();
  ASSERT_EQ(recent.size(), Journal::kRecentIso);
  const auto& last = recent.back();
  EXPECT_EQ(last.type, TransferType::Isochronous);
  EXPECT_EQ(last.endpoint, kVideoEndpoint);
  // Each request carries IsoStream::kPackets, that is 24 packets.
  EXPECT_EQ(last.packets, 24u);
  EXPECT_EQ(last.error_packets, 3u);  // frames = 5 mod 8
  EXPECT_EQ(last.bytes, 24u - 6u - 3u);  // frames = 0 mod 4 are empty, frames = 5 mod 8 damaged
  // The counters cover every request, not only the recent ones, so they reach kRecentIso + 6, with
  // 24 packets and 3 errors per request.
  auto counters = journal.Iso(pdo, kVideoEndpoint);
  EXPECT_EQ(counters.requests, Journal::kRecentIso + 6);
  EXPECT_EQ(counters.packets, 24 * counters.requests);
  EXPECT_EQ(counters.error_packets, 3 * counters.requests);
  // Clear empties the records and resets the counters together.
  journal.Clear();
  EXPECT_TRUE(journal.Transfers().empty());
  EXPECT_EQ(journal.Iso(pdo, kVideoEndpoint).requests, 0u);
}

// Runs a shell command and returns all it wrote to standard output; if popen fails, the result is
// an empty string, which callers see as no output.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// Splits on newlines: a last line without a newline still counts, and a trailing newline adds no
// empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A long stream reads controls every frame: the journal keeps the latest records, in order,
// instead of growing without end.
TEST(JournalBound, KeepsTheLatestControlRecordsInOrder) {
  Journal journal;
  // Five records past the bound, so records 0 to 4 are dropped.
  const uint64_t total = Journal::kKeptTransfers + 5;
  for (uint64_t i = 0; i < total; ++i) {
    harness::usb::TransferRecord record;
    record.type = TransferType::Control;
    record.submitted = static_cast<int64_t>(i);
    journal.Record(std::move(record));
  }
  auto kept = journal.Transfers();
  ASSERT_EQ(kept.size(), Journal::kKeptTransfers);
  // Serials start at 1, so the record submitted as 5 is the sixth and carries serial 6, and the
  // last one carries serial `total`.
  EXPECT_EQ(kept.front().submitted, 5);
  EXPECT_EQ(kept.front().serial, 6u);
  EXPECT_EQ(kept.back().submitted, static_cast<int64_t>(total - 1));
  EXPECT_EQ(kept.back().serial, total);
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i].serial, kept[i - 1].serial + 1) << i;
}

// A journal cleared after it overflowed keeps room but nothing else: what is recorded next
// comes back alone and oldest first, with counters that start again from zero.
TEST(JournalBound, ClearedAfterOverflowShowsOnlyWhatCameNext) {
  Journal journal;
  auto record = [&journal](TransferType type, uint8_t fill) {
    harness::usb::TransferRecord r;
    r.type = type;
    r.endpoint = type == TransferType::Isochronous ? kVideoEndpoint : 0;
    r.packets = 1;
    r.data.assign(4, fill);
    journal.Record(std::move(r));
  };
  // Both lists overflow before Clear, and they are filled with 0xEE so any leftover would show up
  // below.
  for (size_t i = 0; i < Journal::kKeptTransfers + 7; ++i) record(TransferType::Control, 0xEE);
  for (size_t i = 0; i < Journal::kRecentIso + 7; ++i) record(TransferType::Isochronous, 0xEE);
  journal.Clear();
  for (uint8_t i = 1; i <= 3; ++i) {
    record(TransferType::Control, i);
    record(TransferType::Isochronous, i);
  }
  // Data 1, 2, 3 in that order proves that both lists hold only the records made after Clear,
  // oldest first.
  for (const auto& kept : {journal.Transfers(), journal.RecentIso()}) {
    ASSERT_EQ(kept.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(kept[i].data, std::vector<uint8_t>(4, static_cast<uint8_t>(i + 1)));
  }
  // Only the three isochronous records made after Clear are counted, one packet each.
  EXPECT_EQ(journal.Iso(nullptr, kVideoEndpoint).requests, 3u);
  EXPECT_EQ(journal.Iso(nullptr, kVideoEndpoint).packets, 3u);
}

TEST_F(JournalTest, CaptureIsAUsbmonPcapThatTsharkDissects) {
  // Skipped, not failed, where tshark is absent.
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  ASSERT_TRUE(bus->StartCapture(capture));
  Stream(3);
  bus->StopCapture();
  // -E occurrence=f keeps the first value of each field, giving one comma-separated line per
  // captured submission or completion.
  std::string fields = Shell("tshark -r '" + capture.string() +
                           "' -T fields -E separator=, -E occurrence=f -e usb.urb_type -e usb.transfer_type -e usb.endpoint_address "
                           "-e usb.device_address -e usb.setup.bRequest -e usb.iso.numdesc -e usb.urb_status 2>/dev/null");
  auto lines = Lines(fields);
  // Enumeration (5 S/C pairs), descriptor and select configuration, class request, select
  // interface, 3 isochronous requests.
  ASSERT_EQ(lines.size(), 2u * (5 + 2 + 1 + 1 + 3)) << fields;
  EXPECT_EQ(lines[0], "'S',0x02,0x80,0,6,0,-115") << fields;  // GET_DESCRIPTOR at address 0
  EXPECT_EQ(lines[1], "'C',0x02,0x80,0,,0,0") << fields;
  EXPECT_EQ(lines[2], "'S',0x02,0x00,0,5,0,-115") << fields;  // SET_ADDRESS
  EXPECT_EQ(lines[14], "'S',0x02,0x80,1,,0,-115") << fields;  // the class request: no standard bRequest
  // Each of the 3 isochronous requests appears once as a submission and once as a completion, each
  // with 24 descriptors.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "'S',0x00,0x81,1,,24,-115"), 3) << fields;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "'C',0x00,0x81,1,,24,0"), 3) << fields;
  std::string verbose = Shell("tshark -r '" + capture.string() + "' -V 2>/dev/null");
  // On failure, the start of the dissection is printed.
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose.substr(0, 4000);
  EXPECT_NE(verbose.find("bRequest: SET CONFIGURATION (9)"), std::string::npos);
  EXPECT_NE(verbose.find("URB transfer type: URB_ISOCHRONOUS (0x00)"), std::string::npos);
  // Three flagged packets (frames 5 mod 8) in each 24-packet request.
  EXPECT_NE(verbose.find("ISO error count: 3"), std::string::npos);
  // The isochronous requests go out ASAP, short transfers allowed, inward: each submission
  // and completion shows it.
  size_t asap = 0;
  // `at` moves past each hit so the same occurrence is not counted twice; 6 is 3 requests times a
  // submission and a completion.
  for (size_t at = 0; (at = verbose.find("Transfer Flags: 0x00000202, ISO ASAP, Dir IN", at)) != std::string::npos; ++at) {
    ++asap;
  }
  EXPECT_EQ(asap, 6u);
}

TEST_F(JournalTest, CaptureToAnUnwritablePathFails) {
  std::string error;
  // The error text must name the folder, so the cause is visible.
  EXPECT_FALSE(bus->StartCapture("/nonexistent-folder/capture.pcap", &error));
  EXPECT_NE(error.find("nonexistent-folder"), std::string::npos);
}

}  // namespace
}  // namespace usbtest
