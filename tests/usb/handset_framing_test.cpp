// The handset's padded-framing variant through the simulated host
// controller: its descriptors, the framing probe and end, the byte padding
// query, the de-framing of what the host writes and the padding of what it
// reads.
#include "handset_host_fixture.h"

namespace tq58::test {
namespace {

using devices::kBytePadding;
using devices::kFramingMdlmGuid;

constexpr UCHAR kFramingProbe = 0xFE;
constexpr UCHAR kFramingEnd = 0xFF;
constexpr UCHAR kBytePaddingQuery = 0x81;

using Bytes = std::vector<uint8_t>;

HandsetOptions framing(std::function<void(HandsetOptions &)> change = {})
{
    HandsetOptions options;
    options.acm.paddedFraming = true;
    if (change)
        change(options);
    return options;
}

// The framing the host's write engine builds: FF FF d0 d1 per pair, FF FF d
// for a last single byte.
Bytes framed(const std::string &text)
{
    Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        bytes.insert(bytes.end(), {0xFF, 0xFF});
        bytes.insert(bytes.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                     text.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, text.size())));
    }
    return bytes;
}

class HandsetFraming : public HandsetHostTest {
protected:
    ControlResult vendorIn(UCHAR request, USHORT value, USHORT index, ULONG length)
    {
        return control(URB_FUNCTION_VENDOR_DEVICE, true, request, value, index, {}, length);
    }
    ControlResult probe() { return vendorIn(kFramingProbe, 0, 0, 4); }
    ControlResult queryPadding() { return vendorIn(kBytePaddingQuery, 1, modemInterface(), 1); }
    uint8_t dataIn() { return handset().layout().modemDataIn; }
    uint8_t dataOut() { return handset().layout().modemDataOut; }
};

// The communication interface's class descriptors, in order.
std::vector<Bytes> modemClassDescriptors(const Bytes &config, uint8_t modem)
{
    std::vector<Bytes> found;
    bool inModem = false;
    for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
        if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            inModem = config[at + 2] == modem && config[at + 3] == 0;
        else if (inModem && config[at + 1] == 0x24)
            found.emplace_back(config.begin() + static_cast<std::ptrdiff_t>(at),
                               config.begin() + static_cast<std::ptrdiff_t>(at + config[at]));
    }
    return found;
}

TEST_F(HandsetFraming, TheCommunicationInterfaceNamesTheVariant)
{
    plug(framing());
    auto descriptors = modemClassDescriptors(handset().configurations()[0], static_cast<uint8_t>(modemInterface()));
    // Header, call management, ACM, union, MDLM, MDLM detail.
    ASSERT_EQ(descriptors.size(), 6u);
    const Bytes &mdlm = descriptors[4];
    ASSERT_EQ(mdlm.size(), 21u);
    EXPECT_EQ(mdlm[2], 0x12);
    EXPECT_EQ(Bytes(mdlm.begin() + 5, mdlm.end()), Bytes(kFramingMdlmGuid.begin(), kFramingMdlmGuid.end()));
    EXPECT_EQ(Bytes(mdlm.begin() + 5, mdlm.begin() + 9), (Bytes{0x98, 0xB0, 0x6A, 0x49}));
    EXPECT_EQ(descriptors[5], (Bytes{0x06, 0x24, 0x13, 0x00, 0x01, 0x11}));

    // Other detail bytes, for a handset that offers less.
    HandsetOptions shortDetail = framing([](HandsetOptions &o) { o.acm.framingDetail = {0x00, 0x01}; });
    descriptors = modemClassDescriptors(devices::handsetConfigurationDescriptor(shortDetail), 0);
    EXPECT_EQ(descriptors.back(), (Bytes{0x05, 0x24, 0x13, 0x00, 0x01}));
    // Without the variant there is neither.
    EXPECT_EQ(modemClassDescriptors(devices::handsetConfigurationDescriptor({}), 0).size(), 4u);
}

TEST_F(HandsetFraming, WithoutTheVariantTheVendorRequestsStall)
{
    plug();
    EXPECT_EQ(probe().usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(vendorIn(kFramingEnd, 0, 0, 4).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(queryPadding().usbd, USBD_STATUS_STALL_PID);
}

struct ProbeCase {
    const char *name;
    Bytes answer;
    ULONG length;
    bool framingOn;
};

class HandsetFramingProbe : public HandsetFraming, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(HandsetFramingProbe, OnlyBtstSwitchesFramingOn)
{
    const ProbeCase &c = GetParam();
    plug(framing([&](HandsetOptions &o) { o.acm.framingProbeAnswer = c.answer; }));
    ControlResult result = vendorIn(kFramingProbe, 0, 0, c.length);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.data, Bytes(c.answer.begin(), c.answer.begin() + std::min<size_t>(c.answer.size(), c.length)));
    EXPECT_EQ(handset().framingOn(), c.framingOn);
    // What the host writes is de-framed exactly while framing is on.
    Bytes written = framed("AT\r");
    ASSERT_EQ(write(dataOut(), written), STATUS_SUCCESS);
    EXPECT_EQ(handset().modemData(), c.framingOn ? (Bytes{'A', 'T', '\r'}) : written);
}

INSTANTIATE_TEST_SUITE_P(Answers, HandsetFramingProbe,
                         ::testing::Values(ProbeCase{"Btst", {'B', 'T', 'S', 'T'}, 4, true},
                                           ProbeCase{"Btsx", {0x42, 0x54, 0x53, 0x58}, 4, false},
                                           ProbeCase{"ReadShort", {'B', 'T', 'S', 'T'}, 2, false},
                                           ProbeCase{"Short", {'B', 'T', 'S'}, 4, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandsetFraming, FramedCommandsAreAnsweredAndTheEndStopsDeframing)
{
    plug(framing());
    ASSERT_TRUE(NT_SUCCESS(probe().status));
    // "AT\r" split as the write engine splits it, and "ATI\r" in one transfer.
    ASSERT_EQ(write(dataOut(), framed("AT")), STATUS_SUCCESS);
    ASSERT_EQ(write(dataOut(), framed("\r")), STATUS_SUCCESS);
    ASSERT_EQ(write(dataOut(), framed("ATI\r")), STATUS_SUCCESS);
    EXPECT_EQ(handset().atCommands(), (std::vector<std::string>{"AT", "ATI"}));
    EXPECT_EQ(modemText(), "\r\nOK\r\n\r\nOK\r\n");
    EXPECT_EQ(handset().framingErrors(), 0);

    // A group without its pad bytes is counted; its data still counts.
    ASSERT_EQ(write(dataOut(), Bytes{0xFF, 0x00, 'A', 'T', 0xFF, 0xFF, '\r'}), STATUS_SUCCESS);
    EXPECT_EQ(handset().framingErrors(), 1);
    EXPECT_EQ(modemText(), "\r\nOK\r\n");

    ControlResult end = vendorIn(kFramingEnd, 0, 0, 4);
    EXPECT_EQ(end.status, STATUS_SUCCESS);
    EXPECT_EQ(end.data.size(), 4u);
    EXPECT_FALSE(handset().framingOn());
    ASSERT_EQ(write(dataOut(), std::string("AT\r")), STATUS_SUCCESS);
    EXPECT_EQ(modemText(), "\r\nOK\r\n");
}

TEST_F(HandsetFraming, LoopbackDeframesToo)
{
    plug(framing([](HandsetOptions &o) { o.answerAtCommands = false; }));
    ASSERT_TRUE(NT_SUCCESS(probe().status));
    ASSERT_EQ(write(dataOut(), framed("hello")), STATUS_SUCCESS);
    EXPECT_EQ(modemText(), "hello");
    handset().busReset();
    EXPECT_FALSE(handset().framingOn());
}

// Byte padding on 64-byte packets: a transfer one or two bytes past a packet
// boundary gets DE AD BE EF behind it.
struct PaddingCase {
    size_t length;
    bool padded;
};

class HandsetBytePadding : public HandsetFraming, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P(HandsetBytePadding, PadsWhereTheTailIsOneOrTwoBytes)
{
    const PaddingCase &c = GetParam();
    plug(framing());
    ControlResult query = queryPadding();
    ASSERT_EQ(query.status, STATUS_SUCCESS);
    EXPECT_EQ(query.data, Bytes{0x01});
    ASSERT_TRUE(handset().bytePaddingOn());

    Bytes message(c.length);
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<uint8_t>(i);
    handset().pushModemData(message);
    Bytes expected = message;
    if (c.padded)
        expected.insert(expected.end(), kBytePadding.begin(), kBytePadding.end());
    TransferResult got = read(dataIn());
    ASSERT_TRUE(got.done);
    EXPECT_EQ(got.data, expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, HandsetBytePadding,
                         ::testing::Values(PaddingCase{1, true}, PaddingCase{2, true}, PaddingCase{3, false},
                                           PaddingCase{63, false}, PaddingCase{65, true}, PaddingCase{66, true},
                                           PaddingCase{67, false}, PaddingCase{68, false}, PaddingCase{129, true},
                                           PaddingCase{130, true}, PaddingCase{131, false}));

TEST_F(HandsetFraming, PaddingNeedsTheQueryAnsweredWithOne)
{
    plug(framing([](HandsetOptions &o) { o.acm.bytePaddingAnswer = 0x00; }));
    // Before any query the modem does not pad.
    handset().pushModemData(Bytes(65, 0x11));
    EXPECT_EQ(read(dataIn()).data.size(), 65u);
    EXPECT_EQ(queryPadding().data, Bytes{0x00});
    EXPECT_FALSE(handset().bytePaddingOn());
    // A query with another wValue or interface is refused.
    EXPECT_EQ(vendorIn(kBytePaddingQuery, 0, modemInterface(), 1).usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(vendorIn(kBytePaddingQuery, 1, static_cast<USHORT>(modemInterface() + 1), 1).usbd, USBD_STATUS_STALL_PID);
}

TEST_F(HandsetFraming, AnswersArePaddedOnceAgreed)
{
    plug(framing([](HandsetOptions &o) { o.at.answers = {{"ATX", std::string(63, 'x') + "\r\n"}}; }));
    ASSERT_TRUE(NT_SUCCESS(queryPadding().status));
    ASSERT_EQ(write(dataOut(), std::string("ATX\r")), STATUS_SUCCESS);
    TransferResult got = read(dataIn());
    ASSERT_EQ(got.data.size(), 69u);
    EXPECT_EQ(Bytes(got.data.end() - 4, got.data.end()), Bytes(kBytePadding.begin(), kBytePadding.end()));
    // A bus reset ends the agreement.
    handset().busReset();
    EXPECT_FALSE(handset().bytePaddingOn());
}

} // namespace
} // namespace tq58::test
