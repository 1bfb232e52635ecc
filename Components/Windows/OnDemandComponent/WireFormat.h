// Byte layouts exchanged with the scanner and the host, and the records they
// decode into. All integers are 32-bit little-endian, packed without gaps. All
// memory comes from the module heap.
#pragma once

#include <stdint.h>

#include "platform/WideChar.h"
#include "runtime/PtrArray.h"

// Reads one 32-bit value. With fewer than 4 bytes left the value is 0 and the
// cursor moves past what is left. Returns the new position.
const uint8_t* ReadUInt32(const uint8_t* position, uint32_t& remaining, uint32_t& value);

// Number of characters before the terminating NUL of a UTF-16 text.
unsigned long WideLength(const WideChar* text);

// A length-prefixed byte block.
class ByteBlob {
 public:
  ByteBlob() = default;
  ~ByteBlob();
  ByteBlob(const ByteBlob&) = delete;
  ByteBlob& operator=(const ByteBlob&) = delete;

  // Fills the blob from the cursor. A stated length larger than what remains
  // empties the blob and consumes the rest.
  const uint8_t* Read(const uint8_t* position, uint32_t& remaining);
  // Writes length and bytes at `out`; returns the position after them.
  uint8_t* Write(uint8_t* out) const;

  // Frees the block held and takes `data` (a module-heap block or null) of `length` bytes.
  void Adopt(uint8_t* data, uint32_t length);
  // Frees the block held and takes a copy of `length` bytes.
  void Assign(const void* data, uint32_t length);
  void Clear();

  uint32_t length = 0;
  uint8_t* data = nullptr;
};

// One entry of a scan event.
class EventItem {
 public:
  EventItem() = default;
  ~EventItem();
  EventItem(const EventItem&) = delete;
  EventItem& operator=(const EventItem&) = delete;

  // Allocates an item on the module heap, and destroys one made that way.
  static EventItem* Create();
  static void Destroy(void* item);

  uint32_t tag = 0;
  uint32_t value = 0;
  WideChar* text = nullptr;  // owned, NUL-terminated, or null
};

// Reads an item's text: a 32-bit byte length L, then L bytes of UTF-16LE text
// that end with a NUL character. Never reads past what remains.
const uint8_t* ReadItemText(const uint8_t* position, uint32_t& remaining, EventItem& item);

// The items of a scan event, in buffer order. Owns them.
class EventItemArray : public PtrArray {
 public:
  // Items the list reader creates beyond the complete items a buffer can
  // hold, so that a short buffer still yields the items a record uses while a
  // huge count cannot exhaust memory.
  enum { kItemsBeyondBuffer = 8 };

  EventItemArray();

  // Reads a signed item count and that many items; see kItemsBeyondBuffer.
  const uint8_t* ReadItemList(const uint8_t* position, uint32_t& remaining);

  const EventItem* Item(unsigned long index) const {
    return static_cast<const EventItem*>(At(index));
  }
};

// A decoded scan event.
class ScanEvent {
 public:
  ScanEvent() = default;
  ScanEvent(const ScanEvent&) = delete;
  ScanEvent& operator=(const ScanEvent&) = delete;

  // Decodes a scan event buffer into this (new) event. A null buffer or a size
  // of 0 leaves it empty.
  void Decode(const void* buffer, uint32_t size);

  uint32_t code = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  EventItemArray items;
};

// The code-plus-blob unit of every custom command and reply.
class HostCommand {
 public:
  HostCommand() = default;
  HostCommand(const HostCommand&) = delete;
  HostCommand& operator=(const HostCommand&) = delete;

  // Largest payload a command buffer can carry: its size, payload + 8, must
  // fit in 32 bits.
  static const uint32_t kMaxPayload = 0xFFFFFFFFu - 8;
  // The one test of that limit, for callers that would otherwise copy a
  // payload that can never be sent.
  static bool PayloadFits(uint32_t length) { return length <= kMaxPayload; }

  // Builds the command buffer (code, payload length, payload) on the module
  // heap and stores its size. Null, with size 0, for a payload above kMaxPayload.
  uint8_t* Serialize(uint32_t& size) const;
  // Reads a reply: the code, then the payload. A reply of size 0 changes nothing.
  void Parse(const void* reply, unsigned long size);

  uint32_t code = 0;
  ByteBlob payload;
};
