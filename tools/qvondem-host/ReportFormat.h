// The records of a report journal as text: a table for people, JSON or CSV
// for programs, written a record at a time so that a journal of any size is
// printed holding one record.
//
// Each record has named parts: recordType (the journal's record type),
// object (field 0: the number of the object in its scan), eventCode and
// eventName (field 1), objectKind (field 2: file, folder, link, other, or
// the number when it is none of those), path (field 3), value (field 4: a
// signature or system error number) and detail (field 5: the detection name,
// the reason, the quarantined file's new place). A field that is empty or
// missing, or a number field that is not 4 bytes, is null in JSON and empty
// in CSV; names are carried without loss (see Json.h and the README).
//
// JSON: one array of objects with those keys, one record a line. CSV: a
// header row of the same names, then a row per record. Table: a header of
// what each column holds; the path comes last and the detail on a line of
// its own below it, so that long names do not break the columns; and a line
// "--- run N ---" marks where each scan run begins (the journal keeps the
// records of every run that wrote to it). A journal from before run starts
// were written has none: there the line comes where the object numbers start
// again and says that it is a guess. JSON and CSV carry no run marks.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/qvondem-host/CommandLine.h"

struct JrnRecord;

class ReportWriter {
 public:
  explicit ReportWriter(ReportFormat format) : m_format(format) {}

  // The text before the first record, one record, the text after the last.
  std::string Begin() const;
  std::string Record(const JrnRecord& record);
  // A run start read from the journal.
  std::string RunStart();
  std::string End() const;

 private:
  ReportFormat m_format;
  size_t m_count = 0;
  bool m_haveObject = false;
  uint32_t m_lastObject = 0;
  uint32_t m_runs = 0;        // runs begun so far
  bool m_realRuns = false;    // the journal has run starts: no guessing
};

// The records in order; a record of the run-start type with no fields is
// taken as a run start.
std::string FormatReport(const std::vector<JrnRecord>& records, ReportFormat format);
