// The scan jobs behind scan task objects: TaskStart and TaskReload with
// data that begins with the scan settings magic (ScanSettings.h) start or
// reconfigure the scanner's job for that task; TaskStop, TaskPause and
// TaskResume then act on it. Any other data, and control calls on a task that
// never started a scan, change nothing and succeed.
#pragma once

#include <stdint.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"

namespace hvsim {

// Called for a scan task operation that has been recorded; its result is the
// operation's result.
HVResult RunScanTaskCall(hOBJECT task, HVOp op, const void* data, uint32_t size);
// The task has been closed: its scan ends without further messages.
void EndScanTaskJob(hOBJECT task);

}  // namespace hvsim
