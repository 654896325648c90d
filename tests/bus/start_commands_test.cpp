// The scenario's start commands: the readiness poll before the
// configuration is read, the start command before it is chosen, both in
// the transfer log before SET_CONFIGURATION, and neither failing the start;
// and the URBs made from a SETUP packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus.h"
#include "bus_fixture.h"

namespace tq58::test {
namespace {

using devices::HandsetDevice;
using devices::HandsetOptions;
using devices::kHandsetPollRequest;
using devices::kHandsetStartCommandRequest;

bool isPoll(const usb::UsbTransferRecord &record)
{
    // 0xC0 is a device-to-host vendor request to the device as a whole, so a request with the same
    // bRequest going out or addressed to an interface is not counted as a poll.
    return record.control && record.setup.bmRequestType == 0xC0 && record.setup.bRequest == kHandsetPollRequest;
}

bool isStartCommand(const usb::UsbTransferRecord &record)
{
    // The mask 0xE0 keeps the direction bit and the two type bits and drops the recipient. 0x40
    // (device) and 0x41 (interface) therefore both match, while 0xC0, the same type going in, does
    // not.
    return record.control && (record.setup.bmRequestType & 0xE0) == 0x40 &&
           record.setup.bRequest == kHandsetStartCommandRequest;
}

bool isSetConfiguration(const usb::UsbTransferRecord &record)
{
    // A SET_CONFIGURATION with value 0 puts the device back into the unconfigured state, so only a
    // non-zero value counts as choosing a configuration.
    return record.control && record.setup.bmRequestType == 0 && record.setup.bRequest == 0x09 &&
           record.setup.wValue != 0;
}

bool isConfigurationDescriptorRead(const usb::UsbTransferRecord &record)
{
    // GET_DESCRIPTOR carries the descriptor type in the high byte of wValue and the index in the
    // low byte: 0x0200 matches, a device descriptor read with 0x0100 does not.
    return record.control && record.setup.bmRequestType == 0x80 && record.setup.bRequest == 0x06 &&
           (record.setup.wValue >> 8) == 0x02;
}

// Shared by the tests that watch a whole start. start() has to run first, because it sets the
// handset and the port that the log helpers and the final unplug depend on.
class StartCommandTest : public BusPnpTest {
protected:
    std::shared_ptr<HandsetDevice> handset;
    uint32_t port = 0;

    // The settings are installed before the handset is plugged in, so they are already there when
    // the bus device starts for the first time. The handset pointer is kept so that a test can ask
    // the model what it received.
    void start(const std::vector<std::string> &lines, HandsetOptions options = {})
    {
        installPackagesWithBusValues(lines);
        handset = std::make_shared<HandsetDevice>(options);
        port = plugModel(handset);
    }

    // Returns a copy in transfer order, limited to this handset's port, so that traffic on other
    // ports cannot shift the positions the tests compare. The log is not cleared between starts,
    // so records of a restart follow those of the first start.
    std::vector<usb::UsbTransferRecord> log() const
    {
        std::vector<usb::UsbTransferRecord> records;
        for (const usb::UsbTransferRecord &record : const_cast<StartCommandTest *>(this)->controller().transferLog()) {
            if (record.port == port) {
                records.push_back(record);
            }
        }
        return records;
    }

    std::vector<usb::UsbTransferRecord> polls() const
    {
        std::vector<usb::UsbTransferRecord> found;
        for (const usb::UsbTransferRecord &record : log()) {
            if (isPoll(record)) {
                found.push_back(record);
            }
        }
        return found;
    }

    // A failed ASSERT here leaves only this helper, not the calling test, which then goes on to
    // its own checks. The three children are those of the default handset shape, so a poll or
    // command that goes wrong must not cost any of them.
    void expectStarted()
    {
        std::u16string bus = busInstancePath();
        ASSERT_FALSE(bus.empty()) << pnp().describeDeviceTree();
        EXPECT_EQ(pnp().device(bus)->state, sim::PnpDeviceState::Started) << pnp().describeDeviceTree();
        EXPECT_EQ(childrenOf(bus).size(), 3u) << pnp().describeDeviceTree();
    }
};

const std::string kScenario = "HKR,Scenarios,Scenario,0x00010001,1";
// The setting sits under Scenario_1, the subkey that kScenario selects. A test that needs the poll
// to run passes both lines.
const std::string kPollOn = "HKR,Scenarios\\Scenario_1,EnableCR6293,0x00010001,1";

// The poll, the configuration read, the start command, then the
// configuration chosen: in that order on the wire.
TEST_F(StartCommandTest, PollAndStartCommandGoOutBeforeSetConfiguration)
{
    HandsetOptions options;
    // One not-ready reply and then a ready one, which makes exactly two polls and so gives the
    // order checks a first and a last poll that differ.
    options.pollsNotReady = 1;
    start({kScenario, kPollOn, "HKR,Scenarios\\Scenario_1,CR6293_AC_wValue,0x00010001,0x10005",
           "HKR,Scenarios\\Scenario_1,CR6293_AC_wIndex,0x00010001,7",
           "HKR,Scenarios\\Scenario_1,CR6293_AC_RetryDelayInMs,0x00010001,10",
           "HKR,Scenarios\\Scenario_1,DeviceStartCommand,0x00000001,41,12,34,12,02,00,02,00,AA,BB"},
          options);
    expectStarted();

    std::vector<usb::UsbTransferRecord> records = log();
    // Gives the index of the first match, or records.size() when nothing matches.
    auto first = [&](auto predicate) {
        return std::find_if(records.begin(), records.end(), predicate) - records.begin();
    };
    // Turns a reverse iterator back into a forward index. With 10 records and the last match at
    // index 4, rend() minus the iterator is 5, and taking 1 away gives 4.
    auto last = [&](auto predicate) {
        return records.rend() - std::find_if(records.rbegin(), records.rend(), predicate) - 1;
    };
    ptrdiff_t firstPoll = first(isPoll), lastPoll = last(isPoll);
    ptrdiff_t command = first(isStartCommand), setConfiguration = first(isSetConfiguration);
    ASSERT_LT(lastPoll, static_cast<ptrdiff_t>(records.size()));
    // These must end the test rather than just report: an index equal to the size would make
    // records[command] below read past the end.
    ASSERT_LT(command, static_cast<ptrdiff_t>(records.size()));
    ASSERT_LT(setConfiguration, static_cast<ptrdiff_t>(records.size()));
    EXPECT_LT(lastPoll, command);
    EXPECT_LT(command, setConfiguration);
    // The configuration model is built between the two.
    auto read = std::find_if(records.begin() + lastPoll, records.begin() + command, isConfigurationDescriptorRead);
    // The search stops at the command's position, so getting that position back means no
    // configuration descriptor was read between the last poll and the command.
    EXPECT_NE(read, records.begin() + command);
    // Counting starts at the first poll, so descriptor reads made earlier than that do not matter.
    // None may fall between two polls: the polling has to be over before the configuration is
    // read.
    EXPECT_EQ(std::count_if(records.begin() + firstPoll, records.begin() + lastPoll, isConfigurationDescriptorRead), 0);

    std::vector<usb::UsbTransferRecord> sent = polls();
    ASSERT_EQ(sent.size(), 2u);
    // The setting is the DWORD 0x10005, but wValue has 16 bits, so only the low word 0x0005 goes
    // out.
    EXPECT_EQ(sent[0].setup.wValue, 0x0005);
    EXPECT_EQ(sent[0].setup.wIndex, 7);
    EXPECT_EQ(sent[0].setup.wLength, 3);
    EXPECT_EQ(sent[0].urbFunction, URB_FUNCTION_VENDOR_DEVICE);

    // The command, whole, as a VENDOR_INTERFACE request going out.
    const usb::UsbTransferRecord &commandRecord = records[command];
    // The command's first byte is 0x41, whose recipient bits name an interface; that selects the
    // interface variant of the vendor function.
    EXPECT_EQ(commandRecord.urbFunction, URB_FUNCTION_VENDOR_INTERFACE);
    EXPECT_FALSE(commandRecord.in);
    // The setting's bytes are in SETUP packet order, low byte first: 34,12 becomes 0x1234, 02,00
    // the index 2, the next 02,00 the length 2, and AA,BB the data.
    EXPECT_EQ(commandRecord.setup.wValue, 0x1234);
    EXPECT_EQ(commandRecord.setup.wIndex, 2);
    ASSERT_EQ(handset->startCommands().size(), 1u);
    EXPECT_EQ(handset->startCommands()[0].data, (std::vector<uint8_t>{0xAA, 0xBB}));
    unplugAndExpectNothingLeft(port);
}

// Without a scenario number neither step runs, whatever the scenario says.
TEST_F(StartCommandTest, NoScenarioNumberSendsNothing)
{
    // The same two settings take effect in EveryStartRunsBothSteps; the only difference here is
    // that kScenario is left out.
    start({kPollOn, "HKR,Scenarios\\Scenario_1,DeviceStartCommand,0x00000001,40,12,00,00,00,00,00,00"});
    expectStarted();
    EXPECT_TRUE(polls().empty());
    EXPECT_TRUE(handset->startCommands().empty());
    unplugAndExpectNothingLeft(port);
}

// A stop and a new start poll and command again.
TEST_F(StartCommandTest, EveryStartRunsBothSteps)
{
    start({kScenario, kPollOn, "HKR,Scenarios\\Scenario_1,DeviceStartCommand,0x00000001,40,12,00,00,00,00,00,00"});
    expectStarted();
    // The restart is only requested here, so the test must wait until Plug and Play is idle before
    // it looks at the result. Handset and port stay the same, so the counts below are totals over
    // both starts: one poll and one command each.
    pnp().requestStopAndRestart(busInstancePath());
    ASSERT_TRUE(pnp().waitUntilIdle());
    expectStarted();
    EXPECT_EQ(polls().size(), 2u);
    EXPECT_EQ(handset->startCommands().size(), 2u);
    unplugAndExpectNothingLeft(port);
}

struct PollCase {
    const char *name;
    std::vector<std::string> settings;
    // How many not-ready replies come before a ready one; a negative value means the handset never
    // becomes ready.
    int pollsNotReady;
    uint32_t replyLength;
    bool stalls;
    // The exact number of polls expected; not compared when the poll stalls.
    size_t requests;
    Duration minimumGap; // between two polls, and after the last one before SET_CONFIGURATION
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const PollCase &c, std::ostream *out)
{
    *out << c.name;
}

class PollTest : public StartCommandTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTest, PollsAsOftenAsTheDeviceNeedsAndStartsAnyway)
{
    const PollCase &c = GetParam();
    HandsetOptions options;
    options.pollsNotReady = c.pollsNotReady;
    options.pollReplyLength = c.replyLength;
    options.pollStalls = c.stalls;
    std::vector<std::string> lines{kScenario, kPollOn};
    // The case's own lines come after kPollOn, so they can override it: DisabledPollSendsNothing
    // writes EnableCR6293 again as 0, and that later value counts.
    lines.insert(lines.end(), c.settings.begin(), c.settings.end());
    start(lines, options);
    expectStarted();
    std::vector<usb::UsbTransferRecord> sent = polls();
    if (!c.stalls) {
        EXPECT_EQ(sent.size(), c.requests);
    } else {
        // Stall recovery may send it again; it is never taken for ready.
        EXPECT_GE(sent.size(), 1u);
    }
    // Gaps are measured from completion to completion. With fewer than two polls there is nothing
    // to compare and the loop does not run.
    for (size_t index = 1; index < sent.size() && !c.stalls; ++index) {
        EXPECT_GE(sent[index].completedAt - sent[index - 1].completedAt, c.minimumGap) << index;
    }
    if (!sent.empty()) {
        std::vector<usb::UsbTransferRecord> records = log();
        auto setConfiguration = std::find_if(records.begin(), records.end(), isSetConfiguration);
        ASSERT_NE(setConfiguration, records.end());
        // A handset that is never ready also gets the delay after its last poll, before the start
        // goes on. After a ready reply no such wait is expected, so those cases are left out.
        if (c.pollsNotReady < 0) {
            EXPECT_GE(setConfiguration->completedAt - sent.back().completedAt, c.minimumGap);
        }
    }
    unplugAndExpectNothingLeft(port);
}

// The gap expected when the scenario sets no CR6293_AC_RetryDelayInMs.
constexpr Duration kDefaultDelay = std::chrono::milliseconds(1024);
// 429497 ms x 10,000 passes 2^32: in 32 bits it would be a delay of 0.27 ms.
constexpr Duration kLongDelay = std::chrono::milliseconds(429497);

// With the defaults a handset that is never ready gets three polls, each followed by 1024 ms, so
// SET_CONFIGURATION comes at least 3072 ms after the first poll. TwoByteReplyEndsThePoll uses the
// same handset but with a reply of two bytes instead of three, and one request is enough to end
// the polling.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollTest,
    ::testing::Values(PollCase{"ReadyAtOnce", {}, 0, 3, false, 1, Duration{}},
                      PollCase{"TwoByteReplyEndsThePoll", {}, -1, 2, false, 1, Duration{}},
                      PollCase{"NeverReadyThreeTimesWithDefaults", {}, -1, 3, false, 3, kDefaultDelay},
                      PollCase{"ReadyOnTheSecond", {}, 1, 3, false, 2, kDefaultDelay},
                      PollCase{"CountZeroPollsNever",
                               {"HKR,Scenarios\\Scenario_1,CR6293_AC_RetryCount,0x00010001,0"},
                               -1,
                               3,
                               false,
                               0,
                               Duration{}},
                      PollCase{"CountFive",
                               {"HKR,Scenarios\\Scenario_1,CR6293_AC_RetryCount,0x00010001,5",
                                "HKR,Scenarios\\Scenario_1,CR6293_AC_RetryDelayInMs,0x00010001,1"},
                               -1,
                               3,
                               false,
                               5,
                               std::chrono::milliseconds(1)},
                      PollCase{"LongDelayDoesNotWrap",
                               {"HKR,Scenarios\\Scenario_1,CR6293_AC_RetryCount,0x00010001,2",
                                "HKR,Scenarios\\Scenario_1,CR6293_AC_RetryDelayInMs,0x00010001,429497"},
                               1,
                               3,
                               false,
                               2,
                               kLongDelay},
                      PollCase{"StalledPollIsIgnored", {}, -1, 3, true, 1, Duration{}},
                      PollCase{"DisabledPollSendsNothing",
                               {"HKR,Scenarios\\Scenario_1,EnableCR6293,0x00010001,0"},
                               -1,
                               3,
                               false,
                               0,
                               Duration{}}),
    [](const ::testing::TestParamInfo<PollCase> &info) { return std::string(info.param.name); });

struct CommandCase {
    const char *name;
    const char *bytes; // the AddReg data fields
    bool stalls;
    // Whether the command should reach the wire. A stalled command does, although the handset does
    // not record it as received.
    bool sent;
};

void PrintTo(const CommandCase &c, std::ostream *out)
{
    *out << c.name;
}

class CommandTest : public StartCommandTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, SendsOnlyAWholeHostToDeviceCommand)
{
    const CommandCase &c = GetParam();
    HandsetOptions options;
    options.startCommandStalls = c.stalls;
    start({kScenario, std::string("HKR,Scenarios\\Scenario_1,DeviceStartCommand,0x00000001,") + c.bytes}, options);
    expectStarted();
    std::vector<usb::UsbTransferRecord> records = log();
    // Any number above zero counts as sent, so the check does not depend on how often a stalled
    // command is repeated.
    EXPECT_EQ(std::count_if(records.begin(), records.end(), isStartCommand) > 0, c.sent);
    // The condition is read as (sent and not stalled), then 1 or 0: StalledCommandIsIgnored
    // expects the request in the transfer log but an empty list in the handset.
    EXPECT_EQ(handset->startCommands().size(), c.sent && !c.stalls ? 1u : 0u);
    unplugAndExpectNothingLeft(port);
}

// The last two of the first eight bytes give the data length, and exactly that many bytes must
// follow. NineBytesWithLengthZero has one byte too many; DataShorterThanItsLength announces 2 and
// carries 1. C0 is refused for its direction bit and 60 for its reserved type.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTest,
    ::testing::Values(CommandCase{"EightBytesWithoutData", "40,12,00,00,00,00,00,00", false, true},
                      CommandCase{"NineBytesWithLengthZero", "40,12,00,00,00,00,00,00,FF", false, false},
                      CommandCase{"DataShorterThanItsLength", "40,12,00,00,00,00,02,00,FF", false, false},
                      CommandCase{"DeviceToHost", "C0,12,00,00,00,00,00,00", false, false},
                      CommandCase{"ShorterThanASetupPacket", "40,12,00,00,00,00,00", false, false},
                      CommandCase{"TypeReservedIsRefused", "60,12,00,00,00,00,00,00", false, false},
                      CommandCase{"StalledCommandIsIgnored", "41,12,00,00,01,00,00,00", true, true}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

// The URB a SETUP packet becomes, row by row of the request table.
struct UrbCase {
    const char *name;
    // In packet order: bmRequestType, bRequest, wValue, wIndex, wLength.
    SetupPacketFields setup;
    NTSTATUS status;
    // Compared only when the status is success; refused rows put 0 here.
    USHORT function;
};

void PrintTo(const UrbCase &c, std::ostream *out)
{
    *out << c.name;
}

// Calls the builder directly, so it needs neither an installed bus package nor a handset.
class SetupPacketUrbTest : public MachineTest, public ::testing::WithParamInterface<UrbCase> {};

TEST_P(SetupPacketUrbTest, ChoosesTheFunctionOrRefuses)
{
    const UrbCase &c = GetParam();
    URB urb;
    std::memset(&urb, 0, sizeof(urb));
    UCHAR data[4] = {};
    // Each row passes the same four-byte buffer, including those whose wLength is smaller.
    ASSERT_EQ(BuildUrbFromSetupPacket(nullptr, &urb, &c.setup, data, sizeof(data)), c.status);
    if (c.status != STATUS_SUCCESS) {
        return;
    }
    EXPECT_EQ(urb.UrbHeader.Function, c.function);
    // The length is the same whichever function was chosen, so it does not vary with the kind of
    // request.
    EXPECT_EQ(urb.UrbHeader.Length, SETUP_URB_LENGTH);
}

// The low five bits of the first field pick the recipient: 0 device, 1 interface, 2 endpoint, 3
// other. The two bits above them pick standard, class or vendor. So 0x23 is class to other and
// 0xC2 vendor from an endpoint, while 0x44 has recipient 4 and 0x60 type 3, which no function
// covers. For standard requests the direction must fit as well: GET_CONFIGURATION is accepted with
// 0x80 and refused with 0x00.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetupPacketUrbTest,
    ::testing::Values(
        UrbCase{"GetStatusFromOther", {0x83, 0x00, 0, 0, 2}, STATUS_SUCCESS, URB_FUNCTION_GET_STATUS_FROM_OTHER},
        UrbCase{
            "ClearFeatureToEndpoint", {0x02, 0x01, 0, 0x81, 0}, STATUS_SUCCESS, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT},
        UrbCase{"SetFeatureToOther", {0x03, 0x03, 1, 0, 0}, STATUS_SUCCESS, URB_FUNCTION_SET_FEATURE_TO_OTHER},
        UrbCase{"GetDescriptorFromDevice",
                {0x80, 0x06, 0x0100, 0, 4},
                STATUS_SUCCESS,
                URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE},
        UrbCase{"GetDescriptorFromInterfaceIsRefused", {0x81, 0x06, 0x2200, 0, 4}, STATUS_INVALID_PARAMETER, 0},
        UrbCase{"GetConfigurationIn", {0x80, 0x08, 0, 0, 1}, STATUS_SUCCESS, URB_FUNCTION_GET_CONFIGURATION},
        UrbCase{"GetConfigurationOutIsRefused", {0x00, 0x08, 0, 0, 1}, STATUS_INVALID_PARAMETER, 0},
        UrbCase{"GetInterfaceOutIsRefused", {0x01, 0x0A, 0, 0, 1}, STATUS_INVALID_PARAMETER, 0},
        UrbCase{"SetAddressIsRefused", {0x00, 0x05, 3, 0, 0}, STATUS_INVALID_PARAMETER, 0},
        UrbCase{"ClassOther", {0x23, 0x01, 0, 0, 0}, STATUS_SUCCESS, URB_FUNCTION_CLASS_OTHER},
        UrbCase{"VendorEndpoint", {0xC2, 0x01, 0, 0, 4}, STATUS_SUCCESS, URB_FUNCTION_VENDOR_ENDPOINT},
        UrbCase{"RecipientFourIsRefused", {0x44, 0x01, 0, 0, 0}, STATUS_INVALID_PARAMETER, 0},
        UrbCase{"TypeReservedIsRefused", {0x60, 0x01, 0, 0, 0}, STATUS_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<UrbCase> &info) { return std::string(info.param.name); });

// A vendor request's direction comes from bit 7 and every field from the packet.
TEST_F(MachineTest, VendorInterfaceRequestCarriesThePacket)
{
    URB urb;
    std::memset(&urb, 0, sizeof(urb));
    UCHAR data[2] = {0xAA, 0xBB};
    // The same packet that PollAndStartCommandGoOutBeforeSetConfiguration sends as its start
    // command, here checked field by field in the URB.
    SetupPacketFields setup = {0x41, 0x12, 0x1234, 0x0002, 2};
    ASSERT_EQ(BuildUrbFromSetupPacket(nullptr, &urb, &setup, data, 2), STATUS_SUCCESS);
    const struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &request = urb.UrbControlVendorClassRequest;
    EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_VENDOR_INTERFACE);
    // Bit 7 of 0x41 is clear, so the transfer goes out. The comparison is exact: no further
    // transfer flag may be set.
    EXPECT_EQ(request.TransferFlags, static_cast<ULONG>(USBD_TRANSFER_DIRECTION_OUT));
    // The URB points at the caller's buffer instead of a copy, so the buffer has to outlive the
    // request.
    EXPECT_EQ(request.TransferBuffer, data);
    EXPECT_EQ(request.TransferBufferLength, 2u);
    // The whole bmRequestType byte is kept here, not just its reserved bits.
    EXPECT_EQ(request.RequestTypeReservedBits, 0x41);
    EXPECT_EQ(request.Request, 0x12);
    EXPECT_EQ(request.Value, 0x1234);
    EXPECT_EQ(request.Index, 2);
}

} // namespace
} // namespace tq58::test
