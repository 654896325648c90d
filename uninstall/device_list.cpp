/*
 * Builds growable arrays of SetupAPI devices and, separately, turns GUID text into a GUID.
 * FillDeviceList creates or reuses a list, opens its device information set if it has none, and
 * reads entries by index through one of two readers until SetupAPI reports no more items. The list
 * owns the set, the entry array and the detail blocks, and FreeDeviceList gives all of them back.
 * Blocks are allocated zeroed, so an entry not yet read has a null Detail.
 */
#include "device_list.h"

static void *AllocateZeroed(SIZE_T Size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, Size);
}

static void FreeBlock(void *Block)
{
    if (Block != NULL) {
        HeapFree(GetProcessHeap(), 0, Block);
    }
}

// Clearing each pointer keeps a later pass over the same entries from freeing a block twice.
static void FreeEntryDetails(DeviceList *List)
{
    for (ULONG index = 0; index < List->Count; ++index) {
        FreeBlock(List->Entries[index].Detail);
        List->Entries[index].Detail = NULL;
    }
}

// The details go first because they are reached through the entry array, and the list block goes
// last. The set is still invalid here when opening it failed.
static void ReleaseList(DeviceList *List)
{
    FreeEntryDetails(List);
    FreeBlock(List->Entries);
    if (List->DeviceInfoSet != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(List->DeviceInfoSet);
    }
    FreeBlock(List);
}

void FreeDeviceList(DeviceList **Holder)
{
    if (Holder == NULL || *Holder == NULL) {
        return;
    }
    ReleaseList(*Holder);
    *Holder = NULL;
}

// The copy carries the Detail pointers over, so their ownership moves to the new array and only
// the old array itself is freed. When allocation fails, the old array stays in use unchanged.
static BOOL GrowList(DeviceList *List)
{
    ULONG capacity = List->Capacity + DEVICE_LIST_GROWTH;
    DeviceEntry *entries = (DeviceEntry *)AllocateZeroed(capacity * sizeof(DeviceEntry));
    if (entries == NULL) {
        return FALSE;
    }
    memcpy(entries, List->Entries, List->Count * sizeof(DeviceEntry));
    FreeBlock(List->Entries);
    List->Entries = entries;
    List->Capacity = capacity;
    return TRUE;
}

// Reads interface `Index` into `Entry`. Returns ERROR_SUCCESS or the error.
static DWORD ReadInterfaceEntry(DeviceList *List, const GUID *ClassGuid, DWORD Index, DeviceEntry *Entry)
{
    Entry->Interface.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!SetupDiEnumDeviceInterfaces(List->DeviceInfoSet, NULL, ClassGuid, Index, &Entry->Interface)) {
        return GetLastError();
    }

    DWORD size = 0;
    // The sizing call passes no buffer, so ERROR_INSUFFICIENT_BUFFER is the normal answer and
    // success is treated as bad data.
    if (SetupDiGetDeviceInterfaceDetailA(List->DeviceInfoSet, &Entry->Interface, NULL, 0, &size, NULL)) {
        return ERROR_INVALID_DATA;
    }
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
        return error;
    }
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return ERROR_INVALID_DATA;
    }

    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_A)AllocateZeroed(size);
    if (detail == NULL) {
        return ERROR_OUTOFMEMORY;
    }
    // This is the size of the fixed structure, not of the allocated block with its longer path;
    // SetupAPI rejects any other value.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    Entry->DeviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiGetDeviceInterfaceDetailA(List->DeviceInfoSet, &Entry->Interface, detail, size, NULL,
                                          &Entry->DeviceInfo)) {
        error = GetLastError();
        FreeBlock(detail);
        return error;
    }
    // Only a complete read hands the block to the entry; from here on the list frees it.
    Entry->Detail = detail;
    return ERROR_SUCCESS;
}

static DWORD ReadDeviceEntry(DeviceList *List, DWORD Index, DeviceEntry *Entry)
{
    Entry->DeviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiEnumDeviceInfo(List->DeviceInfoSet, Index, &Entry->DeviceInfo)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

BOOL FillDeviceList(DeviceList **Holder, const GUID *ClassGuid)
{
    if (Holder == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    DeviceList *list = *Holder;
    BOOL madeHere = FALSE;
    if (list != NULL) {
        // FreeEntryDetails walks Count entries, so Count may be cleared only afterwards. A reused
        // list keeps its array, its capacity and any set already open, along with that set's mode.
        FreeEntryDetails(list);
        memset(list->Entries, 0, list->Capacity * sizeof(DeviceEntry));
        list->Count = 0;
    } else {
        list = (DeviceList *)AllocateZeroed(sizeof(DeviceList));
        if (list == NULL) {
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        // A zeroed handle is not INVALID_HANDLE_VALUE, so without this line the test below would
        // take the set as already open.
        list->DeviceInfoSet = INVALID_HANDLE_VALUE;
        list->Capacity = DEVICE_LIST_GROWTH;
        list->Entries = (DeviceEntry *)AllocateZeroed(list->Capacity * sizeof(DeviceEntry));
        if (list->Entries == NULL) {
            FreeBlock(list);
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
        madeHere = TRUE;
    }

    DWORD error = ERROR_SUCCESS;
    if (list->DeviceInfoSet == INVALID_HANDLE_VALUE) {
        list->AllDevices = ClassGuid == NULL ? 1 : 0;
        list->DeviceInfoSet = ClassGuid != NULL
                                  ? SetupDiGetClassDevsA(ClassGuid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
                                  : SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        if (list->DeviceInfoSet == INVALID_HANDLE_VALUE) {
            error = GetLastError();
        }
    }

    for (DWORD index = 0; error == ERROR_SUCCESS; ++index) {
        // Grows one entry early: with 15 entries read and a capacity of 16, the array goes to 32
        // before the sixteenth read.
        if (list->Count + 1 == list->Capacity && !GrowList(list)) {
            error = ERROR_OUTOFMEMORY;
            break;
        }
        DeviceEntry *entry = &list->Entries[list->Count];
        error =
            list->AllDevices ? ReadDeviceEntry(list, index, entry) : ReadInterfaceEntry(list, ClassGuid, index, entry);
        if (error == ERROR_SUCCESS) {
            ++list->Count;
        }
    }

    // Running out of items is the only good end, and a list with no entries also counts as
    // success. After any other error a list made here is released, while one the caller already
    // held stays with the entries read so far.
    if (error == ERROR_NO_MORE_ITEMS) {
        *Holder = list;
        return TRUE;
    }
    if (madeHere) {
        ReleaseList(list);
        *Holder = NULL;
    } else {
        *Holder = list;
    }
    // Set last, because the release calls above can change the thread's last error.
    SetLastError(error);
    return FALSE;
}

ULONG HexDigitValue(char C)
{
    if (C >= '0' && C <= '9') {
        return (ULONG)(C - '0');
    }
    if (C >= 'a' && C <= 'f') {
        return (ULONG)(C - 'a' + 10);
    }
    if (C >= 'A' && C <= 'F') {
        return (ULONG)(C - 'A' + 10);
    }
    return HEX_DIGIT_NONE;
}

// Reads `Digits` hexadecimal digits at `Text`; false on any other character.
static BOOL ReadHex(const char *Text, ULONG Digits, ULONG *Value)
{
    ULONG result = 0;
    for (ULONG index = 0; index < Digits; ++index) {
        ULONG digit = HexDigitValue(Text[index]);
        if (digit == HEX_DIGIT_NONE) {
            return FALSE;
        }
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 + 15 = 31. Eight
        // digits just fill a ULONG.
        result = (result << 4) | digit;
    }
    *Value = result;
    return TRUE;
}

BOOL ParseGuidString(const char *Text, GUID *Guid)
{
    // 38 characters are 32 digits, four hyphens and two braces; the fixed length also keeps the
    // index tests below inside the text.
    if (Text == NULL || Guid == NULL || strlen(Text) != 38) {
        return FALSE;
    }
    if (Text[0] != '{' || Text[37] != '}' || Text[9] != '-' || Text[14] != '-' || Text[19] != '-' || Text[24] != '-') {
        return FALSE;
    }

    ULONG data1 = 0, data2 = 0, data3 = 0;
    if (!ReadHex(Text + 1, 8, &data1) || !ReadHex(Text + 10, 4, &data2) || !ReadHex(Text + 15, 4, &data3)) {
        return FALSE;
    }
    UCHAR data4[8];
    // The first two bytes come from the fourth group and the other six from the last; the step
    // from 22 to 25 skips the hyphen at 24.
    static const ULONG data4Positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (ULONG index = 0; index < 8; ++index) {
        ULONG value = 0;
        if (!ReadHex(Text + data4Positions[index], 2, &value)) {
            return FALSE;
        }
        data4[index] = (UCHAR)value;
    }
    // Guid is written only once every part has parsed, so a failed call leaves it untouched.
    Guid->Data1 = data1;
    Guid->Data2 = (USHORT)data2;
    Guid->Data3 = (USHORT)data3;
    memcpy(Guid->Data4, data4, sizeof(data4));
    return TRUE;
}
