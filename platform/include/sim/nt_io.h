// The I/O side of the simulated kernel: driver and device objects, file
// objects, IRPs and their stack locations, the Plug and Play and power request
// records, MDLs and I/O work items, with the names, values and 64-bit layouts
// of the Windows driver kit.
#pragma once

#include "sim/nt_types.h"
#include "sim/nt_status.h"
#include "sim/nt_ke.h"

// Drivers and the simulated kernel exchange requests through these records, whose offsets the
// assertions pin so that code built on the Windows layouts reads the same bytes. A request is an
// IRP followed by an array of stack locations, one for a device on its way down, and it reaches a
// driver through the MajorFunction table of that device's driver object. The inline helpers fill
// the next location, register a completion routine in it and move the current position.
// CurrentLocation and CurrentStackLocation describe the same position, so they have to move
// together. A sender prepares the next location first, sets the completion routine second and
// calls the lower device last.
#define POINTER_ALIGNMENT __attribute__((aligned(8)))

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;
typedef struct _MDL MDL, *PMDL;
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
// The struct tags from here to the process pointer get no body in this header, so code that
// includes it alone can store and pass these pointers but cannot look through them.
typedef struct _VPB *PVPB;
typedef struct _IO_TIMER *PIO_TIMER;
typedef struct _DEVOBJ_EXTENSION *PDEVOBJ_EXTENSION;
typedef struct _FAST_IO_DISPATCH *PFAST_IO_DISPATCH;
typedef struct _SECTION_OBJECT_POINTERS *PSECTION_OBJECT_POINTERS;
typedef struct _IO_COMPLETION_CONTEXT *PIO_COMPLETION_CONTEXT;
typedef struct _CM_RESOURCE_LIST *PCM_RESOURCE_LIST;
typedef struct _IO_RESOURCE_REQUIREMENTS_LIST *PIO_RESOURCE_REQUIREMENTS_LIST;
// The thread and process pointer types name the _KTHREAD and _KPROCESS tags directly, so a pointer
// to either of those structs converts to them without a cast.
typedef struct _KTHREAD *PETHREAD;
typedef struct _KPROCESS *PEPROCESS;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;

// ---------------------------------------------------------------------------
// Object types, as the Type field of I/O objects holds them.
#define IO_TYPE_ADAPTER 1
#define IO_TYPE_CONTROLLER 2
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
#define IO_TYPE_FILE 5
#define IO_TYPE_IRP 6
#define IO_TYPE_MASTER_ADAPTER 7
#define IO_TYPE_OPEN_PACKET 8
#define IO_TYPE_TIMER 9
#define IO_TYPE_VPB 10
#define IO_TYPE_ERROR_LOG 11
#define IO_TYPE_ERROR_MESSAGE 12
#define IO_TYPE_DEVICE_OBJECT_EXTENSION 13

// ---------------------------------------------------------------------------
// Major and minor function codes.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
// The same number as internal device control, so both share one slot of the dispatch table and a
// switch cannot have a case for each.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_PNP_POWER IRP_MJ_PNP
// The highest major code, not the number of codes: the dispatch table has 0x1b + 1 = 28 entries.
// Raising it lengthens DRIVER_OBJECT and trips the size assertion there.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Minor codes mean something only together with their major code. Zero is a device start under
// IRP_MJ_PNP, a wait-wake under IRP_MJ_POWER and a query for all data under IRP_MJ_SYSTEM_CONTROL,
// so test the major code first.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0a
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0b
#define IRP_MN_QUERY_DEVICE_TEXT 0x0c
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0d
#define IRP_MN_READ_CONFIG 0x0f
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_QUERY_LEGACY_BUS_INFORMATION 0x18
#define IRP_MN_DEVICE_ENUMERATED 0x19

#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

#define IRP_MN_QUERY_ALL_DATA 0x00
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09
#define IRP_MN_REGINFO_EX 0x0b

// IRP flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
// Shares bit 0x2 with IRP_PAGING_IO, just as 0x40 below serves both input operations and
// synchronous paging I/O. The bit alone does not tell which is meant; the kind of request does.
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

// These four belong in the IRP's one-byte AllocationFlags field, not in Flags: their values
// overlap those above, 0x01 being IRP_NOCACHE there.
#define IRP_QUOTA_CHARGED 0x01
#define IRP_ALLOCATED_MUST_SUCCEED 0x02
#define IRP_ALLOCATED_FIXED_SIZE 0x04
#define IRP_LOOKASIDE_ALLOCATION 0x08

// Stack location Control bits.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// The three invoke bits choose the outcomes for which a completion routine runs.
// IoSetCompletionRoutine sets them in the next location, beside the routine they govern.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Stack location Flags bits.
#define SL_KEY_SPECIFIED 0x01
#define SL_OVERRIDE_VERIFY_VOLUME 0x02
#define SL_WRITE_THROUGH 0x04
#define SL_FT_SEQUENTIAL_WRITE 0x08
#define SL_FORCE_DIRECT_WRITE 0x10
// The create flags reuse bits of the read and write flags: 0x02 is also SL_OVERRIDE_VERIFY_VOLUME
// and 0x04 is also SL_WRITE_THROUGH. Read the Flags byte with the major function in hand.
#define SL_OPEN_PAGING_FILE 0x02
#define SL_OPEN_TARGET_DIRECTORY 0x04
#define SL_CASE_SENSITIVE 0x80

// Device object flags.
#define DO_VERIFY_VOLUME 0x00000002
// Decides where reads and writes find their data: in AssociatedIrp.SystemBuffer with this flag,
// behind MdlAddress with DO_DIRECT_IO, at the raw UserBuffer with neither. Device controls ignore
// both and follow the method bits of their control code.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// On Windows IoCreateDevice sets this bit, and a driver's AddDevice routine has to clear it once
// the device is attached and ready; until then the device accepts no opens and nothing can attach
// above it.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SYSTEM_BOOT_PARTITION 0x00000100
#define DO_LONG_TERM_REQUESTS 0x00000200
#define DO_NEVER_LAST_DEVICE 0x00000400
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000
#define DO_LOW_PRIORITY_FILESYSTEM 0x00010000

// Device characteristics.
#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_CHARACTERISTIC_PNP_DEVICE 0x00000800

// Device types.
#define FILE_DEVICE_BEEP 0x00000001
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_KEYBOARD 0x0000000b
#define FILE_DEVICE_MOUSE 0x0000000f
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_NULL 0x00000015
#define FILE_DEVICE_PARALLEL_PORT 0x00000016
#define FILE_DEVICE_PRINTER 0x00000018
#define FILE_DEVICE_SERIAL_MOUSE_PORT 0x0000001a
#define FILE_DEVICE_SERIAL_PORT 0x0000001b
#define FILE_DEVICE_SCREEN 0x0000001c
#define FILE_DEVICE_SOUND 0x0000001d
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_VIDEO 0x00000023
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_MODEM 0x0000002b
#ifndef FILE_DEVICE_USB
// USB control codes therefore carry 0x22 in their upper 16 bits, the same as those of devices of
// unknown type, so the device type alone does not identify a USB request.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
#endif

// I/O control codes.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// Undoes the top field of CTL_CODE. CTL_CODE(0x1b, 2, METHOD_NEITHER, FILE_READ_ACCESS) is
// 0x1b0000 | 0x4000 | 0x8 | 0x3 = 0x1b400b, from which this gives 0x1b and the next macro gives 3.
// CTL_CODE masks nothing, so a function number above 0xfff spills into the access bits.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))
// Input and output share one system buffer under this method, so a driver has to take what it
// needs from the input before it writes any output.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
// The I/O manager passes the caller's own pointers through: the input in Type3InputBuffer of the
// stack location and the output in the IRP's UserBuffer. They are meaningful in the caller's
// address space.
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// File access rights and share modes.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#ifndef FILE_SHARE_READ
// The guard tests just the first name and then defines three, so a header that comes earlier must
// define the whole group or none of it. The file attributes below follow the same rule.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#endif

// Create options.
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_WRITE_THROUGH 0x00000002
#define FILE_SEQUENTIAL_ONLY 0x00000004
#define FILE_NO_INTERMEDIATE_BUFFERING 0x00000008
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040

// File attributes.
#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif

// Priority boosts for IoCompleteRequest.
#define IO_NO_INCREMENT 0
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1
#define IO_KEYBOARD_INCREMENT 6
#define IO_MAILSLOT_INCREMENT 2
#define IO_MOUSE_INCREMENT 6
#define IO_NAMED_PIPE_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_PARALLEL_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define IO_VIDEO_INCREMENT 1

// ---------------------------------------------------------------------------
// Routine types.
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The names without a leading P are function types, so a driver can declare its routine with one,
// as in DRIVER_DISPATCH Read, and have the compiler check the definition against it. The P names
// are the pointers that get stored in objects.
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE *PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO *PDRIVER_STARTIO;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// On Windows a cancel routine is entered with the global cancel spin lock held and has to release
// it with the IRP's CancelIrql before it completes the request.
typedef DRIVER_CANCEL *PDRIVER_CANCEL;
// The returned status steers completion. STATUS_MORE_PROCESSING_REQUIRED stops it and leaves the
// IRP with the routine's owner, which is how MarkDone in the hub fuzzer keeps its IRP until it
// calls IoFreeIrp itself. With other values completion goes on to the drivers above.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE *PIO_COMPLETION_ROUTINE;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE *PIO_WORKITEM_ROUTINE;
typedef int IO_ALLOCATION_ACTION;
typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase, PVOID Context);
typedef DRIVER_CONTROL *PDRIVER_CONTROL;
typedef VOID IO_APC_ROUTINE(PVOID ApcContext, struct _IO_STATUS_BLOCK *IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE *PIO_APC_ROUTINE;

// What a create request carries about the caller's access.
typedef struct _IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
} IO_SECURITY_CONTEXT, *PIO_SECURITY_CONTEXT;

// ---------------------------------------------------------------------------
// Status block, device queue, wait context.
typedef struct _IO_STATUS_BLOCK {
    // Status occupies the low four bytes of the eight-byte Pointer, so storing a status leaves the
    // upper half as it was. Compare Status, not Pointer, when checking a result.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // Pointer-sized because its meaning depends on the request: a byte count for reads, writes and
    // device controls, but for several Plug and Play queries the address of the answer, such as a
    // DEVICE_RELATIONS.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 0x10, "IO_STATUS_BLOCK layout");

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;
static_assert(sizeof(KDEVICE_QUEUE_ENTRY) == 0x18, "KDEVICE_QUEUE_ENTRY layout");

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    // Busy is the low byte of the same 64-bit word as the bit fields: Reserved covers its 8 bits
    // and Hint the other 56. Storing a whole 64-bit value here would overwrite the busy state too.
    union {
        BOOLEAN Busy;
        struct {
            LONG64 Reserved : 8;
            LONG64 Hint : 56;
        };
    };
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;
static_assert(sizeof(KDEVICE_QUEUE) == 0x28, "KDEVICE_QUEUE layout");

typedef struct _WAIT_CONTEXT_BLOCK {
    // Both views take 24 bytes: the queue entry is 16 + 4 + 1 and padding, the other a 16-byte
    // list entry, a count and 32 bits of flags. DeviceRoutine thus stays at 0x18 whichever one is
    // in use.
    union {
        KDEVICE_QUEUE_ENTRY WaitQueueEntry;
        struct {
            LIST_ENTRY DmaWaitEntry;
            ULONG NumberOfChannels;
            ULONG SyncCallback : 1;
            ULONG DmaContext : 1;
            ULONG Reserved : 30;
        };
    };
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;
static_assert(sizeof(WAIT_CONTEXT_BLOCK) == 0x48, "WAIT_CONTEXT_BLOCK layout");

// ---------------------------------------------------------------------------
// Device and driver objects.
struct __attribute__((aligned(16))) _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT *DriverObject;
    // Chains the devices of one driver, starting at DeviceObject in the driver object. It has
    // nothing to do with the order of a device stack, which AttachedDevice describes.
    struct _DEVICE_OBJECT *NextDevice;
    // Points up to the device attached on top of this one, null for the top of the stack. The
    // structure has no field pointing down, so a driver has to keep the lower device that
    // IoAttachDeviceToDeviceStack returned.
    struct _DEVICE_OBJECT *AttachedDevice;
    struct _IRP *CurrentIrp;
    PIO_TIMER Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVPB Vpb;
    // Memory for the driver's own state, sized by the DeviceExtensionSize given to IoCreateDevice.
    // It goes away with the device object, so nothing may use it after the device is deleted.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // How many stack locations a request needs to pass from this device to the bottom. A sender
    // passes it to IoAllocateIrp, as submit in the hub fuzzer does; a smaller number would leave
    // the lowest driver without a location.
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
};
// The fields end at 0x148; the struct's 16-byte alignment rounds that up to 0x150.
static_assert(sizeof(DEVICE_OBJECT) == 0x150, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, DriverObject) == 0x08, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, AttachedDevice) == 0x18, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, Flags) == 0x30, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 0x40, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 0x4c, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, DeviceQueue) == 0xa0, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, Dpc) == 0xc8, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, DeviceLock) == 0x118, "DEVICE_OBJECT layout");
static_assert(offsetof(DEVICE_OBJECT, DeviceObjectExtension) == 0x138, "DEVICE_OBJECT layout");

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT *DriverObject;
    // AddDevice is reached through the extension rather than the driver object, so a driver's
    // entry routine sets DriverExtension->AddDevice while its other entry points go directly into
    // DRIVER_OBJECT.
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;
static_assert(offsetof(DRIVER_EXTENSION, ServiceKeyName) == 0x18, "DRIVER_EXTENSION layout");

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PFAST_IO_DISPATCH FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed directly by major function code, so MajorFunction[IRP_MJ_PNP] is the last entry,
    // number 27. At offset 0x70, 28 pointers of 8 bytes end at 0x150, the size asserted below.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};
static_assert(sizeof(DRIVER_OBJECT) == 0x150, "DRIVER_OBJECT layout");
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 0x30, "DRIVER_OBJECT layout");
static_assert(offsetof(DRIVER_OBJECT, DriverName) == 0x38, "DRIVER_OBJECT layout");
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 0x68, "DRIVER_OBJECT layout");
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 0x70, "DRIVER_OBJECT layout");

// ---------------------------------------------------------------------------
// File objects.
struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    // FsContext and FsContext2 are for the driver that handles the open. It can store per-open
    // state at create and find it again through the FileObject of later requests, and it has to
    // free that state by the time of the close.
    PVOID FsContext;
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT *RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PIO_COMPLETION_CONTEXT CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
};
static_assert(sizeof(FILE_OBJECT) == 0xd8, "FILE_OBJECT layout");
static_assert(offsetof(FILE_OBJECT, FsContext) == 0x18, "FILE_OBJECT layout");
static_assert(offsetof(FILE_OBJECT, FileName) == 0x58, "FILE_OBJECT layout");

// File object flags.
#define FO_SYNCHRONOUS_IO 0x00000002
#define FO_ALERTABLE_IO 0x00000004
#define FO_HANDLE_CREATED 0x00040000
#define FO_CLEANUP_COMPLETE 0x00004000

// ---------------------------------------------------------------------------
// Memory descriptor lists. The simulated machine has one flat address space:
// an MDL's pages are the buffer itself, so mapping gives back its address.
struct _MDL {
    struct _MDL *Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    // Holds an address only once MdlFlags says that the buffer is mapped or comes from nonpaged
    // pool; MmGetSystemAddressForMdlSafe checks those flags before it reads this.
    PVOID MappedSystemVa;
    // The page-aligned start of the buffer; ByteOffset holds the rest, and their sum is the
    // buffer's address. A buffer at 0x5678 has StartVa 0x5000 and ByteOffset 0x678.
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
static_assert(sizeof(MDL) == 0x30, "MDL layout");
static_assert(offsetof(MDL, MappedSystemVa) == 0x18, "MDL layout");

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_LOCKED_PAGE_TABLES 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_IO_SPACE 0x0800
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000

// Fixing int as the underlying type makes these enums four bytes wide, which the offsets of
// structures holding them rely on, and lets an enum hold a number from a request that has no name
// in its list.
typedef enum _LOCK_OPERATION : int { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
typedef enum _MEMORY_CACHING_TYPE : int { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY : int { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;

#ifndef PAGE_SIZE
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
#endif
typedef ULONG_PTR PFN_NUMBER, *PPFN_NUMBER;
// BYTE_OFFSET keeps the low 12 bits of an address and PAGE_ALIGN clears them, so 0x1ff0 splits
// into 0xff0 and 0x1000.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
// Counts the pages a buffer touches, not the pages it would fill. For 0x20 bytes at 0x1ff0 it is
// (0xff0 + 0x20 + 0xfff) >> 12 = 2, since the buffer crosses a page boundary. A length of zero
// gives 0 at an aligned address but 1 at an unaligned one.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((BYTE_OFFSET(Va) + (SIZE_T)(Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))

#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)

// ---------------------------------------------------------------------------
// Power.
typedef enum _SYSTEM_POWER_STATE : int {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;
#define POWER_SYSTEM_MAXIMUM 7

// Larger numbers mean less power, and full power is 1, not 0. Code can compare states by order,
// but has to treat PowerDeviceUnspecified apart, since it sorts below D0.
typedef enum _DEVICE_POWER_STATE : int {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// Both members are the same four bytes, so a POWER_STATE means nothing without its
// POWER_STATE_TYPE: the value 4 is PowerSystemSleeping3 as a system state and PowerDeviceD3 as a
// device state.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;
static_assert(sizeof(POWER_STATE) == 4, "POWER_STATE layout");

typedef enum _POWER_STATE_TYPE : int { SystemPowerState = 0, DevicePowerState = 1 } POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION : int {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7,
    PowerActionDisplayOff = 8
} POWER_ACTION, *PPOWER_ACTION;

// The bit fields add up to 32 and start at the low end, so a TargetSystemState of 4 shows up as
// 0x400 in ContextAsUlong.
typedef struct _SYSTEM_POWER_STATE_CONTEXT {
    union {
        struct {
            ULONG Reserved1 : 8;
            ULONG TargetSystemState : 4;
            ULONG EffectiveSystemState : 4;
            ULONG CurrentSystemState : 4;
            ULONG IgnoreHibernationPath : 1;
            ULONG PseudoTransition : 1;
            ULONG Reserved2 : 10;
        };
        ULONG ContextAsUlong;
    };
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;

typedef struct _POWER_SEQUENCE {
    ULONG SequenceD1;
    ULONG SequenceD2;
    ULONG SequenceD3;
} POWER_SEQUENCE, *PPOWER_SEQUENCE;

typedef VOID REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                    PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE *PREQUEST_POWER_COMPLETE;

// ---------------------------------------------------------------------------
// Plug and Play request records.
typedef struct _DEVICE_CAPABILITIES {
    // On Windows the sender of a capabilities query fills in Size and Version, zeroes the rest and
    // sets Address and UINumber to -1, meaning unknown. Drivers on the way then change the fields
    // they know about.
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE: entry 4 is the highest device power state the device can keep
    // while the system is in PowerSystemSleeping3. Entry 0 belongs to the unspecified state. Seven
    // entries of four bytes put SystemWake at 0x10 + 0x1c = 0x2c.
    DEVICE_POWER_STATE DeviceState[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
static_assert(sizeof(DEVICE_CAPABILITIES) == 64, "DEVICE_CAPABILITIES layout");
static_assert(offsetof(DEVICE_CAPABILITIES, DeviceState) == 0x10, "DEVICE_CAPABILITIES layout");
static_assert(offsetof(DEVICE_CAPABILITIES, SystemWake) == 0x2c, "DEVICE_CAPABILITIES layout");

typedef enum _DEVICE_RELATION_TYPE : int {
    BusRelations = 0,
    EjectionRelations = 1,
    PowerRelations = 2,
    RemovalRelations = 3,
    TargetDeviceRelation = 4,
    SingleBusRelations = 5,
    TransportRelations = 6
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    // The first of Count pointers; the allocation extends past the declared struct. Three devices
    // need offsetof(DEVICE_RELATIONS, Objects) + 3 * 8 = 32 bytes. On Windows the driver that
    // answers takes a reference on each listed device, and the receiver of the list drops them.
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;
static_assert(offsetof(DEVICE_RELATIONS, Objects) == 8, "DEVICE_RELATIONS layout");

typedef enum _BUS_QUERY_ID_TYPE : int {
    BusQueryDeviceID = 0,
    // Hardware and compatible IDs are lists of strings: each one ends with a null and the list
    // with one more. The device and instance IDs are single strings.
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE : int { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE, *PDEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE : int {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging = 1,
    DeviceUsageTypeHibernation = 2,
    DeviceUsageTypeDumpFile = 3,
    DeviceUsageTypeBoot = 4,
    DeviceUsageTypePostDisplay = 5
} DEVICE_USAGE_NOTIFICATION_TYPE;

// A set of bits, returned in IoStatus.Information. A driver adds its own bits with OR so that
// those set by other drivers in the stack survive.
typedef ULONG PNP_DEVICE_STATE, *PPNP_DEVICE_STATE;
#define PNP_DEVICE_DISABLED 0x00000001
#define PNP_DEVICE_DONT_DISPLAY_IN_UI 0x00000002
#define PNP_DEVICE_FAILED 0x00000004
#define PNP_DEVICE_REMOVED 0x00000008
#define PNP_DEVICE_RESOURCE_REQUIREMENTS_CHANGED 0x00000010
#define PNP_DEVICE_NOT_DISABLEABLE 0x00000020
#define PNP_DEVICE_DISCONNECTED 0x00000040

typedef VOID INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE *PINTERFACE_REFERENCE;
typedef VOID INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE *PINTERFACE_DEREFERENCE;

// The common head of interfaces handed out through IRP_MN_QUERY_INTERFACE; a specific interface
// starts with these fields and adds its routines after them. Context goes back to the provider's
// routines unchanged. The provider takes a reference before it returns the interface, and the user
// calls InterfaceDereference when done.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
static_assert(sizeof(INTERFACE) == 0x20, "INTERFACE layout");

// File information classes the drivers answer.
typedef enum _FILE_INFORMATION_CLASS : int {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileEaInformation = 7,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileLinkInformation = 11,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileFullEaInformation = 15,
    FileModeInformation = 16,
    FileAlignmentInformation = 17,
    FileAllInformation = 18,
    FileAllocationInformation = 19,
    FileEndOfFileInformation = 20,
    // An upper bound, not a class to query. Numbers 21 to 75 have no name here, so a switch over
    // the class needs a default case.
    FileMaximumInformation = 76
} FILE_INFORMATION_CLASS, *PFILE_INFORMATION_CLASS;

typedef struct _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;
// Four 8-byte times and a 4-byte attribute word make 36 bytes; alignment adds 4. A query buffer
// has to hold the full 40.
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "FILE_BASIC_INFORMATION layout");

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "FILE_STANDARD_INFORMATION layout");

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8, "FILE_POSITION_INFORMATION layout");

// ---------------------------------------------------------------------------
// IRP stack locations.
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    // Holds the SL_ pending and invoke bits. The invoke bits go with CompletionRoutine in this
    // same location, while the pending bit is the mark of the driver that owns the location.
    UCHAR Control;
    // MajorFunction, and for Plug and Play and power requests MinorFunction too, says which member
    // is valid. The members share the 32 bytes from 0x08 to 0x28, so writing through one changes
    // what the others read.
    union {
        struct {
            PIO_SECURITY_CONTEXT SecurityContext;
            // Two values in one word: the upper 8 bits are the create disposition and the lower 24
            // the create options, so mask before testing a FILE_ option.
            ULONG Options;
            // The alignment attribute moves a small field to the next 8-byte slot, as on 64-bit
            // Windows. FileAttributes lands at 0x18 with ShareAccess directly behind it at 0x1a,
            // and EaLength gets its own slot at 0x20.
            USHORT POINTER_ALIGNMENT FileAttributes;
            USHORT ShareAccess;
            ULONG POINTER_ALIGNMENT EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG POINTER_ALIGNMENT Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS POINTER_ALIGNMENT FileInformationClass;
            PFILE_OBJECT FileObject;
            union {
                struct {
                    BOOLEAN ReplaceIfExists;
                    BOOLEAN AdvanceOnly;
                };
                ULONG ClusterCount;
                HANDLE DeleteHandle;
            };
        } SetFile;
        struct {
            // The three numbers sit at 0x08, 0x10 and 0x18. Without the alignment attribute
            // InputBufferLength would follow at 0x0c, and drivers built for the Windows layout
            // would read the wrong bytes.
            ULONG OutputBufferLength;
            ULONG POINTER_ALIGNMENT InputBufferLength;
            ULONG POINTER_ALIGNMENT IoControlCode;
            // Carries an address for METHOD_NEITHER requests; the buffered and direct methods pass
            // their input in the IRP's SystemBuffer.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            CONST GUID *InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            PDEVICE_CAPABILITIES Capabilities;
        } DeviceCapabilities;
        struct {
            PIO_RESOURCE_REQUIREMENTS_LIST IoResourceRequirementList;
        } FilterResourceRequirements;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG POINTER_ALIGNMENT Length;
        } ReadWriteConfig;
        struct {
            BOOLEAN Lock;
        } SetLock;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            LCID POINTER_ALIGNMENT LocaleId;
        } QueryDeviceText;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE POINTER_ALIGNMENT Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            PPOWER_SEQUENCE PowerSequence;
        } PowerSequence;
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            // Read this before State, since it tells which member of that union counts. It has its
            // own slot at 0x10, followed by State at 0x18 and ShutdownType at 0x20.
            POWER_STATE_TYPE POINTER_ALIGNMENT Type;
            POWER_STATE POINTER_ALIGNMENT State;
            POWER_ACTION POINTER_ALIGNMENT ShutdownType;
        } Power;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            // Overlaps the slot of OutputBufferLength, while IoControlCode lies in the slot of
            // Argument3. That is why submit in the hub fuzzer can set both the control code and
            // the URB pointer in one location: the pointer at 0x08 leaves the code at 0x18 intact.
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Registered by the driver above, not by the one this location belongs to:
    // IoSetCompletionRoutine writes into the next lower location. A driver must therefore leave
    // this field and Context of its own location alone.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
// 4 bytes of codes and flags padded to 8, 32 bytes of parameters and four pointers make 72.
// IoSizeOfIrp multiplies by this size, and the step to a neighbouring location relies on it.
static_assert(sizeof(IO_STACK_LOCATION) == 0x48, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 0x08, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument1) == 0x08, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument2) == 0x10, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument3) == 0x18, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Others.Argument4) == 0x20, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Create.FileAttributes) == 0x18, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 0x18, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 0x10, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 0x18, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 0x20, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Interface) == 0x18, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.UsageNotification.Type) == 0x10, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.Type) == 0x10, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.State) == 0x18, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 0x20, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 0x28, "IO_STACK_LOCATION layout");
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 0x38, "IO_STACK_LOCATION layout");

// ---------------------------------------------------------------------------
// IRPs.
struct _IRP {
    CSHORT Type;
    USHORT Size;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PMDL MdlAddress;
    ULONG Flags;
    // One slot with three uses. SystemBuffer is the one for buffered transfers; an associated IRP
    // keeps its master here and a master the count of its associated IRPs, so a request can have
    // just one of these roles at a time.
    union {
        struct _IRP *MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // During completion this takes the SL_PENDING_RETURNED bit of the location just finished. A
    // completion routine that lets completion go on has to call IoMarkIrpPending when this is set,
    // or the drivers above lose the information that the request was pending.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // Counts down from StackCount + 1. With three locations a new IRP starts at 4, its pointer one
    // past the array; the first call moves it to 3, the highest location, and the lowest driver
    // runs at 1.
    CHAR CurrentLocation;
    // IoCancelIrp sets this before it takes the cancel routine. A driver that installs a cancel
    // routine has to check this flag afterwards, because a cancel that came earlier found no
    // routine to call.
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    // Four pointers of scratch space for the driver that currently holds the IRP.
                    // They overlay DeviceQueueEntry, so they cannot be used while the IRP sits in
                    // a device queue, and a lower driver may overwrite them once the IRP is passed
                    // down.
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // Links the IRP into a queue of the driver that holds it. Take it off that queue
                // before completing or forwarding it, since the next owner may use the same links.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION *CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        struct {
            // Sets the size of the union: the Overlay view ends after 0x50 bytes, and these 0x58
            // bring the IRP from 0x78 to the asserted 0xd0, where the stack locations begin.
            UCHAR Reserved[0x58];
        } Apc;
        PVOID CompletionKey;
    } Tail;
};
static_assert(sizeof(IRP) == 0xd0, "IRP layout");
static_assert(offsetof(IRP, MdlAddress) == 0x08, "IRP layout");
static_assert(offsetof(IRP, AssociatedIrp.SystemBuffer) == 0x18, "IRP layout");
static_assert(offsetof(IRP, IoStatus) == 0x30, "IRP layout");
static_assert(offsetof(IRP, PendingReturned) == 0x41, "IRP layout");
static_assert(offsetof(IRP, StackCount) == 0x42, "IRP layout");
static_assert(offsetof(IRP, CurrentLocation) == 0x43, "IRP layout");
static_assert(offsetof(IRP, Cancel) == 0x44, "IRP layout");
static_assert(offsetof(IRP, CancelIrql) == 0x45, "IRP layout");
static_assert(offsetof(IRP, UserEvent) == 0x50, "IRP layout");
static_assert(offsetof(IRP, CancelRoutine) == 0x68, "IRP layout");
static_assert(offsetof(IRP, UserBuffer) == 0x70, "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 0x78, "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 0x98, "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 0xa8, "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0xb8, "IRP layout");
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 0xc0, "IRP layout");

// ---------------------------------------------------------------------------
// Stack location helpers, inline as in the driver kit.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// The locations are used from the high end of the array to the low end, so the next driver's is
// one below. Nothing checks the bound: at the lowest location this points into the IRP itself.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }

// Moves back up one location so that the step down in IoCallDriver gives the next driver the
// caller's own location unchanged. Do not set a completion routine after this: it would go into
// that same location and replace the one registered by the driver above.
inline void IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// Gives the creator of an IRP a location of its own. The IRP then needs one more location than the
// target's StackSize, because this step uses one up before the request is sent.
inline void IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Stops before CompletionRoutine, so 0x38 bytes are copied. Copying the whole location would
    // register the routine of the driver above a second time, and it would run once for this
    // driver's location and again for its own.
    memcpy(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // The copied Control byte still holds this driver's pending and invoke bits; left in place,
    // they would act on whatever routine pointer the lower location happens to contain.
    next->Control = 0;
}

// Call it after IoCopyCurrentIrpStackLocationToNext, which clears the Control bits set here, and
// before IoCallDriver, which makes the next location current. Context has to stay valid until the
// routine has run.
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starts from zero so that bits left from an earlier use of the location neither run the
    // routine for an outcome not asked for nor report it as pending.
    next->Control = 0;
    if (InvokeOnSuccess)
        next->Control |= SL_INVOKE_ON_SUCCESS;
    // Success and error are judged by the final status, cancellation by the IRP's Cancel flag. To
    // see the request end in any case, pass TRUE three times as submit in the hub fuzzer does.
    if (InvokeOnError)
        next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel)
        next->Control |= SL_INVOKE_ON_CANCEL;
}

// Mark the IRP before another thread can complete it, and then return STATUS_PENDING from the
// dispatch routine. The bit and the returned status have to agree, because the drivers above and
// the I/O manager act on both.
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

// The bytes of an IRP with its locations behind it: for three locations 0xd0 + 3 * 0x48 = 0x1a8.
// The result is cut to 16 bits to fit the IRP's Size field.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * sizeof(IO_STACK_LOCATION))))

// Setting or taking a cancel routine is one atomic exchange: the I/O manager
// and a completing driver race for it, and whoever gets the routine owns it.
NTKERNELAPI PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);

// ---------------------------------------------------------------------------
// Routines.
NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                                    DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                    PDEVICE_OBJECT *DeviceObject);
NTKERNELAPI VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches above the current top of the target's stack, so the returned device may be another than
// TargetDevice. Send requests to the returned one. A null result means that nothing was attached.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Takes the lower device that the attach returned, not the caller's own. Detach before deleting
// the upper device, or the lower one keeps a pointer to freed memory.
NTKERNELAPI VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice);
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// Unlike IoGetAttachedDevice, this takes a reference on the device it returns, which the caller
// gives back with ObDereferenceObject.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject);

typedef struct _OBJECT_TYPE *POBJECT_TYPE;
NTKERNELAPI POBJECT_TYPE *IoDeviceObjectType;
NTKERNELAPI POBJECT_TYPE *IoFileObjectType;
NTKERNELAPI LONG_PTR ObfReferenceObject(PVOID Object);
NTKERNELAPI LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject ObfReferenceObject
#define ObDereferenceObject ObfDereferenceObject
NTKERNELAPI NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                KPROCESSOR_MODE AccessMode);

NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID IoFreeIrp(PIRP Irp);
NTKERNELAPI VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
NTKERNELAPI VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCallDriver IofCallDriver
#define IoCompleteRequest IofCompleteRequest
// TRUE means that a cancel routine was called, not that the request has finished. The caller still
// waits for completion before it frees the IRP, as the hub fuzzer does after its cancel.
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI VOID IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID IoReleaseCancelSpinLock(KIRQL Irql);
// On Windows the I/O manager frees this IRP when it completes, so the caller must not. When the
// call returns STATUS_PENDING, wait on Event before reading IoStatusBlock; both have to outlive
// the request.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                               PIO_STATUS_BLOCK IoStatusBlock);

// Describes the buffer but neither locks nor maps it; MmBuildMdlForNonPagedPool or
// MmProbeAndLockPages has to follow before a driver uses it. The result can be null. With a null
// Irp the MDL is attached to no request and the caller frees it.
NTKERNELAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                               PIRP Irp);
NTKERNELAPI VOID IoFreeMdl(PMDL Mdl);
NTKERNELAPI VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// On Windows a failure here raises an exception instead of returning a status, so callers guard
// the call. Each successful lock needs one MmUnlockPages before the MDL is freed.
NTKERNELAPI VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
NTKERNELAPI VOID MmUnlockPages(PMDL MemoryDescriptorList);
NTKERNELAPI PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode);
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority);
NTKERNELAPI VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
// Uses an existing mapping and otherwise makes a new one. BugCheckOnFailure is FALSE, so a failed
// mapping gives null, which the caller has to test for. Mdl is evaluated more than once; pass an
// expression without side effects.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority)                                          \
    (((Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))             \
         ? ((Mdl)->MappedSystemVa)                                                           \
         : MmMapLockedPagesSpecifyCache((Mdl), KernelMode, MmCached, NULL, FALSE, (Priority)))

NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
// Moves work from a raised interrupt level to a system thread at passive level. An item must not
// be queued again until its routine has started, and it is freed with IoFreeWorkItem, which the
// routine itself may do.
NTKERNELAPI VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 WORK_QUEUE_TYPE QueueType, PVOID Context);

NTKERNELAPI NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI VOID PoStartNextPowerIrp(PIRP Irp);
NTKERNELAPI POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
// Success is reported as STATUS_PENDING, not STATUS_SUCCESS. The outcome reaches
// CompletionFunction in its IoStatus argument, so Context has to live until then.
NTKERNELAPI NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                       PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp);
