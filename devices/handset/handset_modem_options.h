// Options of the handset's modem function: its CDC ACM behaviour, the
// padded-framing variant, the AT command interpreter on its data pipes and
// the operational-mode (MCPC) requests of the MCPC shape.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tq58::devices {

// bmCapabilities bits of the ACM functional descriptor.
inline constexpr uint8_t kAcmCommFeatures = 0x01; // Set/Get/Clear_Comm_Feature
inline constexpr uint8_t kAcmLineRequests = 0x02; // line coding, control line state, SERIAL_STATE
inline constexpr uint8_t kAcmSendBreak = 0x04;    // SEND_BREAK

// SERIAL_STATE bits.
inline constexpr uint16_t kSerialStateDcd = 0x0001; // bRxCarrier
inline constexpr uint16_t kSerialStateDsr = 0x0002; // bTxCarrier
inline constexpr uint16_t kSerialStateBreak = 0x0004;
inline constexpr uint16_t kSerialStateRing = 0x0008;

// The bGUID bytes of the MDLM functional descriptor that the padded-framing
// variant carries on the modem's communication interface:
// {496AB098-9EB0-9648-9446-D99A28CA4E5D}.
inline constexpr std::array<uint8_t, 16> kFramingMdlmGuid = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                                             0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
// The four bytes the handset appends to a modem IN transfer that would end
// one or two bytes after a packet boundary, once byte padding is agreed.
inline constexpr std::array<uint8_t, 4> kBytePadding = {0xDE, 0xAD, 0xBE, 0xEF};
inline constexpr uint8_t kFramingPadByte = 0xFF;

struct HandsetAcmOptions {
    // bmCapabilities of the ACM descriptor. A request whose capability bit
    // is clear is stalled.
    uint8_t capabilities = kAcmLineRequests | kAcmSendBreak;
    // The ABSTRACT_STATE word at power-up and after CLEAR_COMM_FEATURE.
    uint16_t abstractState = 0;
    // wMaxPacketSize of the notification endpoint; 8 splits a SERIAL_STATE
    // notification (10 bytes) over two packets.
    uint16_t notificationPacketSize = 16;
    // The data interface has an empty alternate setting 0 and its bulk
    // pipes in setting 1.
    bool idleDataSetting = false;

    // The padded-framing variant: the communication interface carries the
    // framing MDLM descriptor and an MDLM detail descriptor, and the
    // handset answers the vendor device requests 0xFE (framing probe), 0xFF
    // (framing end) and 0x81 (byte padding query).
    bool paddedFraming = false;
    // The detail descriptor's bytes after bLength, bDescriptorType and
    // bDescriptorSubtype: bGuidDescriptorType, then the two option bytes
    // (byte 4 bit 0 with byte 5 bit 0: framing; with byte 5 bit 4: padding).
    std::vector<uint8_t> framingDetail = {0x00, 0x01, 0x11};
    // The probe's answer; framing is on while the answer given was "BTST".
    std::vector<uint8_t> framingProbeAnswer = {'B', 'T', 'S', 'T'};
    // The byte padding query's answer; 0x01 switches byte padding on.
    uint8_t bytePaddingAnswer = 0x01;
};

struct HandsetAtOptions {
    // Echo of the command characters at power-up; ATE0 and ATE1 switch it.
    bool echo = false;
    // The echo and the answers to the same OUT transfer go in one IN transfer.
    bool echoWithAnswer = false;
    // Answers go out in IN transfers of at most this many bytes (0: whole).
    std::size_t answerPiece = 0;
    // Answers of their own, by command line (letters compared without case),
    // sent as they stand; an empty answer sends nothing. Other lines
    // starting with "AT" get "\r\nOK\r\n", anything else "\r\nERROR\r\n".
    std::vector<std::pair<std::string, std::string>> answers;
};

enum class McpcConfirmation {
    Immediate, // vendor notification 0x31 as soon as the request is taken
    Late,      // the same after `confirmationDelay` of virtual time
    None,      // no confirmation
};

struct HandsetMcpcOptions {
    McpcConfirmation confirmation = McpcConfirmation::Immediate;
    std::chrono::milliseconds confirmationDelay{1500};
    // The operational-mode requests are stalled.
    bool stall = false;
    // Once configured the handset sends a 0x31 (wValue 0) nobody asked for.
    bool unsolicitedConfirmation = false;
    // A select-mode request is reported by vendor notification 0x30 (wValue
    // the mode) before its confirmation.
    bool reportModeOnSelect = false;
};

} // namespace tq58::devices
