// A typed serial client over the I/O manager, so that tests read like an
// application using a COM port: open \\.\COMn, set and get the line
// settings, time-outs, handshake, wait mask and modem status. Each call
// returns the request; the blocking forms wait for it in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "kernel/io_manager.h"

namespace tq58::test {

// Copies the object's raw memory, padding included, so T has to be trivially copyable. A ULONG of
// 9600 (0x2580) becomes the four bytes 80 25 00 00 on a little-endian machine.
template <typename T> std::vector<uint8_t> bytesOf(const T &value)
{
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// The reverse of bytesOf, tolerant of a length mismatch: surplus bytes are ignored, and a short
// buffer leaves the rest of the value zero. Two bytes 80 25 read as a ULONG still give 9600.
template <typename T> T valueOf(const std::vector<uint8_t> &bytes)
{
    T value{};
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return value;
}

// Holds one handle at a time and does not own the I/O manager, which must outlive the client.
class SerialClient {
public:
    explicit SerialClient(sim::IoManager &io) : io_(&io) {}

    NTSTATUS open(std::u16string_view path, ULONG createOptions = 0)
    {
        auto request = io_->open(path, GENERIC_READ | GENERIC_WRITE, 0, createOptions);
        request->wait();
        // Stored before the status is looked at, so isOpen() reflects the handle the request
        // carried, not the returned status.
        handle_ = request->handle();
        return request->status();
    }

    NTSTATUS close()
    {
        auto request = io_->close(handle_);
        request->wait();
        // Dropped whatever the close returned; isOpen() is false from here on and the client can
        // be opened again.
        handle_.reset();
        return request->status();
    }

    bool isOpen() const { return handle_ != nullptr; }
    const sim::Handle &handle() const { return handle_; }

    // Returns without waiting, so a test can hold a pending request; call() is the blocking form.
    sim::Request ioctl(ULONG code, std::vector<uint8_t> input, ULONG outputLength)
    {
        return io_->deviceIoControl(handle_, code, std::move(input), outputLength);
    }

    // Sends the request and waits for it.
    sim::Request call(ULONG code, std::vector<uint8_t> input = {}, ULONG outputLength = 0)
    {
        auto request = ioctl(code, std::move(input), outputLength);
        // A non-fatal check, since ASSERT_TRUE cannot be used in a function that returns a value;
        // the request goes back to the caller even when the wait fails.
        EXPECT_TRUE(request->wait());
        return request;
    }

    NTSTATUS setBaudRate(ULONG rate)
    {
        return call(IOCTL_SERIAL_SET_BAUD_RATE, bytesOf(SERIAL_BAUD_RATE{rate}))->status();
    }
    // Like the other getters, this drops the request's status: a query that returns no bytes reads
    // as zero.
    ULONG baudRate() { return valueOf<ULONG>(call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)->output()); }
    NTSTATUS setLineControl(UCHAR wordLength, UCHAR parity, UCHAR stopBits)
    {
        // The structure starts with the stop bits, the reverse of the parameter order: 8 data
        // bits, no parity and one stop bit go out as 00 00 08.
        return call(IOCTL_SERIAL_SET_LINE_CONTROL, bytesOf(SERIAL_LINE_CONTROL{stopBits, parity, wordLength}))
            ->status();
    }
    SERIAL_LINE_CONTROL lineControl()
    {
        return valueOf<SERIAL_LINE_CONTROL>(call(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3)->output());
    }
    NTSTATUS setTimeouts(const SERIAL_TIMEOUTS &timeouts)
    {
        return call(IOCTL_SERIAL_SET_TIMEOUTS, bytesOf(timeouts))->status();
    }
    SERIAL_TIMEOUTS timeouts() { return valueOf<SERIAL_TIMEOUTS>(call(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20)->output()); }
    NTSTATUS setHandflow(const SERIAL_HANDFLOW &handflow)
    {
        return call(IOCTL_SERIAL_SET_HANDFLOW, bytesOf(handflow))->status();
    }
    SERIAL_HANDFLOW handflow() { return valueOf<SERIAL_HANDFLOW>(call(IOCTL_SERIAL_GET_HANDFLOW, {}, 16)->output()); }
    ULONG modemStatus() { return valueOf<ULONG>(call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4)->output()); }
    ULONG dtrRts() { return valueOf<ULONG>(call(IOCTL_SERIAL_GET_DTRRTS, {}, 4)->output()); }
    // Four ULONGs and two BOOLEANs make 18 bytes, padded to 20.
    SERIAL_STATUS commStatus() { return valueOf<SERIAL_STATUS>(call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20)->output()); }
    SERIAL_COMMPROP properties()
    {
        return valueOf<SERIAL_COMMPROP>(call(IOCTL_SERIAL_GET_PROPERTIES, {}, sizeof(SERIAL_COMMPROP))->output());
    }
    SERIALPERF_STATS stats() { return valueOf<SERIALPERF_STATS>(call(IOCTL_SERIAL_GET_STATS, {}, 24)->output()); }

    // Data and the queued event and purge services; the asynchronous forms
    // return the request at once.
    sim::Request write(std::vector<uint8_t> data) { return io_->write(handle_, std::move(data)); }
    sim::Request flush() { return io_->flushBuffers(handle_); }
    NTSTATUS setWaitMask(ULONG mask) { return call(IOCTL_SERIAL_SET_WAIT_MASK, bytesOf(mask))->status(); }
    ULONG waitMask() { return valueOf<ULONG>(call(IOCTL_SERIAL_GET_WAIT_MASK, {}, 4)->output()); }
    // Goes through ioctl() because the request may stay pending until an event in the mask occurs;
    // call() would block the test before it could cause one.
    sim::Request waitOnMask() { return ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)); }
    NTSTATUS purge(ULONG mask) { return call(IOCTL_SERIAL_PURGE, bytesOf(mask))->status(); }

private:
    sim::IoManager *io_;
    sim::Handle handle_;
};

} // namespace tq58::test
