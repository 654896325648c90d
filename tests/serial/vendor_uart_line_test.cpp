// The vendor USB-UART adapter under tq58mdm: the port starts on it through
// the INF, the open and close requests, the baud divisors with the list of
// rates the adapter refused, line-control packing, and the adapter's
// properties as the line checks and GET_PROPERTIES use them.
#include "vendor_uart_fixture.h"

namespace tq58::test {
namespace {

TEST_F(VendorUartTest, PortStartsOnTheAdapterAndItsOpenPreparesTheInterface)
{
    plugAndOpen();
    ASSERT_NE(record(), nullptr);
    EXPECT_EQ(device().resets(), 1);
    EXPECT_TRUE(device().enabled());
    ASSERT_EQ(device().flows().size(), 1u);
    // A neutral flow control: DTR and RTS on, no handshake, no limits.
    const std::array<uint8_t, 16> neutral = {0x01, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(device().flows()[0], neutral);
    auto props = requestsOf(uart::kGetProps);
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].wLength, 576u);
    // The modem-status poller asks the adapter from the open on.
    EXPECT_GE(countOf(uart::kGetMdmSts), 1u);

    ASSERT_EQ(client().close(), STATUS_SUCCESS);
    EXPECT_FALSE(device().enabled());
    size_t polls = countOf(uart::kGetMdmSts);
    machine().advanceTime(200ms);
    EXPECT_EQ(countOf(uart::kGetMdmSts), polls);
}

TEST_F(VendorUartTest, UnplugLeavesNothingOfThePortBehind)
{
    plugAndOpen();
    device().stallRate(250000);
    EXPECT_EQ(client().setBaudRate(250000), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(client().setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    machine().advanceTime(100ms);
    unplug();
    ASSERT_EQ(client().close(), STATUS_SUCCESS);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    auto loaded = pnp_->loadedDrivers();
    EXPECT_EQ(std::find(loaded.begin(), loaded.end(), u"tq58mdm"), loaded.end());
    EXPECT_EQ(machine().pool().usageByOwner("tq58mdm").liveBlocks, 0u) << machine().pool().leakReport("tq58mdm");
}

TEST_F(VendorUartTest, AdapterWithAnotherEndpointCountOrClassIsNotBound)
{
    devices::VendorUartOptions cdcData;
    cdcData.interfaceClass = 0x0A;
    auto info = plug(cdcData);
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->state, sim::PnpDeviceState::Started);
    unplug();

    devices::VendorUartOptions classZero;
    classZero.interfaceClass = 0x00;
    info = plug(classZero);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->state, sim::PnpDeviceState::Started);
}

struct DivisorCase {
    ULONG rate;
    uint16_t divisor;
};

class VendorUartDivisorTest : public VendorUartTest, public ::testing::WithParamInterface<DivisorCase> {};

TEST_P(VendorUartDivisorTest, RateIsSentAsTheNearestDivisor)
{
    plugAndOpen();
    ASSERT_EQ(client().setBaudRate(GetParam().rate), STATUS_SUCCESS);
    auto sent = requestsOf(uart::kSetBaudDiv);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wValue, GetParam().divisor);
    EXPECT_EQ(client().baudRate(), GetParam().rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, VendorUartDivisorTest,
                         ::testing::Values(DivisorCase{115200, 32}, DivisorCase{9600, 384}, DivisorCase{921600, 4},
                                           DivisorCase{57, 64674}, DivisorCase{7372800, 1}));

TEST_F(VendorUartTest, RatesWithoutAUsableDivisorAreRefusedWithoutAsking)
{
    plugAndOpen();
    ULONG before = client().baudRate();
    // 56 needs a divisor above 16 bits; above the clock the divisor rounds
    // to 0, which the adapter cannot divide by.
    for (ULONG rate : {56u, 1u, 7372801u, 8000000u}) {
        EXPECT_EQ(client().setBaudRate(rate), STATUS_INVALID_PARAMETER) << rate;
    }
    EXPECT_EQ(client().setBaudRate(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 0u);
    EXPECT_EQ(client().baudRate(), before);
}

TEST_F(VendorUartTest, RateTheAdapterRefusedIsRefusedLocallyUntilEightOthersPushItOut)
{
    plugAndOpen();
    device().stallRate(250000);
    EXPECT_EQ(client().setBaudRate(250000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 1u);
    EXPECT_EQ(client().setBaudRate(250000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 1u);
    EXPECT_EQ(record()->RefusedRateCount, 1u);

    // Eight further refused rates fill the list and drop the first one.
    const ULONG others[] = {250001, 260000, 270000, 280000, 290000, 300000, 310000, 320000};
    for (ULONG rate : others) {
        device().stallRate(rate);
        EXPECT_EQ(client().setBaudRate(rate), STATUS_INVALID_PARAMETER) << rate;
    }
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 9u);
    EXPECT_EQ(record()->RefusedRateCount, 8u);
    EXPECT_EQ(record()->RefusedRates[0], 250001u);
    EXPECT_EQ(record()->RefusedRates[7], 320000u);
    // The filter is rebuilt from the rates still listed.
    ULONG filter = 0;
    for (ULONG rate : others)
        filter |= 1u << (((rate * 0x7AB5u) & 0xFFFFu) >> 11);
    EXPECT_EQ(record()->RefusedRateFilter, filter);

    // The first rate is asked again, and the adapter now takes it.
    device().allowRate(250000);
    EXPECT_EQ(client().setBaudRate(250000), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 10u);
    EXPECT_EQ(client().baudRate(), 250000u);
}

// Only a stall says the adapter refuses a rate: a request that never went
// out, or failed on the way, leaves the rate free to be asked again.
TEST_F(VendorUartTest, OnlyARateTheAdapterStalledIsRemembered)
{
    plugAndOpen();
    portContext()->Device->UsbRequestsRefused = 1;
    EXPECT_EQ(client().setBaudRate(250000), STATUS_CANCELLED);
    portContext()->Device->UsbRequestsRefused = 0;
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 0u);

    device().failControl(devices::ControlMatch::request(0x41, uart::kSetBaudDiv),
                         devices::UsbFault::status(USBD_STATUS_REQUEST_FAILED));
    EXPECT_EQ(client().setBaudRate(250000), STATUS_DELETE_PENDING);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 1u);
    EXPECT_EQ(record()->RefusedRateCount, 0u);

    EXPECT_EQ(client().setBaudRate(250000), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 2u);
    EXPECT_EQ(client().baudRate(), 250000u);
}

// A rate with a flag of its own is never refused from the list: the
// adapter is asked each time.
TEST_F(VendorUartTest, StalledStandardRateIsAskedAgain)
{
    plugAndOpen();
    device().stallRate(9600);
    EXPECT_EQ(client().setBaudRate(9600), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().setBaudRate(9600), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 2u);
}

TEST_F(VendorUartTest, RateOutsideTheAdaptersSettableRatesIsRefusedWithoutAsking)
{
    prepare_ = [](devices::VendorUartDevice &adapter) {
        adapter.properties().settableBaud = SERIAL_BAUD_9600 | SERIAL_BAUD_115200;
    };
    plugAndOpen();
    EXPECT_EQ(client().setBaudRate(19200), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().setBaudRate(250000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetBaudDiv), 0u);
    EXPECT_EQ(client().setBaudRate(115200), STATUS_SUCCESS);
}

struct LineCase {
    const char *name;
    UCHAR wordLength;
    UCHAR parity;
    UCHAR stopBits;
    uint16_t wValue;
};

class VendorUartLinePackingTest : public VendorUartTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(VendorUartLinePackingTest, LineSettingsArePackedIntoOneWord)
{
    const LineCase &line = GetParam();
    plugAndOpen();
    ASSERT_EQ(client().setLineControl(line.wordLength, line.parity, line.stopBits), STATUS_SUCCESS);
    auto sent = requestsOf(uart::kSetLineCtl);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wValue, line.wValue);
    SERIAL_LINE_CONTROL stored = client().lineControl();
    EXPECT_EQ(stored.WordLength, line.wordLength);
    EXPECT_EQ(stored.Parity, line.parity);
    EXPECT_EQ(stored.StopBits, line.stopBits);
    EXPECT_EQ(portContext()->DataMask, (1u << line.wordLength) - 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, VendorUartLinePackingTest,
                         ::testing::Values(LineCase{"EightNoneOne", 8, NO_PARITY, STOP_BIT_1, 0x0800},
                                           LineCase{"SevenEvenTwo", 7, EVEN_PARITY, STOP_BITS_2, 0x0722},
                                           LineCase{"FiveOddOneAndHalf", 5, ODD_PARITY, STOP_BITS_1_5, 0x0511},
                                           LineCase{"SixSpaceOne", 6, SPACE_PARITY, STOP_BIT_1, 0x0640}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(VendorUartTest, LineSettingTheAdapterCannotTakeChangesNothing)
{
    prepare_ = [](devices::VendorUartDevice &adapter) { adapter.properties().settableData = SERIAL_DATABITS_8; };
    plugAndOpen();
    ASSERT_EQ(client().setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    EXPECT_EQ(client().setLineControl(7, NO_PARITY, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().setLineControl(8, 5, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().setLineControl(8, NO_PARITY, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(countOf(uart::kSetLineCtl), 1u);

    // A setting the adapter stalls is refused and not stored.
    device().failControl(devices::ControlMatch::request(0x41, uart::kSetLineCtl), devices::UsbFault::stall());
    EXPECT_EQ(client().setLineControl(8, EVEN_PARITY, STOP_BIT_1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().lineControl().Parity, NO_PARITY);
}

// A properties reply too short for a SERIAL_COMMPROP would leave the line
// checks reading zeros and refusing every setting: the port's defaults
// stand in.
TEST_F(VendorUartTest, ShortPropertiesReplyAtOpenLeavesThePortsDefaults)
{
    prepare_ = [](devices::VendorUartDevice &adapter) { adapter.setPropertiesReplyLength(20); };
    plugAndOpen();
    EXPECT_EQ(client().setLineControl(7, EVEN_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    EXPECT_EQ(client().setBaudRate(115200), STATUS_SUCCESS);
    EXPECT_EQ(client().setBaudRate(250000), STATUS_SUCCESS);
}

// A failed properties read leaves the defaults too; the open still succeeds
// because the modem-status poller started.
TEST_F(VendorUartTest, FailedPropertiesReadAtOpenLeavesTheDefaultsAndTheOpenSucceeds)
{
    prepare_ = [](devices::VendorUartDevice &adapter) {
        adapter.failControl(devices::ControlMatch::request(0xC1, uart::kGetProps), devices::UsbFault::stall());
        adapter.failControl(devices::ControlMatch::request(0x41, uart::kReset), devices::UsbFault::stall());
    };
    plugAndOpen();
    EXPECT_EQ(client().setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
    EXPECT_EQ(client().setBaudRate(9600), STATUS_SUCCESS);
}

// Where no modem-status poller runs, the open's result is the properties
// read's: a failed read fails the open although the defaults are in place.
TEST_F(VendorUartTest, FailedPropertiesReadWithoutThePollerFailsTheOpen)
{
    support_->settings.osVersionCode = 3;
    setDriverKeyValue(u"DisableCommPortRegistration", 1);
    auto info = plug();
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->state, sim::PnpDeviceState::Started);
    const UNICODE_STRING &name = portContext()->Device->DeviceName;
    std::u16string deviceName(reinterpret_cast<const char16_t *>(name.Buffer), name.Length / sizeof(WCHAR));
    SerialClient client(*io_);
    ASSERT_EQ(client.open(deviceName), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kGetMdmSts), 0u);
    ASSERT_EQ(client.close(), STATUS_SUCCESS);

    device().failControl(devices::ControlMatch::request(0xC1, uart::kGetProps), devices::UsbFault::stall());
    EXPECT_EQ(client.open(deviceName), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(countOf(uart::kGetProps), 2u);
}

TEST_F(VendorUartTest, PropertiesAreTheAdaptersWithThePortsQueuesAndTimeouts)
{
    plugAndOpen();
    auto request = client().call(IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP));
    ASSERT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(request->information(), 64u);
    auto properties = valueOf<SERIAL_COMMPROP>(request->output());
    EXPECT_EQ(properties.CurrentRxQueue, 640u);
    EXPECT_EQ(properties.MaxRxQueue, 0u);
    EXPECT_EQ(properties.MaxTxQueue, 0u);
    EXPECT_EQ(properties.CurrentTxQueue, 0u);
    EXPECT_EQ(properties.MaxBaud, ULONG(SERIAL_BAUD_USER));
    EXPECT_EQ(properties.ProvCapabilities, 0x013Fu | 0xC0u);
    EXPECT_EQ(properties.ProvSubType, ULONG(SERIAL_SP_RS232));
    EXPECT_EQ(properties.SettableBaud, 0x1007FFFFu);

    // A larger buffer asks for no more than the adapter's properties hold.
    request = client().call(IOCTL_SERIAL_GET_PROPERTIES, {}, 0x10000);
    ASSERT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(requestsOf(uart::kGetProps).back().wLength, 576u);

    EXPECT_EQ(client().call(IOCTL_SERIAL_GET_PROPERTIES, {}, 63)->status(), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(VendorUartTest, PropertiesReplyShorterThanACommPropIsADataError)
{
    plugAndOpen();
    device().setPropertiesReplyLength(63);
    auto request = client().call(IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP));
    EXPECT_EQ(request->status(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(request->information(), 0u);
    device().setPropertiesReplyLength(0);
    EXPECT_EQ(client().call(IOCTL_SERIAL_GET_PROPERTIES, {}, 64)->status(), STATUS_DEVICE_DATA_ERROR);
}

} // namespace
} // namespace tq58::test
