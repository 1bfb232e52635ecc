/*
 * Translates codes to names by linear search in three tables, and event names or numbers back to
 * codes. The state and request tables are constants here; the event table is built from the
 * component's wide-character one on first use and then shared by EventCodeName and ParseEventCode.
 * A failed lookup gives an empty string, never null, so callers can append the result directly.
 */
#include "tools/qvondem-host/EventNames.h"

#include <errno.h>
#include <stdlib.h>

#include <vector>

#include "Components/Windows/OnDemandComponent/EventNameTable.h"

namespace {

struct Name {
  uint32_t code;
  const char* name;
};

// The component's own table, narrowed once: its names are ASCII.
class EventNameList {
 public:
  EventNameList() {
    m_texts.reserve(kEventNamePairCount);
    for (const CodeName& pair : kEventNamePairs) {
      std::string text;
      for (const WideChar* c = pair.name; *c != 0; ++c) text.push_back(static_cast<char>(*c));
      m_texts.push_back(std::move(text));
    }
    // A second loop, because m_names points into the strings of m_texts: taken while that vector
    // could still grow, the pointers might dangle. For the same reason m_texts must not change
    // afterwards. The count must match the number of pairs in the table.
    for (unsigned index = 0; index < kEventNamePairCount; ++index)
      m_names.push_back(Name{kEventNamePairs[index].code, m_texts[index].c_str()});
  }
  const std::vector<Name>& Names() const { return m_names; }

 private:
  std::vector<std::string> m_texts;
  std::vector<Name> m_names;
};

const std::vector<Name>& Events() {
  // Built once, even with several threads calling, and kept until the program exits, so the
  // returned name pointers stay valid.
  static const EventNameList list;
  return list.Names();
}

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

template <class Table>
const char* Find(const Table& table, uint32_t code) {
  for (const Name& entry : table) {
    if (entry.code == code) return entry.name;
  }
  return "";
}

}  // namespace

const char* EventCodeName(uint32_t code) { return Find(Events(), code); }
const char* TaskStateName(uint32_t state) { return Find(kStates, state); }
const char* RequestCodeName(uint32_t code) { return Find(kRequests, code); }
bool IsRequestCode(uint32_t code) { return code >= 0x1000 && code <= 0x1009; }

bool ParseEventCode(const std::string& text, uint32_t& code) {
  if (text.empty()) return false;
  for (const Name& entry : Events()) {
    if (text == entry.name) {
      code = entry.code;
      return true;
    }
  }
  // strtoull would also take leading blanks and a sign, and would turn "-1" into a huge value.
  if (text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads the base from the prefix: "104" and "0x68" both give 104.
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  // Refuses trailing text ("12ab" stops at the "a"), overflow, and values past 32 bits such as
  // 0x100000000. `code` is left untouched on failure.
  if (errno != 0 || end == nullptr || *end != '\0' || value > 0xFFFFFFFFull) return false;
  code = uint32_t(value);
  return true;
}
