// The USB configuration model: the device's configuration descriptors, read
// and rewritten at start into a tree of configurations, interfaces, alternate
// settings and pipes; the binding of an interface class to one of them; and
// the configuration, interface and string services that the drivers call.
#pragma once

#include "kernel_api.h"
#include "framework.h"

struct ConfigurationTree;
struct ConfigurationNode;
struct InterfaceNode;
struct AltSettingNode;
struct PipeNode;
struct InterfaceClassOps;
struct InterfaceBinding;
struct PipeReport;

// Placeholder interfaces stand in for interface numbers that a configuration
// skips, so that every interface number has a node.
#define PLACEHOLDER_INTERFACE_CLASS 0x46
#define PLACEHOLDER_INTERFACE_SUBCLASS 0x41
#define PLACEHOLDER_INTERFACE_PROTOCOL 0x4B

// The endpoint that the oldest supported USB stack needs in an interface
// that has none.
#define FILLER_ENDPOINT_ADDRESS 0x8F

#define PIPE_TRANSFER_SIZE_DEFAULT 0xFFFFFFFF

#define STRING_DESCRIPTOR_BUFFER_SIZE 255

struct PipeNode {
    LIST_ENTRY Link;
    AltSettingNode *Owner;
    PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
    ULONG Index;
    PUSBD_PIPE_INFORMATION PipeInformation;
    ULONG RequestedMaximumTransferSize;
    UCHAR Busy;
};

struct AltSettingNode {
    LIST_ENTRY Link;
    InterfaceNode *Owner;
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    ULONG AlternateSetting;
    ULONG NumberOfEndpoints;
    LIST_ENTRY Pipes;
};

struct InterfaceNode {
    LIST_ENTRY Link;
    ConfigurationNode *Owner;
    ULONG InterfaceNumber;
    ULONG Position;
    ULONG AltSettingCount;
    UCHAR Placeholder;
    AltSettingNode *CurrentSetting;
    LIST_ENTRY AltSettings;
    PVOID AttachedRecord;
};

struct ConfigurationNode {
    LIST_ENTRY Link;
    ConfigurationTree *Tree;
    PUSB_CONFIGURATION_DESCRIPTOR Descriptor;
    ULONG ConfigurationValue;
    ULONG InterfaceCount;
    InterfaceNode *BoundInterface;
    PURB SelectionRecord;
    LIST_ENTRY Interfaces;
};

struct ConfigurationTree {
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    ULONG ConfigurationCount;
    ConfigurationNode *SelectedConfiguration;
    LIST_ENTRY Configurations;
    PDEVICE_OBJECT DeviceObject;
};

// What a class's report-pipes operation hands back: the bound setting's
// interface information and its data pipes.
struct PipeReport {
    ULONG Kind;
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUSBD_PIPE_INFORMATION InPipe;
    PUSBD_PIPE_INFORMATION OutPipe;
};

typedef NTSTATUS (*InterfaceClassRejectRoutine)(void);
typedef NTSTATUS (*InterfaceClassCreateRoutine)(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting,
                                                PVOID *ClassObject);
typedef NTSTATUS (*InterfaceClassStartRoutine)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*InterfaceClassDestroyRoutine)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*InterfaceClassReportPipesRoutine)(PDEVICE_OBJECT DeviceObject, PipeReport *Report);

struct InterfaceClassOperations {
    InterfaceClassRejectRoutine Reject;
    InterfaceClassCreateRoutine Create;
    InterfaceClassStartRoutine Start;
    InterfaceClassDestroyRoutine Destroy;
    InterfaceClassReportPipesRoutine ReportPipes;
};

#define INTERFACE_CLASS_OPS_BEGIN_WORD 0x598464C0
#define INTERFACE_CLASS_OPS_END_WORD 0xB91811D0

// One interface class that a driver can bind. Only the first operation set
// is ever called.
struct InterfaceClassOps {
    ULONG BeginWord;
    ULONG InterfaceClass;
    SHORT InterfaceSubClass; // negative: any
    SHORT InterfaceProtocol; // negative: any
    InterfaceClassOperations Operations;
    InterfaceClassOperations SecondOperations;
    ULONG EndWord;
};

typedef NTSTATUS (*InterfaceBindingProbeRoutine)(DeviceContext *Context, const InterfaceBinding *Entry,
                                                 AltSettingNode *Setting);
typedef NTSTATUS (*InterfaceBindingAttachRoutine)(DeviceContext *Context, const InterfaceBinding *Entry,
                                                  AltSettingNode *Setting);
typedef VOID (*InterfaceBindingDetachRoutine)(DeviceContext *Context);

// One entry of a driver's binding list; the list ends with an entry whose
// class ops are null.
struct InterfaceBinding {
    const InterfaceClassOps *ClassOps;
    const VOID *DriverData;
    InterfaceBindingProbeRoutine Probe;
    InterfaceBindingAttachRoutine Attach;
    InterfaceBindingDetachRoutine Detach;
    PVOID Reserved[3];
};

// The framework's own class for a data interface with one IN and one OUT
// pipe.
struct PlainClassObject {
    PDEVICE_OBJECT DeviceObject;
    InterfaceNode *Interface;
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION InterfaceInformation;
    PUSBD_PIPE_INFORMATION InPipe;
    PUSBD_PIPE_INFORMATION OutPipe;
};

#define PLAIN_PIPE_REPORT_KIND 0xFF

extern const InterfaceClassOps PlainInterfaceClass;

NTSTATUS RejectClassOperation(void);
NTSTATUS PlainCreateClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject);
NTSTATUS PlainFindPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS PlainDestroyClassObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS PlainReportPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report);

// Building the tree and binding a configuration.
NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS ChooseDefaultConfiguration(PDEVICE_OBJECT DeviceObject);
ConfigurationTree *BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, NTSTATUS *Status);
NTSTATUS BindConfiguration(PDEVICE_OBJECT DeviceObject, ULONG Position);
const InterfaceBinding *FindInterfaceClass(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting);

// Selection on the device.
NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Descriptor);
NTSTATUS SelectInterfaceSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting);
PURB BuildSelectConfigurationUrb(ConfigurationNode *Node, USHORT *Size);
VOID FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, AltSettingNode *Setting);
NTSTATUS StoreSelectedInterface(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                PUSBD_INTERFACE_INFORMATION Returned);
VOID FixLegacyInterfaceRecord(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                              PUSB_CONFIGURATION_DESCRIPTOR Descriptor);

// Descriptor reads.
PUCHAR GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId);
NTSTATUS ReadStringDescriptorUrb(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PUCHAR Buffer,
                                 PULONG Length);
NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject);
NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                     PUSB_CONFIGURATION_DESCRIPTOR *Descriptor);

// The rewrite of a configuration descriptor into the form the model uses.
NTSTATUS RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Output, DeviceContext *Context,
                                        const USB_CONFIGURATION_DESCRIPTOR *Input, UCHAR PlaceholderMode);
NTSTATUS AppendToDescriptorBuffer(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG RunningLength,
                                  const USB_COMMON_DESCRIPTOR *Descriptor);

// Descriptor walkers. Each returns only descriptors that lie wholly inside
// the configuration's wTotalLength.
PUSB_COMMON_DESCRIPTOR NextDescriptorOfType(const USB_CONFIGURATION_DESCRIPTOR *Configuration, const VOID *Position,
                                            LONG DescriptorType);
PUSB_INTERFACE_DESCRIPTOR NextInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                                  const VOID *Position, LONG InterfaceNumber, LONG AlternateSetting);
PUSB_COMMON_DESCRIPTOR FindDescriptorInInterface(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                                 const VOID *Position, LONG DescriptorType, LONG DescriptorSubtype);

// Freeing. FreeConfigurationTree frees every node of the tree; the tree
// record itself is freed by its owner.
VOID FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, ConfigurationTree *Tree);
VOID FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Node);
VOID FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, InterfaceNode *Node);
VOID FreeAltSettingNode(PDEVICE_OBJECT DeviceObject, AltSettingNode *Node);
