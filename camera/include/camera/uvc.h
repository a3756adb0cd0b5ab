// USB Video Class numbers the camera speaks: descriptor types and subtypes, class request
// codes, control selectors, payload header bits, request error codes, and the maker's
// extension unit.
#pragma once

#include <array>
#include <cstdint>

namespace camera::uvc {

using Guid = std::array<uint8_t, 16>;  // as laid out on the wire (little-endian fields)

// Descriptor types.
enum : uint8_t {
  kDescDevice = 0x01,
  kDescConfiguration = 0x02,
  kDescString = 0x03,
  kDescInterface = 0x04,
  kDescEndpoint = 0x05,
  kDescDeviceQualifier = 0x06,
  kDescInterfaceAssociation = 0x0B,
  kDescCsInterface = 0x24,
  kDescCsEndpoint = 0x25,
};

// Interface class and subclasses.
enum : uint8_t { kClassVideo = 0x0E, kSubclassControl = 0x01, kSubclassStreaming = 0x02, kSubclassCollection = 0x03 };

// Video-control interface descriptor subtypes.
enum : uint8_t {
  kVcHeader = 0x01,
  kVcInputTerminal = 0x02,
  kVcOutputTerminal = 0x03,
  kVcSelectorUnit = 0x04,
  kVcProcessingUnit = 0x05,
  kVcExtensionUnit = 0x06,
};

// Video-streaming interface descriptor subtypes.
enum : uint8_t {
  kVsInputHeader = 0x01,
  kVsStillImageFrame = 0x03,
  kVsFormatUncompressed = 0x04,
  kVsFrameUncompressed = 0x05,
  kVsFormatMjpeg = 0x06,
  kVsFrameMjpeg = 0x07,
  kVsFormatMpeg2Ts = 0x0A,
  kVsColorFormat = 0x0D,
  kVsFormatFrameBased = 0x10,
  kVsFrameFrameBased = 0x11,
};

// Terminal types.
enum : uint16_t { kTtStreaming = 0x0101, kItCamera = 0x0201 };

// Class-specific request codes.
enum : uint8_t {
  kSetCur = 0x01,
  kGetCur = 0x81,
  kGetMin = 0x82,
  kGetMax = 0x83,
  kGetRes = 0x84,
  kGetLen = 0x85,
  kGetInfo = 0x86,
  kGetDef = 0x87,
};

// Video-control interface controls (entity 0).
enum : uint8_t { kVcVideoPowerMode = 0x01, kVcRequestErrorCode = 0x02 };

// Video-streaming interface controls.
enum : uint8_t {
  kVsProbe = 0x01,
  kVsCommit = 0x02,
  kVsStillProbe = 0x03,
  kVsStillCommit = 0x04,
  kVsStillTrigger = 0x05,
  kVsStreamErrorCode = 0x06,
};

// Camera terminal control selectors.
enum : uint8_t {
  kCtScanningMode = 0x01,
  kCtAeMode = 0x02,
  kCtAePriority = 0x03,
  kCtExposureAbsolute = 0x04,
  kCtExposureRelative = 0x05,
  kCtFocusAbsolute = 0x06,
  kCtFocusRelative = 0x07,
  kCtFocusAuto = 0x08,
  kCtIrisAbsolute = 0x09,
  kCtIrisRelative = 0x0A,
  kCtZoomAbsolute = 0x0B,
  kCtZoomRelative = 0x0C,
  kCtPanTiltAbsolute = 0x0D,
  kCtPanTiltRelative = 0x0E,
  kCtRollAbsolute = 0x0F,
  kCtRollRelative = 0x10,
  kCtPrivacy = 0x11,
};

// Processing unit control selectors.
enum : uint8_t {
  kPuBacklightCompensation = 0x01,
  kPuBrightness = 0x02,
  kPuContrast = 0x03,
  kPuGain = 0x04,
  kPuPowerLineFrequency = 0x05,
  kPuHue = 0x06,
  kPuSaturation = 0x07,
  kPuSharpness = 0x08,
  kPuGamma = 0x09,
  kPuWhiteBalanceTemperature = 0x0A,
  kPuWhiteBalanceTemperatureAuto = 0x0B,
  kPuWhiteBalanceComponent = 0x0C,
  kPuWhiteBalanceComponentAuto = 0x0D,
  kPuDigitalMultiplier = 0x0E,
  kPuDigitalMultiplierLimit = 0x0F,
  kPuHueAuto = 0x10,
  kPuAnalogVideoStandard = 0x11,
  kPuAnalogLockStatus = 0x12,
};

// Request error codes answered by the request error code control.
enum : uint8_t {
  kErrNone = 0x00,
  kErrNotReady = 0x01,
  kErrWrongState = 0x02,
  kErrPower = 0x03,
  kErrOutOfRange = 0x04,
  kErrInvalidUnit = 0x05,
  kErrInvalidControl = 0x06,
  kErrInvalidRequest = 0x07,
  kErrInvalidValueWithinRange = 0x08,
  kErrUnknown = 0xFF,
};

// GET_INFO bits.
enum : uint8_t {
  kInfoGet = 0x01,
  kInfoSet = 0x02,
  kInfoDisabledByAuto = 0x04,
  kInfoAutoUpdate = 0x08,
  kInfoAsync = 0x10,
};

// Payload header bmHeaderInfo bits.
enum : uint8_t {
  kHdrFid = 0x01,
  kHdrEof = 0x02,
  kHdrPts = 0x04,
  kHdrScr = 0x08,
  kHdrStill = 0x20,
  kHdrError = 0x40,
  kHdrEoh = 0x80,
};

inline constexpr uint32_t kPayloadHeaderLength = 12;
inline constexpr uint32_t kProbeLength = 34;       // UVC 1.1 probe/commit record
inline constexpr uint32_t kProbeLength10 = 26;     // the UVC 1.0 prefix hosts may send
inline constexpr uint32_t kStillProbeLength = 11;

// Format GUIDs (the FourCC in the first four bytes).
inline constexpr Guid kGuidYuy2 = {'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr Guid kGuidNv12 = {'N', 'V', '1', '2', 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
inline constexpr Guid kGuidH264 = {'H', '2', '6', '4', 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The maker's extension unit {28F03370-6311-4A2E-BA2C-6890EB334016}.
inline constexpr Guid kGuidMakerXu = {0x70, 0x33, 0xF0, 0x28, 0x11, 0x63, 0x2E, 0x4A,
                                      0xBA, 0x2C, 0x68, 0x90, 0xEB, 0x33, 0x40, 0x16};

// Selectors of the maker's extension unit.
enum : uint8_t { kXuRegister = 0x03, kXuCommand = 0x06, kXuExposureValue = 0x09 };
inline constexpr uint8_t kXuRegisterLength = 11;
inline constexpr uint8_t kXuCommandLength = 7;

// Commands of the extension unit's command selector.
enum : uint8_t {
  kCmdAuxLed = 0,
  kCmdWbcBlue = 1,
  kCmdWbcRed = 2,
  kCmdWbcAuto = 3,
  kCmdPrivacy = 4,
  kCmdWbcGreen = 5,
  kCmdCount = 6,
};

// Vendor requests of the chip.
enum : uint8_t {
  kVendorReadRegisters = 0x00,
  kVendorReadRom = 0x04,
  kVendorWriteRegisters = 0x08,
  kVendorSectorTable = 0x09,
};
inline constexpr uint16_t kRegChipId = 0x101F;
inline constexpr uint16_t kRegTransferMode = 0x130D;  // bit 7: large transfers
inline constexpr uint16_t kRomIdentityAddress = 0x9FF8;

}  // namespace camera::uvc
