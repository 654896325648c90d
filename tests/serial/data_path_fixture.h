// The fixture of the receive and read tests: an open port on the scripted
// device with 8-bit characters, IN data pushed by the test in chosen
// pieces, and reads that an application would issue.
#pragma once

#include <numeric>

#include "serial_port_fixture.h"

namespace tq58::test {

inline constexpr uint8_t kBulkIn = 0x81;
inline constexpr ULONG kForever = 0; // SERIAL_TIMEOUTS: no time-out

inline std::vector<uint8_t> pattern(size_t length, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class DataPathTest : public SerialPortTest {
protected:
    void openDataPort(PortModel model = PortModel::Plain, uint16_t packetSize = 64)
    {
        ASSERT_TRUE(plug(model, packetSize).has_value());
        client_.emplace(openPort());
        ASSERT_EQ(client_->setLineControl(8, NO_PARITY, STOP_BIT_1), STATUS_SUCCESS);
        machine().runUntilIdle();
    }

    SerialClient &client() { return *client_; }

    void setReadTimeouts(ULONG interval, ULONG multiplier, ULONG constant)
    {
        SERIAL_TIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
        ASSERT_EQ(client().setTimeouts(timeouts), STATUS_SUCCESS);
    }

    void push(const std::vector<uint8_t> &bytes)
    {
        device_->pushIn(kBulkIn, bytes);
        machine().runUntilIdle();
    }

    sim::Request read(ULONG length) { return io_->read(client().handle(), length); }

    // Everything the ring holds now, by a read that returns at once.
    std::vector<uint8_t> drain()
    {
        setReadTimeouts(MAXULONG, 0, 0);
        auto request = read(portContext()->RingSize);
        EXPECT_TRUE(request->wait());
        EXPECT_EQ(request->status(), STATUS_SUCCESS);
        return request->output();
    }

    // The bulk-IN transfers the hub finished, and those still out.
    std::vector<usb::UsbTransferRecord> bulkInTransfers() const
    {
        std::vector<usb::UsbTransferRecord> in;
        for (auto &record : hc_->transfers(port_, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER))
            if (record.endpoint == kBulkIn)
                in.push_back(record);
        return in;
    }
    size_t transfersOut() const { return hc_->pendingRequests(port_); }

    std::optional<SerialClient> client_;
};

} // namespace tq58::test
