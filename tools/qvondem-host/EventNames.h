// Names of the codes the host sees: scan events, task states, user requests.
#pragma once

#include <stdint.h>

#include <string>

// "RG_OM_INFECTED" for 104; empty for a code without a name.
const char* EventCodeName(uint32_t code);
// "TS_RUNNING" for 1; empty for a code without a name.
const char* TaskStateName(uint32_t state);
// "ODS_DISINFECTDIALOG" for 0x1000; empty for a code without a name.
const char* RequestCodeName(uint32_t code);
bool IsRequestCode(uint32_t code);

// An event code given as a number (decimal or 0x hex) or as its name. False
// for text that is neither.
bool ParseEventCode(const std::string& text, uint32_t& code);

enum : uint32_t {
  TASK_STATE_RUNNING = 1,
  TASK_STATE_DONE = 2,
  TASK_STATE_FAILED = 3,
  TASK_STATE_ABORTED = 4,
  TASK_STATE_PAUSED = 5,
};
