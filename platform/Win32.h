// The Win32 interface of the project: the system's own on Windows, the
// project's POSIX implementation of the same subset elsewhere.
#pragma once

#include "platform/WideChar.h"

#if defined(_WIN32)
#include <windows.h>
#include <mbstring.h>
#include <stdio.h>
#include <sys/timeb.h>
#include <wchar.h>
#else
#include "platform/posix/Win32Posix.h"
#endif
