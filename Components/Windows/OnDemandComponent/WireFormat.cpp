// Reading and writing the bridge's byte layouts. Every read is bounded by the
// bytes that remain; no length inside a buffer moves a read past its end.
#include "Components/Windows/OnDemandComponent/WireFormat.h"

#include <string.h>

#include <new>

#include "runtime/ModuleHeap.h"

namespace {

uint32_t LoadLE32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void StoreLE32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

// Bytes every item takes on the wire at least: tag, value and text length.
const uint32_t kItemHeaderSize = 12;

}  // namespace

const uint8_t* ReadUInt32(const uint8_t* position, uint32_t& remaining, uint32_t& value) {
  if (remaining >= 4) {
    value = LoadLE32(position);
    remaining -= 4;
    return position + 4;
  }
  value = 0;
  position += remaining;
  remaining = 0;
  return position;
}

unsigned long WideLength(const WideChar* text) {
  unsigned long length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// ByteBlob

ByteBlob::~ByteBlob() { FreeQuietly(data); }

void ByteBlob::Clear() {
  uint8_t* old = data;
  data = nullptr;
  length = 0;
  MemFree(old);
}

void ByteBlob::Adopt(uint8_t* block, uint32_t size) {
  uint8_t* old = data;
  data = block;
  length = size;
  MemFree(old);
}

void ByteBlob::Assign(const void* bytes, uint32_t size) {
  if (size == 0) {
    Clear();
    return;
  }
  uint8_t* block = static_cast<uint8_t*>(MemAlloc(size));
  memcpy(block, bytes, size);
  Adopt(block, size);
}

const uint8_t* ByteBlob::Read(const uint8_t* position, uint32_t& remaining) {
  uint32_t stated = 0;
  position = ReadUInt32(position, remaining, stated);
  if (stated == 0) {
    Clear();
    return position;
  }
  if (stated <= remaining) {
    Assign(position, stated);
    remaining -= stated;
    return position + stated;
  }
  position += remaining;
  remaining = 0;
  Clear();
  return position;
}

uint8_t* ByteBlob::Write(uint8_t* out) const {
  StoreLE32(out, length);
  if (length != 0) memcpy(out + 4, data, length);
  return out + 4 + length;
}

// EventItem

EventItem::~EventItem() { FreeQuietly(text); }

EventItem* EventItem::Create() { return new (MemAlloc(sizeof(EventItem))) EventItem(); }

void EventItem::Destroy(void* item) {
  if (item == nullptr) return;
  EventItem* eventItem = static_cast<EventItem*>(item);
  eventItem->~EventItem();
  MemFree(eventItem);
}

const uint8_t* ReadItemText(const uint8_t* position, uint32_t& remaining, EventItem& item) {
  uint32_t stated = 0;
  position = ReadUInt32(position, remaining, stated);
  if (stated == 0) return position;

  if (stated > remaining || stated > 0x7FFFFFFFu) {
    // The text runs past the end: the item keeps no text and the rest is consumed.
    position += remaining;
    remaining = 0;
    WideChar* old = item.text;
    item.text = nullptr;
    MemFree(old);
    return position;
  }

  // Room for `stated` characters; at most stated / 2 whole characters lie in
  // the stated bytes, so a text without a NUL there still ends with one.
  WideChar* text = static_cast<WideChar*>(MemAlloc(2ul * stated));
  const uint32_t characters = stated / 2;
  uint32_t index = 0;
  for (; index < characters; ++index) {
    WideChar c = static_cast<WideChar>(position[2 * index] | (position[2 * index + 1] << 8));
    text[index] = c;
    if (c == 0) break;
  }
  if (index == characters) text[index] = 0;

  WideChar* old = item.text;
  item.text = text;
  MemFree(old);

  remaining -= stated;
  return position + stated;
}

// EventItemArray

EventItemArray::EventItemArray() : PtrArray(true, 1, 3, EventItem::Destroy) {}

const uint8_t* EventItemArray::ReadItemList(const uint8_t* position, uint32_t& remaining) {
  uint32_t raw = 0;
  position = ReadUInt32(position, remaining, raw);
  const int32_t count = static_cast<int32_t>(raw);
  Clear();
  if (count <= 0) return position;

  uint32_t n = static_cast<uint32_t>(count);
  const uint32_t bound = remaining / kItemHeaderSize + kItemsBeyondBuffer;
  if (n > bound) n = bound;
  // Room for all n at once: growing one slot per item would copy the slots
  // n times over, which stalls the framework's thread on a large event.
  Reserve(n);

  for (uint32_t index = 0; index < n; ++index) {
    EventItem* item = EventItem::Create();
    try {
      position = ReadUInt32(position, remaining, item->tag);
      position = ReadUInt32(position, remaining, item->value);
      position = ReadItemText(position, remaining, *item);
      Append(item);
    } catch (...) {
      EventItem::Destroy(item);
      throw;
    }
  }
  return position;
}

// ScanEvent

void ScanEvent::Decode(const void* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  uint32_t remaining = size;
  const uint8_t* position = static_cast<const uint8_t*>(buffer);
  position = ReadUInt32(position, remaining, code);
  position = ReadUInt32(position, remaining, param1);
  position = ReadUInt32(position, remaining, param2);
  items.ReadItemList(position, remaining);
}

// HostCommand

uint8_t* HostCommand::Serialize(uint32_t& size) const {
  if (!PayloadFits(payload.length)) {
    size = 0;
    return nullptr;
  }
  size = payload.length + 8;
  uint8_t* buffer = static_cast<uint8_t*>(MemAlloc(size));
  StoreLE32(buffer, code);
  payload.Write(buffer + 4);
  return buffer;
}

void HostCommand::Parse(const void* reply, unsigned long size) {
  if (size == 0 || reply == nullptr) return;
  // A reply is read only as far as a 32-bit count reaches.
  const uint64_t wide = size;
  uint32_t remaining = wide > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(wide);
  const uint8_t* position = static_cast<const uint8_t*>(reply);
  position = ReadUInt32(position, remaining, code);
  payload.Read(position, remaining);
}
