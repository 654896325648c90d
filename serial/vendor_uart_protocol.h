// The vendor USB-UART protocol of tq58mdm: a two-endpoint vendor interface
// whose line, modem and buffer operations are vendor interface requests of
// the CP210x request set, with unframed data on its bulk pipes. What the
// build's binding list names, and the per-port record the protocol keeps.
#pragma once

#include "serial.h"

#define VENDOR_UART_REFUSED_RATES 8u

// The protocol data of a port bound to the vendor UART (648 bytes).
struct VendorUartPortRecord {
    ULONG PurgeInterval;       // ms, at most VENDOR_UART_PURGE_INTERVAL_MAXIMUM; 0: no rate limit
    ULONG TimeIncrement;       // 100 ns per clock tick, taken at start with a purge interval
    LONGLONG LastPurgeCheck;   // 100 ns
    LONGLONG NextPurgeAllowed; // 100 ns: no device purge before this time
    ULONG RefusedRateFilter;   // bit VendorUartRateFilterBit(rate) of every refused rate
    ULONG RefusedRateCount;
    ULONG RefusedRates[VENDOR_UART_REFUSED_RATES]; // oldest first
    UCHAR DeviceProperties[VENDOR_PROPERTIES_LENGTH];
    ULONG SuppressDevicePurge;
    ULONG SendRequestForCommStatus;
};

extern const SerialProtocol VendorUartSerialProtocol;

NTSTATUS VendorUartProbe(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting);
NTSTATUS VendorUartAttach(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting);
VOID VendorUartDetach(DeviceContext *Context);
