// Counted wide strings: UNICODE_STRINGs that own their buffer and keep a NUL
// after Length bytes, used for every name the framework builds.
#include "framework_internal.h"

// A counted string holds at most 0xFFFE bytes of buffer (MaximumLength is
// 16 bits and even).
#define COUNTED_STRING_MAX_BYTES 0xFFFEu

PVOID AllocateZeroedPool(SIZE_T Bytes, ULONG Tag)
{
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, Bytes, Tag);
    if (memory != NULL) {
        RtlZeroMemory(memory, Bytes);
    }
    return memory;
}

SIZE_T WideStringLength(PCWSTR Text)
{
    SIZE_T length = 0;
    if (Text != NULL) {
        while (Text[length] != L'\0') {
            ++length;
        }
    }
    return length;
}

static VOID EmptyCountedString(PUNICODE_STRING String)
{
    String->Length = 0;
    String->MaximumLength = 0;
    String->Buffer = NULL;
}

VOID FreeCountedString(PUNICODE_STRING String)
{
    if (String == NULL) {
        return;
    }
    if (String->Buffer != NULL) {
        ExFreePool(String->Buffer);
    }
    EmptyCountedString(String);
}

NTSTATUS DuplicateCountedString(PUNICODE_STRING String, PCWSTR Source)
{
    if (String == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    EmptyCountedString(String);
    if (Source == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T length = WideStringLength(Source) * sizeof(WCHAR);
    SIZE_T maximum = length + sizeof(WCHAR);
    if (maximum > COUNTED_STRING_MAX_BYTES || (maximum & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PWSTR buffer = (PWSTR)AllocateZeroedPool(maximum, FRAMEWORK_STRING_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(buffer, Source, length);
    buffer[length / sizeof(WCHAR)] = L'\0';
    String->Buffer = buffer;
    String->Length = (USHORT)length;
    String->MaximumLength = (USHORT)maximum;
    return STATUS_SUCCESS;
}

// The lengths are summed in full width: a total that does not fit a counted
// string is refused rather than wrapped into a buffer too short for the
// appends.
NTSTATUS ConcatCountedStrings(PUNICODE_STRING String, PCWSTR A, PCWSTR B, PCWSTR C)
{
    if (String == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    EmptyCountedString(String);
    if (A == NULL || B == NULL || C == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T lengthA = WideStringLength(A) * sizeof(WCHAR);
    SIZE_T lengthB = WideStringLength(B) * sizeof(WCHAR);
    SIZE_T lengthC = WideStringLength(C) * sizeof(WCHAR);
    SIZE_T maximum = lengthA + lengthB + lengthC + sizeof(WCHAR);
    if (maximum > COUNTED_STRING_MAX_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    PWSTR buffer = (PWSTR)AllocateZeroedPool(maximum, FRAMEWORK_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR cursor = (PUCHAR)buffer;
    RtlCopyMemory(cursor, A, lengthA);
    cursor += lengthA;
    RtlCopyMemory(cursor, B, lengthB);
    cursor += lengthB;
    RtlCopyMemory(cursor, C, lengthC);
    String->Buffer = buffer;
    String->Length = (USHORT)(lengthA + lengthB + lengthC);
    String->MaximumLength = (USHORT)maximum;
    return STATUS_SUCCESS;
}
