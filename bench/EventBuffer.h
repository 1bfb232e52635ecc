// The scan event the benchmarks send (an infected object: code 104, three
// items, a 60-character path), and the hand-written work that is the event
// path's physical floor: decoding the buffer in place and building the report
// record's bytes for one append.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "host/Halvic.h"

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

// The decode rules' allocations made by hand, from a framework heap object:
// the slot block of a new event (room for 3), given back when the item list
// is read (reading clears it), one slot block sized to the item count, one
// block per item, and for each text a block of twice its stated byte count,
// filled up to and including its NUL. Counts the heap calls it makes.
class FloorHeap {
 public:
  explicit FloorHeap(hOBJECT heap) : m_heap(heap) {}
  void* Alloc(uint32_t size);
  void Free(void* block);
  long Calls() const { return m_calls; }
  hOBJECT Heap() const { return m_heap; }

 private:
  hOBJECT m_heap;
  long m_calls = 0;
};

struct FloorEvent {
  uint32_t code = 0, param1 = 0, param2 = 0;
  struct Item {
    uint32_t tag;
    uint32_t value;
    uint16_t* text;
    uint32_t textBytes;  // stated, NUL included
  };
  Item** items = nullptr;
  uint32_t count = 0;
};

void FloorDecode(FloorHeap& heap, const uint8_t* buffer, uint32_t size, FloorEvent& event);
void FloorRelease(FloorHeap& heap, FloorEvent& event);

// The report filter for an event code at the default level: the record type
// when it is written, -1 when it is not.
int FloorAdmitted(uint32_t code);

// The record of a decoded event, as EncodeReportRecord makes it.
size_t FloorEncodeRecord(const FloorEvent& event, uint32_t recordType, uint8_t* out,
                         size_t capacity);
