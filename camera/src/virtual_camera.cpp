/*
 * Emulates a USB video-class camera on a simulated bus. The constructor builds descriptors from
 * the profile and parses them into a Layout. All mutable device state lives in one State, which
 * FreshState builds and Reset swaps in whole. Control requests pass Control's fault match, then
 * Dispatch routes them by request type to the Standard, Class or Vendor handlers, which read and
 * write State. Isochronous IN transfers go to the Stream on their endpoint, which draws on the
 * shared Media and Faults. Public entry points take mutex_, and the private handlers rely on it
 * being held.
 */
#include "camera/virtual_camera.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "bytes.h"
#include "chip.h"
#include "controls.h"
#include "faults.h"
#include "frame_source.h"
#include "layout.h"
#include "streaming.h"

namespace camera {
namespace {

using usbsim::ControlResult;
using usbsim::SetupPacket;

enum : uint8_t { kRecipientDevice = 0, kRecipientInterface = 1, kRecipientEndpoint = 2 };
enum : uint16_t { kFeatureEndpointHalt = 0, kFeatureRemoteWakeup = 1 };

// Copies at most wLength bytes and acks with the count actually copied, so a host asking for fewer
// bytes than the data holds gets a short reply.
ControlResult Copy(const uint8_t* bytes, size_t n, uint8_t* data, uint16_t length) {
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(n, length));
  std::memcpy(data, bytes, count);
  return usbsim::Ack(count);
}

ControlResult Copy(const std::vector<uint8_t>& bytes, uint8_t* data, uint16_t length) {
  return Copy(bytes.data(), bytes.size(), data, length);
}

// A length byte and type, then two bytes per character. The text is cut to 126 characters so that
// the length (2 + 2 × 126 = 254) fits in one byte; "AB" gives a 6-byte descriptor.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> d{0, uvc::kDescString};
  for (char c : text.substr(0, 126)) Append16(d, static_cast<uint8_t>(c));
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// A profile without transport-stream settings gets the default configuration.
TransportStreamConfig TransportStream(const Profile& p) {
  return p.descriptors.transport_stream.value_or(TransportStreamConfig{});
}

}  // namespace

// Everything that Reset returns to the plugged-in state; the descriptors and layout stay with
// VirtualCamera.
struct VirtualCamera::State {
  State(const Profile& profile, const Layout& layout)
      : layout(layout),
        chip(profile.chip),
        media(profile.source, TransportStream(profile)) {
    controls.Configure(layout, profile.controls);
    for (const StreamInterface& s : layout.streams)
      streams.emplace_back(s, StreamClock{profile.identity.high_speed, layout.clock_frequency});
    for (const UnitInfo& u : layout.units) {
      // The first extension unit with the maker GUID becomes the one whose chip selectors reach
      // the chip; later ones are handled as ordinary controls.
      if (u.type == UnitType::Extension && u.guid == uvc::kGuidMakerXu && !maker_xu) maker_xu = u.id;
    }
  }

  // Streams are made in the order of layout.streams.
  Stream* StreamOn(uint8_t interface) {
    // streams[i] was made from layout.streams[i], which is why the layout's interface numbers can
    // find the stream.
    for (size_t i = 0; i < streams.size(); ++i) {
      if (layout.streams[i].number == interface) return &streams[i];
    }
    return nullptr;
  }

  Stream* StreamAt(uint8_t endpoint) {
    for (Stream& s : streams) {
      if (s.endpoint() == endpoint) return &s;
    }
    return nullptr;
  }

  // Only GET_CUR and SET_CUR on the register or command selector of the maker unit reach the chip,
  // and only when the layout lists that selector; everything else goes to Controls.
  bool ChipSelector(uint8_t unit, uint8_t selector, uint8_t request) const {
    return maker_xu == unit && (selector == uvc::kXuRegister || selector == uvc::kXuCommand) &&
           (request == uvc::kGetCur || request == uvc::kSetCur) && layout.Unit(unit)->Has(selector);
  }

  // A reference into the VirtualCamera's Layout, so that Layout must outlive every State.
  const Layout& layout;  // the camera's, parsed once from its descriptors
  Controls controls;
  Chip chip;
  Media media;
  Faults faults;
  std::vector<Stream> streams;
  std::optional<uint8_t> maker_xu;
  // An interface never set reads as alternate 0, since operator[] inserts a zero.
  std::map<uint8_t, uint8_t> alternates;  // interface -> current alternate setting
  // An endpoint never set reads as not halted.
  std::map<uint8_t, bool> halted;         // endpoint -> halted
  uint8_t configuration = 0;
  uint8_t address = 0;
  bool remote_wakeup = false;
  bool suspended = false;
  uint32_t suspend_count = 0;
  uint8_t last_error = uvc::kErrNone;
  bool scene_darkened = false;
};

VirtualCamera::VirtualCamera(Profile profile)
    : profile_(std::move(profile)),
      descriptors_(BuildDescriptors(profile_)),
      layout_(std::make_unique<Layout>(ParseLayout(descriptors_.configuration, profile_.identity.high_speed))) {
  state_ = FreshState();
}

// The state of a camera just plugged in: the sensor's exposure value as the scene sets it.
std::unique_ptr<VirtualCamera::State> VirtualCamera::FreshState() const {
  auto state = std::make_unique<State>(profile_, *layout_);
  if (state->maker_xu) {
    const SceneConfig& scene = profile_.scene;
    // Dark and bright scenes use their own exposure; any other light uses the chip's default
    // value.
    const uint16_t v = scene.light == SceneLight::Dark     ? scene.dark_exposure
                       : scene.light == SceneLight::Bright ? scene.bright_exposure
                                                           : profile_.chip.exposure_value;
    // The value is written low byte first.
    state->controls.Force(*state->maker_xu, uvc::kXuExposureValue, {Lo(v), Hi(v)});
  }
  return state;
}

void VirtualCamera::Reset() {
  // The new state is built before the lock is taken; the old one leaves with fresh after the
  // lock_guard has released the mutex.
  std::unique_ptr<State> fresh = FreshState();
  std::lock_guard<std::mutex> lock(mutex_);
  state_.swap(fresh);
}

// A scene set to darken after N frames does so once the video stream has sent them.
void VirtualCamera::FollowScene(const Stream& stream) {
  const SceneConfig& scene = profile_.scene;
  // A negative dark_after turns darkening off, and scene_darkened makes it happen only once.
  // Without the maker unit there is no exposure to change. Called from IsochIn with the lock held.
  if (scene.dark_after < 0 || state_->scene_darkened || !state_->maker_xu) return;
  // With dark_after 100, darkening happens once frames_sent reaches 100.
  if (stream.frames_sent() < static_cast<uint32_t>(scene.dark_after)) return;
  state_->scene_darkened = true;
  state_->controls.Force(*state_->maker_xu, uvc::kXuExposureValue, {Lo(scene.dark_exposure), Hi(scene.dark_exposure)});
}

VirtualCamera::~VirtualCamera() = default;

usbsim::Speed VirtualCamera::BusSpeed() const {
  return profile_.identity.high_speed ? usbsim::Speed::High : usbsim::Speed::Full;
}

ControlResult VirtualCamera::Control(const SetupPacket& setup, uint8_t* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An Ack fault runs the request and adds the fault's delay. Any other handshake replaces the
  // request with no data, and a stall also sets the error code that the request-error-code control
  // reports.
  if (std::optional<RequestFault> fault = state_->faults.Match(setup)) {
    if (fault->handshake == usbsim::Handshake::Ack) {
      ControlResult r = Dispatch(setup, data);
      r.delay_us += fault->delay_us;
      return r;
    }
    if (fault->handshake == usbsim::Handshake::Stall) state_->last_error = fault->error_code;
    return {fault->handshake, 0, fault->delay_us};
  }
  return Dispatch(setup, data);
}

ControlResult VirtualCamera::Dispatch(const SetupPacket& setup, uint8_t* data) {
  // The request-type field of bmRequestType: 0 standard, 1 class, 2 vendor; the reserved value
  // stalls.
  switch (setup.Type()) {
    case 0: return Standard(setup, data);
    case 1: return Class(setup, data);
    case 2: return Vendor(setup, data);
    default: return usbsim::Stall();
  }
}

ControlResult VirtualCamera::Standard(const SetupPacket& s, uint8_t* data) {
  State& st = *state_;
  const uint8_t interface = static_cast<uint8_t>(s.wIndex & 0xFF);
  switch (s.bRequest) {
    case usbsim::kGetDescriptor: return GetDescriptor(s, data);
    case usbsim::kSetAddress:
      // A USB address has 7 bits.
      st.address = static_cast<uint8_t>(s.wValue & 0x7F);
      return usbsim::Ack();
    case usbsim::kSetConfiguration: {
      const uint8_t value = static_cast<uint8_t>(s.wValue & 0xFF);
      // Zero unconfigures; any value other than the layout's configuration stalls.
      if (value != 0 && value != st.layout.configuration_value) return usbsim::Stall();
      SetConfiguration(value);
      return usbsim::Ack();
    }
    case usbsim::kGetConfiguration: return Copy(&st.configuration, 1, data, s.wLength);
    case usbsim::kSetInterface: {
      const uint8_t alternate = static_cast<uint8_t>(s.wValue & 0xFF);
      // Needs a configuration and an alternate that the layout has. The stream on that interface,
      // if any, switches with it.
      if (st.configuration == 0 || !st.layout.HasAlternate(interface, alternate)) return usbsim::Stall();
      st.alternates[interface] = alternate;
      if (Stream* stream = st.StreamOn(interface)) stream->SetAlternate(alternate);
      return usbsim::Ack();
    }
    case usbsim::kGetInterface: {
      // Whether alternate 0 exists tests whether the interface exists at all.
      if (st.configuration == 0 || !st.layout.HasAlternate(interface, 0)) return usbsim::Stall();
      const uint8_t alternate = st.alternates[interface];
      return Copy(&alternate, 1, data, s.wLength);
    }
    case usbsim::kGetStatus: {
      uint8_t status[2] = {0, 0};
      // Device status bit 1 is remote wakeup and endpoint bit 0 is halt; an interface gets two
      // zero bytes.
      if (s.Recipient() == kRecipientDevice) status[0] = st.remote_wakeup ? 0x02 : 0x00;
      if (s.Recipient() == kRecipientEndpoint) status[0] = st.halted[static_cast<uint8_t>(s.wIndex)] ? 1 : 0;
      return Copy(status, 2, data, s.wLength);
    }
    case usbsim::kClearFeature:
    case usbsim::kSetFeature: {
      const bool set = s.bRequest == usbsim::kSetFeature;
      // Only these two feature and recipient pairs are accepted; all others stall.
      if (s.Recipient() == kRecipientDevice && s.wValue == kFeatureRemoteWakeup) st.remote_wakeup = set;
      else if (s.Recipient() == kRecipientEndpoint && s.wValue == kFeatureEndpointHalt)
        st.halted[static_cast<uint8_t>(s.wIndex)] = set;
      else return usbsim::Stall();
      return usbsim::Ack();
    }
    default: return usbsim::Stall();
  }
}

ControlResult VirtualCamera::GetDescriptor(const SetupPacket& s, uint8_t* data) {
  const uint8_t type = static_cast<uint8_t>(s.wValue >> 8);
  const uint8_t index = static_cast<uint8_t>(s.wValue & 0xFF);
  switch (type) {
    case uvc::kDescDevice: return Copy(descriptors_.device, data, s.wLength);
    case uvc::kDescConfiguration:
      // Only configuration index 0 exists.
      if (index != 0) break;
      return Copy(descriptors_.configuration, data, s.wLength);
    case uvc::kDescString:
      if (index == 0) return Copy({4, uvc::kDescString, 0x09, 0x04}, data, s.wLength);
      // String index n reads strings[n-1]; indexes past the list stall.
      if (index > descriptors_.strings.size()) break;
      return Copy(StringDescriptor(descriptors_.strings[index - 1]), data, s.wLength);
    case uvc::kDescDeviceQualifier:
      // Only a high-speed device answers for a device qualifier; a full-speed one stalls.
      if (!profile_.identity.high_speed) break;
      return Copy({10, uvc::kDescDeviceQualifier, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 1, 0}, data, s.wLength);
    default: break;
  }
  return usbsim::Stall();
}

// wIndex holds the interface (low byte) and entity (high byte), and wValue's high byte holds the
// selector. Bit 7 of bRequest marks a GET, which must agree with the setup's direction.
ControlResult VirtualCamera::Class(const SetupPacket& s, uint8_t* data) {
  State& st = *state_;
  const uint8_t interface = static_cast<uint8_t>(s.wIndex & 0xFF);
  const uint8_t entity = static_cast<uint8_t>(s.wIndex >> 8);
  const uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
  const bool get = (s.bRequest & 0x80) != 0;
  // Invalid unit is what remains when no branch applies: an entity not in the layout, a nonzero
  // entity on a streaming interface, or an interface that is neither.
  RequestOutcome outcome{uvc::kErrInvalidUnit, 0};
  if (s.Recipient() != kRecipientInterface || get != s.DeviceToHost()) {
    outcome.error = uvc::kErrInvalidRequest;
  } else if (interface == st.layout.control_interface && entity == 0) {
    return ControlInterface(s, data);
  } else if (interface == st.layout.control_interface) {
    const UnitInfo* unit = st.layout.Unit(entity);
    // A unit whose type is zero answers with invalid control.
    if (unit != nullptr && unit->type) {
      outcome = st.ChipSelector(entity, selector, s.bRequest)
                    ? st.chip.Xu(selector, s.bRequest, data, s.wLength)
                    : st.controls.Request(entity, selector, s.bRequest, data, s.wLength);
    } else if (unit != nullptr) {
      outcome.error = uvc::kErrInvalidControl;
    }
  } else if (Stream* stream = st.StreamOn(interface); stream != nullptr && entity == 0) {
    outcome = stream->Request(selector, s.bRequest, data, s.wLength);
  }
  // Every class request records its error, kErrNone on success, except those that ControlInterface
  // handles.
  st.last_error = outcome.error;
  return outcome.error == uvc::kErrNone ? usbsim::Ack(outcome.length) : usbsim::Stall();
}

// Controls of the video-control interface itself: only the request error code.
ControlResult VirtualCamera::ControlInterface(const SetupPacket& s, uint8_t* data) {
  State& st = *state_;
  const uint8_t selector = static_cast<uint8_t>(s.wValue >> 8);
  uint8_t error = uvc::kErrInvalidControl;
  if (selector == uvc::kVcRequestErrorCode) {
    // GET_CUR returns before last_error is written, so reading the code does not replace it.
    if (s.bRequest == uvc::kGetCur) return Copy(&st.last_error, 1, data, s.wLength);
    if (s.bRequest == uvc::kGetInfo) return Copy({uvc::kInfoGet}, data, s.wLength);
    // Other requests on this selector give invalid request; other selectors fall through with
    // invalid control.
    error = uvc::kErrInvalidRequest;
  }
  st.last_error = error;
  return usbsim::Stall();
}

ControlResult VirtualCamera::Vendor(const SetupPacket& s, uint8_t* data) {
  // The chip returns a byte count to ack, or nothing to stall.
  const std::optional<uint32_t> n = state_->chip.Vendor(s.bRequest, s.DeviceToHost(), s.wValue, data, s.wLength);
  return n ? usbsim::Ack(*n) : usbsim::Stall();
}

// Any configuration change, including to 0, drops the alternates and halts and returns each stream
// to alternate 0.
void VirtualCamera::SetConfiguration(uint8_t value) {
  State& st = *state_;
  st.configuration = value;
  st.alternates.clear();
  st.halted.clear();
  for (Stream& s : st.streams) s.SetAlternate(0);
}

usbsim::IsoPacketResult VirtualCamera::IsochIn(uint8_t endpoint, uint32_t frame, uint8_t* data, uint32_t max_length) {
  std::lock_guard<std::mutex> lock(mutex_);
  State& st = *state_;
  Stream* stream = st.StreamAt(endpoint);
  // An empty result means no data this frame: the device is suspended or unconfigured, or the
  // endpoint is unknown or halted.
  if (st.suspended || st.configuration == 0 || stream == nullptr || st.halted[endpoint]) return {};
  usbsim::IsoPacketResult result = stream->Packet(frame, data, max_length, st.media, st.faults);
  // Runs after the packet, so a frame just completed counts toward darkening.
  FollowScene(*stream);
  return result;
}

void VirtualCamera::Suspend(bool suspended) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an entry into suspend is counted; a repeated Suspend(true) does not count again.
  if (suspended && !state_->suspended) ++state_->suspend_count;
  state_->suspended = suspended;
}

void VirtualCamera::AddRequestFault(const RequestFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->faults.Add(fault);
}

void VirtualCamera::AddPacketFault(PacketFault kind, uint32_t count, uint32_t skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->faults.AddPacket(kind, count, skip);
}

void VirtualCamera::CutJpeg(uint32_t keep_bytes, uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->faults.CutJpeg(keep_bytes, frames);
}

void VirtualCamera::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->faults.Clear();
}

void VirtualCamera::SetExposureValue(uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a maker unit the call does nothing.
  if (state_->maker_xu) state_->controls.Force(*state_->maker_xu, uvc::kXuExposureValue, {Lo(value), Hi(value)});
}

std::vector<int64_t> VirtualCamera::ControlValue(uint8_t unit, uint8_t selector) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->controls.Current(unit, selector);
}

uint16_t VirtualCamera::ChipCommandValue(uint8_t command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->chip.Command(command);
}

uint8_t VirtualCamera::ChipRegister(uint16_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->chip.Register(address);
}

CameraStatus VirtualCamera::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const State& st = *state_;
  // Frame and still counts are summed over all streams.
  CameraStatus status{st.configuration, st.suspended, st.suspend_count, st.last_error, 0, 0};
  for (const Stream& s : st.streams) {
    status.frames_sent += s.frames_sent();
    status.stills_sent += s.stills_sent();
  }
  return status;
}

}  // namespace camera
