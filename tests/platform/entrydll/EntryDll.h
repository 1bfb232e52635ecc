// The test library's record of its DLL entry calls.
#pragma once

#include "platform/Platform.h"
#include "platform/Win32.h"

struct EntryRecord {
  int attachCalls;
  int detachCalls;
  HINSTANCE attachModule;
  BOOL disableResult;
};

// Exported by the test library; the record lives in the loading program and
// survives the library's unload.
typedef void (*SetEntryRecordFunction)(EntryRecord* record);
