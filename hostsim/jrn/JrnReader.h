// Reading a report journal: its header and its records in order. Reading
// stops cleanly at a torn or corrupt tail and says how many bytes were valid;
// nothing outside the given bytes is ever read, whatever the lengths inside
// claim.
//
// File layout (all integers 32-bit little-endian):
//   header: "QVJRNL01", header length, field count, index count, option 1,
//           option 2, the field descriptors (4 bytes each), the index
//           descriptors (12 bytes each), CRC-32 of everything before it;
//   record: magic "JREC", total length (magic to CRC), record type, field
//           count, each field as size + bytes, CRC-32 of everything before it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/jrn.h"

struct JrnHeader {
  int32_t fieldCount = 0;
  int32_t indexCount = 0;
  int32_t option1 = 0;
  int32_t option2 = 0;
  std::vector<TJrnField> fields;
  std::vector<TJrnIndex> indexes;
};

struct JrnRecord {
  int32_t type = 0;
  std::vector<std::vector<uint8_t>> fields;
  uint64_t offset = 0;  // where the record starts in the file
};

// What follows the last whole record.
enum class JrnTail {
  Clean,    // nothing: the file ends after the last record
  Torn,     // the beginning of a record that was never finished, or zeros
  Corrupt,  // bytes that are no record, with a whole record somewhere after them
};

struct JrnContents {
  bool journal = false;     // the bytes begin with a whole, valid header
  std::string error;        // why they do not, or what stopped the reading
  JrnHeader header;
  std::vector<JrnRecord> records;
  uint64_t headerBytes = 0;
  uint64_t validBytes = 0;  // header and whole records
  uint64_t totalBytes = 0;
  JrnTail tail = JrnTail::Clean;
  bool tornHeader = false;  // not a journal, but the start of a header never finished
};

// Decodes journal bytes.
JRN_API JrnContents JrnParse(const uint8_t* data, size_t size);

// Reads a journal file.
class JRN_API JrnReader {
 public:
  // False when the file cannot be read or is not a journal (see Error()).
  bool Open(const char* path);

  const JrnHeader& Header() const { return m_contents.header; }
  const std::vector<JrnRecord>& Records() const { return m_contents.records; }
  uint64_t ValidBytes() const { return m_contents.validBytes; }
  uint64_t FileBytes() const { return m_contents.totalBytes; }
  JrnTail Tail() const { return m_contents.tail; }
  const std::string& Error() const { return m_contents.error; }
  const JrnContents& Contents() const { return m_contents; }

 private:
  JrnContents m_contents;
};

// Reads a whole file into `bytes`; false when it cannot be opened or read.
JRN_API bool JrnReadFileBytes(const char* path, std::vector<uint8_t>& bytes);
