// What the process holds: resident memory, for the steady-state measure.
#pragma once

// Resident set size in bytes, 0 when it cannot be read.
long long ResidentBytes();
