// Control interface of the report database stand-in, for tests and tools
// only: what the host learns from its report library beyond the component's
// calls, and a record of the calls made to CJrnDB objects with their
// arguments. Nothing in the component includes this header.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "host/jrn.h"

extern "C" {
// How many report files could not be created and how many records could not be
// written in this process (the component traces the first and goes on).
// Create calls that failed since the process began.
JRN_API uint32_t JrnControlFailedCreates();
// Insert calls on an open database whose record did not reach the file.
JRN_API uint32_t JrnControlFailedInserts();
}

struct JrnCall {
  enum Op { Create, Close, Insert, Destroy } op;
  const CJrnDB* db;
  // Create: the arguments as passed (descriptors copied as far as the counts
  // reach, up to 64 each).
  std::string fileName;
  int fieldCount = 0;
  std::vector<TJrnField> fields;
  int indexCount = 0;
  std::vector<TJrnIndex> indexes;
  int option1 = 0;
  int option2 = 0;
  // Insert: the record type and the field sizes.
  int recordType = 0;
  std::vector<uint32_t> sizes;
  // Create: whether it opened the database; Insert: its result (0 written);
  // Destroy: whether a database was still open.
  int result = 0;
};

// Starts (true) or stops recording; JrnControlReset stops it and clears it.
JRN_API void JrnControlRecordCalls(bool on);
JRN_API std::vector<JrnCall> JrnControlCalls();
// Also hands every recorded call to `observer` on the calling thread (an empty
// function removes it), for merging with other libraries' calls into one sequence.
JRN_API void JrnControlObserveCalls(std::function<void(const JrnCall&)> observer);
JRN_API void JrnControlReset();
