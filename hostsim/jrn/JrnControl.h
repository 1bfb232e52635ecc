// What the host learns from its report library beyond the component's calls:
// how many report files could not be created and how many records could not
// be written in this process (the component traces the first and goes on).
#pragma once

#include <stdint.h>

#include "host/jrn.h"

extern "C" {
// Create calls that failed since the process began.
JRN_API uint32_t JrnControlFailedCreates();
// Insert calls on an open database whose record did not reach the file.
JRN_API uint32_t JrnControlFailedInserts();
}
