// The handset's modem function as a CDC ACM device: its class requests, its
// notifications, the padded-framing variant's vendor requests and the data
// path of its bulk pipes.
#include <algorithm>

#include "handset/handset_device.h"

namespace tq58::devices {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kClassOut = 0x21; // class, interface, host to device
constexpr uint8_t kClassIn = 0xA1;  // class, interface, device to host
constexpr uint8_t kVendorIn = 0xC0; // vendor, device, device to host
constexpr uint8_t kVendorNotification = 0xC1;

constexpr uint8_t kSetCommFeature = 0x02;
constexpr uint8_t kGetCommFeature = 0x03;
constexpr uint8_t kClearCommFeature = 0x04;
constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kGetLineCoding = 0x21;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;
constexpr uint16_t kAbstractState = 0x0001;

constexpr uint8_t kSerialStateNotification = 0x20;

constexpr uint8_t kFramingProbe = 0xFE;
constexpr uint8_t kFramingEnd = 0xFF;
constexpr uint8_t kBytePaddingQuery = 0x81;
constexpr uint8_t kFramingProbeOk[4] = {'B', 'T', 'S', 'T'};

Bytes notification(uint8_t requestType, uint8_t code, uint16_t wValue, uint16_t wIndex, const Bytes &data)
{
    Bytes bytes(8 + data.size());
    bytes[0] = requestType;
    bytes[1] = code;
    bytes[2] = static_cast<uint8_t>(wValue);
    bytes[3] = static_cast<uint8_t>(wValue >> 8);
    bytes[4] = static_cast<uint8_t>(wIndex);
    bytes[5] = static_cast<uint8_t>(wIndex >> 8);
    bytes[6] = static_cast<uint8_t>(data.size());
    bytes[7] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), bytes.begin() + 8);
    return bytes;
}

Bytes word(uint16_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
}

UsbDeviceReply stall()
{
    return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
}

UsbDeviceReply reply(Bytes bytes, uint16_t wLength)
{
    bytes.resize(std::min<size_t>(bytes.size(), wLength));
    return UsbDeviceReply::ok(std::move(bytes));
}

} // namespace

void HandsetDevice::installModemRequests()
{
    const uint16_t modem = layout_.modemControlInterface;
    auto capable = [this](uint8_t bit) { return (options_.acm.capabilities & bit) != 0; };
    onControl(ControlMatch{.bmRequestType = kClassOut, .bRequest = kSetLineCoding, .wIndex = modem},
              [this, capable](const UsbSetupPacket &, std::span<const uint8_t> out) {
                  if (!capable(kAcmLineRequests) || out.size() < 7)
                      return stall();
                  lineCoding_.assign(out.begin(), out.begin() + 7);
                  return UsbDeviceReply::ok();
              });
    onControl(ControlMatch{.bmRequestType = kClassIn, .bRequest = kGetLineCoding, .wIndex = modem},
              [this, capable](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (!capable(kAcmLineRequests))
                      return stall();
                  return reply(lineCoding_, setup.wLength);
              });
    // Raising DTR makes the modem report DCD and DSR in a SERIAL_STATE
    // notification, dropping it clears them.
    onControl(ControlMatch{.bmRequestType = kClassOut, .bRequest = kSetControlLineState, .wIndex = modem},
              [this, capable](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (!capable(kAcmLineRequests))
                      return stall();
                  bool dtrChanged = ((setup.wValue ^ controlLineState_) & 0x1) != 0;
                  controlLineState_ = setup.wValue;
                  if (dtrChanged) {
                      uint16_t lines = (controlLineState_ & 0x1) ? kSerialStateDcd | kSerialStateDsr : 0;
                      pushSerialState(
                          static_cast<uint16_t>((serialState_ & ~(kSerialStateDcd | kSerialStateDsr)) | lines));
                  }
                  return UsbDeviceReply::ok();
              });
    onControl(ControlMatch{.bmRequestType = kClassOut, .bRequest = kSendBreak, .wIndex = modem},
              [this, capable](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (!capable(kAcmSendBreak))
                      return stall();
                  breakState_ = setup.wValue;
                  return UsbDeviceReply::ok();
              });
}

// Only ABSTRACT_STATE is a feature of this modem; the requests are there
// when bmCapabilities says so.
void HandsetDevice::installCommFeatureRequests()
{
    const uint16_t modem = layout_.modemControlInterface;
    auto feature = [this](const UsbSetupPacket &setup) {
        return (options_.acm.capabilities & kAcmCommFeatures) != 0 && setup.wValue == kAbstractState;
    };
    onControl(ControlMatch{.bmRequestType = kClassIn, .bRequest = kGetCommFeature, .wIndex = modem},
              [this, feature](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (!feature(setup))
                      return stall();
                  return reply(word(abstractState_), setup.wLength);
              });
    onControl(ControlMatch{.bmRequestType = kClassOut, .bRequest = kSetCommFeature, .wIndex = modem},
              [this, feature](const UsbSetupPacket &setup, std::span<const uint8_t> out) {
                  if (!feature(setup) || out.size() < 2)
                      return stall();
                  abstractState_ = static_cast<uint16_t>(out[0] | (out[1] << 8));
                  return UsbDeviceReply::ok();
              });
    onControl(ControlMatch{.bmRequestType = kClassOut, .bRequest = kClearCommFeature, .wIndex = modem},
              [this, feature](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (!feature(setup))
                      return stall();
                  abstractState_ = options_.acm.abstractState;
                  return UsbDeviceReply::ok();
              });
}

// The framing probe switches the padded framing on when the handset gave
// "BTST", the framing end switches it off; the byte padding query (wValue
// 1, wIndex the communication interface) agrees on the padding until the
// next query or bus reset.
void HandsetDevice::installFramingRequests()
{
    onControl(ControlMatch{.bmRequestType = kVendorIn, .bRequest = kFramingProbe},
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  const Bytes &answer = options_.acm.framingProbeAnswer;
                  framingOn_ = setup.wLength >= 4 && std::equal(answer.begin(), answer.end(),
                                                                std::begin(kFramingProbeOk), std::end(kFramingProbeOk));
                  return reply(answer, setup.wLength);
              });
    onControl(ControlMatch{.bmRequestType = kVendorIn, .bRequest = kFramingEnd},
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  framingOn_ = false;
                  return reply(Bytes(4, 0x00), setup.wLength);
              });
    onControl(ControlMatch{.bmRequestType = kVendorIn, .bRequest = kBytePaddingQuery},
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  if (setup.wValue != 1 || setup.wIndex != layout_.modemControlInterface || setup.wLength < 1)
                      return stall();
                  bytePaddingOn_ = options_.acm.bytePaddingAnswer == 0x01;
                  return reply({options_.acm.bytePaddingAnswer}, setup.wLength);
              });
}

void HandsetDevice::pushSerialState(uint16_t state)
{
    serialState_ = state;
    pushIn(layout_.modemNotifyIn,
           notification(kClassIn, kSerialStateNotification, 0, layout_.modemControlInterface, word(state)));
}

void HandsetDevice::setCarrier(bool on)
{
    pushSerialState(static_cast<uint16_t>(on ? serialState_ | kSerialStateDcd : serialState_ & ~kSerialStateDcd));
}

void HandsetDevice::setDataSetReady(bool on)
{
    pushSerialState(static_cast<uint16_t>(on ? serialState_ | kSerialStateDsr : serialState_ & ~kSerialStateDsr));
}

// bRingSignal is an event, not a line: it is set in one notification only.
void HandsetDevice::ring()
{
    pushIn(layout_.modemNotifyIn, notification(kClassIn, kSerialStateNotification, 0, layout_.modemControlInterface,
                                               word(serialState_ | kSerialStateRing)));
}

// A SERIAL_STATE whose first data word would raise DCD, DSR and ring: a host
// that took it whole would show it.
void HandsetDevice::pushOversizeNotification(uint16_t wLength)
{
    Bytes data(wLength, 0xEE);
    if (wLength >= 2) {
        data[0] = kSerialStateDcd | kSerialStateDsr | kSerialStateRing;
        data[1] = 0x00;
    }
    pushIn(layout_.modemNotifyIn,
           notification(kClassIn, kSerialStateNotification, 0, layout_.modemControlInterface, data));
}

void HandsetDevice::pushVendorNotification(uint8_t code, uint16_t wValue, std::vector<uint8_t> data)
{
    pushIn(layout_.modemNotifyIn, notification(kVendorNotification, code, wValue, layout_.modemControlInterface, data));
}

// With byte padding agreed, a transfer that would end one or two bytes
// after a packet boundary gets the four padding bytes behind it.
void HandsetDevice::pushModemData(std::vector<uint8_t> bytes)
{
    const size_t packet = options_.bulkPacketSize;
    if (bytePaddingOn_ && packet != 0) {
        size_t tail = bytes.size() % packet;
        if (tail == 1 || tail == 2)
            bytes.insert(bytes.end(), kBytePadding.begin(), kBytePadding.end());
    }
    pushIn(layout_.modemDataIn, std::move(bytes));
}

// Each group of a framed transfer is two pad bytes and two data bytes; the
// last group may hold one data byte. A group without its pad bytes counts
// as a framing error, its data is kept.
std::vector<uint8_t> HandsetDevice::deframe(std::span<const uint8_t> data)
{
    Bytes bytes;
    size_t at = 0;
    while (at < data.size()) {
        size_t group = std::min<size_t>(4, data.size() - at);
        if (group < 3 || data[at] != kFramingPadByte || data[at + 1] != kFramingPadByte)
            ++framingErrors_;
        for (size_t i = 2; i < group; ++i)
            bytes.push_back(data[at + i]);
        at += group;
    }
    return bytes;
}

void HandsetDevice::takeModemData(std::span<const uint8_t> data)
{
    Bytes bytes = framingOn_ ? deframe(data) : Bytes(data.begin(), data.end());
    modemData_.insert(modemData_.end(), bytes.begin(), bytes.end());
    if (options_.answerAtCommands)
        answerAt(bytes);
    else if (!bytes.empty())
        pushModemData(std::move(bytes));
}

tq58::usb::UsbDeviceReply HandsetDevice::outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data)
{
    tq58::usb::UsbDeviceReply result = ScriptableDevice::outTransfer(endpointAddress, data);
    if (endpointAddress == layout_.modemDataOut && !result.pending && !result.neverCompletes &&
        result.status == USBD_STATUS_SUCCESS) {
        size_t taken = result.accepted ? std::min<size_t>(*result.accepted, data.size()) : data.size();
        takeModemData(data.first(taken));
    }
    return result;
}

void HandsetDevice::busReset()
{
    ScriptableDevice::busReset();
    resetModem();
}

// The modem's state at power-up and after a bus reset; the line coding
// stays as the host last set it.
void HandsetDevice::resetModem()
{
    controlLineState_ = 0;
    atLine_.clear();
    atEcho_ = options_.at.echo;
    abstractState_ = options_.acm.abstractState;
    serialState_ = 0;
    breakState_ = 0;
    framingOn_ = false;
    bytePaddingOn_ = false;
    mcpcActive_ = false;
    mcpcLink_ = 0;
    mcpcMode_ = 0;
    mcpcSelectedMode_ = 0;
}

} // namespace tq58::devices
