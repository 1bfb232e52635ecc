// Control of what GetVersionExA reports, for tests. Where the running system
// cannot be overridden (Windows), both calls return false and change nothing.
#pragma once

#include "platform/Win32.h"

// Makes GetVersionExA report `info` (its size field is set by the call); null
// restores the running system.
bool SetSystemVersionOverride(const OSVERSIONINFOA* info);

// While `fail` is set, GetVersionExA fails.
bool SetSystemVersionFailure(bool fail);
