// Base types, handles and macros of the Win32 user-mode interface, over the
// kernel's base types (DWORD, BOOL, HANDLE ... come from nt_types.h).
#pragma once

#include "sim/nt_types.h"

// Routines that the simulated user-mode services export.
#define TQ58_WIN32_API TQ58_EXTERN_C __attribute__((visibility("default")))
#define WINBASEAPI TQ58_WIN32_API
#define WINADVAPI TQ58_WIN32_API
#define WINUSERAPI TQ58_WIN32_API
#define WINSETUPAPI TQ58_WIN32_API
#define WINAPI
#define APIENTRY
#define CALLBACK

typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef WORD *LPWORD;
typedef BYTE *LPBYTE;
typedef const BYTE *LPCBYTE;
typedef LONG *LPLONG;
typedef BOOL *PBOOL, *LPBOOL;
typedef UINT *PUINT;
typedef LONG HRESULT;
typedef LONG LSTATUS;

typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

// Each handle type points to its own incomplete structure, so the compiler rejects an HWND where
// an HKEY is expected. HMODULE and HINSTANCE are one type and mix freely.
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
typedef struct HWND__ *HWND;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HMENU__ *HMENU;
typedef HANDLE HGLOBAL, HLOCAL;

typedef INT_PTR (WINAPI *FARPROC)();

// One 64-bit count split in halves. Its alignment is 4 bytes, so join the halves by shifting and
// not by casting the pointer.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

static_assert(sizeof(FILETIME) == 8, "FILETIME layout");
// The pointer needs 8-byte alignment: 4 + 4 of padding + 8 + 4 + 4 of padding = 24.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "SECURITY_ATTRIBUTES layout");

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define ANYSIZE_ARRAY 1

#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The first argument is the low half: MAKELONG(0x1234, 0x5678) is 0x56781234.
#define MAKELONG(a, b) ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) << 16))
// The step through DWORD stops sign extension: a high word of 0x8000 gives 0x80000000, with the
// upper 32 bits zero.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
// True for a pointer value below 0x10000, which is an ordinal made by MAKEINTRESOURCEA and must
// not be dereferenced.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
