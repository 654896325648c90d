// USB definitions of the driver kit: standard descriptors, the URB family
// with the 64-bit layouts, URB function and USBD status codes, the URB
// builder macros and the hub's internal IOCTLs. Product code and the
// simulated host controller share these, so the layouts are checked here.
#pragma once

#include "sim/nt_types.h"

// Declared only by name, because the URBs below store nothing but pointers to it.
struct _MDL;

// ---------------------------------------------------------------------------
// Standard descriptors (byte-packed, as they travel on the wire).

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05
#define USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE 0x06
// Same layout as a configuration descriptor, but it describes the device at the speed it is not
// running at, so a parser must tell the two apart by type.
#define USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE 0x07
#define USB_INTERFACE_POWER_DESCRIPTOR_TYPE 0x08
#define USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE 0x0B

// Builds the wValue of a GET_DESCRIPTOR request, with the type in the high byte and the index in
// the low byte. String descriptor 1 gives 0x03 << 8 | 1 = 0x0301.
#define USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d, i) ((USHORT)((USHORT)(d) << 8 | (i)))

#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_SET_ADDRESS 0x05
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_DESCRIPTOR 0x07
#define USB_REQUEST_GET_CONFIGURATION 0x08
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_REQUEST_GET_INTERFACE 0x0A
#define USB_REQUEST_SET_INTERFACE 0x0B
#define USB_REQUEST_SYNC_FRAME 0x0C

// A selector has meaning only together with its recipient: this one goes to an endpoint, the
// remote wakeup one to the device.
#define USB_FEATURE_ENDPOINT_STALL 0x0000
#define USB_FEATURE_REMOTE_WAKEUP 0x0001

#define USB_CONFIG_POWERED_MASK 0xC0
// USB requires this bit to be set in bmAttributes for each configuration, so a self-powered one
// reads 0xC0. Test USB_CONFIG_SELF_POWERED to learn the power source, not this bit.
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// Applies to bmAttributes, not to the address. The higher bits carry synchronisation and usage
// details for isochronous endpoints, so mask them off before comparing.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
// The direction is bit 7 of the endpoint address and is part of its identity: 0x01 and 0x81 are
// two different endpoints with the same number.
#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
// Gives 0x80 rather than 1 for an IN endpoint, so use it as a truth value and do not compare it
// with TRUE. The OUT form above gives 0 or 1.
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)

#define USB_DEVICE_CLASS_RESERVED 0x00
#define USB_DEVICE_CLASS_AUDIO 0x01
#define USB_DEVICE_CLASS_COMMUNICATIONS 0x02
#define USB_DEVICE_CLASS_HUMAN_INTERFACE 0x03
#define USB_DEVICE_CLASS_STORAGE 0x08
#define USB_DEVICE_CLASS_HUB 0x09
#define USB_DEVICE_CLASS_CDC_DATA 0x0A
// Composite devices use this class to announce that interface association descriptors group their
// interfaces.
#define USB_DEVICE_CLASS_MISCELLANEOUS 0xEF
#define USB_DEVICE_CLASS_VENDOR_SPECIFIC 0xFF

#pragma pack(push, 1)

// The two bytes all descriptors begin with. A parser reads them first, then steps bLength bytes to
// the next descriptor. It must refuse a bLength below 2, since zero would loop forever, and one
// that runs past the end of the data.
typedef struct _USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

// The three index fields name string descriptors, and zero means that the device has no such
// string. bMaxPacketSize0 is the packet size of endpoint zero.
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

// Heads a block that also contains the interface and endpoint descriptors. wTotalLength covers the
// whole block, so a driver reads these 9 bytes first, allocates wTotalLength bytes and then reads
// again.
typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    // In units of 2 mA for devices up to high speed, so 50 means 100 mA.
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

// Groups bInterfaceCount interfaces, numbered consecutively from bFirstInterface, into one
// function. It comes before the interfaces it groups.
typedef struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bFirstInterface;
    UCHAR bInterfaceCount;
    UCHAR bFunctionClass;
    UCHAR bFunctionSubClass;
    UCHAR bFunctionProtocol;
    UCHAR iFunction;
} USB_INTERFACE_ASSOCIATION_DESCRIPTOR, *PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR;

// An interface with alternate settings appears once per setting, with the same bInterfaceNumber.
// Counting these descriptors therefore gives the number of settings, not of interfaces.
typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    // Leaves out endpoint zero, so it can be 0 for an interface that only uses control requests.
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    // For high-speed periodic endpoints only bits 0 to 10 hold the packet size. Bits 11 and 12
    // count additional transactions per microframe, so 0x1400 means 1024 bytes with two more
    // transactions.
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;

// bLength counts the two header bytes and the UTF-16 text, which has no NUL. The text "AB" gives
// bLength 6 and has (6 - 2) / 2 = 2 characters. Add a terminator before using it as a C string.
typedef struct _USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
} USB_STRING_DESCRIPTOR, *PUSB_STRING_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2, "USB_COMMON_DESCRIPTOR layout");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "USB_DEVICE_DESCRIPTOR layout");
// This size depends on the byte packing: the USHORT member would otherwise round the structure up
// to 10 bytes and break pointer steps through the block.
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "USB_CONFIGURATION_DESCRIPTOR layout");
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8, "USB_INTERFACE_ASSOCIATION_DESCRIPTOR layout");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "USB_INTERFACE_DESCRIPTOR layout");
// Without packing this would be 8 bytes, and a walk using sizeof would miss the next descriptor by
// one.
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "USB_ENDPOINT_DESCRIPTOR layout");
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4, "USB_STRING_DESCRIPTOR layout");

// ---------------------------------------------------------------------------
// USBD status codes. The two top bits give the state: 00 success, 01 pending,
// 10 error, 11 error with the endpoint halted.

typedef LONG USBD_STATUS;

// Tests only the sign, so a pending status, 0x40000000, passes as well. Check USBD_PENDING first
// where a request may still be in progress.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
// True for both top-bit patterns 10 and 11, so halted codes are included.
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
// The cast to ULONG makes the shift fill with zeros. On a signed value the sign would be copied
// down and the result would be -1, never 3.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
// Just the two state bits with no cause. Specific codes such as USBD_STATUS_STALL_PID add a number
// below them, so test with USBD_HALTED rather than comparing with this value.
#define USBD_STATUS_HALTED ((USBD_STATUS)0xC0000000L)
#define USBD_STATUS_ERROR ((USBD_STATUS)0x80000000L)

#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
// The device answered with a STALL handshake. The endpoint refuses further transfers until the
// stall is cleared, for example with URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL.
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_XACT_ERROR ((USBD_STATUS)0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED ((USBD_STATUS)0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR ((USBD_STATUS)0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)

// Codes with the 0x8 prefix are errors without the halted state: 0x80000100 >> 30 is 2, so
// USBD_ERROR is true and USBD_HALTED is false.
#define USBD_STATUS_NO_MEMORY ((USBD_STATUS)0x80000100L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
// Reported when less data arrived than was asked for and USBD_SHORT_TRANSFER_OK was not set.
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
// From here to USBD_STATUS_CANCELED the codes have both top bits set, so USBD_HALTED is true for
// them too: 0xC0000A00 >> 30 is 3. Compare with the specific code where the cause decides what to
// do next.
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED ((USBD_STATUS)0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED ((USBD_STATUS)0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED ((USBD_STATUS)0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR ((USBD_STATUS)0xC0000F00L)
#define USBD_STATUS_INSUFFICIENT_RESOURCES ((USBD_STATUS)0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED ((USBD_STATUS)0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL ((USBD_STATUS)0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND ((USBD_STATUS)0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS ((USBD_STATUS)0xC0005000L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED ((USBD_STATUS)0xC0008000L)
// The usual result for transfers ended by an abort of their pipe or by cancellation, so completion
// code normally treats it apart from device errors.
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---------------------------------------------------------------------------
// Handles, pipe and interface information.

typedef PVOID USBD_PIPE_HANDLE;
// Opaque values that come back from a select request. Handles from an earlier configuration or
// alternate setting must not be used after a new selection.
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The numbers equal the USB_ENDPOINT_TYPE values, so (bmAttributes & USB_ENDPOINT_TYPE_MASK)
// converts directly: attributes 0x03 give UsbdPipeTypeInterrupt.
typedef enum _USBD_PIPE_TYPE : int {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

// Set in PipeFlags before the select request, this makes the driver's own MaximumPacketSize
// replace the one from the endpoint descriptor.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001
#define USBD_PF_SHORT_PACKET_OPT 0x00000002

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF

// Used in both directions. The driver fills in MaximumTransferSize and PipeFlags before a select
// request, and the bus driver fills in the rest, including the PipeHandle that later transfers
// need.
typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// Variable in length: Pipes really has NumberOfPipes elements. Length covers the entry with all
// its pipes, and in a configuration request the next entry starts Length bytes after this one, so
// a wrong Length misplaces each later entry.
typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// The first four fields take 2 + 1 + 1 + 4 = 8 bytes, so the handle is aligned without padding,
// and two ULONGs complete the 24.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "USBD_PIPE_INFORMATION layout");
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8, "USBD_PIPE_INFORMATION layout");
// The fields before Pipes end at 20, and the array starts at 24 because each element contains an
// 8-byte handle.
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24, "USBD_INTERFACE_INFORMATION layout");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "USBD_INTERFACE_INFORMATION layout");

// Size of an interface entry with n pipes: 24 + 24 x n.
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    (sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION))

// ---------------------------------------------------------------------------
// URB function codes.

#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
// Cancels the requests outstanding on one pipe. They still complete through their own completion
// routines, so their buffers must stay valid until then.
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
// One code serves both transfer types, because the pipe handle already identifies the endpoint and
// with it the type.
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_RESERVED_0X0016 0x0016
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_RESERVE_0X001D 0x001D
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
// Does both halves of stall recovery, resetting the host's side of the pipe and clearing the halt
// on the device. Codes 0x0030 and 0x0031 below do one half each.
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_STATUS_FROM_OTHER 0x0021
#define URB_FUNCTION_CLEAR_FEATURE_TO_OTHER 0x0022
#define URB_FUNCTION_SET_FEATURE_TO_OTHER 0x0023
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT 0x0025
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE 0x0029
#define URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR 0x002A
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
// The same bit as USBD_TRANSFER_DIRECTION_IN, used as a mask. OUT is the bit's absence and cannot
// be found with a bitwise AND.
#define USBD_TRANSFER_DIRECTION_FLAG 0x00000001
// Lets an IN transfer that returns less data than requested complete successfully.
// TransferBufferLength then holds the count that really arrived.
#define USBD_SHORT_TRANSFER_OK 0x00000002
// The host controller driver picks the starting frame itself, so the caller need not compute
// StartFrame.
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
// Sends a control transfer to endpoint zero, for which a driver has no pipe handle of its own.
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008
#define USBD_TRANSFER_DIRECTION(x) ((x) & USBD_TRANSFER_DIRECTION_FLAG)

// ---------------------------------------------------------------------------
// The URB family (64-bit layouts).

struct _URB;

// Each request starts with this header, so Function and Status can be read through UrbHeader
// before the kind of URB is known. The fields end at 20, and the alignment of the pointer pads the
// size to 24.
struct _URB_HEADER {
    // Size in bytes of this particular request, including any trailing array, not of the URB
    // union. As a USHORT it limits a request to 65535 bytes.
    USHORT Length;
    USHORT Function;
    // Filled in on completion, separately from the NTSTATUS of the IRP that carries the URB.
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

// Working space for the host controller driver: 8 pointers, 64 bytes. Client drivers leave it
// alone while a request is in progress.
struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

// Interface has to stay last, because its pipe array grows past the end of the declared structure.
struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// One interface entry for each interface of the configuration follows back to back, beginning at
// Interface. A NULL ConfigurationDescriptor asks for the device to be unconfigured. On success
// ConfigurationHandle holds the value later select interface requests need.
struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

// Shared by the abort and reset functions. Function alone decides what happens to the pipe.
struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
    struct _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
    struct _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

// FrameNumber is an output. Isochronous callers add a small lead to it to compute a StartFrame
// that is still in the future.
struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// Matches the bulk layout up to and including hca, then adds the setup packet at offset 128.
struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    // The raw setup bytes in wire order: request type, request, then wValue, wIndex and wLength as
    // little-endian pairs. Reading the 18-byte device descriptor is 80 06 00 01 00 00 12 00.
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    // Input and output: the buffer size going in, the number of bytes moved on completion. Set it
    // again before reusing the URB, or the next transfer is limited to the last count.
    ULONG TransferBufferLength;
    // The data is described either by this virtual address or by TransferBufferMDL. The one not
    // used is set to NULL.
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
};

// Describes one packet of an isochronous transfer. Offset is counted from the start of the
// transfer buffer. Each packet has its own Status, so one can fail while its neighbours succeed.
typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    // Written on completion of an IN transfer with the bytes received. The caller sets only
    // Offset, and a packet's room is the distance to the next Offset.
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

// Ends in one packet descriptor per packet, so allocate it with GET_ISO_URB_SIZE. The transfer
// buffer stays one block that the packet offsets divide up.
struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    // Counts the packets that completed with an error. When it is not zero, the status of each
    // packet shows which ones.
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

// Reserved and Reserved0 fill the places of PipeHandle and TransferFlags, which keeps the buffer
// fields at the same offsets as in a transfer URB. The 8 bytes after hca line up with a setup
// packet: Index and DescriptorType at 130 and 131 form wValue, and LanguageId at 132 is wIndex.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    // Matters only for string descriptors, with 0x0409 as US English. Other descriptor types use
    // zero.
    USHORT LanguageId;
    USHORT Reserved2;
};

// Index lies at 128 + 4 = 132, the place of wIndex, and names the interface or endpoint being
// asked. For the device itself it is zero.
struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

// Has no data stage, so the buffer fields are reserved. FeatureSelector at 130 takes the place of
// wValue, and Index at 132 that of wIndex.
struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    struct _MDL *Reserved5;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

// The tail mirrors a setup packet: Request at 129, Value at 130 and Index at 132. The type and
// recipient bits are not stored here, because the URB function code expresses them.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    // Unlike the standard requests around it, this one needs flags: a vendor or class request can
    // move data either way, so the caller must set the direction bit.
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

// The answer is a single byte, the alternate setting now in use, written to the transfer buffer.
// Interface at 132 selects which interface is asked.
struct _URB_CONTROL_GET_INTERFACE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Interface;
    USHORT Reserved2;
};

// Needs no parameters, so the whole setup area is reserved. The device returns one byte, and zero
// there means that it is not configured.
struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[8];
};

struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    struct _MDL *TransferBufferMDL;
    struct _URB *UrbLink;
    struct _URB_HCD_AREA hca;
    // These two bit-fields share one byte, 5 + 3 = 8 bits, so Reserved2 falls at 129 and
    // InterfaceNumber at 130.
    UCHAR Recipient : 5;
    UCHAR Reserved1 : 3;
    UCHAR Reserved2;
    UCHAR InterfaceNumber;
    UCHAR MS_PageIndex;
    USHORT MS_FeatureDescriptorIndex;
    USHORT Reserved3;
};

// All members share offset zero, so Function in the header decides which one is valid. The largest
// declared member is the isochronous one, 140 + 12 = 152 bytes. Requests with more interfaces,
// pipes or packets than one need an allocation computed with the size macros below.
typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
        struct _URB_GET_FRAME_LENGTH UrbGetFrameLength;
        struct _URB_SET_FRAME_LENGTH UrbSetFrameLength;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
        struct _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
        struct _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
        struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST UrbOSFeatureDescriptorRequest;
    };
} URB, *PURB;

// The checks from here on pin the layouts of 64-bit Windows. A field added, removed or widened in
// a URB stops the build instead of shifting what the other side reads.
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header layout");
static_assert(sizeof(struct _URB_HCD_AREA) == 64, "URB host controller area layout");
// With one pipe: 24 header + 8 handle + 24 interface fields + 24 for the pipe = 80.
static_assert(sizeof(struct _URB_SELECT_INTERFACE) == 80, "select interface: 56 + 24 x pipes");
static_assert(offsetof(struct _URB_SELECT_INTERFACE, Interface) == 32, "select interface layout");
// With one interface and one pipe: 40 + 24 x (1 + 1) = 88.
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select configuration: 40 + 24 x (interfaces + pipes)");
static_assert(offsetof(struct _URB_SELECT_CONFIGURATION, Interface) == 40, "select configuration layout");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request layout");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "bulk or interrupt transfer layout");
// UrbLink at 56 leaves room for the 64-byte area from 64 to 128, so the bulk URB ends where the
// control URBs start their setup fields.
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, UrbLink) == 56, "bulk transfer layout");
static_assert(sizeof(struct _URB_CONTROL_TRANSFER) == 136, "control transfer layout");
static_assert(offsetof(struct _URB_CONTROL_TRANSFER, SetupPacket) == 128, "control transfer layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request layout");
// Offset 130 is 128 + 2, the low byte of wValue in a setup packet.
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130, "descriptor request layout");
static_assert(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) == 136, "get status request layout");
static_assert(sizeof(struct _URB_CONTROL_FEATURE_REQUEST) == 136, "feature request layout");
static_assert(offsetof(struct _URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130, "feature request layout");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136, "vendor or class request layout");
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129, "vendor or class request layout");
static_assert(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST) == 136, "get interface request layout");
static_assert(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) == 136, "get configuration request layout");
static_assert(sizeof(struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST) == 136, "OS feature descriptor request layout");
static_assert(sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER) == 32, "frame number request layout");
// 128 bytes up to the end of the host controller area plus three ULONGs. The packet array needs
// only 4-byte alignment, so no padding comes before it.
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) == 140, "isochronous transfer layout");

// Sizes of the selection requests for a number of interfaces and pipes.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    (sizeof(struct _URB_SELECT_CONFIGURATION) + \
     ((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION) + \
     ((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION))
// The declared structure already holds one pipe, hence the minus one. Three pipes give 80 + 2 x 24
// = 128 bytes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) + ((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION))
// Takes off the one packet that is already declared. Eight packets give 152 + 8 x 12 - 12 = 236
// bytes, which is 140 + 96.
#define GET_ISO_URB_SIZE(n) \
    (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n) - sizeof(USBD_ISO_PACKET_DESCRIPTOR))

// ---------------------------------------------------------------------------
// URB builders, with the arguments and effects the driver kit gives them.

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                   \
    do {                                                                                                    \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                                \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                         \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                        \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                    \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                          \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                                \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                  \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                 \
    } while (0)

// Always asks the device, as the function code is fixed. Like the other builders it writes only
// the fields it names, so zero the URB beforehand to keep stale values out of the reserved ones.
// The urb argument is evaluated many times.
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                             \
    do {                                                                                                        \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                    \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                             \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                       \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                             \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                   \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                   \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                           \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                           \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                    \
    } while (0)

// The op argument picks the recipient: device, interface, endpoint or other. The length is fixed
// at two bytes because a status reply is a USHORT, so the buffer must hold at least that.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link)   \
    do {                                                                                    \
        (urb)->UrbHeader.Function = (op);                                                   \
        (urb)->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);   \
        (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);            \
        (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);          \
        (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);                \
        (urb)->UrbControlGetStatusRequest.Index = (index);                                  \
        (urb)->UrbControlGetStatusRequest.UrbLink = (link);                                 \
    } while (0)

// One builder for setting and clearing, since op carries both the action and the recipient.
// Clearing a stall uses URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, USB_FEATURE_ENDPOINT_STALL and the
// endpoint address as index.
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)                    \
    do {                                                                                 \
        (urb)->UrbHeader.Function = (op);                                                \
        (urb)->UrbHeader.Length = (USHORT)sizeof(struct _URB_CONTROL_FEATURE_REQUEST);   \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);             \
        (urb)->UrbControlFeatureRequest.Index = (index);                                 \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);                                \
    } while (0)

// Fills in only the fixed part. The interface entries, with their Length, numbers and pipe
// settings, remain the caller's work. For a NULL descriptor, which unconfigures the device, no
// entries are needed.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
    do {                                                                         \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;           \
        (urb)->UrbHeader.Length = (USHORT)(length);                              \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

// Derives Interface.Length by taking the 24-byte header and the 8-byte handle from length. For two
// pipes length is 104, and 104 - 32 = 72 = 24 + 2 x 24. The length must therefore come from
// GET_SELECT_INTERFACE_REQUEST_SIZE. The caller still sets MaximumTransferSize and PipeFlags for
// each pipe.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
    do {                                                                                                    \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                          \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                         \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                          \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                            \
        (urb)->UrbSelectInterface.Interface.Length =                                                        \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE));            \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                              \
    } while (0)

// Serves class requests as well as vendor ones: cmd is the URB function code and fixes both type
// and recipient. The direction comes from transferFlags, so a read needs
// USBD_TRANSFER_DIRECTION_IN.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)        \
    do {                                                                                            \
        (urb)->UrbHeader.Function = (cmd);                                                          \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                 \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);          \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                      \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);               \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                    \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                        \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                        \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                        \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                       \
    } while (0)

// Leaves Recipient and MS_PageIndex as they are. In a zeroed URB that means the device as
// recipient and page 0, and other choices have to be stored separately.
#define UsbBuildOsFeatureDescriptorRequest(urb, length, interface, index, transferBuffer, transferBufferMDL, \
                                           transferBufferLength, link)                                       \
    do {                                                                                                     \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR;                                  \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                          \
        (urb)->UrbOSFeatureDescriptorRequest.TransferBufferLength = (transferBufferLength);                  \
        (urb)->UrbOSFeatureDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                        \
        (urb)->UrbOSFeatureDescriptorRequest.TransferBuffer = (transferBuffer);                              \
        (urb)->UrbOSFeatureDescriptorRequest.InterfaceNumber = (interface);                                  \
        (urb)->UrbOSFeatureDescriptorRequest.MS_FeatureDescriptorIndex = (index);                            \
        (urb)->UrbOSFeatureDescriptorRequest.UrbLink = (link);                                               \
    } while (0)

// ---------------------------------------------------------------------------
// Internal IOCTLs of the hub (FILE_DEVICE_USB 0x22, METHOD_NEITHER, any access).

#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
// The low two bits are the transfer method and the function number starts at bit 2: 0x07 is
// function 1 with method 3. Submitting a URB, 0x03, is function 0.
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007
#define IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO 0x0022000F
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013
#define IOCTL_INTERNAL_USB_ENABLE_PORT 0x00220017
#define IOCTL_INTERNAL_USB_GET_HUB_COUNT 0x0022001B
// Makes the device look unplugged and plugged in again, so its driver stack is removed and
// rebuilt. A driver that sends this must expect its own removal.
#define IOCTL_INTERNAL_USB_CYCLE_PORT 0x0022001F
// This code ends in 00, which encodes METHOD_BUFFERED: 0x20 is function 8 with method 0. The four
// codes from 0x00220420 on end the same way, the first being function 0x108.
#define IOCTL_INTERNAL_USB_GET_HUB_NAME 0x00220020
// The request stays pending while the device is idle, and the hub calls the registered callback
// when the device may be powered down. The driver cancels the request when it needs the device
// again.
#define IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION 0x00220027
#define IOCTL_INTERNAL_USB_GET_BUS_INFO 0x00220420
#define IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME 0x00220424
#define IOCTL_INTERNAL_USB_GET_BUSGUID_INFO 0x00220428
#define IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO 0x0022042C

// Port status bits of IOCTL_INTERNAL_USB_GET_PORT_STATUS.
#define USBD_PORT_ENABLED 0x00000001
// Independent of the enabled bit: a device can be attached while its port is disabled, and then
// only this bit is set. A port in normal use reads 0x3.
#define USBD_PORT_CONNECTED 0x00000002

// The idle notification's callback record.
typedef VOID (*USB_IDLE_CALLBACK)(PVOID Context);

// IdleContext is handed back to IdleCallback as its only argument. The record and what the context
// points to must stay valid for as long as the idle request is pending.
typedef struct _USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback;
    PVOID IdleContext;
} USB_IDLE_CALLBACK_INFO, *PUSB_IDLE_CALLBACK_INFO;

// Two 8-byte pointers without padding. The record goes to the hub as an IOCTL input buffer, so its
// size is part of the interface.
static_assert(sizeof(USB_IDLE_CALLBACK_INFO) == 16, "USB_IDLE_CALLBACK_INFO layout");
