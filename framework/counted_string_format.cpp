// The formatter's counted-string front end: CountedStringSink appends to a
// UNICODE_STRING, growing its buffer when asked, and FormatCountedString
// runs the formatter over it and judges the result.
#include "framework_internal.h"

namespace {

// Characters a counted string may hold, its terminating NUL included.
#define COUNTED_STRING_MAX_CHARACTERS 32766u
#define COUNTED_STRING_HEADROOM 256u

ULONG RoomFor(const UNICODE_STRING *String)
{
    ULONG capacity = String->MaximumLength / sizeof(WCHAR);
    ULONG used = String->Length / sizeof(WCHAR);
    return capacity > used ? capacity - used - 1 : 0;
}

// Grows the buffer to hold Count more characters with headroom, within the
// limit; the failure goes into the context.
VOID GrowCountedString(CountedStringSinkContext *Sink, ULONG Count)
{
    PUNICODE_STRING string = Sink->String;
    ULONG capacity = string->MaximumLength / sizeof(WCHAR);
    ULONG used = string->Length / sizeof(WCHAR);
    ULONG64 wanted = (ULONG64)used + Count + COUNTED_STRING_HEADROOM;
    ULONG newCapacity = Count > COUNTED_STRING_MAX_CHARACTERS || wanted > COUNTED_STRING_MAX_CHARACTERS
                            ? COUNTED_STRING_MAX_CHARACTERS
                            : (ULONG)wanted;
    if (newCapacity <= capacity) {
        Sink->Status = STATUS_BUFFER_TOO_SMALL;
        return;
    }
    PWSTR buffer = (PWSTR)AllocateZeroedPool(newCapacity * sizeof(WCHAR), FRAMEWORK_POOL_TAG);
    if (buffer == NULL) {
        Sink->Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    if (string->Buffer != NULL) {
        RtlCopyMemory(buffer, string->Buffer, string->Length);
        ExFreePoolWithTag(string->Buffer, FRAMEWORK_POOL_TAG);
    }
    string->Buffer = buffer;
    string->MaximumLength = (USHORT)(newCapacity * sizeof(WCHAR));
}

} // namespace

LONG CountedStringSink(PVOID SinkContext, const WCHAR *Characters, ULONG Count)
{
    CountedStringSinkContext *sink = (CountedStringSinkContext *)SinkContext;
    PUNICODE_STRING string = sink->String;
    ULONG room = RoomFor(string);
    if (Count > room && sink->Grow) {
        GrowCountedString(sink, Count);
        room = RoomFor(string);
    }
    if (Count > room) {
        Count = room;
        sink->Truncated = 1;
    }
    ULONG copied =
        CopyIntoBuffer(string->Buffer, string->MaximumLength, string->Length, Characters, Count * sizeof(WCHAR));
    string->Length = (USHORT)(string->Length + copied);
    if (!NT_SUCCESS(sink->Status)) {
        return -1;
    }
    return (LONG)(copied / sizeof(WCHAR));
}

NTSTATUS FormatCountedString(PUNICODE_STRING String, UCHAR Grow, PCWSTR Format, ...)
{
    if (String == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CountedStringSinkContext sink = {String, STATUS_SUCCESS, Grow, 0};
    ULONG startLength = String->Length / sizeof(WCHAR);
    va_list arguments;
    va_start(arguments, Format);
    LONG produced = FormatWide(CountedStringSink, &sink, Format, arguments);
    va_end(arguments);
    if (produced < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (String->Buffer != NULL && String->Length < String->MaximumLength) {
        String->Buffer[String->Length / sizeof(WCHAR)] = L'\0';
    }
    if (!NT_SUCCESS(sink.Status)) {
        return sink.Status;
    }
    // A cut conversion still lets the engine count only what was taken:
    // the cut itself tells that characters were lost.
    if (sink.Truncated || String->Length / sizeof(WCHAR) - startLength != (ULONG)produced) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

ULONG CopyIntoBuffer(PVOID Destination, ULONG DestinationLength, ULONG Offset, const VOID *Source, ULONG Count)
{
    if (Offset >= DestinationLength) {
        return 0;
    }
    ULONG n = DestinationLength - Offset < Count ? DestinationLength - Offset : Count;
    if (n == 0 || Destination == NULL) {
        return n;
    }
    if (Source != NULL) {
        RtlCopyMemory((PUCHAR)Destination + Offset, Source, n);
    } else {
        RtlZeroMemory((PUCHAR)Destination + Offset, n);
    }
    return n;
}
