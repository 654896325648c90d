// Purges on the vendor USB-UART adapter: the port's own queues and ring are
// purged at once, the adapter is asked too unless its purges are suppressed
// or fall within the rate limit after the last one (or after the start), and
// a purge the adapter refuses still succeeds.
#include "vendor_uart_fixture.h"

namespace tq58::test {
namespace {

TEST_F(VendorUartTest, PurgeGoesToTheAdapterWithItsMask)
{
    plugAndOpen();
    ASSERT_EQ(client().purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
    ASSERT_EQ(client().purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
    EXPECT_EQ(device().purges(),
              (std::vector<uint16_t>{SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR, SERIAL_PURGE_RXABORT}));

    EXPECT_EQ(client().purge(0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().purge(0x10), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client().call(IOCTL_SERIAL_PURGE, {1, 0, 0})->status(), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(device().purges().size(), 2u);
}

TEST_F(VendorUartTest, PurgeTheAdapterRefusesStillSucceeds)
{
    plugAndOpen();
    device().failControl(devices::ControlMatch::request(0x41, uart::kPurge), devices::UsbFault::stall());
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kPurge), 1u);
}

TEST_F(VendorUartTest, SuppressedDevicePurgeStillPurgesThePort)
{
    setDriverKeyValue(u"SuppressDevicePurge", 1);
    plugAndOpen();
    device().pushIn(devices::kVendorUartBulkIn, std::vector<uint8_t>(10, 0x55));
    machine().runUntilIdle();
    ASSERT_EQ(client().commStatus().AmountInInQueue, 10u);
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(client().commStatus().AmountInInQueue, 0u);
    EXPECT_EQ(countOf(uart::kPurge), 0u);
}

struct RateLimitCase {
    const char *name;
    uint32_t setting;
    sim::Duration interval; // what the setting acts as
};

class VendorUartPurgeLimitTest : public VendorUartTest, public ::testing::WithParamInterface<RateLimitCase> {};

// The limit runs from the port's start: no purge reaches the adapter within
// the first interval, then one per interval; each purge completes at once
// either way.
TEST_P(VendorUartPurgeLimitTest, OnePurgePerIntervalReachesTheAdapter)
{
    const RateLimitCase &limit = GetParam();
    setDriverKeyValue(u"RateLimitPurgeMS", limit.setting);
    plugAndOpen();
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    machine().advanceTime(limit.interval - 100ms);
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kPurge), 0u);

    machine().advanceTime(200ms);
    EXPECT_EQ(client().purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kPurge), 1u);
    machine().advanceTime(100ms);
    EXPECT_EQ(client().purge(SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kPurge), 1u);

    machine().advanceTime(limit.interval);
    EXPECT_EQ(client().purge(SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
    EXPECT_EQ(device().purges(), (std::vector<uint16_t>{SERIAL_PURGE_RXCLEAR, SERIAL_PURGE_TXABORT}));
}

INSTANTIATE_TEST_SUITE_P(Limits, VendorUartPurgeLimitTest,
                         ::testing::Values(RateLimitCase{"HalfASecond", 500, 500ms},
                                           RateLimitCase{"OneSecond", 1000, 1000ms},
                                           RateLimitCase{"AboveTheMaximumActsAsOneSecond", 5000, 1000ms}),
                         [](const auto &info) { return std::string(info.param.name); });

// Purges queued behind one whose request is still with the adapter each
// complete in order, the rate limit applied to each.
TEST_F(VendorUartTest, QueuedPurgesCompleteBehindTheOneWithTheAdapter)
{
    setDriverKeyValue(u"RateLimitPurgeMS", 500);
    plugAndOpen();
    machine().advanceTime(600ms);
    device().failControl(devices::ControlMatch::request(0x41, uart::kPurge), devices::UsbFault::neverCompletes());
    auto first = client().ioctl(IOCTL_SERIAL_PURGE, bytesOf(ULONG(SERIAL_PURGE_RXCLEAR)), 0);
    machine().runUntilIdle();
    EXPECT_FALSE(first->done());
    auto second = client().ioctl(IOCTL_SERIAL_PURGE, bytesOf(ULONG(SERIAL_PURGE_TXCLEAR)), 0);
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->status(), STATUS_SUCCESS);
    EXPECT_EQ(countOf(uart::kPurge), 1u);
    EXPECT_FALSE(first->done());

    // Cancelled, the purge with the adapter ends (a failed device purge
    // counts as done); the port closes cleanly.
    EXPECT_TRUE(first->cancel());
    ASSERT_TRUE(first->wait());
    EXPECT_EQ(first->status(), STATUS_SUCCESS);
    EXPECT_EQ(client().close(), STATUS_SUCCESS);
}

} // namespace
} // namespace tq58::test
