/*
 * Writes journal headers and records as little-endian bytes closed by a CRC-32, and parses a whole
 * journal image back. A record is its magic, total length, type, field count, length-prefixed
 * fields and checksum, and the total counts all of these. JrnParse checks the header, takes
 * records until one does not parse, then classifies the bytes left over. The encoders and the
 * parser repeat the same offsets and length sums, so a change of layout has to be made on both
 * sides.
 */
#include "hostsim/jrn/JrnFormat.h"

#include <string.h>

#include "hostsim/jrn/Crc32.h"
#include "hostsim/jrn/JrnReader.h"

namespace jrn {
namespace {

void PutLE32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 24));
}

// Covers what `out` holds so far, so it must be the last thing appended.
void AppendCrc(std::vector<uint8_t>& out) { PutLE32(out, Crc32(out.data(), out.size())); }

// One record at `offset`, entirely within `size` bytes and with a matching
// checksum; false otherwise. `length` is the record's total length.
bool ParseRecordAt(const uint8_t* data, size_t size, size_t offset, JrnRecord& record,
                   size_t& length) {
  // Needs offset <= size, or the subtraction wraps; the loop in JrnParse guarantees it.
  size_t remaining = size - offset;
  if (remaining < kRecordFixedBytes) return false;
  const uint8_t* p = data + offset;
  if (ReadLE32(p) != kRecordMagic) return false;
  uint32_t total = ReadLE32(p + 4);
  // These bounds come before the checksum because it reads `total` bytes: a damaged length must
  // not lead past the buffer or make total - 4 wrap.
  if (total < kRecordFixedBytes || total > remaining || total > kMaxRecordBytes) return false;
  if (Crc32(p, total - 4) != ReadLE32(p + total - 4)) return false;
  record = JrnRecord();
  record.offset = offset;
  record.type = static_cast<int32_t>(ReadLE32(p + 8));
  uint32_t count = ReadLE32(p + 12);
  size_t at = 16;
  size_t end = total - 4;
  // Every field takes at least its 4-byte size, so the loop ends within the record.
  for (uint32_t i = 0; i < count; ++i) {
    if (end - at < 4) return false;
    uint32_t fieldSize = ReadLE32(p + at);
    at += 4;
    // Compared with the room left instead of adding to `at`, so a huge size cannot overflow. With
    // fields of 3 and 0 bytes, total is 31 and end is 27, and `at` goes 16, 20, 23, 27.
    if (fieldSize > end - at) return false;
    record.fields.emplace_back(p + at, p + at + fieldSize);
    at += fieldSize;
  }
  // Bytes left after the last field reject the record even though its checksum matched.
  if (at != end) return false;
  length = total;
  return true;
}

bool AllZero(const uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Tries each byte offset, as records are not padded to any alignment.
bool ContainsRecordMagic(const uint8_t* p, size_t size) {
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (ReadLE32(p + i) == kRecordMagic) return true;
  }
  return false;
}

// What the bytes after the last whole record are. A torn tail is what one
// unfinished append leaves: a prefix of a record, a record of the right length
// whose content never reached the disk, or zeros. Anything else is corrupt,
// and a writer must not cut it off.
JrnTail ClassifyTail(const uint8_t* p, size_t remaining) {
  if (remaining == 0) return JrnTail::Clean;
  if (AllZero(p, remaining)) return JrnTail::Torn;
  // The magic in file order, so that a tail shorter than 4 bytes can be compared as a prefix.
  uint8_t magic[4] = {static_cast<uint8_t>(kRecordMagic), static_cast<uint8_t>(kRecordMagic >> 8),
                      static_cast<uint8_t>(kRecordMagic >> 16),
                      static_cast<uint8_t>(kRecordMagic >> 24)};
  // Too short to hold the length field: 2 bytes are compared as 2, and 6 bytes only on their first
  // 4.
  if (remaining < 8) return memcmp(p, magic, remaining < 4 ? remaining : 4) == 0 ? JrnTail::Torn
                                                                                 : JrnTail::Corrupt;
  if (memcmp(p, magic, 4) != 0) return JrnTail::Corrupt;
  uint32_t total = ReadLE32(p + 4);
  if (total < kRecordFixedBytes || total > kMaxRecordBytes) return JrnTail::Corrupt;
  // A total of 40 with 100 bytes left is corrupt; a total of 100 with 40 left goes on to the next
  // check.
  if (total < remaining) return JrnTail::Corrupt;  // more bytes follow a broken record
  // The search starts after the tail's own magic. Field bytes that happen to equal the magic count
  // as well, so a doubtful tail is kept rather than cut.
  if (ContainsRecordMagic(p + 4, remaining - 4)) return JrnTail::Corrupt;
  return JrnTail::Torn;
}

}  // namespace

uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::vector<uint8_t> EncodeHeader(int fieldCount, const TJrnField* fields, int indexCount,
                                  const TJrnIndex* indexes, int option1, int option2) {
  std::vector<uint8_t> out(kHeaderMagic, kHeaderMagic + sizeof(kHeaderMagic));
  // Must agree with `expected` in JrnParse: 2 fields and 1 index add 8 + 12 + 4 = 24 bytes to the
  // fixed part.
  uint32_t length = static_cast<uint32_t>(kHeaderFixedBytes + 4 * fieldCount + 12 * indexCount + 4);
  PutLE32(out, length);
  PutLE32(out, static_cast<uint32_t>(fieldCount));
  PutLE32(out, static_cast<uint32_t>(indexCount));
  PutLE32(out, static_cast<uint32_t>(option1));
  PutLE32(out, static_cast<uint32_t>(option2));
  for (int i = 0; i < fieldCount; ++i) out.insert(out.end(), fields[i].bytes, fields[i].bytes + 4);
  for (int i = 0; i < indexCount; ++i)
    out.insert(out.end(), indexes[i].bytes, indexes[i].bytes + 12);
  AppendCrc(out);
  return out;
}

bool EncodeRecord(int recordType, int fieldCount, const void* const* data, const uint32_t* sizes,
                  std::vector<uint8_t>& record) {
  // Summed in 64 bits, since a few large sizes would wrap 32 bits and pass the limit. On false,
  // `record` is left as it was.
  uint64_t total = kRecordFixedBytes;
  for (int i = 0; i < fieldCount; ++i) total += 4ull + sizes[i];
  if (total > kMaxRecordBytes) return false;
  // Sized once and filled in place: one allocation, no per-byte growth checks.
  record.resize(static_cast<size_t>(total));
  uint8_t* out = record.data();
  auto put = [&out](uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
    out += 4;
  };
  put(kRecordMagic);
  put(static_cast<uint32_t>(total));
  put(static_cast<uint32_t>(recordType));
  put(static_cast<uint32_t>(fieldCount));
  for (int i = 0; i < fieldCount; ++i) {
    put(sizes[i]);
    // A field of size 0 may have a null pointer, which memcpy must not be given.
    if (sizes[i] != 0) memcpy(out, data[i], sizes[i]);
    out += sizes[i];
  }
  // Goes last, over all the bytes before it.
  put(Crc32(record.data(), static_cast<size_t>(total) - 4));
  return true;
}

}  // namespace jrn

JRN_API JrnContents JrnParse(const uint8_t* data, size_t size) {
  using namespace jrn;
  JrnContents c;
  c.totalBytes = size;
  if (data == nullptr) size = 0;
  // Only the bytes present are compared, so an empty file or a 3-byte prefix of the magic is
  // reported as a torn header, not as a foreign file.
  size_t magicBytes = size < sizeof(kHeaderMagic) ? size : sizeof(kHeaderMagic);
  if (memcmp(data == nullptr ? "" : reinterpret_cast<const char*>(data), kHeaderMagic,
             magicBytes) != 0) {
    c.error = "not a journal";
    return c;
  }
  if (size < kHeaderFixedBytes) {
    c.tornHeader = true;
    c.error = "the file ends inside the journal header";
    return c;
  }
  uint32_t headerLength = ReadLE32(data + 8);
  int32_t fieldCount = static_cast<int32_t>(ReadLE32(data + 12));
  int32_t indexCount = static_cast<int32_t>(ReadLE32(data + 16));
  // Checked before the counts enter the unsigned length sum, where a negative one would wrap.
  if (fieldCount < 0 || fieldCount > kMaxDescriptors || indexCount < 0 ||
      indexCount > kMaxDescriptors) {
    c.error = "the journal header gives impossible descriptor counts";
    return c;
  }
  size_t expected = kHeaderFixedBytes + 4u * fieldCount + 12u * indexCount + 4u;
  // Comes before the size check, so a wrong length is reported as a mismatch and not as a torn
  // header.
  if (headerLength != expected) {
    c.error = "the journal header length does not match its descriptor counts";
    return c;
  }
  if (size < expected) {
    c.tornHeader = true;
    c.error = "the file ends inside the journal header";
    return c;
  }
  if (Crc32(data, expected - 4) != ReadLE32(data + expected - 4)) {
    c.error = "the journal header checksum does not match";
    return c;
  }
  // Set only once the header checksum matches; the returns above leave it unset.
  c.journal = true;
  c.header.fieldCount = fieldCount;
  c.header.indexCount = indexCount;
  c.header.option1 = static_cast<int32_t>(ReadLE32(data + 20));
  c.header.option2 = static_cast<int32_t>(ReadLE32(data + 24));
  const uint8_t* p = data + kHeaderFixedBytes;
  for (int32_t i = 0; i < fieldCount; ++i, p += 4) {
    TJrnField field;
    memcpy(field.bytes, p, 4);
    c.header.fields.push_back(field);
  }
  for (int32_t i = 0; i < indexCount; ++i, p += 12) {
    TJrnIndex index;
    memcpy(index.bytes, p, 12);
    c.header.indexes.push_back(index);
  }
  c.headerBytes = expected;
  size_t offset = expected;
  // Stops at the first record that does not parse, without searching for a later one. Each parsed
  // length is at least kRecordFixedBytes, so the offset always advances.
  while (offset < size) {
    JrnRecord record;
    size_t length = 0;
    if (!ParseRecordAt(data, size, offset, record, length)) break;
    c.records.push_back(std::move(record));
    offset += length;
  }
  // The end of the last whole record, counted from the start of the file with the header included;
  // a torn tail begins here.
  c.validBytes = offset;
  c.tail = ClassifyTail(data + offset, size - offset);
  if (c.tail == JrnTail::Torn) c.error = "the last record is incomplete";
  if (c.tail == JrnTail::Corrupt) c.error = "a record is damaged";
  return c;
}
