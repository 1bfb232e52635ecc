// The running Windows reports its own version; it cannot be overridden.
#include "tests/support/SystemVersion.h"

bool SetSystemVersionOverride(const OSVERSIONINFOA*) { return false; }

bool SetSystemVersionFailure(bool) { return false; }
