// A started camera whose filter a test talks to with property requests, as an application
// does, and what the camera saw of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ks_client.h"
#include "property_sets.h"
#include "property_tables.h"
#include "xu_test_support.h"

namespace proptest {

using Bytes = std::vector<uint8_t>;
using harness::ks::PropertyResult;

class PropertyTest : public xutest::ExtensionUnitTest {
 protected:
  void TearDown() override {
    if (filter) harness::ks::CloseFilter(filter);
    filter = nullptr;
    ExtensionUnitTest::TearDown();
  }

  // Starts the camera and opens its filter; the journal starts empty.
  void Open(const camera::Profile& profile = camera::DefaultProfile()) {
    ASSERT_NO_FATAL_FAILURE(Start(profile));
    ASSERT_EQ(harness::ks::OpenFilter(device->top, u"GLOBAL", &filter), STATUS_SUCCESS);
    Reset();
  }

  // A GET or SET with the property record `property` (Set, Id and Flags are filled in) and a
  // data buffer of `data.size()` bytes, which the answer overwrites.
  PropertyResult Get(const GUID& set, ULONG id, Bytes& data, Bytes property = {}) {
    return harness::ks::GetProperty(filter, set, id, 0, std::move(property), data);
  }
  PropertyResult Set(const GUID& set, ULONG id, Bytes& data, Bytes property = {}) {
    return harness::ks::SetProperty(filter, set, id, 0, std::move(property), data);
  }

  // A record of `size` bytes (property header first) with a 32-bit value at `offset`.
  static Bytes Record(size_t size, size_t offset = 0, int32_t value = 0) {
    Bytes b(size, 0);
    if (offset + 4 <= size) std::memcpy(b.data() + offset, &value, 4);
    return b;
  }
  static int32_t At(const Bytes& b, size_t offset) {
    int32_t v = 0;
    if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
    return v;
  }

  // The standard control record's fields.
  static constexpr size_t kValue = 24, kFlags = 28, kCapabilities = 32;

  // Class requests to the processing unit or camera terminal since the last Reset.
  size_t UnitRequests(uint8_t unit_id) {
    size_t n = 0;
    for (const auto& t : machine->Bus().GetJournal().Transfers()) {
      if (t.function == URB_FUNCTION_CLASS_INTERFACE && t.setup.wIndex == (unit_id << 8)) ++n;
    }
    return n;
  }

  harness::ks::FilterHandle filter = nullptr;
};

}  // namespace proptest
