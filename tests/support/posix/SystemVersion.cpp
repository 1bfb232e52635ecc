// Version override over the layer's control.
#include "tests/support/SystemVersion.h"

#include "platform/posix/Win32PosixControl.h"

// Hands both settings to the platform layer and reports success, since the override is available
// here.
bool SetSystemVersionOverride(const OSVERSIONINFOA* info) {
  QvSetVersionOverride(info);
  return true;
}

bool SetSystemVersionFailure(bool fail) {
  QvSetVersionFailure(fail ? TRUE : FALSE);
  return true;
}
