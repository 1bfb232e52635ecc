// The tool's exit status, as clamscan's: a detection wins over a failure, so a
// script that reads 1 as "found" never misses one because something else failed.
#pragma once

// `signal`: the signal that stopped the scan, 0 for none. `found`: a
// detection was reported. `failed`: an object could not be scanned, an action
// or an output failed, or the scan did not complete.
inline int ScanExitStatus(int signal, bool found, bool failed) {
  if (signal != 0) return 128 + signal;
  if (found) return 1;
  return failed ? 2 : 0;
}
