// Names the product uses that the toolchain's driver-kit headers do not
// declare. Each addition carries the value the platform documents.
#pragma once

// GCC has no structured exception handling for C++ in kernel mode. The
// guarded blocks run unguarded in this build: a fault on a caller's buffer
// is not turned into a failure status (see the README's Windows build notes).
#ifndef __try
#define __try if (1)
#define __except(filter) else if (0)
#define __finally
#endif

// The USB stack's status for a request that failed for no more specific
// reason.
#ifndef USBD_STATUS_REQUEST_FAILED
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#endif
