// The report journal reader on arbitrary file bytes: it never reads outside
// them, what it calls valid is the header and whole records in file order,
// and reading exactly those valid bytes again gives the same records with a
// clean tail (so a torn or corrupt tail never hides or invents a record).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "hostsim/jrn/JrnReader.h"

static bool SameRecords(const std::vector<JrnRecord>& a, const std::vector<JrnRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].offset != b[i].offset || a[i].fields != b[i].fields)
      return false;
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JrnContents contents = JrnParse(size == 0 ? nullptr : data, size);

  FUZZ_CHECK(contents.totalBytes == size);
  FUZZ_CHECK(contents.validBytes <= contents.totalBytes);
  if (!contents.journal) {
    FUZZ_CHECK(contents.records.empty());
    return 0;
  }
  FUZZ_CHECK(contents.headerBytes <= contents.validBytes);
  FUZZ_CHECK(contents.header.fields.size() == size_t(contents.header.fieldCount));
  FUZZ_CHECK(contents.header.indexes.size() == size_t(contents.header.indexCount));
  uint64_t previous = 0;
  for (const JrnRecord& record : contents.records) {
    FUZZ_CHECK(record.offset >= contents.headerBytes);
    FUZZ_CHECK(record.offset < contents.validBytes);
    FUZZ_CHECK(record.offset >= previous);
    previous = record.offset + 1;
    uint64_t bytes = 0;
    for (const std::vector<uint8_t>& field : record.fields) bytes += field.size();
    FUZZ_CHECK(bytes <= contents.validBytes - record.offset);
  }
  if (contents.tail == JrnTail::Clean) FUZZ_CHECK(contents.validBytes == size);

  // The valid part on its own reads back the same, with nothing after it.
  std::vector<uint8_t> valid(data, data + contents.validBytes);
  JrnContents again = JrnParse(valid.empty() ? nullptr : valid.data(), valid.size());
  FUZZ_CHECK(again.journal);
  FUZZ_CHECK(again.tail == JrnTail::Clean);
  FUZZ_CHECK(again.validBytes == contents.validBytes);
  FUZZ_CHECK(SameRecords(again.records, contents.records));
  return 0;
}
