// Reading a report journal: its header and its records in order. Nothing
// outside the given bytes is ever read, whatever the lengths inside claim.
//
// File layout (all integers 32-bit little-endian):
//   header: "QVJRNL01", header length, field count, index count, option 1,
//           option 2, the field descriptors (4 bytes each), the index
//           descriptors (12 bytes each), CRC-32 of everything before it;
//   record: magic "JREC", total length (magic to CRC), record type, field
//           count, each field as size + bytes, CRC-32 of everything before it.
//   run start: a record of type "JRUN" (jrn::kRunStartRecordType) with no
//           fields, written each time a scan opens the journal. Journals
//           written before run starts existed have none.
//
// A run start is read, checked, torn and searched for exactly as any record;
// it is only handed out apart from the records.
//
// Where the bytes at the expected place are no valid record, the reader
// searches on for the next place where a record with a valid checksum starts.
// If there is one, the bytes in between are damage, reported with their
// offset, and reading resumes there. If there is none, the bytes after the
// last whole record are a torn tail: what an append cut short by a crash
// leaves, whatever those bytes hold (a record marker inside them included).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "host/jrn.h"
#include "platform/Win32.h"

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

// Bytes between two whole records (or between the header and a record) that
// are no record.
struct JrnDamage {
  uint64_t offset = 0;   // where the damaged bytes start
  uint64_t length = 0;   // how many there are
  bool resumed = false;  // a valid record follows them; false when the search gave up
};

// Where a scan opened the journal: a run start record.
struct JrnRunStart {
  uint64_t offset = 0;  // where the run start record is in the file
  size_t records = 0;   // how many records come before it
};

// What follows the last whole record.
enum class JrnTail {
  Clean,  // nothing: the file ends after the last record
  Torn,   // bytes with no valid record after them: an append that never finished
};

// Reads a journal one record at a time, holding about one record in memory
// whatever the size of the file.
class JrnStream {
 public:
  enum Item { kRecord, kRunStart, kDamage, kEnd };

  JrnStream();
  ~JrnStream();
  JrnStream(const JrnStream&) = delete;
  JrnStream& operator=(const JrnStream&) = delete;

  // Opens a journal file and reads its header. Only a regular file is read: a
  // folder, a FIFO or a device is refused at once, never waited on. False
  // when the file cannot be read or is not a journal (see Error()).
  bool Open(const char* path);
  // Reads from an open file handle, from its start; the handle stays the
  // caller's. Its file pointer is left wherever the reading ends.
  bool Attach(HANDLE file);
  // Reads bytes held in memory; they must outlive the stream.
  bool OpenBytes(const uint8_t* data, size_t size);

  // The next item in file order: a whole record, a run start (`record` then
  // holds it: its offset, its type, no fields), a notice of damaged bytes
  // (reading then resumes at the record after them), or the end.
  Item Next(JrnRecord& record, JrnDamage& damage);

  bool IsJournal() const { return m_journal; }
  // Not a journal, but the start of a header that was never finished.
  bool TornHeader() const { return m_tornHeader; }
  const JrnHeader& Header() const { return m_header; }
  uint64_t HeaderBytes() const { return m_headerBytes; }
  uint64_t FileBytes() const { return m_size; }
  // After the end: the end of the last whole record (or of the header).
  uint64_t ValidBytes() const { return m_valid; }
  JrnTail Tail() const { return m_tail; }
  bool DamageFound() const { return m_damageFound; }
  const std::string& Error() const { return m_error; }

 private:
  void Reset();
  bool ReadHeader();
  // Makes bytes [offset, offset + count) available (fewer at the end of the
  // file); returns how many are, and points `bytes` at them. Offsets only
  // ever move forward.
  size_t Fill(uint64_t offset, size_t count, const uint8_t*& bytes);
  bool RecordAt(uint64_t offset, JrnRecord* record, uint64_t& length);
  bool FindMagic(uint64_t from, uint64_t& found);

  HANDLE m_file = INVALID_HANDLE_VALUE;
  bool m_ownsFile = false;
  const uint8_t* m_memory = nullptr;
  std::vector<uint8_t> m_buffer;  // file bytes from m_bufferOffset on
  size_t m_bufferHead = 0;        // bytes at the front of m_buffer no longer needed
  uint64_t m_bufferOffset = 0;    // file offset of m_buffer[m_bufferHead]
  uint64_t m_size = 0;
  uint64_t m_pos = 0;
  uint64_t m_valid = 0;
  uint64_t m_headerBytes = 0;
  uint64_t m_searchBudget = 0;  // bytes that checking candidate records may still cost
  bool m_journal = false;
  bool m_tornHeader = false;
  bool m_ended = false;
  bool m_damageFound = false;
  JrnTail m_tail = JrnTail::Clean;
  JrnHeader m_header;
  std::string m_error;
};

// A whole journal read into memory: for tests and small files.
struct JrnContents {
  bool journal = false;     // the bytes begin with a whole, valid header
  std::string error;        // why they do not, or what the reading met
  JrnHeader header;
  std::vector<JrnRecord> records;      // the records, run starts left out
  std::vector<JrnRunStart> runStarts;  // empty in a journal from before run starts
  std::vector<JrnDamage> damage;
  uint64_t headerBytes = 0;
  uint64_t validBytes = 0;  // up to the end of the last whole record
  uint64_t totalBytes = 0;
  JrnTail tail = JrnTail::Clean;
  bool tornHeader = false;  // not a journal, but the start of a header never finished
};

// Decodes journal bytes.
JrnContents JrnParse(const uint8_t* data, size_t size);

// Reads a whole journal file into memory.
class JrnReader {
 public:
  // False when the file cannot be read or is not a journal (see Error()).
  bool Open(const char* path);

  const JrnHeader& Header() const { return m_contents.header; }
  const std::vector<JrnRecord>& Records() const { return m_contents.records; }
  const std::vector<JrnRunStart>& RunStarts() const { return m_contents.runStarts; }
  const std::vector<JrnDamage>& Damage() const { return m_contents.damage; }
  uint64_t ValidBytes() const { return m_contents.validBytes; }
  uint64_t FileBytes() const { return m_contents.totalBytes; }
  JrnTail Tail() const { return m_contents.tail; }
  const std::string& Error() const { return m_contents.error; }
  const JrnContents& Contents() const { return m_contents; }

 private:
  JrnContents m_contents;
};

// Reads a whole regular file into `bytes`; false when it cannot be opened or
// read, or is no regular file.
bool JrnReadFileBytes(const char* path, std::vector<uint8_t>& bytes);
