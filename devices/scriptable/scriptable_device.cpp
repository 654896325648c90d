/*
 * Models a USB device whose answers are scripted through descriptors, control handlers, queued IN
 * messages and faults. Control requests, IN packets and OUT transfers follow the same path: a
 * device marked gone fails at once, then a waiting fault may replace or reshape the answer, and
 * otherwise the normal answer is given. The endpoint table holds the queues, faults, halt flags
 * and received data that these paths share. pushIn fills a queue and tells the link, and inPacket
 * drains it packet by packet. The helpers at the end build the descriptor bytes that the
 * constructor takes and the standard requests search.
 */
#include "scriptable/scriptable_device.h"

#include <algorithm>

namespace tq58::devices {

namespace {

constexpr uint8_t kOversizeFill = 0xEE;

// Calls fn(descriptor pointer, length) for each descriptor of a configuration
// that lies wholly inside it.
template <typename Fn>
void forEachDescriptor(const std::vector<uint8_t> &config, Fn fn)
{
    size_t at = 0;
    while (at + 2 <= config.size()) {
        uint8_t length = config[at];
        // A length below 2 would stall the walk or hide the type byte, and one past the end would
        // let fn read outside the buffer. Callbacks can therefore rely on two bytes, but must
        // check the length before reading further fields.
        if (length < 2 || at + length > config.size())
            break;
        fn(&config[at], length);
        at += length;
    }
}

// Shortens the data when needed but never pads it.
UsbDeviceReply cut(UsbDeviceReply reply, size_t length)
{
    if (reply.data.size() > length)
        reply.data.resize(length);
    return reply;
}

}  // namespace

// A field left unset matches any value, so a match with no fields set takes every request.
bool ControlMatch::matches(const UsbSetupPacket &setup) const
{
    return (!bmRequestType || *bmRequestType == setup.bmRequestType) && (!bRequest || *bRequest == setup.bRequest) &&
           (!wValue || *wValue == setup.wValue) && (!wIndex || *wIndex == setup.wIndex);
}

ScriptableDevice::ScriptableDevice(std::vector<uint8_t> deviceDescriptor, std::vector<std::vector<uint8_t>> configurations)
    : deviceDescriptor_(std::move(deviceDescriptor)), configurations_(std::move(configurations))
{
}

// Index 0 is of no use here, because a request for string 0 is answered with the language list.
void ScriptableDevice::setString(uint8_t index, const std::u16string &text, uint16_t languageId)
{
    strings_[{index, languageId}] = text;
}

void ScriptableDevice::setLanguages(std::vector<uint16_t> languageIds) { languages_ = std::move(languageIds); }

// Raw bytes win over the built descriptor with the same key. The language must equal the request's
// wIndex, which is normally 0 for descriptors other than strings.
void ScriptableDevice::setRawDescriptor(uint8_t type, uint8_t index, uint16_t languageId, std::vector<uint8_t> bytes)
{
    rawDescriptors_[{type, index, languageId}] = std::move(bytes);
}

// Handlers are searched from the newest back, so a later registration overrides an earlier one
// that matches the same request.
void ScriptableDevice::onControl(ControlMatch match, ControlHandler handler)
{
    handlers_.emplace_back(match, std::move(handler));
}

// Unlike handlers, control faults are searched oldest first.
void ScriptableDevice::failControl(ControlMatch match, UsbFault fault) { controlFaults_.push_back({match, fault}); }

// Faults on one endpoint queue up: the front one must be used up before the next takes effect.
void ScriptableDevice::failEndpoint(uint8_t endpointAddress, UsbFault fault)
{
    endpoint(endpointAddress).faults.push_back(fault);
}

void ScriptableDevice::setGone(bool gone) { gone_ = gone; }

// An endpoint that a stall fault has already halted stays halted; clearing the halt feature,
// selecting a configuration or a bus reset ends that.
void ScriptableDevice::clearFaults()
{
    controlFaults_.clear();
    for (auto &[address, ep] : endpoints_)
        ep.faults.clear();
    gone_ = false;
}

// The message is queued before the link is told, so a link that polls from within the callback
// finds it.
void ScriptableDevice::pushIn(uint8_t endpointAddress, std::vector<uint8_t> message)
{
    endpoint(endpointAddress).messages.push_back(std::move(message));
    if (wakeOnActivity_)
        signalRemoteWake();
    notifyReady(endpointAddress);
}

// Returns false and does nothing unless the device is suspended and has a link.
bool ScriptableDevice::signalRemoteWake()
{
    if (!suspended_ || link_ == nullptr)
        return false;
    link_->remoteWake();
    return true;
}

void ScriptableDevice::loopBack(uint8_t outEndpoint, uint8_t inEndpoint) { endpoint(outEndpoint).loopTo = inEndpoint; }

// Joins the transfers in order of arrival, losing their borders; receivedTransfers keeps them.
std::vector<uint8_t> ScriptableDevice::received(uint8_t endpointAddress) const
{
    std::vector<uint8_t> all;
    auto it = endpoints_.find(endpointAddress);
    if (it != endpoints_.end())
        for (const auto &transfer : it->second.received)
            all.insert(all.end(), transfer.begin(), transfer.end());
    return all;
}

const std::vector<std::vector<uint8_t>> &ScriptableDevice::receivedTransfers(uint8_t endpointAddress) const
{
    // The function returns a reference, so the empty result for an unused endpoint needs an object
    // that outlives the call.
    static const std::vector<std::vector<uint8_t>> none;
    auto it = endpoints_.find(endpointAddress);
    return it == endpoints_.end() ? none : it->second.received;
}

void ScriptableDevice::holdOut(uint8_t endpointAddress, bool hold)
{
    endpoint(endpointAddress).holdOut = hold;
    // Transfers refused during the hold were not recorded, so the link has to be told that it can
    // try again.
    if (!hold)
        notifyReady(endpointAddress);
}

bool ScriptableDevice::endpointHalted(uint8_t endpointAddress) const
{
    auto it = endpoints_.find(endpointAddress);
    return it != endpoints_.end() && it->second.halted;
}

uint8_t ScriptableDevice::alternateSetting(uint8_t interfaceNumber) const
{
    auto it = alternateSettings_.find(interfaceNumber);
    return it == alternateSettings_.end() ? 0 : it->second;
}

// Without a link nothing is signalled, but queued messages stay in place for a later inPacket
// call.
void ScriptableDevice::notifyReady(uint8_t endpointAddress)
{
    if (link_)
        link_->endpointReady(endpointAddress);
}

std::optional<UsbDeviceReply> ScriptableDevice::applyFault(UsbFault &fault, UsbDeviceReply normal, bool onEndpoint,
                                                           Endpoint *ep)
{
    using Kind = UsbFault::Kind;
    switch (fault.kind) {
    case Kind::Stall:
        // The halt outlasts the fault: with a count of 1, later transfers still stall until the
        // halt is cleared. Control requests pass no endpoint, so there the stall affects a single
        // request.
        if (onEndpoint && ep)
            ep->halted = true;
        return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
    case Kind::DeviceGone:
        return UsbDeviceReply::failed(USBD_STATUS_DEVICE_GONE);
    case Kind::NotResponding:
        return UsbDeviceReply::failed(USBD_STATUS_DEV_NOT_RESPONDING);
    case Kind::NeverCompletes: {
        UsbDeviceReply reply;
        reply.pending = true;
        reply.neverCompletes = true;
        return reply;
    }
    case Kind::ShortReply:
        // Here the length is the most that is kept. OUT replies carry no data, so for them
        // outTransfer has already applied the limit to the bytes it takes.
        return cut(std::move(normal), fault.length);
    case Kind::OversizeReply:
        // Here the length is the number of extra bytes, not the total: a 4-byte answer with a
        // length of 3 becomes 7 bytes.
        normal.data.insert(normal.data.end(), fault.length, kOversizeFill);
        return normal;
    case Kind::DataUnderrun: {
        // The shortened data is still delivered, together with the error status.
        UsbDeviceReply reply = cut(std::move(normal), fault.length);
        reply.status = USBD_STATUS_DATA_UNDERRUN;
        return reply;
    }
    case Kind::Status: {
        UsbDeviceReply reply = UsbDeviceReply::failed(fault.usbdStatus);
        reply.ntStatus = fault.ntStatus;
        return reply;
    }
    }
    return std::nullopt;
}

// Applies the first fault of the list, if any, consuming one of its uses.
// Faults that reshape the normal answer wait while that answer is pending.
std::optional<UsbDeviceReply> ScriptableDevice::takeFault(std::vector<UsbFault> &faults,
                                                          const std::function<UsbDeviceReply()> &normal, Endpoint *ep)
{
    if (faults.empty())
        return std::nullopt;
    UsbFault &fault = faults.front();
    using Kind = UsbFault::Kind;
    UsbDeviceReply base;
    // Only these kinds need the normal answer. Producing it for the others would run a handler or
    // use up a queued message whose data is then thrown away; a stall leaves the IN queue
    // untouched.
    if (fault.kind == Kind::ShortReply || fault.kind == Kind::OversizeReply || fault.kind == Kind::DataUnderrun) {
        base = normal();
        // Returning here skips the countdown below, so the fault keeps its use for an answer that
        // it can reshape.
        if (base.pending || base.status != USBD_STATUS_SUCCESS)
            return base;
    }
    std::optional<UsbDeviceReply> reply = applyFault(fault, std::move(base), ep != nullptr, ep);
    // A count that starts at 0 is never used up, so the fault stays until it is cleared. A count
    // of 2 covers two answers and is erased after the second.
    if (fault.count > 0 && --fault.count == 0)
        faults.erase(faults.begin());
    return reply;
}

UsbDeviceReply ScriptableDevice::control(const UsbSetupPacket &setup, std::span<const uint8_t> out)
{
    // Logged before the check for a gone device, so the log also holds requests that fail.
    controlLog_.push_back(setup);
    if (gone_)
        return UsbDeviceReply::failed(USBD_STATUS_DEVICE_GONE);

    auto normal = [&]() -> UsbDeviceReply {
        // Handlers come before the standard requests and can therefore replace them,
        // GET_DESCRIPTOR included. Data in an answer to an OUT request is dropped. IN data is not
        // cut to wLength here, so a handler has to limit its own reply.
        for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it)
            if (it->first.matches(setup))
                return cut(it->second(setup, out), setup.isIn() ? SIZE_MAX : 0);
        if (setup.type() == 0)
            return standardRequest(setup, out);
        return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
    };

    for (auto it = controlFaults_.begin(); it != controlFaults_.end(); ++it) {
        if (!it->match.matches(setup))
            continue;
        // takeFault works on a list, so the fault is lent to it in a list of one. An empty list
        // afterwards means it was used up; otherwise the lowered count is copied back. Returning
        // at once matters, because the erase invalidates the loop's iterator.
        std::vector<UsbFault> one{it->fault};
        std::optional<UsbDeviceReply> reply = takeFault(one, normal, nullptr);
        if (one.empty())
            controlFaults_.erase(it);
        else
            it->fault = one.front();
        return *reply;
    }
    return normal();
}

std::optional<std::vector<uint8_t>> ScriptableDevice::descriptor(uint8_t type, uint8_t index, uint16_t languageId) const
{
    // Checked first, so raw bytes can replace a descriptor or supply a type that the switch does
    // not know.
    if (auto raw = rawDescriptors_.find({type, index, languageId}); raw != rawDescriptors_.end())
        return raw->second;
    switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
        if (index == 0)
            return deviceDescriptor_;
        break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (index < configurations_.size())
            return configurations_[index];
        break;
    case USB_STRING_DESCRIPTOR_TYPE: {
        // The leading 0 holds the place of the length byte, which is filled in once the size is
        // known.
        std::vector<uint8_t> bytes{0, USB_STRING_DESCRIPTOR_TYPE};
        if (index == 0) {
            for (uint16_t id : languages_) {
                bytes.push_back(static_cast<uint8_t>(id));
                bytes.push_back(static_cast<uint8_t>(id >> 8));
            }
        } else {
            auto it = strings_.find({index, languageId});
            if (it == strings_.end())
                return std::nullopt;
            for (char16_t c : it->second) {
                bytes.push_back(static_cast<uint8_t>(c));
                bytes.push_back(static_cast<uint8_t>(c >> 8));
            }
        }
        // The length must fit in one byte, and an even limit avoids splitting a two-byte
        // character. A 200-character string needs 402 bytes and is cut to 254: the header and 126
        // characters.
        bytes.resize(std::min<size_t>(bytes.size(), 254));
        bytes[0] = static_cast<uint8_t>(bytes.size());
        return bytes;
    }
    default:
        break;
    }
    return std::nullopt;
}

// Endpoint 0 exists without a descriptor. Other addresses are compared with their direction bit,
// so 0x81 and 0x01 differ, and every configuration is searched, not just the selected one.
bool ScriptableDevice::knownEndpoint(uint8_t address) const
{
    if ((address & 0x0F) == 0)
        return true;
    bool found = false;
    for (const auto &config : configurations_)
        forEachDescriptor(config, [&](const uint8_t *d, uint8_t length) {
            if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && d[2] == address)
                found = true;
        });
    return found;
}

UsbDeviceReply ScriptableDevice::standardRequest(const UsbSetupPacket &setup, std::span<const uint8_t> out)
{
    const uint8_t recipient = setup.recipient();
    const auto stall = UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        if (!setup.isIn() || recipient != 0)
            return stall;
        // The high byte of wValue is the type and the low byte the index: 0x0302 asks for string
        // 2.
        auto bytes = descriptor(static_cast<uint8_t>(setup.wValue >> 8), static_cast<uint8_t>(setup.wValue), setup.wIndex);
        if (!bytes)
            return stall;
        // Hosts often ask for the first 9 bytes of a configuration to learn its total length, so a
        // short wLength is a normal case.
        return cut(UsbDeviceReply::ok(*bytes), setup.wLength);
    }
    case USB_REQUEST_SET_CONFIGURATION: {
        uint8_t value = static_cast<uint8_t>(setup.wValue);
        // Value 0 returns the device to the unconfigured state and needs no matching descriptor.
        // Byte 5 of a configuration descriptor holds its value.
        if (value != 0) {
            bool exists = std::any_of(configurations_.begin(), configurations_.end(),
                                      [&](const auto &c) { return c.size() >= 9 && c[5] == value; });
            if (!exists)
                return stall;
        }
        configurationValue_ = value;
        alternateSettings_.clear();
        // Halts are cleared, but queued messages and the position in a partly sent one are kept.
        for (auto &[address, ep] : endpoints_)
            ep.halted = false;
        return UsbDeviceReply::ok();
    }
    case USB_REQUEST_GET_CONFIGURATION:
        return UsbDeviceReply::ok({configurationValue_});
    case USB_REQUEST_SET_INTERFACE: {
        // Without a selected configuration there are no interfaces to set.
        if (configurationValue_ == 0)
            return stall;
        bool exists = false;
        for (const auto &config : configurations_) {
            if (config.size() < 9 || config[5] != configurationValue_)
                continue;
            forEachDescriptor(config, [&](const uint8_t *d, uint8_t length) {
                // The interface number and the alternate setting must occur together in one
                // descriptor of the selected configuration.
                if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9 && d[2] == (setup.wIndex & 0xFF) &&
                    d[3] == setup.wValue)
                    exists = true;
            });
        }
        if (!exists)
            return stall;
        alternateSettings_[static_cast<uint8_t>(setup.wIndex)] = static_cast<uint8_t>(setup.wValue);
        return UsbDeviceReply::ok();
    }
    case USB_REQUEST_GET_INTERFACE:
        if (configurationValue_ == 0)
            return stall;
        return UsbDeviceReply::ok({alternateSetting(static_cast<uint8_t>(setup.wIndex))});
    case USB_REQUEST_GET_STATUS: {
        uint16_t status = 0;
        if (recipient == 0) {
            bool selfPowered = false;
            for (const auto &config : configurations_)
                if (config.size() >= 9 && config[5] == configurationValue_)
                    selfPowered = (config[7] & USB_CONFIG_SELF_POWERED) != 0;
            // Bit 0 reports self power and bit 1 remote wake-up, so a device with both answers 3.
            // An interface recipient gets 0.
            status = static_cast<uint16_t>((selfPowered ? 1 : 0) | (remoteWakeup_ ? 2 : 0));
        } else if (recipient == 2) {
            uint8_t address = static_cast<uint8_t>(setup.wIndex);
            if (!knownEndpoint(address))
                return stall;
            status = endpointHalted(address) ? 1 : 0;
        }
        return UsbDeviceReply::ok({static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)});
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: {
        const bool set = setup.bRequest == USB_REQUEST_SET_FEATURE;
        if (recipient == 0 && setup.wValue == USB_FEATURE_REMOTE_WAKEUP) {
            remoteWakeup_ = set;
            return UsbDeviceReply::ok();
        }
        if (recipient == 2 && setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
            uint8_t address = static_cast<uint8_t>(setup.wIndex);
            if (!knownEndpoint(address))
                return stall;
            // Endpoint 0 is accepted here, but no halt is stored for it.
            if ((address & 0x0F) != 0) {
                endpoint(address).halted = set;
                if (!set) {
                    // Rewinds a partly sent message: if 64 of 100 bytes had gone out, the next
                    // packet starts again at byte 0. The link is told because IN data or an OUT
                    // transfer may have been waiting behind the halt.
                    endpoint(address).offset = 0;
                    notifyReady(address);
                }
            }
            return UsbDeviceReply::ok();
        }
        // Interface features are acknowledged without any effect.
        if (recipient == 1)
            return UsbDeviceReply::ok();
        return stall;
    }
    case USB_REQUEST_SET_ADDRESS:
        // Acknowledged without storing the address, as nothing in this class depends on it.
        return UsbDeviceReply::ok();
    case USB_REQUEST_SET_DESCRIPTOR:
        (void)out;
        return stall;
    default:
        return stall;
    }
}

UsbDeviceReply ScriptableDevice::inPacket(uint8_t endpointAddress, uint16_t maxPacketSize)
{
    if (gone_)
        return UsbDeviceReply::failed(USBD_STATUS_DEVICE_GONE);
    Endpoint &ep = endpoint(endpointAddress);
    // Deferred in a lambda so that a fault which replaces the answer leaves the queue and offset
    // alone.
    auto normal = [&]() -> UsbDeviceReply {
        if (ep.halted)
            return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
        if (ep.messages.empty())
            return UsbDeviceReply::nak();
        std::vector<uint8_t> &front = ep.messages.front();
        // Takes at most one packet from the front message and never joins two messages. With a
        // packet size of 64, a 130-byte message leaves as 64, 64 and 2 bytes; 128 bytes leave as
        // two full packets with no empty one added.
        size_t n = std::min<size_t>(maxPacketSize, front.size() - ep.offset);
        std::vector<uint8_t> packet(front.begin() + static_cast<std::ptrdiff_t>(ep.offset),
                                    front.begin() + static_cast<std::ptrdiff_t>(ep.offset + n));
        ep.offset += n;
        // An empty message meets this test at once, so it yields one zero-length packet and is
        // removed.
        if (ep.offset >= front.size()) {
            ep.messages.pop_front();
            ep.offset = 0;
        }
        return UsbDeviceReply::ok(std::move(packet));
    };
    if (auto reply = takeFault(ep.faults, normal, &ep))
        return *reply;
    return normal();
}

UsbDeviceReply ScriptableDevice::outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data)
{
    if (gone_)
        return UsbDeviceReply::failed(USBD_STATUS_DEVICE_GONE);
    Endpoint &ep = endpoint(endpointAddress);
    // A short or underrun fault on an OUT endpoint: the device takes only
    // the first bytes.
    size_t taken = data.size();
    // Only the front fault counts, since takeFault applies just that one. The cut is made before
    // the transfer is recorded, so the log and the loop-back see the same shortened data.
    if (!ep.faults.empty() && (ep.faults.front().kind == UsbFault::Kind::ShortReply ||
                               ep.faults.front().kind == UsbFault::Kind::DataUnderrun))
        taken = std::min<size_t>(taken, ep.faults.front().length);
    data = data.first(taken);
    auto normal = [&]() -> UsbDeviceReply {
        if (ep.halted)
            return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
        // Refused before anything is recorded, so a retry after the hold does not store the data
        // twice.
        if (ep.holdOut)
            return UsbDeviceReply::nak();
        ep.received.emplace_back(data.begin(), data.end());
        // An empty transfer is recorded but not looped back.
        if (ep.loopTo && !data.empty())
            pushIn(*ep.loopTo, std::vector<uint8_t>(data.begin(), data.end()));
        UsbDeviceReply reply = UsbDeviceReply::ok();
        // Tells the caller how much was taken: 100 bytes sent under a short fault of length 10
        // report 10. KlsiDevice::outTransfer uses this to limit what it unpacks.
        reply.accepted = static_cast<uint32_t>(data.size());
        return reply;
    };
    if (auto reply = takeFault(ep.faults, normal, &ep))
        return *reply;
    return normal();
}

// The pointer is kept without ownership, so the link must stay alive until disconnected is called.
void ScriptableDevice::connected(tq58::usb::UsbDeviceLink *link) { link_ = link; }

void ScriptableDevice::disconnected()
{
    link_ = nullptr;
    suspended_ = false;
}

// Returns to the unconfigured state. Queued messages, faults and received data are kept, and a
// partly sent message starts again from its first byte.
void ScriptableDevice::busReset()
{
    ++busResets_;
    configurationValue_ = 0;
    remoteWakeup_ = false;
    alternateSettings_.clear();
    for (auto &[address, ep] : endpoints_) {
        ep.halted = false;
        ep.offset = 0;
    }
}

namespace descriptors {

std::vector<uint8_t> device(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, uint8_t deviceClass,
                            uint8_t iManufacturer, uint8_t iProduct, uint8_t iSerialNumber, uint8_t numConfigurations,
                            uint8_t maxPacketSize0)
{
    // Two-byte fields are stored low byte first, so vendor 0x05E9 becomes E9 05. The fixed 00 02
    // declares USB 2.0.
    return {18,
            USB_DEVICE_DESCRIPTOR_TYPE,
            0x00,
            0x02,
            deviceClass,
            0,
            0,
            maxPacketSize0,
            static_cast<uint8_t>(vendorId),
            static_cast<uint8_t>(vendorId >> 8),
            static_cast<uint8_t>(productId),
            static_cast<uint8_t>(productId >> 8),
            static_cast<uint8_t>(bcdDevice),
            static_cast<uint8_t>(bcdDevice >> 8),
            iManufacturer,
            iProduct,
            iSerialNumber,
            numConfigurations};
}

std::vector<uint8_t> interface(uint8_t number, uint8_t alternate, uint8_t numEndpoints, uint8_t cls, uint8_t subClass,
                               uint8_t protocol, uint8_t iInterface)
{
    return {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, numEndpoints, cls, subClass, protocol, iInterface};
}

// The low two attribute bits give the transfer type, 2 for bulk and 3 for interrupt. Bit 7 of the
// address marks an IN endpoint.
std::vector<uint8_t> endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval)
{
    return {7,
            USB_ENDPOINT_DESCRIPTOR_TYPE,
            address,
            attributes,
            static_cast<uint8_t>(maxPacketSize),
            static_cast<uint8_t>(maxPacketSize >> 8),
            interval};
}

std::vector<uint8_t> association(uint8_t firstInterface, uint8_t count, uint8_t cls, uint8_t subClass, uint8_t protocol)
{
    return {8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, firstInterface, count, cls, subClass, protocol, 0};
}

// Joins the body in the order given and fills in the total length and interface count afterwards,
// so callers need not work them out.
std::vector<uint8_t> configuration(uint8_t value, std::vector<std::vector<uint8_t>> body, uint8_t attributes,
                                   uint8_t maxPower)
{
    std::vector<uint8_t> bytes{9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, value, 0, attributes, maxPower};
    uint8_t interfaces = 0;
    for (const auto &d : body) {
        // Only alternate setting 0 is counted, so an interface with several settings counts once.
        if (d.size() >= 4 && d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[3] == 0)
            ++interfaces;
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    // The total includes the 9-byte header: one interface with three endpoints gives 9 + 9 + 3 * 7
    // = 39, stored as 27 00.
    bytes[2] = static_cast<uint8_t>(bytes.size());
    bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
    bytes[4] = interfaces;
    return bytes;
}

}  // namespace descriptors

}  // namespace tq58::devices
