// The modem port end to end: tq58mdm on the handset's modem child (under
// tq58bus), opened by an application as its COM port: line settings and
// control lines reaching the modem, an AT exchange on the data pipes, the
// modem lines following SERIAL_STATE, EV_RING, and the handset's framing
// and padding variant.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "handset/handset_device.h"
#include "kernel/io_manager.h"
#include "kernel/pnp_manager.h"
#include "machine_fixture.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

#include "cdc_class_object.h"
#include "serial.h"
#include "serial_client.h"

namespace tq58::test {
namespace {

using namespace std::chrono_literals;
using devices::HandsetOptions;

std::vector<uint8_t> text(std::string_view s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

class ModemPortTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        pnp_ = &machine().component<sim::PnpManager>();
        hc_ = &machine().component<usb::HostController>();
        io_ = &machine().component<sim::IoManager>();
        usb::attachToPnpManager(*hc_, *pnp_);
        pnp_->setDriversDirectory(TQ58_SERIAL_TEST_DRIVERS_DIR);
        ASSERT_EQ(pnp_->installInf(std::filesystem::path(TQ58_INF_DIR) / "tq58bus.inf"), STATUS_SUCCESS);
    }

    // tq58mdm's package, with AddReg lines ("HKR,,Name,0x00010001,Value")
    // that preset the modem child's driver key.
    void installModemPackage(const std::vector<std::string> &lines = {})
    {
        std::ifstream in(std::filesystem::path(TQ58_INF_DIR) / "tq58mdm.inf");
        std::stringstream inf;
        inf << in.rdbuf();
        std::string textOfInf = inf.str();
        const std::string section = "[tq58mdm_AddReg]\n";
        size_t at = textOfInf.find(section);
        ASSERT_NE(at, std::string::npos);
        std::string added;
        for (const std::string &line : lines)
            added += line + "\n";
        textOfInf.insert(at + section.size(), added);
        std::filesystem::path folder =
            std::filesystem::path(::testing::TempDir()) / ("tq58mdm_" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "tq58mdm.inf") << textOfInf;
        ASSERT_EQ(pnp_->installInf(folder / "tq58mdm.inf"), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (client_ && client_->isOpen())
            client_->close();
        client_.reset();
        if (handset_ != nullptr) {
            hc_->disconnect(port_);
            EXPECT_TRUE(pnp_->waitUntilIdle());
            machine().checkNoPoolLeaks("tq58mdm");
        }
        handset_.reset();
        MachineTest::TearDown();
    }

    void plug(HandsetOptions options = {})
    {
        if (!packageInstalled_)
            installModemPackage();
        handset_ = std::make_shared<devices::HandsetDevice>(options);
        port_ = hc_->connect(handset_);
        ASSERT_TRUE(pnp_->waitUntilIdle());
    }
    // The handset, plugged in with the modem child's driver key preset.
    void plugWithDriverKey(const std::vector<std::string> &lines, HandsetOptions options = {})
    {
        installModemPackage(lines);
        packageInstalled_ = true;
        plug(options);
    }

    // The modem child's COM port, opened and set to 115200 8N1 with RTS and
    // DTR raised, as a terminal program does.
    void openModem()
    {
        client_.emplace(*io_);
        ASSERT_EQ(client_->open(u"\\\\.\\COM3"), STATUS_SUCCESS) << pnp_->describeDeviceTree();
        ASSERT_EQ(client_->setBaudRate(115200), STATUS_SUCCESS);
        ASSERT_EQ(client_->setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
        ASSERT_EQ(client_->call(IOCTL_SERIAL_SET_RTS)->status(), STATUS_SUCCESS);
        ASSERT_EQ(client_->call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
        SERIAL_TIMEOUTS timeouts{MAXULONG, MAXULONG, 500, 0, 0};
        ASSERT_EQ(client_->setTimeouts(timeouts), STATUS_SUCCESS);
    }

    std::vector<uint8_t> exchange(std::string_view command, ULONG replyLength)
    {
        auto write = client_->write(text(command));
        EXPECT_TRUE(write->wait());
        EXPECT_EQ(write->status(), STATUS_SUCCESS);
        std::vector<uint8_t> reply;
        for (int i = 0; i < 8 && reply.size() < replyLength; ++i) {
            auto read = io_->read(client_->handle(), replyLength - static_cast<ULONG>(reply.size()));
            EXPECT_TRUE(read->wait());
            reply.insert(reply.end(), read->output().begin(), read->output().end());
        }
        return reply;
    }

    devices::HandsetDevice &handset() { return *handset_; }
    SerialClient &client() { return *client_; }

    sim::PnpManager *pnp_ = nullptr;
    usb::HostController *hc_ = nullptr;
    sim::IoManager *io_ = nullptr;
    std::shared_ptr<devices::HandsetDevice> handset_;
    uint32_t port_ = 0;
    std::optional<SerialClient> client_;
    bool packageInstalled_ = false;

    // The modem port's device object and its AT-command operation.
    PDEVICE_OBJECT modemDevice()
    {
        for (const sim::PnpDeviceInfo &info : pnp_->devices())
            if (info.service == u"tq58mdm")
                return info.pdo->AttachedDevice;
        return nullptr;
    }
    PortContext *modemPort()
    {
        return static_cast<PortContext *>(static_cast<DeviceContext *>(modemDevice()->DeviceExtension)->DriverRecord);
    }
    NTSTATUS sendAt(const std::string &command, ULONGLONG timeoutMs = 0)
    {
        using AtCommandRoutine = NTSTATUS (*)(PDEVICE_OBJECT, ULONG, PUCHAR, ULONGLONG);
        auto routine = reinterpret_cast<AtCommandRoutine>(modemPort()->Protocol->AtCommand);
        std::string bytes = command;
        return routine(modemDevice(), static_cast<ULONG>(bytes.size()), reinterpret_cast<PUCHAR>(bytes.data()),
                       timeoutMs);
    }
    CdcClassObject *modemClassObject() { return static_cast<CdcClassObject *>(modemPort()->Device->ClassObject); }
    ULONG modemLines() { return client_->modemStatus() & 0xF0; }
    // What the ring holds now.
    std::vector<uint8_t> drain()
    {
        SERIAL_TIMEOUTS timeouts{MAXULONG, 0, 0, 0, 0};
        EXPECT_EQ(client_->setTimeouts(timeouts), STATUS_SUCCESS);
        auto read = io_->read(client_->handle(), 4096);
        EXPECT_TRUE(read->wait());
        return read->output();
    }
};

TEST_F(ModemPortTest, ApplicationSetsTheLineAndExchangesAnAtCommand)
{
    plug();
    openModem();
    EXPECT_EQ(handset().lineCoding(), (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(handset().controlLineState(), 0x3);
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));
    ASSERT_FALSE(handset().atCommands().empty());
    EXPECT_EQ(handset().atCommands().back(), "AT");
}

TEST_F(ModemPortTest, ModemLinesFollowSerialStateAndRingIsAnEvent)
{
    HandsetOptions options;
    options.acm.notificationPacketSize = 8; // SERIAL_STATE comes in two packets
    plug(options);
    openModem();
    machine().runUntilIdle();
    // DTR raised carrier and data set ready on the handset.
    EXPECT_EQ(client().modemStatus() & 0xF0, ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE));
    handset().setCarrier(false);
    machine().runUntilIdle();
    EXPECT_EQ(client().modemStatus() & 0xF0, ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE));
    handset().setDataSetReady(false);
    machine().runUntilIdle();
    EXPECT_EQ(client().modemStatus() & 0xF0, ULONG(SERIAL_CTS_STATE));

    ASSERT_EQ(client().setWaitMask(SERIAL_EV_RING), STATUS_SUCCESS);
    auto wait = client().waitOnMask();
    machine().runUntilIdle();
    EXPECT_FALSE(wait->done());
    handset().ring();
    ASSERT_TRUE(wait->wait());
    EXPECT_EQ(wait->status(), STATUS_SUCCESS);
    EXPECT_EQ(valueOf<ULONG>(wait->output()), ULONG(SERIAL_EV_RING));
}

TEST_F(ModemPortTest, OversizeAndVendorNotificationsLeaveTheLinesAlone)
{
    plug();
    openModem();
    machine().runUntilIdle();
    ULONG before = client().modemStatus();
    handset().pushOversizeNotification();
    handset().pushVendorNotification(0x44, 1, {1, 2, 3});
    machine().runUntilIdle();
    EXPECT_EQ(client().modemStatus(), before);
    handset().setCarrier(false);
    machine().runUntilIdle();
    EXPECT_EQ(client().modemStatus() & SERIAL_DCD_STATE, 0u);
}

TEST_F(ModemPortTest, FramedHandsetGetsFramedWritesAndItsPaddingIsStripped)
{
    HandsetOptions options;
    options.acm.paddedFraming = true;
    options.answerAtCommands = false; // the modem loops its data back
    plug(options);
    EXPECT_TRUE(handset().framingOn());
    EXPECT_TRUE(handset().bytePaddingOn());
    openModem();
    // 65 bytes end one byte after a packet boundary: the handset pads them,
    // the port delivers them as they were sent.
    std::vector<uint8_t> data(65);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    auto write = client().write(data);
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    EXPECT_EQ(handset().modemData(), data);
    auto read = io_->read(client().handle(), 80);
    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->output(), data);
}

TEST_F(ModemPortTest, FramingProbeAnsweredOtherwiseLeavesFramingOff)
{
    HandsetOptions options;
    options.acm.paddedFraming = true;
    options.acm.framingProbeAnswer = {0x42, 0x54, 0x53, 0x58};
    plug(options);
    EXPECT_FALSE(handset().framingOn());
    openModem();
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));
}

// The AT-command operation of the protocol, as a caller of the driver would
// use it on an open port.
struct AtCase {
    const char *name;
    bool filterOn;
    bool echo;
    bool echoWithAnswer;
    size_t answerPiece;
    bool framing;
    std::string command;
    NTSTATUS expected;
};

void PrintTo(const AtCase &c, std::ostream *os)
{
    *os << c.name;
}

const AtCase kAtCases[] = {
    {"FilterOffPlainAnswer", false, false, false, 0, false, "AT", STATUS_SUCCESS},
    {"FilterOffAnswerInPieces", false, false, false, 2, false, "AT", STATUS_SUCCESS},
    {"FilterOffError", false, false, false, 0, false, "ATX", STATUS_UNSUCCESSFUL},
    {"FilterOnWithEcho", true, true, false, 0, false, "AT", STATUS_SUCCESS},
    {"FilterOnEchoWithTheAnswer", true, true, true, 0, false, "AT", STATUS_SUCCESS},
    {"FilterOnWithoutEcho", true, false, false, 0, false, "AT", STATUS_UNSUCCESSFUL},
    {"FramedCommand", false, false, false, 0, true, "AT", STATUS_SUCCESS},
};

class AtSenderTest : public ModemPortTest, public ::testing::WithParamInterface<AtCase> {};

TEST_P(AtSenderTest, ExchangesTheCommandAndFiltersTheAnswer)
{
    const AtCase &c = GetParam();
    if (c.filterOn)
        installModemPackage({"HKR,,EnableAtCmdFilter,0x00010001,1"});
    packageInstalled_ = true;
    HandsetOptions options;
    options.at.echo = c.echo;
    options.at.echoWithAnswer = c.echoWithAnswer;
    options.at.answerPiece = c.answerPiece;
    options.at.answers = {{"ATX", "\r\nERROR\r\n"}};
    options.acm.paddedFraming = c.framing;
    if (!c.filterOn)
        installModemPackage();
    plug(options);
    openModem();
    Duration before = machine().now();
    EXPECT_EQ(sendAt(c.command, 1000), c.expected);
    ASSERT_FALSE(handset().atCommands().empty());
    EXPECT_EQ(handset().atCommands().back(), c.command);
    std::vector<uint8_t> left = drain();
    if (c.expected == STATUS_SUCCESS) {
        EXPECT_LT(machine().now() - before, 1s);
        // The answer went to the caller, not to the application.
        EXPECT_TRUE(left.empty()) << std::string(left.begin(), left.end());
    }
    EXPECT_EQ(modemPort()->AtCommandInProgress, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtSenderTest, ::testing::ValuesIn(kAtCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModemPortTest, AtSenderWithoutAnswerWaitsTheConfiguredTime)
{
    installModemPackage({"HKR,,AtCmdTimeOutInMs,0x00010001,2000"});
    packageInstalled_ = true;
    HandsetOptions options;
    options.at.answers = {{"AT", ""}};
    plug(options);
    openModem();
    Duration before = machine().now();
    EXPECT_EQ(sendAt("AT"), STATUS_UNSUCCESSFUL);
    EXPECT_GE(machine().now() - before, 2s);
    EXPECT_LT(machine().now() - before, 3s);
}

TEST_F(ModemPortTest, AtCommandOfAKilobyteIsRefusedBeforeAnythingIsSent)
{
    plug();
    openModem();
    size_t before = handset().atCommands().size();
    EXPECT_EQ(sendAt(std::string(1024, 'A')), STATUS_INVALID_PARAMETER);
    machine().runUntilIdle();
    EXPECT_EQ(handset().atCommands().size(), before);
}

// Where the notifications run from: the driver's start to its stop, or,
// with open-close notification control (set in the driver key, or implied
// by selective suspend), from the first open to the last close.
struct NotificationControlCase {
    const char *name;
    std::vector<std::string> addReg;
    bool perOpen;
};

void PrintTo(const NotificationControlCase &c, std::ostream *os)
{
    *os << c.name;
}

const NotificationControlCase kNotificationControlCases[] = {
    {"FromStartToStop", {}, false},
    {"DriverKeyValue", {"HKR,,EnableOpenCloseNotificationControl,0x00010001,1"}, true},
    {"SelectiveSuspendConfigured", {"HKR,,EnableSelectiveSuspend,0x00010001,1"}, true},
};

class NotificationControlTest : public ModemPortTest, public ::testing::WithParamInterface<NotificationControlCase> {};

TEST_P(NotificationControlTest, NotificationsRunWhileTheConfiguredSpanLasts)
{
    const NotificationControlCase &c = GetParam();
    plugWithDriverKey(c.addReg);
    CdcClassObject *object = modemClassObject();
    EXPECT_EQ(modemPort()->OpenCloseNotificationControl != 0, c.perOpen);
    EXPECT_EQ(object->UseCount, c.perOpen ? 0 : 1);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        openModem();
        machine().runUntilIdle();
        EXPECT_EQ(object->UseCount, 1);
        // Raising DTR made the handset report carrier and data set ready.
        EXPECT_EQ(modemLines(), ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE));
        handset().setCarrier(false);
        machine().runUntilIdle();
        EXPECT_EQ(modemLines(), ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE));
        client().close();
        machine().runUntilIdle();
        EXPECT_EQ(object->UseCount, c.perOpen ? 0 : 1);
        EXPECT_EQ(object->InterruptBuffer == nullptr, c.perOpen);
        EXPECT_EQ(object->ReassemblyBuffer == nullptr, c.perOpen);
    }
}

// A sleep while open closes and reopens the protocol; a failed interrupt
// read ends the notifications until they are started again; an unplug
// while open leaves nothing behind once the application closes.
TEST_P(NotificationControlTest, NotificationsComeBackAfterSleepAndAFailedRead)
{
    const NotificationControlCase &c = GetParam();
    plugWithDriverKey(c.addReg);
    CdcClassObject *object = modemClassObject();
    openModem();
    pnp_->requestSystemPower({PowerSystemSleeping3, PowerActionSleep, {}});
    ASSERT_TRUE(pnp_->waitUntilIdle());
    EXPECT_EQ(object->UseCount, 1);
    handset().setCarrier(false);
    machine().runUntilIdle();
    EXPECT_EQ(modemLines(), ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE));

    handset().failEndpoint(handset().layout().modemNotifyIn, devices::UsbFault::notResponding());
    handset().setCarrier(true);
    machine().runUntilIdle();
    if (c.perOpen) {
        EXPECT_EQ(modemLines(), ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE));
        // The next open starts them again.
        client().close();
        openModem();
        machine().runUntilIdle();
        EXPECT_EQ(modemLines(), ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE | SERIAL_DCD_STATE));
        handset().setDataSetReady(false);
        machine().runUntilIdle();
        EXPECT_EQ(modemLines(), ULONG(SERIAL_CTS_STATE | SERIAL_DCD_STATE));
    }

    hc_->disconnect(port_);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    client().close();
    client_.reset();
    handset_.reset();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    machine().checkNoPoolLeaks("tq58mdm");
}

INSTANTIATE_TEST_SUITE_P(Cases, NotificationControlTest, ::testing::ValuesIn(kNotificationControlCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A command the handset does not take within the sender's half second: the
// transfer is aborted, the caller learns of the time-out, nothing of the
// command stays behind and the next command goes through. A stalled
// command is not aborted: the pipe is reset and the answer waited for.
enum class OutRefusal {
    Nak,            // the handset NAKs the transfer until the test lets it go
    NeverCompletes, // the transfer never gets an answer at all
    Stall,          // the handset stalls the transfer
};

struct AtTransmitFailureCase {
    const char *name;
    OutRefusal refusal;
    // The abort's own IRP cannot be allocated: the sender still gets its
    // transfer back.
    bool abortUnallocated;
    NTSTATUS expected;
    // How long the sender takes.
    Duration atLeast;
    Duration under;
};

void PrintTo(const AtTransmitFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr ULONGLONG kAtResponseWaitMs = 3000;

const AtTransmitFailureCase kAtTransmitFailureCases[] = {
    {"HandsetNaks", OutRefusal::Nak, false, STATUS_IO_TIMEOUT, 500ms, 1s},
    {"TransferNeverCompletes", OutRefusal::NeverCompletes, false, STATUS_IO_TIMEOUT, 500ms, 1s},
    {"AbortCannotBeAllocated", OutRefusal::Nak, true, STATUS_IO_TIMEOUT, 500ms, 1s},
    {"HandsetStalls", OutRefusal::Stall, false, STATUS_UNSUCCESSFUL, 3s, 3500ms},
};

class AtTransmitFailureTest : public ModemPortTest, public ::testing::WithParamInterface<AtTransmitFailureCase> {};

TEST_P(AtTransmitFailureTest, LeavesNothingPendingAndTheNextCommandWorks)
{
    const AtTransmitFailureCase &c = GetParam();
    plug();
    openModem();
    const uint8_t out = handset().layout().modemDataOut;
    if (c.refusal == OutRefusal::Nak)
        handset().holdOut(out, true);
    else if (c.refusal == OutRefusal::NeverCompletes)
        handset().failEndpoint(out, devices::UsbFault::neverCompletes());
    else
        handset().failEndpoint(out, devices::UsbFault::stall());
    if (c.abortUnallocated) {
        // Once the command is out, so that only the abort meets the rule.
        machine().scheduler().callAfter(
            250ms,
            [this] {
                machine().pool().addFaultRule({.tag = SERIAL_IRP_POOL_TAG, .owner = "tq58mdm", .maxFailures = 1});
            },
            "test: the abort's IRP cannot be allocated");
    }
    size_t answered = handset().atCommands().size();
    Duration before = machine().now();
    EXPECT_EQ(sendAt("AT", kAtResponseWaitMs), c.expected);
    // A command that timed out waits for no answer; a stalled one waits
    // the whole response time.
    EXPECT_GE(machine().now() - before, c.atLeast);
    EXPECT_LT(machine().now() - before, c.under);
    PortContext *port = modemPort();
    EXPECT_EQ(port->AtCommandInProgress, 0);
    EXPECT_EQ(port->AtTransferIrp, nullptr);
    EXPECT_EQ(port->AtTransferUrb, nullptr);
    EXPECT_EQ(port->AtAbortIrp, nullptr);
    EXPECT_EQ(port->AtEchoLength, 0u);
    machine().pool().clearFaultRules();

    // The failed command never reaches the modem, even once it takes
    // transfers again.
    handset().holdOut(out, false);
    handset().clearFaults();
    machine().runUntilIdle();
    EXPECT_FALSE(handset().endpointHalted(out));
    EXPECT_EQ(handset().atCommands().size(), answered);
    EXPECT_TRUE(drain().empty());

    EXPECT_EQ(sendAt("AT"), STATUS_SUCCESS);
    ASSERT_EQ(handset().atCommands().size(), answered + 1);
    EXPECT_EQ(handset().atCommands().back(), "AT");
    EXPECT_TRUE(drain().empty());
    SERIAL_TIMEOUTS timeouts{MAXULONG, MAXULONG, 500, 0, 0};
    ASSERT_EQ(client().setTimeouts(timeouts), STATUS_SUCCESS);
    EXPECT_EQ(exchange("ATZ\r", 6), text("\r\nOK\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, AtTransmitFailureTest, ::testing::ValuesIn(kAtTransmitFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The class requests on the control pipe, in order.
std::vector<usb::UsbSetupPacket> classRequests(const devices::HandsetDevice &handset, uint8_t request)
{
    std::vector<usb::UsbSetupPacket> found;
    for (auto &setup : handset.controlRequests())
        if (setup.bmRequestType == 0x21 && setup.bRequest == request)
            found.push_back(setup);
    return found;
}

constexpr uint8_t kSetLineCoding = 0x20;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;

TEST_F(ModemPortTest, FirstOpenLeavesTheLinesToTheApplication)
{
    plug();
    client_.emplace(*io_);
    ASSERT_EQ(client_->open(u"\\\\.\\COM3"), STATUS_SUCCESS);
    machine().runUntilIdle();
    EXPECT_TRUE(classRequests(handset(), kSetControlLineState).empty());
    EXPECT_EQ(handset().controlLineState(), 0x0);
    // The application's own request raises them; the close drops both.
    ASSERT_EQ(client_->call(IOCTL_SERIAL_SET_DTR)->status(), STATUS_SUCCESS);
    EXPECT_EQ(handset().controlLineState(), client_->dtrRts());
    client_->close();
    EXPECT_EQ(handset().controlLineState(), 0x0);
}

TEST_F(ModemPortTest, LineRequestsTheDeviceStallsStillSucceedButBreakReportsTheStall)
{
    plug();
    openModem();
    handset().failControl(devices::ControlMatch::request(0x21, kSetLineCoding), devices::UsbFault::stall(-1));
    handset().failControl(devices::ControlMatch::request(0x21, kSetControlLineState), devices::UsbFault::stall(-1));
    handset().failControl(devices::ControlMatch::request(0x21, kSendBreak), devices::UsbFault::stall(-1));
    EXPECT_EQ(client().setBaudRate(9600), STATUS_SUCCESS);
    EXPECT_EQ(client().baudRate(), 9600u);
    EXPECT_EQ(client().setLineControl(7, EVEN_PARITY, STOP_BITS_2), STATUS_SUCCESS);
    EXPECT_EQ(client().call(IOCTL_SERIAL_CLR_DTR)->status(), STATUS_SUCCESS);
    EXPECT_EQ(client().call(IOCTL_SERIAL_CLR_RTS)->status(), STATUS_SUCCESS);
    EXPECT_FALSE(NT_SUCCESS(client().call(IOCTL_SERIAL_SET_BREAK_ON)->status()));
    handset().clearFaults();
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_BREAK_ON)->status(), STATUS_SUCCESS);
    EXPECT_EQ(handset().breakState(), 0xFFFF);
    EXPECT_EQ(client().call(IOCTL_SERIAL_SET_BREAK_OFF)->status(), STATUS_SUCCESS);
    EXPECT_EQ(handset().breakState(), 0);
}

TEST_F(ModemPortTest, RefusedLineSettingsChangeNothing)
{
    plug();
    openModem();
    size_t codings = classRequests(handset(), kSetLineCoding).size();
    EXPECT_EQ(client().setLineControl(9, NO_PARITY, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().setBaudRate(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(classRequests(handset(), kSetLineCoding).size(), codings);

    SERIAL_HANDFLOW handflow = client().handflow();
    handflow.ControlHandShake = (handflow.ControlHandShake & ~SERIAL_DTR_MASK) | SERIAL_DTR_HANDSHAKE;
    ASSERT_EQ(client().setHandflow(handflow), STATUS_SUCCESS);
    uint16_t lines = handset().controlLineState();
    size_t states = classRequests(handset(), kSetControlLineState).size();
    EXPECT_EQ(client().call(IOCTL_SERIAL_CLR_DTR)->status(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(handset().controlLineState(), lines);
    EXPECT_EQ(classRequests(handset(), kSetControlLineState).size(), states);
}

TEST_F(ModemPortTest, HandflowSendsTheLineStateOnlyWhenItChanges)
{
    plug();
    openModem();
    size_t states = classRequests(handset(), kSetControlLineState).size();
    SERIAL_HANDFLOW handflow = client().handflow();
    ASSERT_EQ(client().setHandflow(handflow), STATUS_SUCCESS);
    EXPECT_EQ(classRequests(handset(), kSetControlLineState).size(), states + 1);
    ASSERT_EQ(client().setHandflow(handflow), STATUS_SUCCESS);
    EXPECT_EQ(classRequests(handset(), kSetControlLineState).size(), states + 1);
}

TEST_F(ModemPortTest, SecondImmediateCharacterWhileOneIsOutIsRefused)
{
    plug();
    openModem();
    uint8_t out = handset().layout().modemDataOut;
    handset().holdOut(out, true);
    auto first = client().ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'}, 0);
    machine().runUntilIdle();
    EXPECT_FALSE(first->done());
    EXPECT_EQ(client().call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'y'})->status(), STATUS_INVALID_PARAMETER);
    handset().holdOut(out, false);
    ASSERT_TRUE(first->wait());
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    EXPECT_EQ(client().call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'z'})->status(), STATUS_SUCCESS);
    EXPECT_EQ(client().stats().TransmittedCount, 2u);
}

TEST_F(ModemPortTest, ImmediateCharacterWithoutABulkOutPipeSendsNothing)
{
    plug();
    openModem();
    // As between a power-down's close of the protocol and the return to D0.
    PortContext *port = modemPort();
    PUSBD_PIPE_INFORMATION pipe = port->BulkOutPipe;
    port->BulkOutPipe = nullptr;
    EXPECT_EQ(client().call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'})->status(), STATUS_CANCELLED);
    port->BulkOutPipe = pipe;
    EXPECT_EQ(client().stats().TransmittedCount, 0u);
    EXPECT_EQ(client().call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'y'})->status(), STATUS_SUCCESS);
}

TEST_F(ModemPortTest, FramingSwitchedOffInTheDriverKeyIsNeverProbed)
{
    installModemPackage({"HKR,,DisableCR1010,0x00010001,1"});
    packageInstalled_ = true;
    HandsetOptions options;
    options.acm.paddedFraming = true;
    plug(options);
    for (auto &setup : handset().controlRequests())
        EXPECT_FALSE(setup.bmRequestType == 0xC0 && (setup.bRequest == 0xFE || setup.bRequest == 0x81))
            << int(setup.bRequest);
    EXPECT_FALSE(handset().framingOn());
    openModem();
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));
}

// A data interface whose setting 0 has no endpoints: the port streams on
// setting 1 while open and puts the interface back to setting 0 at close
// and before a sleep. A setting the handset refuses fails the open and
// leaves the port as it was.
struct IdleDataSettingCase {
    const char *name;
    bool refuseFirstSelection;
};

void PrintTo(const IdleDataSettingCase &c, std::ostream *os)
{
    *os << c.name;
}

const IdleDataSettingCase kIdleDataSettingCases[] = {
    {"StreamsOnSettingOne", false},
    {"SelectionRefusedOnce", true},
};

class IdleDataSettingTest : public ModemPortTest, public ::testing::WithParamInterface<IdleDataSettingCase> {};

TEST_P(IdleDataSettingTest, OpenSelectsTheSettingWithThePipes)
{
    const IdleDataSettingCase &c = GetParam();
    HandsetOptions options;
    options.acm.idleDataSetting = true;
    plug(options);
    const uint8_t data = handset().layout().modemDataInterface;
    EXPECT_EQ(handset().alternateSetting(data), 0);
    const auto setInterface = devices::ControlMatch::request(0x01, USB_REQUEST_SET_INTERFACE);
    if (c.refuseFirstSelection) {
        handset().failControl(setInterface, devices::UsbFault::stall());
        SerialClient refused(*io_);
        EXPECT_FALSE(NT_SUCCESS(refused.open(u"\\\\.\\COM3")));
        machine().runUntilIdle();
        EXPECT_EQ(handset().alternateSetting(data), 0);
        EXPECT_EQ(modemPort()->PacketBuffer, nullptr);
    }
    openModem();
    EXPECT_EQ(handset().alternateSetting(data), 1);
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));

    size_t logged = handset().controlRequests().size();
    pnp_->requestSystemPower({PowerSystemSleeping3, PowerActionSleep, {}});
    ASSERT_TRUE(pnp_->waitUntilIdle());
    std::vector<uint16_t> selected;
    for (size_t i = logged; i < handset().controlRequests().size(); ++i) {
        const usb::UsbSetupPacket &setup = handset().controlRequests()[i];
        if (setInterface.matches(setup) && setup.wIndex == data)
            selected.push_back(setup.wValue);
    }
    EXPECT_EQ(selected, (std::vector<uint16_t>{0, 1}));
    EXPECT_EQ(handset().alternateSetting(data), 1);
    EXPECT_EQ(exchange("ATI\r", 6), text("\r\nOK\r\n"));

    client().close();
    machine().runUntilIdle();
    EXPECT_EQ(handset().alternateSetting(data), 0);
    // Open again: the pipes of setting 1 are the ones the port uses.
    openModem();
    EXPECT_EQ(handset().alternateSetting(data), 1);
    EXPECT_EQ(exchange("ATZ\r", 6), text("\r\nOK\r\n"));
    EXPECT_EQ(client().call(IOCTL_SERIAL_IMMEDIATE_CHAR, {'x'})->status(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleDataSettingTest, ::testing::ValuesIn(kIdleDataSettingCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The MCPC form of the handset: the modem child activates its link at start
// and drops it at power-down.
TEST_F(ModemPortTest, McpcModemActivatesItsLinkAtStart)
{
    HandsetOptions options;
    options.shape = devices::HandsetShape::Mcpc;
    plug(options);
    EXPECT_TRUE(handset().mcpcActive());
    ASSERT_FALSE(handset().mcpcRequests().empty());
    EXPECT_EQ(handset().mcpcRequests().front().bRequest, 0x62);
    PortContext *port = modemPort();
    auto *object = static_cast<CdcClassObject *>(port->Device->ClassObject);
    EXPECT_EQ(object->Active, 1);
    openModem();
    // The MCPC class object keeps no ACM capabilities: SET_BAUD_RATE succeeds
    // without effect, and the port keeps its rate.
    EXPECT_TRUE(classRequests(handset(), kSetLineCoding).empty());
    EXPECT_NE(client().baudRate(), 115200u);
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));
}

TEST_F(ModemPortTest, McpcModemDropsItsLinkForSleepAndActivatesItAgain)
{
    installModemPackage({"HKR,,MCPCOperationalMode,0x00010001,1"});
    packageInstalled_ = true;
    HandsetOptions options;
    options.shape = devices::HandsetShape::Mcpc;
    plug(options);
    openModem();
    auto *object = static_cast<CdcClassObject *>(modemPort()->Device->ClassObject);
    ASSERT_EQ(object->Active, 1);
    auto sleep = [&] {
        size_t before = handset().mcpcRequests().size();
        pnp_->requestSystemPower({PowerSystemSleeping3, PowerActionSleep, {}});
        EXPECT_TRUE(pnp_->waitUntilIdle());
        std::vector<std::pair<uint8_t, uint16_t>> requests;
        for (size_t i = before; i < handset().mcpcRequests().size(); ++i)
            requests.emplace_back(handset().mcpcRequests()[i].bRequest, handset().mcpcRequests()[i].wValue);
        return requests;
    };
    using Requests = std::vector<std::pair<uint8_t, uint16_t>>;
    // Down: the link deactivated; up: the link activated and the mode
    // selected on the reopened port.
    EXPECT_EQ(sleep(), (Requests{{0x63, 0}, {0x62, 0}, {0x60, 1}}));
    EXPECT_EQ(object->SelectedMode, 1);
    // Now that a mode is selected it is dropped before the deactivation.
    EXPECT_EQ(sleep(), (Requests{{0x60, 0}, {0x63, 0}, {0x62, 0}, {0x60, 1}}));
    EXPECT_EQ(object->Active, 1);
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));
}

// With notifications started only at open, the activation at start sends
// its data stage from a buffer of its own; its confirmation cannot be read
// then, so the driver waits out the second and keeps the link inactive.
TEST_F(ModemPortTest, McpcModemWithNotificationsPerOpenActivatesUnconfirmed)
{
    HandsetOptions options;
    options.shape = devices::HandsetShape::Mcpc;
    Duration before = machine().now();
    plugWithDriverKey({"HKR,,EnableOpenCloseNotificationControl,0x00010001,1", "HKR,,MCPCOperationalMode,0x00010001,2"},
                      options);
    EXPECT_GE(machine().now() - before, 1s);
    EXPECT_TRUE(handset().mcpcActive());
    EXPECT_EQ(handset().mcpcMode(), 2);
    CdcClassObject *object = modemClassObject();
    EXPECT_EQ(object->Active, 0);
    EXPECT_EQ(object->UseCount, 0);
    openModem();
    EXPECT_EQ(object->UseCount, 1);
    EXPECT_EQ(exchange("AT\r", 6), text("\r\nOK\r\n"));
    client().close();
    EXPECT_EQ(object->UseCount, 0);
}

// The handset reports the mode it is in with vendor notification 0x30: the
// class object keeps the report, which confirms nothing by itself.
TEST_F(ModemPortTest, McpcModeReportReachesTheClassObject)
{
    HandsetOptions options;
    options.shape = devices::HandsetShape::Mcpc;
    options.mcpc.reportModeOnSelect = true;
    plugWithDriverKey({"HKR,,MCPCOperationalMode,0x00010001,1"}, options);
    openModem();
    CdcClassObject *object = modemClassObject();
    EXPECT_EQ(object->VendorModeReported, 0);
    // The return from sleep selects the mode: report first, then the
    // confirmation.
    pnp_->requestSystemPower({PowerSystemSleeping3, PowerActionSleep, {}});
    ASSERT_TRUE(pnp_->waitUntilIdle());
    EXPECT_EQ(object->VendorModeReported, 1);
    EXPECT_EQ(object->VendorMode, 1);
    EXPECT_EQ(object->ModeSelected, 1);
    EXPECT_EQ(object->SelectedMode, 1);

    // A report of the handset's own changes the report only.
    ULONG lines = modemLines();
    handset().pushModeReport(3);
    machine().runUntilIdle();
    EXPECT_EQ(object->VendorMode, 3);
    EXPECT_EQ(object->SelectedMode, 1);
    EXPECT_EQ(modemLines(), lines);
}

// Malformed mode reports are dropped whole and the next report counts as
// itself.
struct BadModeReportCase {
    const char *name;
    std::vector<std::vector<uint8_t>> messages; // on the 16-byte notification pipe
};

void PrintTo(const BadModeReportCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<uint8_t> modeReport(uint8_t requestType, uint8_t mode, uint16_t wLength, size_t dataBytes)
{
    std::vector<uint8_t> bytes{
        requestType, 0x30, mode, 0x00, 0x00, 0x00, static_cast<uint8_t>(wLength), static_cast<uint8_t>(wLength >> 8)};
    bytes.resize(8 + dataBytes, 0x00);
    return bytes;
}

const BadModeReportCase kBadModeReportCases[] = {
    {"DeviceRecipient", {modeReport(0xC0, 7, 0, 0)}},
    {"HeaderCut", {std::vector<uint8_t>{0xC1, 0x30, 0x07, 0x00, 0x00, 0x00, 0x00}}},
    // One short packet of 8 bytes announcing 8 more: the next report must
    // not be taken for its missing data.
    {"EndedShortOfItsLength", {modeReport(0xC1, 7, 8, 0)}},
    {"LongerThanTheBuffer", {modeReport(0xC1, 7, 121, 121)}},
    // More bytes than the header announces: dropped with the packet after.
    {"LongerThanItsHeaderSays", {modeReport(0xC1, 7, 0, 4), modeReport(0xC1, 6, 0, 0)}},
};

class BadModeReportTest : public ModemPortTest, public ::testing::WithParamInterface<BadModeReportCase> {};

TEST_P(BadModeReportTest, IsDroppedAndTheNextReportCounts)
{
    HandsetOptions options;
    options.shape = devices::HandsetShape::Mcpc;
    plug(options);
    openModem();
    machine().runUntilIdle();
    CdcClassObject *object = modemClassObject();
    const uint8_t notify = handset().layout().modemNotifyIn;
    for (const std::vector<uint8_t> &message : GetParam().messages)
        handset().pushIn(notify, message);
    machine().runUntilIdle();
    EXPECT_EQ(object->VendorModeReported, 0);
    handset().pushModeReport(4);
    machine().runUntilIdle();
    EXPECT_EQ(object->VendorModeReported, 1);
    EXPECT_EQ(object->VendorMode, 4);
    // The modem lines still follow the handset.
    handset().setCarrier(false);
    machine().runUntilIdle();
    EXPECT_EQ(modemLines() & SERIAL_DCD_STATE, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadModeReportTest, ::testing::ValuesIn(kBadModeReportCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModemPortTest, McpcModemWithoutConfirmationStartsInactiveAfterASecond)
{
    HandsetOptions options;
    options.shape = devices::HandsetShape::Mcpc;
    options.mcpc.confirmation = devices::McpcConfirmation::None;
    Duration before = machine().now();
    plug(options);
    EXPECT_GE(machine().now() - before, 1s);
    auto *object = static_cast<CdcClassObject *>(modemPort()->Device->ClassObject);
    EXPECT_EQ(object->Active, 0);
}

} // namespace
} // namespace tq58::test
