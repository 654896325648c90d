// The AT response filter and the receive padding strip on a port record of
// the test's own: what they take out of the receive stream, transfer by
// transfer, and when the sender's answer counts as complete.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "serial_internal.h"
#include "cdc_class_object.h"

namespace tq58::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

class AtResponseFilterTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // From the pool, so that the kernel forgets its events when it goes.
        port_ = static_cast<PortContext *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PortContext), SERIAL_POOL_TAG));
        std::memset(port_, 0, sizeof(PortContext));
        KeInitializeEvent(&port_->AtResponseDone, NotificationEvent, FALSE);
    }

    // The state TQMODEM_SendAtCmd leaves once the command is out.
    void commandOut(const std::string &command, bool filterOn)
    {
        port_->AtFilterOn = filterOn ? 1 : 0;
        std::memcpy(port_->AtEcho, command.data(), command.size());
        port_->AtEchoLength = static_cast<ULONG>(command.size());
        port_->AtCommandInProgress = 1;
    }

    // Feeds one transfer; true when it was taken out of the stream.
    bool feed(Bytes transfer)
    {
        UCHAR consumed = 0xFF;
        EXPECT_EQ(AtResponseFilter(port_, transfer.data(), static_cast<ULONG>(transfer.size()), &consumed),
                  STATUS_SUCCESS);
        return consumed == 1;
    }

    bool answered() { return KeReadStateEvent(&port_->AtResponseDone) != 0; }

    void TearDown() override
    {
        ExFreePoolWithTag(port_, SERIAL_POOL_TAG);
        MachineTest::TearDown();
    }

    PortContext *port_ = nullptr;
};

TEST_F(AtResponseFilterTest, EchoAndThenOkAreTakenAndTheAnswerIsOk)
{
    commandOut("AT", true);
    EXPECT_TRUE(feed({0x0D, 0x0A, 0x41, 0x54, 0x0D}));
    EXPECT_FALSE(answered());
    EXPECT_TRUE(feed({0x0D, 0x0A, 0x4F, 0x4B, 0x0D, 0x0A}));
    EXPECT_TRUE(answered());
    EXPECT_EQ(port_->AtResponseOk, 1);
    // What comes after the answer is the application's again, and the
    // outcome stays for the sender to read.
    EXPECT_FALSE(feed(text("CONNECT")));
    EXPECT_EQ(port_->AtResponseOk, 1);
}

TEST_F(AtResponseFilterTest, OkWithoutAnEchoSeenIsData)
{
    commandOut("AT", true);
    EXPECT_FALSE(feed({0x4F, 0x4B, 0x0D, 0x0A}));
    EXPECT_FALSE(answered());
}

TEST_F(AtResponseFilterTest, WithTheFilterOffEverythingIsTheAnswer)
{
    commandOut("AT", false);
    EXPECT_TRUE(feed({0x30, 0x0D, 0x0A, 0x45, 0x52, 0x52, 0x4F, 0x52, 0x0D, 0x0A}));
    EXPECT_TRUE(answered());
    EXPECT_EQ(port_->AtResponseOk, 0);
}

TEST_F(AtResponseFilterTest, SplitAnswerCompletesWithItsSecondTransferWithTheFilterOff)
{
    commandOut("AT", false);
    EXPECT_TRUE(feed({0x4F}));
    EXPECT_FALSE(answered());
    EXPECT_TRUE(feed({0x4B, 0x0D, 0x0A}));
    EXPECT_TRUE(answered());
    EXPECT_EQ(port_->AtResponseOk, 1);
}

TEST_F(AtResponseFilterTest, SplitAnswerIsDataWithTheFilterOn)
{
    commandOut("AT", true);
    EXPECT_FALSE(feed({0x4F}));
    EXPECT_FALSE(feed({0x4B, 0x0D, 0x0A}));
    EXPECT_FALSE(answered());
}

TEST_F(AtResponseFilterTest, EchoAndAnswerInOneTransferGiveTheAnswer)
{
    commandOut("ATI", true);
    EXPECT_TRUE(feed(text("ATI\r\r\nOK\r\n")));
    EXPECT_TRUE(answered());
    EXPECT_EQ(port_->AtResponseOk, 1);
}

TEST_F(AtResponseFilterTest, TransferShorterThanTheEchoIsNotReadPast)
{
    commandOut("AT+CGMI", true);
    // A transfer that is a prefix of the echo is not the echo.
    Bytes transfer = text("\r\nAT+");
    EXPECT_FALSE(feed(transfer));
    EXPECT_EQ(port_->AtEchoSeen, 0);
}

TEST_F(AtResponseFilterTest, AnswerLongerThanTheBufferIsDropped)
{
    commandOut("AT", false);
    EXPECT_TRUE(feed(Bytes(1020, 'x')));
    EXPECT_TRUE(feed(text("\r\nOK\r\n"))); // 1026 bytes: dropped
    EXPECT_FALSE(answered());
}

TEST_F(AtResponseFilterTest, NothingIsTakenWhileNoCommandIsOut)
{
    commandOut("AT", true);
    port_->AtCommandInProgress = 0;
    EXPECT_FALSE(feed(text("AT\r")));
}

// The padding strip: a transfer ending one or two bytes after a packet
// boundary loses its four padding bytes, any other keeps them.
struct PaddingCase {
    const char *name;
    ULONG length;
    bool padded;
    ULONG delivered;
};

const PaddingCase kPaddingCases[] = {
    {"SixtyNineEndingInPadding", 69, true, 65},
    {"SeventyEndingInPadding", 70, true, 66},
    {"SixtyEightEndingInPadding", 68, true, 68},
    {"SeventyOneEndingInPadding", 71, true, 71},
    {"SixtyNineWithoutPadding", 69, false, 69},
    {"FiveEndingInPadding", 5, true, 1},
    {"FourBytes", 4, true, 4},
};

class PaddingStripTest : public AtResponseFilterTest, public ::testing::WithParamInterface<PaddingCase> {};

void PrintTo(const PaddingCase &c, std::ostream *os)
{
    *os << c.name;
}

TEST_P(PaddingStripTest, StripsOnlyAtTheLengthsThePaddingIsSentAt)
{
    const PaddingCase &c = GetParam();
    USBD_PIPE_INFORMATION pipe{};
    pipe.MaximumPacketSize = 64;
    pipe.PipeType = UsbdPipeTypeBulk;
    port_->BulkInPipe = &pipe;
    port_->BytePadding = 1;
    Bytes data(c.length, 0x11);
    if (c.padded && c.length >= 4)
        std::memcpy(data.data() + c.length - 4, "\xDE\xAD\xBE\xEF", 4);
    PUCHAR out = nullptr;
    ULONG length = 0;
    EXPECT_EQ(CdcAcmStripPadding(port_, data.data(), c.length, &out, &length, 0), STATUS_SUCCESS);
    EXPECT_EQ(out, data.data());
    EXPECT_EQ(length, c.delivered);

    port_->BytePadding = 0;
    CdcAcmStripPadding(port_, data.data(), c.length, &out, &length, 0);
    EXPECT_EQ(length, c.length);
}

INSTANTIATE_TEST_SUITE_P(Cases, PaddingStripTest, ::testing::ValuesIn(kPaddingCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
