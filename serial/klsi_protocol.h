// The KLSI USB-serial converters' protocol: a vendor interface with bulk IN,
// bulk OUT and interrupt IN, data framed in length-prefixed 64-byte packets
// both ways, three chip generations told apart by bInterfaceProtocol. What
// the build's binding table and the tests need of it.
#pragma once

#include "serial.h"

// The framing on the bulk pipes: a packet of 64 bytes, a 16-bit
// little-endian count of data bytes (at most 62), then the data.
#define KLSI_PACKET_SIZE 64u
#define KLSI_PACKET_HEADER 2u
#define KLSI_PACKET_DATA (KLSI_PACKET_SIZE - KLSI_PACKET_HEADER)
#define KLSI_TRANSMIT_PACKETS 64u
#define KLSI_TRANSMIT_BUFFER_SIZE (KLSI_PACKET_SIZE * KLSI_TRANSMIT_PACKETS) // 4096
#define KLSI_TRANSMIT_DATA_LIMIT (KLSI_PACKET_DATA * KLSI_TRANSMIT_PACKETS)  // 3968
#define KLSI_RECEIVE_PACKETS 2u

// The chip's vendor requests.
#define KLSI_REQUEST_SET_LINE 1u
#define KLSI_REQUEST_GET_MODEM_STATUS 2u
#define KLSI_REQUEST_SET_CONTROL_LINES 3u
#define KLSI_REQUEST_SET_FLOW_CONTROL 5u
#define KLSI_REQUEST_REGISTER 0xFFu
#define KLSI_REGISTER_READ_VALUE 7u
#define KLSI_LINE_BLOCK_LENGTH 5u
#define KLSI_MODEM_STATUS_LENGTH 2u
#define KLSI_REGISTER_BLOCK_LENGTH 11u
#define KLSI_CONTROL_LINE_DTR 0x1u
#define KLSI_CONTROL_LINE_RTS 0x2u
#define KLSI_FLOW_NONE 0u
#define KLSI_FLOW_RTS_CTS 1u
#define KLSI_FLOW_DTR_DSR 2u

// The chip generations (bInterfaceProtocol).
#define KLSI_CHIP_V2 2u
#define KLSI_CHIP_V3 4u

// A SERIAL_COMMPROP laid out as the IOCTL returns it, with room for the
// whole provider text behind the fixed fields.
#define KLSI_PROVIDER_TEXT_LENGTH 21u
struct KlsiCommProp {
    SERIAL_COMMPROP_FIXED_FIELDS
    WCHAR ProvChar[KLSI_PROVIDER_TEXT_LENGTH];
};

struct KlsiProperties {
    const KlsiCommProp *CommProp;
    const ULONG *BaudTable;
    ULONGLONG RateCount;
};

// The protocol data of a KLSI port.
struct KlsiPortRecord {
    PUCHAR TransmitPackets; // KLSI_TRANSMIT_BUFFER_SIZE bytes: the framed data of one transfer
    AltSettingNode *Setting;
    const KlsiProperties *Properties;
    UCHAR ChipProtocol;
    UCHAR StrictHandflow;
    UCHAR SuppressSetFlowControl;
};

extern const KlsiProperties KlsiPropertiesV1;
extern const KlsiProperties KlsiPropertiesV2;
extern const KlsiProperties KlsiPropertiesV3;
extern const SerialProtocol KlsiSerialProtocol;

const KlsiProperties *KlsiPropertiesFor(UCHAR ChipProtocol);
// The rate's position in the table, or the table's length when it is not listed.
ULONG KlsiBaudIndex(const KlsiProperties *Properties, ULONG Rate);

NTSTATUS KlsiProbe(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting);
NTSTATUS KlsiAttach(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting);
VOID KlsiDetach(DeviceContext *Context);

BOOLEAN KlsiSetupReceive(PortContext *Port, PURB Urb);
NTSTATUS KlsiParseReceive(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR *OutData, PULONG OutLength,
                          ULONG Reserved);
NTSTATUS KlsiFrameTransmit(PortContext *Port, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length);
ULONG KlsiCountTransmitted(PortContext *Port, PIRP WriteIrp, PURB Urb);
