// The scan event the benchmarks send (an infected object: code 104, three
// items, a 60-character path), and the hand-written work that is the event
// path's physical floor: decoding the buffer in place and building the report
// record's bytes for one append.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum : uint32_t {
  kMsgScanEvent = 0x3d823b1eu,
  kEventInfected = 104,
  kPathCharacters = 60,
};

// code 104; item 0: the object's 60-character path; item 1: a value; item 2:
// the threat's name.
std::vector<uint8_t> BuildInfectedEvent();

// An event decoded in place: texts point into the buffer.
struct HandDecodedEvent {
  uint32_t code;
  uint32_t param1;
  uint32_t param2;
  uint32_t itemCount;
  struct Item {
    uint32_t tag;
    uint32_t value;
    const uint8_t* text;  // UTF-16LE with its NUL, or null
    uint32_t textBytes;
  } items[3];
};

// Reads the header and up to three items, never past `size`.
void HandDecode(const uint8_t* buffer, size_t size, HandDecodedEvent& out);

// The six-field report record of the event (param1; item 1's value; item 0's
// value and text; item 2's value and text) in the journal's record form:
// tag, length, record type, field count, six sized fields, CRC-32. Returns the
// size written.
size_t EncodeReportRecord(const HandDecodedEvent& event, uint32_t recordType, uint8_t* out,
                          size_t capacity);

uint32_t Crc32(const void* data, size_t size);
