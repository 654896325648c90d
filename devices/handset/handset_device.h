// The handset: a composite USB device with a modem function (CDC ACM), a
// high-speed serial function and a diagnostic function (both CDC MDLM), in
// the default shape or in the variants the bus driver recognises. Everything
// a test can script on a ScriptableDevice stays available.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "handset/handset_modem_options.h"
#include "scriptable/scriptable_device.h"

namespace tq58::devices {

enum class HandsetShape {
    Default,        // modem (with an interface association), high-speed serial, diagnostic
    Mcpc,           // the modem interface is an MCPC interface (subclass 0x88) with mode lists
    Whcm,           // a wireless handset control model interface groups the modem function
    Audio,          // the default functions and an audio control interface with a streaming interface
    InterfaceGaps,  // the default functions with holes in the interface numbering
};

// How the two MDLM functions (high-speed serial and diagnostic) are laid out.
enum class MdlmVariant {
    Standard,         // an MDLM interface without endpoints whose Union names the data interface
    NoUnion,          // no Union: the MDLM interface holds the bulk pipes itself
    AlternateData,    // the data interface's setting 0 has no endpoints, setting 1 the bulk pipes
    TruncatedMdlm,    // the MDLM descriptor ends before the last byte of bGUID
    TruncatedHeader,  // the Header descriptor ends before bcdCDC's high byte
    OldHeader,        // the Header descriptor's bcdCDC is 0x00FF
    EmptyUnion,       // a Union of bLength 4: it names no interface
    TenSubordinates,  // the high-speed function's Union names ten interfaces (nine extra empty ones)
};

inline constexpr uint8_t kHandsetPollRequest = 0x11;
inline constexpr uint8_t kHandsetStartCommandRequest = 0x12;

// A start command the handset was sent.
struct HandsetStartCommand {
    tq58::usb::UsbSetupPacket setup;
    std::vector<uint8_t> data;
};

struct HandsetOptions {
    uint16_t productId = 0x0A25;
    uint16_t bcdDevice = 0x0100;
    HandsetShape shape = HandsetShape::Default;
    MdlmVariant mdlmVariant = MdlmVariant::Standard;
    std::u16string serialNumber = u"358005800000001";
    uint16_t bulkPacketSize = 64;
    // Answer AT command lines on the modem's data pipes (otherwise the
    // modem loops its data back).
    bool answerAtCommands = true;
    HandsetAcmOptions acm;
    HandsetAtOptions at;
    // The MCPC shape's operational-mode requests (0x60 select mode, 0x62
    // activate, 0x63 deactivate), each confirmed with vendor notification
    // 0x31 on the modem's notification pipe.
    HandsetMcpcOptions mcpc;
    // The readiness poll (vendor request 0x11, device to host, 3 bytes): the
    // third byte is 0 (not ready) for this many polls, then readyState;
    // -1: never ready.
    int pollsNotReady = 0;
    uint8_t readyState = 1;
    // Bytes the poll's reply has (fewer than 3: a faulty answer), and
    // whether the handset stalls it.
    uint32_t pollReplyLength = 3;
    bool pollStalls = false;
    // The start command: a vendor host-to-device request with this bRequest,
    // to any recipient, which the handset accepts or stalls.
    uint8_t startCommandRequest = kHandsetStartCommandRequest;
    bool startCommandStalls = false;
};

inline constexpr uint16_t kHandsetVendorId = 0x1B3C;
inline constexpr uint16_t kLangEnglish = 0x0409;
inline constexpr uint16_t kLangJapanese = 0x0411;

// The bGUID bytes of the MDLM functional descriptors, in descriptor order.
inline constexpr std::array<uint8_t, 16> kHighSpeedSerialMdlmGuid = {
    0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66, 0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};
inline constexpr std::array<uint8_t, 16> kDiagnosticMdlmGuid = {
    0x9C, 0x63, 0x31, 0x98, 0xF8, 0x60, 0x46, 0xD7, 0x97, 0x1E, 0xD7, 0x30, 0xEB, 0xDB, 0x02, 0xC3};

// Where each function lies in a shape's configuration.
struct HandsetLayout {
    uint8_t modemControlInterface = 0;
    uint8_t modemDataInterface = 1;
    uint8_t highSpeedControlInterface = 2;
    uint8_t highSpeedDataInterface = 3;
    uint8_t diagnosticControlInterface = 4;
    uint8_t diagnosticDataInterface = 5;
    uint8_t modemNotifyIn = 0x81;
    uint8_t modemDataIn = 0x82;
    uint8_t modemDataOut = 0x01;
    uint8_t highSpeedIn = 0x83;
    uint8_t highSpeedOut = 0x02;
    uint8_t diagnosticIn = 0x84;
    uint8_t diagnosticOut = 0x03;
    // TenSubordinates: the first of the nine extra interfaces the
    // high-speed function's Union names after its data interface.
    uint8_t firstExtraInterface = 6;
};

// The descriptor bytes of a shape, for tests that build devices of their own.
std::vector<uint8_t> handsetDeviceDescriptor(const HandsetOptions &options);
std::vector<uint8_t> handsetConfigurationDescriptor(const HandsetOptions &options);
HandsetLayout handsetLayout(HandsetShape shape);
HandsetLayout handsetLayout(const HandsetOptions &options);

class HandsetDevice : public ScriptableDevice {
public:
    explicit HandsetDevice(HandsetOptions options = {});
    ~HandsetDevice() override;

    const HandsetOptions &options() const { return options_; }
    // The AT and MCPC behaviour may change while the handset is plugged in,
    // taking effect with the next command or request.
    HandsetAtOptions &atOptions() { return options_.at; }
    HandsetMcpcOptions &mcpcOptions() { return options_.mcpc; }
    const HandsetLayout &layout() const { return layout_; }

    // The last line coding and control line state the host set on the modem.
    const std::vector<uint8_t> &lineCoding() const { return lineCoding_; }
    uint16_t controlLineState() const { return controlLineState_; }
    // AT command lines the modem has answered, without their line ends.
    const std::vector<std::string> &atCommands() const { return atCommands_; }
    // The MCPC requests the handset accepted, in order.
    const std::vector<UsbSetupPacket> &mcpcRequests() const { return mcpcRequests_; }
    // Readiness polls answered, and the start commands received.
    int polls() const { return polls_; }
    const std::vector<HandsetStartCommand> &startCommands() const { return startCommands_; }

    // The ACM function (handset_acm_function.cpp).
    uint16_t abstractState() const { return abstractState_; }
    uint16_t serialState() const { return serialState_; }
    // wValue of the last SEND_BREAK (0xFFFF on, 0 off).
    uint16_t breakState() const { return breakState_; }
    bool framingOn() const { return framingOn_; }
    bool bytePaddingOn() const { return bytePaddingOn_; }
    // What the host wrote to the modem's data pipe, de-framed while framing
    // is on, and the framing groups that lacked their pad bytes.
    const std::vector<uint8_t> &modemData() const { return modemData_; }
    int framingErrors() const { return framingErrors_; }
    // SERIAL_STATE notifications: the given state, or the current one with
    // DCD or DSR changed; a ring is one notification with bRingSignal set.
    void pushSerialState(uint16_t state);
    void setCarrier(bool on);
    void setDataSetReady(bool on);
    void ring();
    // A class notification with wLength bytes of data after its header
    // (wLength + 8 above 128 by default).
    void pushOversizeNotification(uint16_t wLength = 121);
    // A vendor notification (bmRequestType 0xC1) on the notification pipe.
    void pushVendorNotification(uint8_t code, uint16_t wValue = 0, std::vector<uint8_t> data = {});
    // A message on the modem's data IN pipe, padded like the modem's own.
    void pushModemData(std::vector<uint8_t> bytes);

    // The AT command interpreter (handset_at_commands.cpp).
    bool atEcho() const { return atEcho_; }

    // The operational modes (handset_mcpc.cpp): the last activation's link
    // and mode while active, and the selected mode.
    bool mcpcActive() const { return mcpcActive_; }
    uint16_t mcpcLink() const { return mcpcLink_; }
    uint8_t mcpcMode() const { return mcpcMode_; }
    uint8_t mcpcSelectedMode() const { return mcpcSelectedMode_; }
    void pushMcpcConfirmation(uint16_t wValue = 0);
    void pushModeReport(uint8_t mode);

    tq58::usb::UsbDeviceReply control(const UsbSetupPacket &setup, std::span<const uint8_t> out) override;
    tq58::usb::UsbDeviceReply outTransfer(uint8_t endpointAddress, std::span<const uint8_t> data) override;
    void busReset() override;

private:
    void installStrings();
    void installModemRequests();
    void installCommFeatureRequests();
    void installFramingRequests();
    void installMcpcRequests();
    void installStartRequests();
    void takeModemData(std::span<const uint8_t> data);
    std::vector<uint8_t> deframe(std::span<const uint8_t> data);
    void answerAt(std::span<const uint8_t> data);
    void confirmMcpcRequest(const UsbSetupPacket &setup);
    void resetModem();

    HandsetOptions options_;
    HandsetLayout layout_;
    std::vector<uint8_t> lineCoding_;
    uint16_t controlLineState_ = 0;
    std::string atLine_;
    std::vector<std::string> atCommands_;
    std::vector<UsbSetupPacket> mcpcRequests_;
    uint16_t abstractState_ = 0;
    uint16_t serialState_ = 0;
    uint16_t breakState_ = 0;
    bool framingOn_ = false;
    bool bytePaddingOn_ = false;
    std::vector<uint8_t> modemData_;
    int framingErrors_ = 0;
    bool atEcho_ = false;
    bool mcpcActive_ = false;
    uint16_t mcpcLink_ = 0;
    uint8_t mcpcMode_ = 0;
    uint8_t mcpcSelectedMode_ = 0;
    // Late confirmations check that the device is still there and has not
    // been reset since they were scheduled.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int polls_ = 0;
    std::vector<HandsetStartCommand> startCommands_;
};

}  // namespace tq58::devices
