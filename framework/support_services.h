// Small services many parts of the framework and the drivers lean on: the
// wide-character formatter and its counted-string front end, the bounded
// copy into a caller's buffer, the file-information answers of a port or
// bus device, and the tear-down of a bulk-stream object.
#pragma once

#include "kernel_api.h"

// A sink takes Count characters and returns how many it took, or -1 to stop
// the formatting.
typedef LONG (*FormatSinkRoutine)(PVOID SinkContext, const WCHAR *Characters, ULONG Count);

// printf-like formatting into a sink. Every argument takes one 64-bit slot:
// "%b"/"%lb" and "%B" take a pointer and a 64-bit count of characters (not
// bytes); "%:" takes a nested wide format and a va_list pointer. Returns the
// characters the sink took, or -1.
LONG FormatWide(FormatSinkRoutine Sink, PVOID SinkContext, PCWSTR Format, va_list Arguments);

// The context of CountedStringSink.
struct CountedStringSinkContext {
    PUNICODE_STRING String;
    NTSTATUS Status; // receives the sink's failure
    UCHAR Grow;      // grow the buffer instead of cutting
    UCHAR Truncated; // set when characters had to be cut
};

// Appends to a counted string, keeping one character for the terminating
// NUL; grows the buffer (tag "TQgz", at most 32766 characters) when asked.
LONG CountedStringSink(PVOID SinkContext, const WCHAR *Characters, ULONG Count);

// Formats onto the end of String (normally empty, with Grow set; the caller
// owns the buffer afterwards, also after a failure). Characters that cannot
// be placed fail the call with STATUS_UNSUCCESSFUL.
NTSTATUS FormatCountedString(PUNICODE_STRING String, UCHAR Grow, PCWSTR Format, ...);

// Copies Count bytes of Source (zeros when null) to Destination + Offset,
// bounded by DestinationLength; returns the bytes that fit.
ULONG CopyIntoBuffer(PVOID Destination, ULONG DestinationLength, ULONG Offset, const VOID *Source, ULONG Count);

// IRP_MJ_QUERY_INFORMATION and IRP_MJ_SET_INFORMATION of a port or bus
// device; both complete the IRP.
NTSTATUS QueryFileInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS SetFileInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// A bulk-stream object as AbortBulkStream sees it. Every allocation hanging
// from it is non-paged with the framework's pool tag "TQgz".
struct BulkStreamPipe {
    USBD_PIPE_HANDLE PipeHandle;
    UCHAR Busy;
};

struct BulkStreamBuffer {
    PVOID Buffers[3];
};

struct BulkStream {
    PDEVICE_OBJECT Owner;
    UCHAR Running;
    BulkStreamPipe *Pipe;
    PIRP Irp;
    PURB Urb;
    KEVENT Quiet; // signalled while no request of the stream is in flight
    KEVENT AbortDone;
    KEVENT Ended; // signalled by the stream when its work has ended
    ULONG BufferCount;
    BulkStreamBuffer *BufferRecords;
    PVOID ExtraBuffers[2];
    UCHAR Accepting; // cleared first by the abort
};

// Aborts the stream's pipe when requests are in flight, waits for the
// stream to end and frees it. PASSIVE_LEVEL.
NTSTATUS AbortBulkStream(PDEVICE_OBJECT DeviceObject, BulkStream *Stream);
