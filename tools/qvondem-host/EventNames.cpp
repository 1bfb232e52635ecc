#include "tools/qvondem-host/EventNames.h"

#include <errno.h>
#include <stdlib.h>

namespace {

struct Name {
  uint32_t code;
  const char* name;
};

const Name kEvents[] = {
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

const Name kStates[] = {
    {0, "TS_UNKNOWN"}, {1, "TS_RUNNING"}, {2, "TS_DONE"},     {3, "TS_FAILED"},
    {4, "TS_ABORTED"}, {5, "TS_PAUSED"},  {6, "TS_STARTING"}, {7, "TS_STOPING"},
    {8, "TS_ERREXEC"}, {9, "TS_RESTARTING"},
};

const Name kRequests[] = {
    {0x1000, "ODS_DISINFECTDIALOG"},       {0x1001, "ODS_DELETEDIALOG"},
    {0x1002, "ODS_DELETEFAILEDDIALOG"},    {0x1003, "ODS_CURELOCKEDFAILEDIALOG"},
    {0x1004, "ODS_PASSWORDDIALOG"},        {0x1005, "ODS_SECTOROVERWRITEDIALOG"},
    {0x1006, "ODS_BACKUP"},                {0x1007, "ODS_QUARANTINE"},
    {0x1008, "ODS_DELAYASK"},
};

template <size_t N>
const char* Find(const Name (&table)[N], uint32_t code) {
  for (const Name& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return "";
}

}  // namespace

const char* EventCodeName(uint32_t code) { return Find(kEvents, code); }
const char* TaskStateName(uint32_t state) { return Find(kStates, state); }
const char* RequestCodeName(uint32_t code) { return Find(kRequests, code); }
bool IsRequestCode(uint32_t code) { return code >= 0x1000 && code <= 0x1009; }

bool ParseEventCode(const std::string& text, uint32_t& code) {
  if (text.empty()) return false;
  for (const Name& entry : kEvents) {
    if (text == entry.name) {
      code = entry.code;
      return true;
    }
  }
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || value > 0xFFFFFFFFull) return false;
  code = uint32_t(value);
  return true;
}
