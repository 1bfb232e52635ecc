// The record that the Microsoft-ABI report library of the proof host keeps,
// read by the proof host through plain C exports.
#pragma once

#include <stdint.h>

#if defined(JRN_BUILD)
#define MSJRN_API __declspec(dllexport)
#else
#define MSJRN_API __declspec(dllimport)
#endif

// The last record inserted: its type, the six sizes and field 1 (the code).
struct MsJrnRecord {
  int recordType;
  uint32_t sizes[6];
  uint32_t code;
};

extern "C" {
// CJrnDB constructions minus destructions.
MSJRN_API long __cdecl MsJrnLiveObjects();
// Create calls, and those whose arguments were the report's layout (and opened).
MSJRN_API long __cdecl MsJrnCreates();
MSJRN_API long __cdecl MsJrnGoodCreates();
// Closes of an open database (Close or the destructor).
MSJRN_API long __cdecl MsJrnCloses();
MSJRN_API long __cdecl MsJrnInserts();
MSJRN_API MsJrnRecord __cdecl MsJrnLastRecord();
}
