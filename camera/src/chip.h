// The camera's controller chip: its register space (chip id, transfer mode, sector table,
// capability bytes), the ROM identity, the vendor requests that reach them, and the
// extension unit's register (selector 3) and command (selector 6) protocol.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "camera/profile.h"
#include "controls.h"

namespace camera {

class Chip {
 public:
  explicit Chip(const ChipConfig& config);

  // A vendor request. nullopt: the chip stalls it; otherwise the bytes transferred.
  std::optional<uint32_t> Vendor(uint8_t request, bool device_to_host, uint16_t value, uint8_t* data,
                                 uint16_t length);

  // GET_CUR / SET_CUR of the register and command selectors.
  RequestOutcome Xu(uint8_t selector, uint8_t request, uint8_t* data, uint16_t length);

  uint8_t Register(uint16_t address) const { return registers_[address]; }
  uint16_t Command(uint8_t command) const { return command < commands_.size() ? commands_[command] : 0; }
  uint16_t capability_address() const { return capability_address_; }

 private:
  RequestOutcome RegisterSelector(uint8_t request, uint8_t* data, uint16_t length);
  RequestOutcome CommandSelector(uint8_t request, uint8_t* data, uint16_t length);
  void Write(uint16_t address, const uint8_t* data, size_t n);
  void Read(uint16_t address, uint8_t* data, size_t n) const;
  void StoreLed();

  std::vector<uint8_t> registers_;  // 64 KiB
  std::array<uint8_t, 8> rom_{};
  uint16_t sector_table_ = 0;
  uint16_t capability_address_ = 0;
  std::array<uint16_t, uvc::kCmdCount> commands_{};
  // A chip 0x22 whose ROM says "VVM" also keeps its LED mode in the register pair after the first
  // capability byte, where the driver reads it back.
  bool led_in_registers_ = false;
  // Latched by the announcing write of a read.
  uint16_t read_address_ = 0;
  uint8_t read_count_ = 8;
  uint8_t read_command_ = 0;
};

// Where this chip keeps its capability bytes: chips with a serial flash name the sector in
// their sector table, the others have fixed addresses.
uint16_t CapabilityAddress(const ChipConfig& config);

}  // namespace camera
