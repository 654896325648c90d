#include "device_list.h"

static void *AllocateZeroed(SIZE_T size)
{
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

static void FreeBlock(void *block)
{
    if (block != NULL)
        HeapFree(GetProcessHeap(), 0, block);
}

static void FreeEntryDetails(DeviceList *list)
{
    for (ULONG index = 0; index < list->Count; ++index) {
        FreeBlock(list->Entries[index].Detail);
        list->Entries[index].Detail = NULL;
    }
}

static void ReleaseList(DeviceList *list)
{
    FreeEntryDetails(list);
    FreeBlock(list->Entries);
    if (list->DeviceInfoSet != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(list->DeviceInfoSet);
    FreeBlock(list);
}

void FreeDeviceList(DeviceList **holder)
{
    if (holder == NULL || *holder == NULL)
        return;
    ReleaseList(*holder);
    *holder = NULL;
}

static BOOL GrowList(DeviceList *list)
{
    ULONG capacity = list->Capacity + DEVICE_LIST_GROWTH;
    DeviceEntry *entries = (DeviceEntry *)AllocateZeroed(capacity * sizeof(DeviceEntry));
    if (entries == NULL)
        return FALSE;
    memcpy(entries, list->Entries, list->Count * sizeof(DeviceEntry));
    FreeBlock(list->Entries);
    list->Entries = entries;
    list->Capacity = capacity;
    return TRUE;
}

// Reads interface `index` into `entry`. Returns ERROR_SUCCESS or the error.
static DWORD ReadInterfaceEntry(DeviceList *list, const GUID *classGuid, DWORD index, DeviceEntry *entry)
{
    entry->Interface.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    if (!SetupDiEnumDeviceInterfaces(list->DeviceInfoSet, NULL, classGuid, index, &entry->Interface))
        return GetLastError();

    DWORD size = 0;
    if (SetupDiGetDeviceInterfaceDetailA(list->DeviceInfoSet, &entry->Interface, NULL, 0, &size, NULL))
        return ERROR_INVALID_DATA;
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER)
        return error;
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return ERROR_INVALID_DATA;

    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = (PSP_DEVICE_INTERFACE_DETAIL_DATA_A)AllocateZeroed(size);
    if (detail == NULL)
        return ERROR_OUTOFMEMORY;
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    entry->DeviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiGetDeviceInterfaceDetailA(list->DeviceInfoSet, &entry->Interface, detail, size, NULL,
                                          &entry->DeviceInfo)) {
        error = GetLastError();
        FreeBlock(detail);
        return error;
    }
    entry->Detail = detail;
    return ERROR_SUCCESS;
}

static DWORD ReadDeviceEntry(DeviceList *list, DWORD index, DeviceEntry *entry)
{
    entry->DeviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
    if (!SetupDiEnumDeviceInfo(list->DeviceInfoSet, index, &entry->DeviceInfo))
        return GetLastError();
    return ERROR_SUCCESS;
}

BOOL FillDeviceList(DeviceList **holder, const GUID *classGuid)
{
    if (holder == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    DeviceList *list = *holder;
    BOOL madeHere = FALSE;
    if (list != NULL) {
        FreeEntryDetails(list);
        memset(list->Entries, 0, list->Capacity * sizeof(DeviceEntry));
        list->Count = 0;
    } else {
        list = (DeviceList *)AllocateZeroed(sizeof(DeviceList));
        if (list == NULL) {
            SetLastError(ERROR_OUTOFMEMORY);
            return FALSE;
        }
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
        list->AllDevices = classGuid == NULL ? 1 : 0;
        list->DeviceInfoSet =
            classGuid != NULL ? SetupDiGetClassDevsA(classGuid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)
                              : SetupDiGetClassDevsA(NULL, NULL, NULL, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        if (list->DeviceInfoSet == INVALID_HANDLE_VALUE)
            error = GetLastError();
    }

    for (DWORD index = 0; error == ERROR_SUCCESS; ++index) {
        if (list->Count + 1 == list->Capacity && !GrowList(list)) {
            error = ERROR_OUTOFMEMORY;
            break;
        }
        DeviceEntry *entry = &list->Entries[list->Count];
        error = list->AllDevices ? ReadDeviceEntry(list, index, entry)
                                 : ReadInterfaceEntry(list, classGuid, index, entry);
        if (error == ERROR_SUCCESS)
            ++list->Count;
    }

    if (error == ERROR_NO_MORE_ITEMS) {
        *holder = list;
        return TRUE;
    }
    if (madeHere) {
        ReleaseList(list);
        *holder = NULL;
    } else {
        *holder = list;
    }
    SetLastError(error);
    return FALSE;
}

ULONG HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return (ULONG)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (ULONG)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (ULONG)(c - 'A' + 10);
    return 16;
}

// Reads `digits` hexadecimal digits at `text`; false on any other character.
static BOOL ReadHex(const char *text, ULONG digits, ULONG *value)
{
    ULONG result = 0;
    for (ULONG index = 0; index < digits; ++index) {
        ULONG digit = HexDigitValue(text[index]);
        if (digit > 15)
            return FALSE;
        result = (result << 4) | digit;
    }
    *value = result;
    return TRUE;
}

BOOL ParseGuidString(const char *text, GUID *guid)
{
    if (text == NULL || guid == NULL || strlen(text) != 38)
        return FALSE;
    if (text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
        text[24] != '-')
        return FALSE;

    ULONG data1 = 0, data2 = 0, data3 = 0;
    if (!ReadHex(text + 1, 8, &data1) || !ReadHex(text + 10, 4, &data2) || !ReadHex(text + 15, 4, &data3))
        return FALSE;
    UCHAR data4[8];
    static const ULONG Data4Positions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (ULONG index = 0; index < 8; ++index) {
        ULONG value = 0;
        if (!ReadHex(text + Data4Positions[index], 2, &value))
            return FALSE;
        data4[index] = (UCHAR)value;
    }
    guid->Data1 = data1;
    guid->Data2 = (USHORT)data2;
    guid->Data3 = (USHORT)data3;
    memcpy(guid->Data4, data4, sizeof(data4));
    return TRUE;
}
