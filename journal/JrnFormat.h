// Encoding of the journal's header and records (layout in JrnReader.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "host/jrn.h"

namespace jrn {

const char kHeaderMagic[8] = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
const uint32_t kRecordMagic = 0x4345524Au;  // "JREC"
const size_t kHeaderFixedBytes = 28;        // magic to option 2
const size_t kRecordFixedBytes = 20;        // magic, length, type, count, CRC
// Bounds that no real journal comes near; anything beyond is not a journal.
const int32_t kMaxDescriptors = 4096;
const uint32_t kMaxRecordBytes = 64u * 1024u * 1024u;
// The record the report database writes each time a scan opens the journal:
// this type and no fields. The records the scan writes never use this type,
// and a record of this type that has fields is an ordinary record.
const int32_t kRunStartRecordType = 0x4E55524A;  // "JRUN"

std::vector<uint8_t> EncodeHeader(int fieldCount, const TJrnField* fields, int indexCount,
                                  const TJrnIndex* indexes, int option1, int option2);

// The encoded size of a record with these fields; 0 when it would pass
// kMaxRecordBytes.
size_t RecordBytes(int fieldCount, const uint32_t* sizes);

// Encodes the record into `out`; `total` is RecordBytes(fieldCount, sizes),
// the bytes written.
void EncodeRecord(int recordType, int fieldCount, const void* const* data, const uint32_t* sizes,
                  size_t total, uint8_t* out);

// A whole run-start record (kRecordFixedBytes long).
std::vector<uint8_t> EncodeRunStart();

uint32_t ReadLE32(const uint8_t* p);

}  // namespace jrn
