// The tool's names of events, task states and requests.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "protocol/ScanMessages.h"
#include "tests/support/ExpectedEventNames.h"
#include "tools/qvondem-host/EventNames.h"

namespace {

// The tool names every event the component names, with the same text.
TEST(EventNames, EveryEventCodeBothWays) {
  // Goes from code to name and back, so a name that is printed but can't be parsed, or leads to
  // another code, fails.
  for (const ExpectedEventName& expected : kExpectedEventNames) {
    EXPECT_STREQ(EventCodeName(expected.code), expected.name) << expected.code;
    // Reset for each name, so that a code left by the one before can't pass for a result.
    uint32_t code = 0;
    EXPECT_TRUE(ParseEventCode(expected.name, code)) << expected.name;
    EXPECT_EQ(code, expected.code) << expected.name;
  }
  // A code without a name gives an empty string and not a null pointer; EXPECT_STREQ tells the two
  // apart.
  for (uint32_t code : kUnnamedEventCodes) EXPECT_STREQ(EventCodeName(code), "") << code;
}

// The tool's task-state and request names, whole.
TEST(EventNames, EveryStateAndRequestName) {
  // A name's position is its code, so the order matters: TS_STOPING is seventh counting from 0.
  const char* const states[] = {"TS_UNKNOWN", "TS_RUNNING", "TS_DONE",     "TS_FAILED",
                                "TS_ABORTED", "TS_PAUSED",  "TS_STARTING", "TS_STOPING",
                                "TS_ERREXEC", "TS_RESTARTING"};
  for (uint32_t code = 0; code < 10; ++code) EXPECT_STREQ(TaskStateName(code), states[code]) << code;
  // The first code past the table.
  EXPECT_STREQ(TaskStateName(10), "");
  // Request codes start at 0x1000, so the ninth name belongs to 0x1008. The codes on either side,
  // 0x0FFF and 0x1009, must have no name.
  const char* const requests[] = {"ODS_DISINFECTDIALOG",       "ODS_DELETEDIALOG",
                                  "ODS_DELETEFAILEDDIALOG",    "ODS_CURELOCKEDFAILEDIALOG",
                                  "ODS_PASSWORDDIALOG",        "ODS_SECTOROVERWRITEDIALOG",
                                  "ODS_BACKUP",                "ODS_QUARANTINE",
                                  "ODS_DELAYASK"};
  for (uint32_t index = 0; index < 9; ++index)
    EXPECT_STREQ(RequestCodeName(0x1000 + index), requests[index]) << index;
  EXPECT_STREQ(RequestCodeName(0x1009), "");
  EXPECT_STREQ(RequestCodeName(0x0FFF), "");
}

TEST(EventNames, CodesAndNamesBothWays) {
  EXPECT_STREQ(EventCodeName(104), "RG_OM_INFECTED");
  EXPECT_STREQ(EventCodeName(134), "");
  EXPECT_STREQ(TaskStateName(7), "TS_STOPING");
  EXPECT_STREQ(RequestCodeName(0x1001), "ODS_DELETEDIALOG");
  EXPECT_STREQ(RequestCodeName(0x1009), "");
  uint32_t code = 0;
  EXPECT_TRUE(ParseEventCode("RG_TM_TASK_STOPPED", code));
  EXPECT_EQ(code, 10u);
  // Hexadecimal works too: 6 * 16 + 8 = 104.
  EXPECT_TRUE(ParseEventCode("0x68", code));
  EXPECT_EQ(code, 104u);
  // A number is taken even when its code has no name.
  EXPECT_TRUE(ParseEventCode("134", code));
  EXPECT_EQ(code, 134u);
  // Names must match in case, and a number must be digits to its end.
  EXPECT_FALSE(ParseEventCode("rg_om_infected", code));
  EXPECT_FALSE(ParseEventCode("12x", code));
  EXPECT_FALSE(ParseEventCode("", code));
}

}  // namespace
