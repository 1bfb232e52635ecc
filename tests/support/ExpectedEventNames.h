// The scan events' codes and names written out as the host documents them,
// for tests that check a name table whole.
#pragma once

#include <stdint.h>

// Pairs event codes with the exact text a name table must give for them, so a test can walk the
// pairs and compare. The codes form two unbroken runs, 1 to 10 and 101 to 133. The second list
// holds the values just outside both ends of each run, where a lookup that is off by one would
// show.
struct ExpectedEventName {
  uint32_t code;
  const char* name;
};

// Extending a run means changing both lists: naming 134, for example, requires taking 134 out of
// kUnnamedEventCodes, or the two contradict each other.
const ExpectedEventName kExpectedEventNames[] = {
    {1, "RG_TM_TASK_STARTED"},
    {2, "RG_TM_TASK_FINISHED"},
    {3, "RG_TM_TASK_PAUSED"},
    {4, "RG_TM_TASK_RESUMED"},
    {5, "RG_TM_TASK_NOT_STARTED"},
    {6, "RG_TM_PPLNOTFOUND"},
    {7, "RG_TM_SAVE_ORG_BOOT"},
    {8, "RG_TM_SAVE_ORG_MBR"},
    {9, "RG_TM_NEED_REBOOT"},
    {10, "RG_TM_TASK_STOPPED"},
    {101, "RG_OM_STARTSCANOBJECT"},
    {102, "RG_OM_STOPSCANOBJECT"},
    {103, "RG_OM_OK"},
    {104, "RG_OM_INFECTED"},
    {105, "RG_OM_WARNING"},
    {106, "RG_OM_SUSPICION"},
    {107, "RG_OM_ARCHIVE"},
    {108, "RG_OM_PACKED"},
    {109, "RG_OM_ENCRYPTED"},
    {110, "RG_OM_PASSWORD_PROTECTED"},
    {111, "RG_OM_CORRUPTED"},
    {112, "RG_OM_DELETED"},
    {113, "RG_OM_QUARANTINED"},
    {114, "RG_OM_BACKUPPED"},
    {115, "RG_OM_NOTPROCESSED"},
    {116, "RG_OM_CANTBEDELETED"},
    {117, "RG_OM_DISINFECTED"},
    {118, "RG_OM_PROCESSING_ERROR"},
    {119, "RG_OM_NOTDISINFECTED"},
    {120, "RG_OM_NOTQUARANTINED"},
    {121, "RG_OM_NOTBACKUPPED"},
    {122, "RG_OM_CANTCHANGEATTR"},
    {123, "RG_OM_BOOT_DISINFECTED"},
    {124, "RG_OM_MBR_DISINFECTED"},
    {125, "RG_OM_SKIPPED_BY_MINSIZE"},
    {126, "RG_OM_DELETED_ON_REBOOT"},
    {127, "RG_OM_DELETE_ON_REBOOT_FAILED"},
    {128, "RG_OM_DISINFECTED_ON_REBOOT"},
    {129, "RG_OM_DISINFECT_ON_REBOOT_FAILED"},
    {130, "RG_OM_VULNERABILITY"},
    {131, "RG_OM_BUDDY_DISINF_FAILED"},
    {132, "RG_OM_BUDDY_DISINFECTED"},
    {133, "RG_OM_BUDDY_NOTINFECTED"},
};

// Codes next to the named ones that have no name.
const uint32_t kUnnamedEventCodes[] = {0, 11, 100, 134, 135, 0xFFFFFFFFu};
