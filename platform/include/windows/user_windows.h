// The Windows face of user_api.h: the toolchain's SDK headers, plus what they
// lack.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <regstr.h>
#include <objbase.h>
#include <netcfgx.h>
