// GetVersionExA is the system's own on Windows and cannot be redirected.
#include "platform/SystemVersion.h"

bool SetSystemVersionOverride(const OSVERSIONINFOA*) { return false; }

bool SetSystemVersionFailure(bool) { return false; }
