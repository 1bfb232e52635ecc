// The report journal reader on arbitrary file bytes: it never reads outside
// them; records and damage notices come in file order without overlapping,
// each damage notice followed by a record; and reading exactly the valid
// bytes again gives the same records and damage with a clean tail (so a torn
// tail never hides or invents a record).
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/FuzzSupport.h"
#include "journal/JrnFormat.h"
#include "journal/JrnReader.h"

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
  // Records, run starts and damage tile the bytes from the header to the
  // valid end.
  uint64_t at = contents.headerBytes;
  size_t d = 0;
  size_t r = 0;
  size_t index = 0;
  // Run starts (20 bytes each) and damage that come before record `before`.
  auto skip = [&](size_t before) {
    for (;;) {
      if (r < contents.runStarts.size() && contents.runStarts[r].offset == at &&
          contents.runStarts[r].records == before) {
        at += 20;
        ++r;
      } else if (d < contents.damage.size() && contents.damage[d].offset == at &&
                 contents.damage[d].resumed) {
        FUZZ_CHECK(contents.damage[d].length > 0);
        at += contents.damage[d].length;
        ++d;
      } else {
        return;
      }
    }
  };
  for (const JrnRecord& record : contents.records) {
    skip(index++);
    FUZZ_CHECK(record.type != jrn::kRunStartRecordType || !record.fields.empty());
    uint64_t length = 20;
    for (const std::vector<uint8_t>& field : record.fields) length += 4 + field.size();
    at += length;
  }
  skip(contents.records.size());
  FUZZ_CHECK(r == contents.runStarts.size());
  if (d < contents.damage.size()) {
    // Only a search that gave up ends with damage and no record after it.
    FUZZ_CHECK(d + 1 == contents.damage.size());
    FUZZ_CHECK(!contents.damage[d].resumed);
    FUZZ_CHECK(contents.damage[d].offset == at);
    FUZZ_CHECK(contents.damage[d].offset + contents.damage[d].length == size);
  } else {
    FUZZ_CHECK(at == contents.validBytes);
  }
  if (contents.tail == JrnTail::Clean && d == contents.damage.size())
    FUZZ_CHECK(contents.validBytes == size);

  // The valid part on its own reads back the same, with nothing after it.
  std::vector<uint8_t> valid(data, data + contents.validBytes);
  JrnContents again = JrnParse(valid.empty() ? nullptr : valid.data(), valid.size());
  FUZZ_CHECK(again.journal);
  FUZZ_CHECK(again.tail == JrnTail::Clean);
  FUZZ_CHECK(again.validBytes == contents.validBytes);
  FUZZ_CHECK(SameRecords(again.records, contents.records));
  FUZZ_CHECK(again.runStarts.size() == contents.runStarts.size());
  for (size_t i = 0; i < again.runStarts.size(); ++i) {
    FUZZ_CHECK(again.runStarts[i].offset == contents.runStarts[i].offset);
    FUZZ_CHECK(again.runStarts[i].records == contents.runStarts[i].records);
  }
  if (contents.damage.empty() || contents.damage.back().resumed) {
    FUZZ_CHECK(again.damage.size() == contents.damage.size());
    for (size_t i = 0; i < again.damage.size(); ++i) {
      FUZZ_CHECK(again.damage[i].offset == contents.damage[i].offset);
      FUZZ_CHECK(again.damage[i].length == contents.damage[i].length);
    }
  }
  return 0;
}
