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

} // namespace
} // namespace tq58::test
