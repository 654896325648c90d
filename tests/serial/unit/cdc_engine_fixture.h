// The fixture of the notification engine and operational-mode tests: a
// framework device on a scripted function whose interface 0 has an
// interrupt-IN endpoint, and a class object of the test's own over that
// interface, with a handler table that records what it is handed.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "usb_stack_fixture.h"

#include "cdc_class_object.h"

namespace tq58::test {

inline constexpr uint8_t kInterruptIn = 0x83;

struct HandlerCall {
    int slot;
    PVOID target;
    USHORT index;
    USHORT value; // wValue, the SERIAL_STATE word or wLength
    std::vector<uint8_t> data;
};

inline std::vector<HandlerCall> g_handlerCalls;

// A notification: bmRequestType, bNotification, wValue, wIndex and data.
inline std::vector<uint8_t> notification(uint8_t type, uint8_t code, uint16_t value, uint16_t index,
                                         std::vector<uint8_t> data, std::optional<uint16_t> wLength = std::nullopt)
{
    uint16_t length = wLength.value_or(static_cast<uint16_t>(data.size()));
    std::vector<uint8_t> bytes{type,
                               code,
                               static_cast<uint8_t>(value),
                               static_cast<uint8_t>(value >> 8),
                               static_cast<uint8_t>(index),
                               static_cast<uint8_t>(index >> 8),
                               static_cast<uint8_t>(length),
                               static_cast<uint8_t>(length >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

inline std::vector<uint8_t> serialState(uint16_t state)
{
    return notification(0xA1, 0x20, 0, 0, {static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8)});
}

inline VOID RecordValue(int slot, PVOID target, USHORT index, USHORT value)
{
    g_handlerCalls.push_back({slot, target, index, value, {}});
}

template <int Slot> VOID ValueHandler(PVOID target, USHORT index, USHORT value)
{
    RecordValue(Slot, target, index, value);
}
template <int Slot> VOID IndexHandler(PVOID target, USHORT index)
{
    RecordValue(Slot, target, index, 0);
}
template <int Slot> VOID DataHandler(PVOID target, USHORT index, USHORT length, PUCHAR data)
{
    g_handlerCalls.push_back({Slot, target, index, length, std::vector<uint8_t>(data, data + length)});
}
inline VOID OtherHandler(PDEVICE_OBJECT device, PUCHAR notification, PUCHAR flag)
{
    USHORT length = static_cast<USHORT>(notification[6] | (notification[7] << 8));
    g_handlerCalls.push_back(
        {17, device, notification[1], *flag, std::vector<uint8_t>(notification, notification + 8 + length)});
}

// Every device-form slot and the other-notification slot; the object forms
// are filled by the tests that need them.
inline CdcNotificationHandlers DeviceFormHandlers()
{
    CdcNotificationHandlers table{};
    table.BeginWord = CDC_HANDLERS_BEGIN_WORD;
    table.NetworkConnection = ValueHandler<1>;
    table.ResponseAvailable = IndexHandler<2>;
    table.AuxJackHookState = ValueHandler<3>;
    table.RingDetect = IndexHandler<4>;
    table.SerialState = ValueHandler<5>;
    table.CallStateChange = DataHandler<6>;
    table.LineStateChange = DataHandler<7>;
    table.ConnectionSpeedChange = DataHandler<8>;
    table.OtherNotification = OtherHandler;
    table.EndWord = CDC_HANDLERS_END_WORD;
    return table;
}

class CdcEngineTest : public UsbStackTest {
protected:
    void SetUp() override
    {
        UsbStackTest::SetUp();
        g_handlerCalls.clear();
    }
    void TearDown() override
    {
        if (object_ != nullptr) {
            TQCDC_StopNotificationProcessingExGen(object_);
            FreeNotificationResources(fdo_, object_);
        }
        if (object_ != nullptr)
            ExFreePoolWithTag(object_, SERIAL_POOL_TAG);
        object_ = nullptr;
        UsbStackTest::TearDown();
    }

    // The function, started, with its class object made; the interrupt pipe
    // has PacketSize bytes (none when PacketSize is 0).
    void plugFunction(uint16_t packetSize = 8)
    {
        std::vector<std::vector<uint8_t>> body{devices::descriptors::interface(0, 0, packetSize != 0 ? 3 : 2, 0xFF),
                                               devices::descriptors::endpoint(0x81, 2, 64),
                                               devices::descriptors::endpoint(0x02, 2, 64)};
        if (packetSize != 0)
            body.push_back(devices::descriptors::endpoint(kInterruptIn, 3, packetSize, 1));
        useDevice(devices::descriptors::device(0x1B3C, 0x0A25, 0x0100), {devices::descriptors::configuration(1, body)});
        plug();
        ASSERT_EQ(start(), STATUS_SUCCESS);
        // From the pool, so that the kernel forgets its dispatcher objects
        // when it goes.
        object_ =
            static_cast<CdcClassObject *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CdcClassObject), SERIAL_POOL_TAG));
        std::memset(object_, 0, sizeof(CdcClassObject));
        object_->DeviceObject = fdo_;
        object_->CommunicationInterface = interfaceAt(tree()->SelectedConfiguration, 0);
        ASSERT_EQ(InitNotificationResources(fdo_, object_), STATUS_SUCCESS);
        handlers_ = DeviceFormHandlers();
        object_->Handlers = &handlers_;
    }

    void startProcessing() { ASSERT_EQ(StartNotificationProcessing(object_), STATUS_SUCCESS); }

    void push(std::vector<uint8_t> bytes)
    {
        device().pushIn(kInterruptIn, std::move(bytes));
        machine().runUntilIdle();
    }

    CdcClassObject *object() { return object_; }

    CdcClassObject *object_ = nullptr;
    CdcNotificationHandlers handlers_{};
};

} // namespace tq58::test
