/*
 * Holds the controller chip's state: a 64 KiB register array, the 8-byte ROM identity and one
 * 16-bit value per extension-unit command. The constructor seeds the registers from the ChipConfig
 * in a fixed order, so later writes win over earlier ones. Vendor requests read and write
 * registers, report the sector-table address and read the ROM. Xu sends extension-unit requests to
 * the register or command protocol; in both, a read takes two steps: a SET_CUR announces what to
 * read and is latched, then the next GET_CUR returns it. Register addresses wrap at 16 bits.
 */
#include "chip.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"

namespace camera {
namespace {

// Written at the start of the sector table.
constexpr std::array<uint8_t, 4> kSectorSignature = {'R', 'S', 'e', 'c'};
// Every register index is cast to uint16_t, so it always falls inside this space.
constexpr size_t kRegisterSpace = 0x10000;

struct FixedCapabilityAddress {
  uint8_t chip;
  uint16_t address;
};

// Chips without a sector table keep the capability bytes at a fixed place.
constexpr FixedCapabilityAddress kFixedAddresses[] = {
    {0x33, 0x5500}, {0x16, 0xC400}, {0x76, 0xC400}, {0x90, 0xC400}, {0x75, 0xB400},
};
// These chips derive the capability address from the capability sector rather than from the fixed
// table.
constexpr uint8_t kSectorTableChips[] = {0x32, 0x70, 0x86, 0x88, 0x89};

// White-balance values are big-endian pairs in the capability bytes: c[9]=0x01 and c[10]=0x80 give
// blue 0x0180. Auto and privacy take one byte; the LED and any other command start at 0.
uint16_t CommandDefault(const std::array<uint8_t, 32>& c, uint8_t command) {
  switch (command) {
    case uvc::kCmdWbcBlue: return static_cast<uint16_t>(c[9] << 8 | c[10]);
    case uvc::kCmdWbcRed: return static_cast<uint16_t>(c[11] << 8 | c[12]);
    case uvc::kCmdWbcAuto: return c[24];
    case uvc::kCmdPrivacy: return c[7];
    case uvc::kCmdWbcGreen: return static_cast<uint16_t>(c[25] << 8 | c[26]);
    default: return 0;
  }
}

}  // namespace

// Lookup order: the fixed table, then sector-table chips, then chip 0x22 whose ROM starts "VVK",
// else 0x8400. A sector-table chip puts sector+4 in the high byte: sector 0x10 gives 0x1400, and
// sector 0xFE wraps to 0x0200.
uint16_t CapabilityAddress(const ChipConfig& config) {
  for (const auto& fixed : kFixedAddresses) {
    if (fixed.chip == config.id) return fixed.address;
  }
  if (std::find(std::begin(kSectorTableChips), std::end(kSectorTableChips), config.id) != std::end(kSectorTableChips))
    return static_cast<uint16_t>(((config.capability_sector + 4) & 0xFF) << 8);
  if (config.id == 0x22 && config.rom[0] == 'V' && config.rom[1] == 'V' && config.rom[2] == 'K') return 0xE000;
  return 0x8400;
}

// config.registers is written after the id, the transfer mode, the sector table and the capability
// bytes, so it can overwrite any of them. The command defaults come from config.capabilities, not
// from the register contents.
Chip::Chip(const ChipConfig& config)
    : registers_(kRegisterSpace, 0), rom_(config.rom), sector_table_(config.sector_table),
      capability_address_(CapabilityAddress(config)) {
  registers_[uvc::kRegChipId] = config.id;
  registers_[uvc::kRegTransferMode] = config.large_transfer ? 0x80 : 0x00;
  Write(sector_table_, kSectorSignature.data(), kSectorSignature.size());
  registers_[static_cast<uint16_t>(sector_table_ + 8)] = config.capability_sector;
  // Holds the sector after the capability sector; 0xFF wraps to 0x00.
  registers_[static_cast<uint16_t>(sector_table_ + 12)] = static_cast<uint8_t>(config.capability_sector + 1);
  Write(capability_address_, config.capabilities.data(), config.capabilities.size());
  for (const auto& [address, bytes] : config.registers) Write(address, bytes.data(), bytes.size());
  for (uint8_t c = 0; c < uvc::kCmdCount; ++c) commands_[c] = CommandDefault(config.capabilities, c);
  led_in_registers_ = config.id == 0x22 && config.rom[0] == 'V' && config.rom[1] == 'V' && config.rom[2] == 'M';
  // This writes the LED value (still 0 here) over the two bytes after the first capability byte,
  // replacing anything config.registers put there.
  if (led_in_registers_) StoreLed();
}

void Chip::StoreLed() {
  const uint8_t led[2] = {Lo(commands_[uvc::kCmdAuxLed]), Hi(commands_[uvc::kCmdAuxLed])};
  Write(static_cast<uint16_t>(capability_address_ + 1), led, sizeof(led));
}

// Addresses wrap: writing 2 bytes at 0xFFFF touches 0xFFFF, then 0x0000.
void Chip::Write(uint16_t address, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) registers_[static_cast<uint16_t>(address + i)] = data[i];
}

void Chip::Read(uint16_t address, uint8_t* data, size_t n) const {
  for (size_t i = 0; i < n; ++i) data[i] = registers_[static_cast<uint16_t>(address + i)];
}

// A direction that does not fit the request, or an unknown request, is stalled.
std::optional<uint32_t> Chip::Vendor(uint8_t request, bool device_to_host, uint16_t value, uint8_t* data,
                                     uint16_t length) {
  switch (request) {
    case uvc::kVendorReadRegisters:
      if (!device_to_host) return std::nullopt;
      Read(value, data, length);
      return length;
    case uvc::kVendorWriteRegisters:
      if (device_to_host) return std::nullopt;
      Write(value, data, length);
      return 0;
    case uvc::kVendorSectorTable: {
      if (!device_to_host) return std::nullopt;
      const uint8_t answer[3] = {Lo(sector_table_), Hi(sector_table_), 0};
      const uint32_t n = std::min<uint32_t>(length, 3);
      std::memcpy(data, answer, n);
      return n;
    }
    case uvc::kVendorReadRom:
      if (!device_to_host) return std::nullopt;
      // The offset is computed in uint32_t, so addresses below the ROM base or past its 8 bytes
      // read 0xFF. For example, value 0x9FFA with length 8 gives offsets 2 to 9, and the last two
      // bytes read 0xFF.
      for (uint16_t i = 0; i < length; ++i) {
        const uint32_t offset = uint32_t{value} + i - uvc::kRomIdentityAddress;
        data[i] = offset < rom_.size() ? rom_[offset] : 0xFF;
      }
      return length;
    default: return std::nullopt;
  }
}

// Any selector other than the register selector is handled as the command selector.
RequestOutcome Chip::Xu(uint8_t selector, uint8_t request, uint8_t* data, uint16_t length) {
  if (selector == uvc::kXuRegister) return RegisterSelector(request, data, length);
  return CommandSelector(request, data, length);
}

// SET_CUR: address (low, high), then 0x80 | n announces a read of n bytes, or n alone
// writes the n bytes that follow. GET_CUR: the address, the flags, the bytes read.
RequestOutcome Chip::RegisterSelector(uint8_t request, uint8_t* data, uint16_t length) {
  // The record has a 3-byte header (address, flags), which leaves 8 data bytes. The count is the
  // low 7 bits of the flags byte.
  if (length < uvc::kXuRegisterLength) return {uvc::kErrInvalidRequest, 0};
  const uint8_t room = uvc::kXuRegisterLength - 3;
  if (request == uvc::kSetCur) {
    const uint16_t address = Get16(data);
    const uint8_t count = data[2] & 0x7F;
    if (count > room) return {uvc::kErrOutOfRange, 0};
    if (data[2] & 0x80) {
      read_address_ = address;
      read_count_ = count;
    } else {
      Write(address, data + 3, count);
    }
    return {uvc::kErrNone, 0};
  }
  // Any request other than SET_CUR is answered as GET_CUR. The record is zero-filled, so bytes
  // past read_count_ read 0.
  std::memset(data, 0, uvc::kXuRegisterLength);
  Put16(data, read_address_);
  data[2] = static_cast<uint8_t>(0x80 | read_count_);
  Read(read_address_, data + 3, read_count_);
  return {uvc::kErrNone, uvc::kXuRegisterLength};
}

// SET_CUR: command, argument, value (low, high), 0, 0, read flag. A write with the read
// flag announces a read of that command; GET_CUR answers it with the command's value.
RequestOutcome Chip::CommandSelector(uint8_t request, uint8_t* data, uint16_t length) {
  if (length < uvc::kXuCommandLength) return {uvc::kErrInvalidRequest, 0};
  if (request == uvc::kSetCur) {
    const uint8_t command = data[0];
    if (command >= uvc::kCmdCount) return {uvc::kErrOutOfRange, 0};
    if (data[6] != 0) {
      read_command_ = command;
    } else {
      const bool byte_only = command == uvc::kCmdWbcAuto || command == uvc::kCmdPrivacy;
      // Auto and privacy keep only byte 2; the others take bytes 2 and 3 little-endian.
      commands_[command] = byte_only ? data[2] : Get16(data + 2);
      // Keeps the register copy of the LED mode equal to the command value.
      if (command == uvc::kCmdAuxLed && led_in_registers_) StoreLed();
    }
    return {uvc::kErrNone, 0};
  }
  // Answers the latched command, which is command 0 until a read is announced.
  std::memset(data, 0, uvc::kXuCommandLength);
  data[0] = read_command_;
  Put16(data + 2, commands_[read_command_]);
  return {uvc::kErrNone, uvc::kXuCommandLength};
}

}  // namespace camera
