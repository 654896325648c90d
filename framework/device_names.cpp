// Device objects and their names: the instance number, the "\Device\" name
// and the "\DosDevices\" link of each device the framework creates.
#include "framework_internal.h"

// Instance numbers are tracked in a bitmap of this many numbers.
#define INSTANCE_NUMBER_LIMIT 1024u
// 1024 numbers fill 32 words. The limit has to stay a multiple of 32, or the division would drop
// the word for the highest numbers.
#define INSTANCE_BITMAP_WORDS (INSTANCE_NUMBER_LIMIT / 32)

// These prefixes go only before a published name. A personality's templates are copied whole and
// so must carry their own directory.
static const WCHAR DEVICE_DIRECTORY[] = L"\\Device\\";
static const WCHAR LINK_DIRECTORY[] = L"\\DosDevices\\";

// Writes the number over the end of the name in place, so the result never outgrows the buffer.
// Returns the new length in characters, 0 for a NULL buffer. The caller must store that length
// itself, because a "###" ending can shrink: "Foo###" with 7 becomes "Foo7", length 4.
ULONG SubstituteInstanceNumber(PWSTR Buffer, ULONG Number)
{
    if (Buffer == NULL) {
        return 0;
    }
    ULONG length = (ULONG)WideStringLength(Buffer);
    if (length >= 3 && Buffer[length - 1] == L'#' && Buffer[length - 2] == L'#' && Buffer[length - 3] == L'#') {
        ULONG digits = Number < 10 ? 1 : (Number < 100 ? 2 : 3);
        // At most three digits fit the placeholder, so 1023 is written as "023".
        ULONG value = Number % 1000;
        ULONG start = length - 3;
        for (ULONG i = digits; i > 0; --i) {
            Buffer[start + i - 1] = (WCHAR)(L'0' + value % 10);
            value /= 10;
        }
        Buffer[start + digits] = L'\0';
        return start + digits;
    }
    // Any other template: the last three characters (as many as there are)
    // become the number's last three decimal digits.
    ULONG value = Number % 1000;
    // Leading zeros are kept here: "Fooxxx" with 7 becomes "Foo007". A two-character template with
    // 42 becomes "42", as only the last digits are used.
    WCHAR text[3] = {(WCHAR)(L'0' + value / 100), (WCHAR)(L'0' + (value / 10) % 10), (WCHAR)(L'0' + value % 10)};
    ULONG count = length < 3 ? length : 3;
    for (ULONG i = 0; i < count; ++i) {
        Buffer[length - count + i] = text[3 - count + i];
    }
    return length;
}

// A saved number is usable when it names a slot of the occupancy bitmap;
// a negative value counts as 0. A larger one is treated as not saved, so the
// next write-back replaces it instead of every later creation failing.
static BOOLEAN ReadSavedInstanceNumber(PDEVICE_OBJECT PhysicalDeviceObject, PULONG Number)
{
    if (PhysicalDeviceObject == NULL) {
        return FALSE;
    }
    ULONG value = 0;
    if (!NT_SUCCESS(ReadDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &value))) {
        return FALSE;
    }
    // This has to come before the limit test: as an unsigned value, 0xFFFFFFFF would be refused
    // there instead of counting as 0.
    if ((LONG)value < 0) {
        value = 0;
    }
    if (value >= INSTANCE_NUMBER_LIMIT) {
        return FALSE;
    }
    *Number = value;
    return TRUE;
}

// Prefers the saved number, or 0 without one, and falls back to the lowest free number when a
// listed device already holds it. Fails when all 1024 are taken; Chosen is written only on
// success.
static NTSTATUS ChooseInstanceNumber(PDEVICE_OBJECT PhysicalDeviceObject, DriverContext *Driver, PULONG Chosen)
{
    ULONG saved = 0;
    BOOLEAN haveSaved = ReadSavedInstanceNumber(PhysicalDeviceObject, &saved);
    ULONG candidate = haveSaved ? saved : 0;

    ULONG inUse[INSTANCE_BITMAP_WORDS];
    RtlZeroMemory(inUse, sizeof(inUse));
    ULONG top = 0;
    ULONG liveDevices = 0;
    for (PLIST_ENTRY entry = Driver->DeviceList.Flink; entry != &Driver->DeviceList; entry = entry->Flink) {
        DeviceContext *other = CONTAINING_RECORD(entry, DeviceContext, Link);
        // Guards the bitmap index below, since inUse has no word for such a number.
        if (other->InstanceNumber >= INSTANCE_NUMBER_LIMIT) {
            return STATUS_UNSUCCESSFUL;
        }
        // Number 37, for example, is bit 5 of word 1.
        inUse[other->InstanceNumber / 32] |= 1u << (other->InstanceNumber % 32);
        if (other->InstanceNumber + 1 > top) {
            top = other->InstanceNumber + 1;
        }
        // A device refusing USB requests still occupies its number, but does not count as a
        // coexisting device for the write-back below.
        if (!other->UsbRequestsRefused) {
            ++liveDevices;
        }
    }

    ULONG chosen = candidate;
    // top is one past the highest number in use, so a candidate at or above it is free. With 0 and
    // 1 in use and 1 saved, the search settles on 2.
    if (candidate < top && (inUse[candidate / 32] & (1u << (candidate % 32))) != 0) {
        chosen = INSTANCE_NUMBER_LIMIT;
        for (ULONG number = 0; number < INSTANCE_NUMBER_LIMIT; ++number) {
            if ((inUse[number / 32] & (1u << (number % 32))) == 0) {
                chosen = number;
                break;
            }
        }
        if (chosen == INSTANCE_NUMBER_LIMIT) {
            return STATUS_UNSUCCESSFUL;
        }
    }

    // A number is recorded once a second device coexists with the first.
    if (!haveSaved && liveDevices > 0 && PhysicalDeviceObject != NULL) {
        // The write's result is ignored: a number that cannot be saved does not stop the device
        // from being created. A device that already had a saved number keeps that record even if
        // it was given another number this time.
        WriteDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &chosen);
        for (PLIST_ENTRY entry = Driver->DeviceList.Flink; entry != &Driver->DeviceList; entry = entry->Flink) {
            DeviceContext *other = CONTAINING_RECORD(entry, DeviceContext, Link);
            ULONG otherSaved = 0;
            // The first device ran alone without a record, so its number is written now; usable
            // saved numbers are not overwritten.
            if (other->UsbRequestsRefused || other->PhysicalDeviceObject == NULL ||
                ReadSavedInstanceNumber(other->PhysicalDeviceObject, &otherSaved)) {
                continue;
            }
            ULONG number = other->InstanceNumber;
            WriteDriverKeyDword(other->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &number);
        }
    }
    *Chosen = chosen;
    return STATUS_SUCCESS;
}

// Tests for at least Count trailing hashes, not exactly Count: "Foo###" also passes for 1 and 2.
// Callers must therefore test the longest run first.
static BOOLEAN EndsWithHash(PCWSTR Text, SIZE_T Length, SIZE_T Count)
{
    if (Length < Count) {
        return FALSE;
    }
    for (SIZE_T i = 0; i < Count; ++i) {
        if (Text[Length - 1 - i] != L'#') {
            return FALSE;
        }
    }
    return TRUE;
}

// A published name becomes one component of "\Device\" and "\DosDevices\";
// a separator in it would place the names in another object directory.
static BOOLEAN IsSingleComponentName(PCWSTR Name)
{
    for (SIZE_T i = 0; Name[i] != L'\0'; ++i) {
        if (Name[i] == L'\\') {
            return FALSE;
        }
    }
    return TRUE;
}

// A published name from the driver key takes precedence over the personality's templates. On
// success the caller owns both strings; on failure both are left empty. A published name too long
// to concatenate is an error and does not fall back to the templates.
static NTSTATUS BuildBaseNames(PDEVICE_OBJECT PhysicalDeviceObject, const DriverPersonality *Personality,
                               PUNICODE_STRING DeviceName, PUNICODE_STRING LinkName)
{
    PWSTR published = NULL;
    // Starts as a failure so that a device without a physical device object takes the template
    // path.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (PhysicalDeviceObject != NULL) {
        status = ReadDriverKeyString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"PublishedDeviceName", &published);
    }
    if (NT_SUCCESS(status) && !IsSingleComponentName(published)) {
        ExFreePoolWithTag(published, FRAMEWORK_POOL_TAG);
        published = NULL;
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        SIZE_T length = WideStringLength(published);
        // The suffix gives the name a placeholder for the number: "Foo" becomes "Fooxxx", "Foo#"
        // becomes "Foo###", "Foo##" becomes "Foo##xxx", and "Foo###" is kept.
        PCWSTR suffix = L"xxx";
        if (length > 3 && EndsWithHash(published, length, 3)) {
            suffix = L"";
        } else if (length > 2 && EndsWithHash(published, length, 1)) {
            suffix = EndsWithHash(published, length, 2) ? L"xxx" : L"##";
        }
        status = ConcatCountedStrings(LinkName, LINK_DIRECTORY, published, suffix);
        if (NT_SUCCESS(status)) {
            status = ConcatCountedStrings(DeviceName, DEVICE_DIRECTORY, published, suffix);
        }
        ExFreePoolWithTag(published, FRAMEWORK_POOL_TAG);
    } else {
        status = DuplicateCountedString(LinkName, Personality->LinkNameTemplate);
        if (NT_SUCCESS(status)) {
            status = DuplicateCountedString(DeviceName, Personality->DeviceNameTemplate);
        }
    }
    // The link name may already be built when the device name fails, so both are released; freeing
    // an empty string does nothing.
    if (!NT_SUCCESS(status)) {
        FreeCountedString(LinkName);
        FreeCountedString(DeviceName);
    }
    return status;
}

// If creating the link fails, the error is returned with DeviceObject already set and the device
// in the driver's list, so the caller has to undo it. Earlier failures leave DeviceObject NULL and
// nothing allocated.
NTSTATUS CreateFrameworkDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                               PDEVICE_OBJECT *DeviceObject, DriverContext *Driver,
                               const DriverPersonality *Personality)
{
    *DeviceObject = NULL;
    ULONG number = 0;
    NTSTATUS status = ChooseInstanceNumber(PhysicalDeviceObject, Driver, &number);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    UNICODE_STRING deviceName = {0, 0, NULL};
    UNICODE_STRING linkName = {0, 0, NULL};
    status = BuildBaseNames(PhysicalDeviceObject, Personality, &deviceName, &linkName);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ULONG useInstanceNumber = 0;
    if (PhysicalDeviceObject == NULL ||
        !NT_SUCCESS(ReadDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"UseInstanceNumberForSymLink",
                                       &useInstanceNumber))) {
        useInstanceNumber = 0;
    }
    // Links count from 1 by default while device names count from 0: instance 0 gets device 0 and
    // link 1. A nonzero registry value makes both use the same number.
    ULONG linkNumber = useInstanceNumber != 0 ? number : number + 1;
    linkName.Length = (USHORT)(sizeof(WCHAR) * SubstituteInstanceNumber(linkName.Buffer, linkNumber));
    deviceName.Length = (USHORT)(sizeof(WCHAR) * SubstituteInstanceNumber(deviceName.Buffer, number));

    PDEVICE_OBJECT device = NULL;
    status =
        IoCreateDevice(DriverObject, sizeof(DeviceContext), &deviceName, Personality->DeviceType, 0, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        FreeCountedString(&linkName);
        FreeCountedString(&deviceName);
        return status;
    }

    // IoCreateDevice zeroes the extension, so fields not set here, such as SecondLinkName, start
    // out empty.
    DeviceContext *context = (DeviceContext *)device->DeviceExtension;
    context->NotStarted = 1;
    context->Personality = Personality;
    context->ConfigurationHandle = NULL;
    context->DriverObject = DriverObject;
    context->Driver = Driver;
    InterlockedIncrement(&Driver->DeviceCount);
    context->DeviceObject = device;
    context->UrbTimeout = 0;
    context->InstanceNumber = number;
    context->UseInstanceNumberForSymLink = useInstanceNumber;
    // From here on the device's number counts as taken, so InstanceNumber must be set before the
    // insertion.
    InsertTailList(&Driver->DeviceList, &context->Link);
    RtlCopyMemory(context->Dispatch, Driver->SavedMajorFunction, sizeof(context->Dispatch));
    // The context takes over both buffers; the local strings must not be freed after this.
    context->DeviceName = deviceName;
    context->LinkName = linkName;
    *DeviceObject = device;

    // A personality's own link routine replaces the default link and runs last, when the context
    // already holds the names.
    if (Personality->CreateLink != NULL) {
        return Personality->CreateLink(device);
    }
    return IoCreateUnprotectedSymbolicLink(&context->LinkName, &context->DeviceName);
}

// A personality's DeleteNames takes over the link removal; the default removal applies only where
// no CreateLink exists. The interfaces are disabled in either case, and failures are not reported.
NTSTATUS DeleteDeviceNames(DeviceContext *Context)
{
    const DriverPersonality *personality = Context->Personality;
    if (personality != NULL && personality->DeleteNames != NULL) {
        personality->DeleteNames(Context->DeviceObject);
    } else if (personality == NULL || personality->CreateLink == NULL) {
        PUNICODE_STRING links[2] = {&Context->LinkName, &Context->SecondLinkName};
        for (ULONG i = 0; i < 2; ++i) {
            if (links[i]->Buffer != NULL) {
                // The link is deleted while its name still exists. Freeing then clears Buffer, so
                // a repeated call skips it.
                IoDeleteSymbolicLink(links[i]);
                FreeCountedString(links[i]);
            }
        }
    }
    DisableDeviceInterfaces(Context->DeviceObject);
    return STATUS_SUCCESS;
}
