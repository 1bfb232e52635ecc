// An open journal file. Every CJrnDB of the process that opens the same file
// shares one of these, so that their appends are serialised and never
// overlap.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/jrn.h"
#include "platform/Win32.h"

class JrnFile;

// What one CJrnDB holds while it is open.
class JrnJournal {
 public:
  // Opens or creates the file; null when it cannot be opened, is not a
  // journal, or has damage other than a torn last record.
  static JrnJournal* Open(const char* fileName, int fieldCount, const TJrnField* fields,
                          int indexCount, const TJrnIndex* indexes, int option1, int option2);
  ~JrnJournal();
  JrnJournal(const JrnJournal&) = delete;
  JrnJournal& operator=(const JrnJournal&) = delete;

  int FieldCount() const { return m_fieldCount; }
  // Appends one encoded record with one write; false when it could not be
  // written whole (the file is then as it was before).
  bool Append(const uint8_t* record, size_t size);

 private:
  JrnJournal(std::shared_ptr<JrnFile> file, int fieldCount);

  std::shared_ptr<JrnFile> m_file;
  int m_fieldCount;
};
