/*
 * Builds the USB descriptors of a composite handset from its options and sets up the device that
 * serves them. handsetLayout turns shape and MDLM variant into interface numbers, and
 * handsetConfigurationDescriptor gathers one byte vector per descriptor, in the order the host
 * will read them. The constructor hands the finished bytes to ScriptableDevice, then installs
 * strings, control handlers and loopbacks. Its layout_ comes from the same handsetLayout call as
 * the descriptors, so the pipes and interfaces it serves are the ones announced. The descriptors
 * are fixed at construction, while the poll and start handlers read options_ and update their
 * counters and records on each request.
 */
#include "handset/handset_device.h"

#include <algorithm>

namespace tq58::devices {

namespace {

using Bytes = std::vector<uint8_t>;
namespace d = descriptors;

// Indices shared by the descriptors and installStrings, which must agree on them. They start at 1
// because index 0 in a USB descriptor means that there is no string.
enum StringIndex : uint8_t {
    kManufacturerString = 1,
    kProductString = 2,
    kSerialString = 3,
    kModemString = 4,
    kHighSpeedString = 5,
    kDiagnosticString = 6,
    kControlString = 7,
};

// CS_INTERFACE, the descriptor type of class-specific interface descriptors. CDC and audio use the
// same value, so the audio control header below takes it too.
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCdcClass = 0x02;
constexpr uint8_t kCdcDataClass = 0x0A;

Bytes cdcHeader() { return {0x05, kCsInterface, 0x00, 0x10, 0x01}; }

// The MDLM functions' Header in the variants that spoil it. A Header cut to
// 4 bytes is followed by the MDLM descriptor, whose bLength would read as a
// high byte of bcdCDC above 0x01.
Bytes mdlmHeader(MdlmVariant variant)
{
    if (variant == MdlmVariant::TruncatedHeader) return {0x04, kCsInterface, 0x00, 0x10};
    if (variant == MdlmVariant::OldHeader) return {0x05, kCsInterface, 0x00, 0xFF, 0x00};
    // The modem and WHCM interfaces call cdcHeader() directly, so a header variant spoils the two
    // MDLM functions and leaves the others intact.
    return cdcHeader();
}
Bytes callManagement(uint8_t dataInterface) { return {0x05, kCsInterface, 0x01, 0x03, dataInterface}; }
Bytes acmDescriptor(uint8_t capabilities)
{
    return {0x04, kCsInterface, 0x02, capabilities};
}

// bLength counts the four fixed bytes and one per slave: a single slave gives 5, an empty list
// gives 4, which is what EmptyUnion relies on.
Bytes unionDescriptor(uint8_t master, std::initializer_list<uint8_t> slaves)
{
    Bytes bytes{static_cast<uint8_t>(4 + slaves.size()), kCsInterface, 0x06, master};
    bytes.insert(bytes.end(), slaves.begin(), slaves.end());
    return bytes;
}

// Five fixed bytes and the 16 of bGUID make the bLength of 21. The GUID is copied as it stands,
// because the constants already hold it in descriptor order.
Bytes mdlmDescriptor(const std::array<uint8_t, 16> &guid)
{
    Bytes bytes{21, kCsInterface, 0x12, 0x00, 0x01};
    bytes.insert(bytes.end(), guid.begin(), guid.end());
    return bytes;
}

// Mode list of an MCPC interface: subtype 0x11 for link 0, 0x12 for link 1.
Bytes mcpcModeList(uint8_t subtype, std::initializer_list<uint8_t> modes)
{
    Bytes bytes{static_cast<uint8_t>(4 + modes.size()), kCsInterface, subtype, 0x00};
    bytes.insert(bytes.end(), modes.begin(), modes.end());
    return bytes;
}

// Appends in the order given, which is the order on the wire. A class-specific or endpoint
// descriptor belongs to the interface descriptor before it, so moving a part can attach it to
// another interface.
void append(std::vector<Bytes> &body, std::initializer_list<Bytes> parts)
{
    for (const Bytes &part : parts) body.push_back(part);
}

// Adds one setting of a data interface with its bulk pair. A caller that wants an idle setting 0
// has to append that one first and pass alternate 1 here.
void appendDataInterface(std::vector<Bytes> &body, uint8_t number, uint8_t in, uint8_t out, uint16_t packet,
                         uint8_t alternate = 0)
{
    append(body, {d::interface(number, alternate, 2, kCdcDataClass, 0, 0), d::endpoint(in, 0x02, packet),
                  d::endpoint(out, 0x02, packet)});
}

// The padded-framing variant names itself with an MDLM descriptor of its
// own and the framing options in the MDLM detail descriptor behind it.
void appendFramingDescriptors(std::vector<Bytes> &body, const HandsetAcmOptions &acm)
{
    if (!acm.paddedFraming)
        return;
    body.push_back(mdlmDescriptor(kFramingMdlmGuid));
    // The default detail {0x00, 0x01, 0x11} gives the six bytes 06 24 13 00 01 11. bLength is a
    // single byte, so framingDetail may hold at most 252 bytes.
    Bytes detail{static_cast<uint8_t>(3 + acm.framingDetail.size()), kCsInterface, 0x13};
    detail.insert(detail.end(), acm.framingDetail.begin(), acm.framingDetail.end());
    body.push_back(detail);
}

// Numbers and pipes of one MDLM function. handsetConfigurationDescriptor fills it by position, and
// nearly all fields are uint8_t, so reordering them would still compile and swap values silently.
struct MdlmFunction {
    uint8_t control;
    uint8_t data;
    uint8_t in;
    uint8_t out;
    // A reference, not a copy: the array must outlive this struct, as the namespace-scope GUID
    // constants do.
    const std::array<uint8_t, 16> &guid;
    uint8_t stringIndex;
    // TenSubordinates: the first of the nine extra interfaces the Union names (0: none).
    uint8_t firstExtra;
};

// bLength 20 keeps all of bGUID but its last byte, which the next
// descriptor's bLength repeats: only the length tells that it is short.
void appendTruncatedMdlm(std::vector<Bytes> &body, const std::array<uint8_t, 16> &guid)
{
    Bytes mdlm = mdlmDescriptor(guid);
    mdlm.pop_back();
    // The length is rewritten after the cut, from 21 to 20. Left at 21, the descriptor would claim
    // the first byte of whatever follows it.
    mdlm[0] = static_cast<uint8_t>(mdlm.size());
    body.push_back(mdlm);
    Bytes filler(guid.back(), 0x00);
    filler[1] = kCsInterface;
    filler[2] = 0xFE;
    body.push_back(filler);
}

Bytes mdlmUnion(const MdlmFunction &function, MdlmVariant variant)
{
    // The data interface is still appended by appendMdlmFunction; it is just not named here.
    if (variant == MdlmVariant::EmptyUnion) return unionDescriptor(function.control, {});
    Bytes bytes = unionDescriptor(function.control, {function.data});
    // The diagnostic function passes firstExtra 0 and so keeps its ordinary Union. Zero can serve
    // as the marker because interface 0 is the modem's control interface in every layout.
    if (variant == MdlmVariant::TenSubordinates && function.firstExtra != 0) {
        for (uint8_t extra = 0; extra < 9; ++extra) bytes.push_back(static_cast<uint8_t>(function.firstExtra + extra));
        // unionDescriptor set bLength to 5 for one slave; the nine added numbers make it 14. In
        // the default shape the Union then names interface 3 and 6 to 14.
        bytes[0] = static_cast<uint8_t>(bytes.size());
    }
    return bytes;
}

// Emits the control interface, Header, MDLM descriptor and Union, then the data interface. NoUnion
// ends early, with the bulk endpoints directly on the control interface.
void appendMdlmFunction(std::vector<Bytes> &body, const MdlmFunction &function, MdlmVariant variant, uint16_t packet)
{
    // Under NoUnion the control interface must announce two endpoints, matching the pair appended
    // below; otherwise it announces none.
    const bool pipesOnControl = variant == MdlmVariant::NoUnion;
    append(body, {d::interface(function.control, 0, pipesOnControl ? 2 : 0, kCdcClass, 0x0A, 0x00, function.stringIndex),
                  mdlmHeader(variant)});
    if (variant == MdlmVariant::TruncatedMdlm)
        appendTruncatedMdlm(body, function.guid);
    else
        body.push_back(mdlmDescriptor(function.guid));
    if (pipesOnControl) {
        append(body, {d::endpoint(function.in, 0x02, packet), d::endpoint(function.out, 0x02, packet)});
        return;
    }
    body.push_back(mdlmUnion(function, variant));
    const bool idleSetting = variant == MdlmVariant::AlternateData;
    if (idleSetting) body.push_back(d::interface(function.data, 0, 0, kCdcDataClass, 0, 0));
    appendDataInterface(body, function.data, function.in, function.out, packet, idleSetting ? 1 : 0);
}

}  // namespace

// Gives the shape's numbering alone. Variants that renumber interfaces need the overload taking
// HandsetOptions, which the descriptor and the constructor both use.
HandsetLayout handsetLayout(HandsetShape shape)
{
    HandsetLayout layout;
    if (shape == HandsetShape::InterfaceGaps) {
        layout.highSpeedControlInterface = 3;
        layout.highSpeedDataInterface = 4;
        layout.diagnosticControlInterface = 7;
        layout.diagnosticDataInterface = 8;
    }
    return layout;
}

HandsetLayout handsetLayout(const HandsetOptions &options)
{
    HandsetLayout layout = handsetLayout(options.shape);
    if (options.mdlmVariant == MdlmVariant::NoUnion) {
        // Each MDLM function is one interface.
        layout.highSpeedDataInterface = layout.highSpeedControlInterface;
        // Numbers the two functions consecutively: 2 and 3 in the default shape, 3 and 4 with
        // InterfaceGaps, where the hole between the functions closes. This has to come before
        // firstExtraInterface, which is derived from the diagnostic data interface.
        layout.diagnosticControlInterface = static_cast<uint8_t>(layout.highSpeedControlInterface + 1);
        layout.diagnosticDataInterface = layout.diagnosticControlInterface;
    }
    // After the shape's own interfaces (WHCM and audio add two).
    layout.firstExtraInterface = static_cast<uint8_t>(layout.diagnosticDataInterface + 1);
    // Audio occupies interfaces 6 and 7, so its extras start at 8 instead of 6.
    if (options.shape == HandsetShape::Whcm || options.shape == HandsetShape::Audio)
        layout.firstExtraInterface = static_cast<uint8_t>(layout.firstExtraInterface + 2);
    return layout;
}

std::vector<uint8_t> handsetDeviceDescriptor(const HandsetOptions &options)
{
    // With an interface association the device announces the IAD class
    // triple (0xEF, 0x02, 0x01); without one it is a plain composite device.
    Bytes bytes = d::device(kHandsetVendorId, options.productId, options.bcdDevice, 0x00, kManufacturerString,
                            kProductString, options.serialNumber.empty() ? 0 : kSerialString);
    // This condition must stay the same as `association` in handsetConfigurationDescriptor, or the
    // class triple would disagree with the configuration. Bytes 4 to 6 are bDeviceClass,
    // bDeviceSubClass and bDeviceProtocol.
    if (options.shape != HandsetShape::Mcpc && options.shape != HandsetShape::Whcm) {
        bytes[4] = 0xEF;
        bytes[5] = 0x02;
        bytes[6] = 0x01;
    }
    return bytes;
}

std::vector<uint8_t> handsetConfigurationDescriptor(const HandsetOptions &options)
{
    const HandsetLayout layout = handsetLayout(options);
    const uint16_t packet = options.bulkPacketSize;
    std::vector<Bytes> body;

    const bool association = options.shape != HandsetShape::Mcpc && options.shape != HandsetShape::Whcm;
    if (association)
        body.push_back(d::association(layout.modemControlInterface, 2, kCdcClass, 0x02, 0x01));
    const HandsetAcmOptions &acm = options.acm;
    // The branches differ in the interface subclass and in the two mode lists, which offer modes 1
    // and 2 on link 0 and mode 3 on link 1.
    if (options.shape == HandsetShape::Mcpc) {
        append(body, {d::interface(layout.modemControlInterface, 0, 1, kCdcClass, 0x88, 0x01, kModemString),
                      cdcHeader(), callManagement(layout.modemDataInterface), acmDescriptor(acm.capabilities),
                      unionDescriptor(layout.modemControlInterface, {layout.modemDataInterface}),
                      mcpcModeList(0x11, {0x01, 0x02}), mcpcModeList(0x12, {0x03})});
    } else {
        append(body, {d::interface(layout.modemControlInterface, 0, 1, kCdcClass, 0x02, 0x01, kModemString),
                      cdcHeader(), callManagement(layout.modemDataInterface), acmDescriptor(acm.capabilities),
                      unionDescriptor(layout.modemControlInterface, {layout.modemDataInterface})});
    }
    appendFramingDescriptors(body, acm);
    // The notification endpoint follows the class-specific descriptors, framing ones included, and
    // must precede the data interface, since it is the one endpoint the control interface
    // announces.
    body.push_back(d::endpoint(layout.modemNotifyIn, 0x03, acm.notificationPacketSize, 0x10));
    // With the idle setting the bulk pipes exist only in alternate setting 1, so the host has to
    // select it before it can move modem data.
    if (acm.idleDataSetting)
        body.push_back(d::interface(layout.modemDataInterface, 0, 0, kCdcDataClass, 0, 0));
    appendDataInterface(body, layout.modemDataInterface, layout.modemDataIn, layout.modemDataOut, packet,
                        acm.idleDataSetting ? 1 : 0);
    const bool ten = options.mdlmVariant == MdlmVariant::TenSubordinates;
    appendMdlmFunction(body,
                       {layout.highSpeedControlInterface, layout.highSpeedDataInterface, layout.highSpeedIn,
                        layout.highSpeedOut, kHighSpeedSerialMdlmGuid, kHighSpeedString,
                        ten ? layout.firstExtraInterface : uint8_t{0}},
                       options.mdlmVariant, packet);
    appendMdlmFunction(body,
                       {layout.diagnosticControlInterface, layout.diagnosticDataInterface, layout.diagnosticIn,
                        layout.diagnosticOut, kDiagnosticMdlmGuid, kDiagnosticString, 0},
                       options.mdlmVariant, packet);

    // Interface 6 and endpoint 0x85 are the first past the default layout's 5 and 0x84. They are
    // written out here rather than taken from HandsetLayout, so a change to the layout must be
    // carried over by hand.
    if (options.shape == HandsetShape::Whcm) {
        // The WHCM interface names the modem's communication interface as its
        // master and the modem's data interface as a slave.
        const uint8_t whcm = 6;
        append(body, {d::interface(whcm, 0, 1, kCdcClass, 0x08, 0x00, kControlString), cdcHeader(),
                      Bytes{0x05, kCsInterface, 0x11, 0x00, 0x01},
                      unionDescriptor(layout.modemControlInterface, {layout.modemDataInterface}),
                      d::endpoint(0x85, 0x03, 16, 0x10)});
    }
    if (options.shape == HandsetShape::Audio) {
        // An audio control interface whose collection is one streaming
        // interface; the streaming interface has a zero-bandwidth setting 0.
        const uint8_t control = 6;
        const uint8_t streaming = 7;
        // The 9-byte header gives itself as the total length, as no audio units follow, and names
        // one streaming interface. Setting 1 of that interface carries the isochronous OUT
        // endpoint 0x04.
        append(body, {d::interface(control, 0, 0, 0x01, 0x01, 0x00, kControlString),
                      Bytes{0x09, kCsInterface, 0x01, 0x00, 0x01, 0x09, 0x00, 0x01, streaming},
                      d::interface(streaming, 0, 0, 0x01, 0x02, 0x00),
                      d::interface(streaming, 1, 1, 0x01, 0x02, 0x00), d::endpoint(0x04, 0x01, 192, 0x01)});
    }
    if (ten) {
        // The count of nine must match the loop in mdlmUnion, so that each extra number in the
        // Union has an interface behind it. These have no endpoints.
        for (uint8_t extra = 0; extra < 9; ++extra)
            body.push_back(d::interface(static_cast<uint8_t>(layout.firstExtraInterface + extra), 0, 0, 0xFF));
    }
    return d::configuration(1, std::move(body), 0xA0, 250);
}

// The base class is built first and reads the `options` parameter, which is moved into options_
// only afterwards. layout_ reads options_ and therefore must stay declared after it.
HandsetDevice::HandsetDevice(HandsetOptions options)
    : ScriptableDevice(handsetDeviceDescriptor(options), {handsetConfigurationDescriptor(options)}),
      options_(std::move(options)),
      layout_(handsetLayout(options_)),
      lineCoding_{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}  // 115200 baud, 8N1
{
    installStrings();
    installModemRequests();
    installCommFeatureRequests();
    if (options_.acm.paddedFraming)
        installFramingRequests();
    if (options_.shape == HandsetShape::Mcpc) installMcpcRequests();
    installStartRequests();
    // Only the serial and diagnostic pipes are paired here; the modem's data may instead go to the
    // AT interpreter, depending on answerAtCommands.
    loopBack(layout_.highSpeedOut, layout_.highSpeedIn);
    loopBack(layout_.diagnosticOut, layout_.diagnosticIn);
    resetModem();
}

// Late MCPC confirmations hold their own reference to this flag, so it outlives the device. They
// test it before using their device pointer, and clearing it here turns them into no-ops.
HandsetDevice::~HandsetDevice()
{
    *alive_ = false;
}

void HandsetDevice::installStrings()
{
    setLanguages({kLangEnglish, kLangJapanese});
    struct Text {
        uint8_t index;
        const char16_t *english;
        const char16_t *japanese;
    };
    static const Text texts[] = {
        {kManufacturerString, u"TQ", u"TQ"},
        {kProductString, u"Orvo K5", u"Orvo K5 携帯電話"},
        {kModemString, u"Orvo K5 Modem", u"Orvo K5 モデム"},
        {kHighSpeedString, u"Orvo K5 High-Speed Serial", u"Orvo K5 高速シリアル"},
        {kDiagnosticString, u"Orvo K5 Diagnostic Port", u"Orvo K5 診断ポート"},
        {kControlString, u"Orvo K5 Control", u"Orvo K5 制御"},
    };
    // The control string is installed for all shapes, though only the WHCM and audio interfaces
    // refer to it.
    for (const Text &text : texts) {
        setString(text.index, text.english, kLangEnglish);
        setString(text.index, text.japanese, kLangJapanese);
    }
    // Matches handsetDeviceDescriptor, which announces string index 0 when the serial number is
    // empty. The number is the same in both languages.
    if (!options_.serialNumber.empty()) {
        setString(kSerialString, options_.serialNumber, kLangEnglish);
        setString(kSerialString, options_.serialNumber, kLangJapanese);
    }
}

// The readiness poll and the start command that some scenarios send before
// the configuration is read and chosen.
void HandsetDevice::installStartRequests()
{
    onControl(ControlMatch{.bmRequestType = 0xC0, .bRequest = kHandsetPollRequest},
              [this](const UsbSetupPacket &setup, std::span<const uint8_t>) {
                  // A stalled poll returns before the counter, so polls() counts only polls that
                  // were answered.
                  if (options_.pollStalls) return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                  // polls_ still holds the number of earlier polls here. With pollsNotReady 2 the
                  // first two answers are 0 and the third carries readyState; with 0 the first
                  // poll is already ready.
                  bool ready = options_.pollsNotReady >= 0 && polls_ >= options_.pollsNotReady;
                  ++polls_;
                  Bytes reply{0x00, 0x00, static_cast<uint8_t>(ready ? options_.readyState : 0x00)};
                  // The reply is cut to the shortest of its 3 bytes, the scripted length and the
                  // host's wLength. At 2 bytes or fewer the readiness byte is lost.
                  reply.resize(std::min<size_t>({reply.size(), options_.pollReplyLength, setup.wLength}));
                  return UsbDeviceReply::ok(reply);
              });
    // Vendor host-to-device requests to the device, an interface, an endpoint and other
    // recipients. The request code is read once, at installation, whereas the stall option is
    // checked on each request.
    for (uint8_t recipient : {0x40, 0x41, 0x42, 0x43}) {
        onControl(ControlMatch{.bmRequestType = recipient, .bRequest = options_.startCommandRequest},
                  [this](const UsbSetupPacket &setup, std::span<const uint8_t> out) {
                      if (options_.startCommandStalls) return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                      // The span does not own its bytes, so they are copied into the record.
                      // Stalled commands never reach this point and are not listed.
                      startCommands_.push_back({setup, Bytes(out.begin(), out.end())});
                      return UsbDeviceReply::ok();
                  });
    }
}

}  // namespace tq58::devices
