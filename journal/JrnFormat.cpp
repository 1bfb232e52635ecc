/*
 * Lays out headers and records as little-endian bytes, each closed by a CRC-32 over what precedes
 * it. The header grows in a vector; a record goes into memory the caller has sized, so for a
 * record with fields RecordBytes must run first and its result be passed to EncodeRecord as the
 * total. Counts and pointers are the caller's to check beforehand.
 */
#include "journal/JrnFormat.h"

#include <string.h>

#include "journal/Crc32.h"

namespace jrn {
namespace {

void PutLE32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 24));
}

// Must come last: the sum covers what the buffer holds at the call.
void AppendCrc(std::vector<uint8_t>& out) { PutLE32(out, Crc32(out.data(), out.size())); }

}  // namespace

uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::vector<uint8_t> EncodeHeader(int fieldCount, const TJrnField* fields, int indexCount,
                                  const TJrnIndex* indexes, int option1, int option2) {
  std::vector<uint8_t> out(kHeaderMagic, kHeaderMagic + sizeof(kHeaderMagic));
  // Two fields and one index give 28 + 8 + 12 + 4 = 52, the last 4 for the CRC.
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

size_t RecordBytes(int fieldCount, const uint32_t* sizes) {
  // Summed in 64 bits so that large field sizes cannot wrap to a small total. Fields of 4 and 10
  // bytes give 20 + 8 + 14 = 42.
  uint64_t total = kRecordFixedBytes;
  for (int i = 0; i < fieldCount; ++i) total += 4ull + sizes[i];
  return total > kMaxRecordBytes ? 0 : static_cast<size_t>(total);
}

void EncodeRecord(int recordType, int fieldCount, const void* const* data, const uint32_t* sizes,
                  size_t total, uint8_t* out) {
  uint8_t* const start = out;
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
    // Most fields are 32-bit numbers: a copy of a known size is a single move.
    if (sizes[i] == 4)
      memcpy(out, data[i], 4);
    else if (sizes[i] != 0)
      memcpy(out, data[i], sizes[i]);
    out += sizes[i];
  }
  // By now out stands 4 bytes before the record's end, provided total matches the sizes; the CRC
  // fills them.
  put(Crc32(start, total - 4));
}

std::vector<uint8_t> EncodeRunStart() {
  std::vector<uint8_t> out(kRecordFixedBytes);
  EncodeRecord(kRunStartRecordType, 0, nullptr, nullptr, out.size(), out.data());
  return out;
}

}  // namespace jrn

