// Why a scan could not start, for a host program. A scan whose Start fails
// (its engine or the engine's signature database cannot be made, settings the
// scanner refuses, a scan of the task already running) reaches a host only as
// TS_FAILED; the object framework keeps the reason of the last Start of a scan
// task in this process, and a host reads it here.
//
// Installed as "qvondem/framework/ScanTaskFailure.h"; the function is in the
// framework library (hv_remote), the CMake target QVOnDem::Framework.
#pragma once

#include <stddef.h>

#include "host/Halvic.h"

// Copies into `text` the reason, UTF-8 and ended by a NUL, the last Start of
// a scan task in this process failed for, cut to `size` - 1 bytes, and
// returns its whole length in bytes without the NUL: 0 when that Start
// succeeded or no scan was started. HVLastScanStartFailure(nullptr, 0) gives
// the length alone. The reason stays after the instance is ended, until the
// next Start. With several instances starting scans at once, it is the
// reason of whichever Start came last.
extern "C" HV_API size_t HVLastScanStartFailure(char* text, size_t size);
