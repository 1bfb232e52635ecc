/*
 * Builds a sample scan event, decodes such buffers and encodes the result as a checksummed report
 * record. A buffer holds code, two parameters and an item count, then items of tag, value, byte
 * length and text. HandDecode points into the buffer, while FloorDecode copies into blocks from a
 * FloorHeap that counts its calls and needs a matching FloorRelease. FloorEncodeRecord flattens
 * the copied form and passes it to EncodeReportRecord, so both forms share one record layout.
 */
#include "bench/EventBuffer.h"

#include <string.h>

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The length is in bytes and includes the terminator: "ab" gives 6, then 61 00 62 00 00 00. Each
// byte is widened with a zero, which suits ASCII alone.
void PutText(std::vector<uint8_t>& out, const char* ascii) {
  size_t length = strlen(ascii);
  PutU32(out, static_cast<uint32_t>(2 * length + 2));
  for (size_t i = 0; i <= length; ++i) {
    out.push_back(static_cast<uint8_t>(ascii[i]));
    out.push_back(0);
  }
}

// Moves the cursor and the remaining count together. With fewer than 4 bytes left it consumes them
// and returns 0, so later reads give 0 too and a truncated buffer decodes as zeros.
uint32_t GetU32(const uint8_t*& at, size_t& remaining) {
  if (remaining < 4) {
    at += remaining;
    remaining = 0;
    return 0;
  }
  uint32_t value = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                   static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  at += 4;
  remaining -= 4;
  return value;
}

// Slice-by-8 tables of the reflected CRC-32 (polynomial 0xEDB88320).
struct CrcTables {
  // t[0] advances the checksum by one byte; t[s][i] is the effect of byte i followed by s zero
  // bytes.
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    // A second pass, because each entry looks up t[0] at an arbitrary index and needs that table
    // complete.
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};
const CrcTables kCrc;

// The journal's record tag.
const uint32_t kRecordMagic = 0x4345524Au;

}  // namespace

// The buffer comes to 206 bytes: 16 of header, 134 for the object (12 + 122 of text), 12 for the
// verdict and 44 for the threat (12 + 32).
std::vector<uint8_t> BuildInfectedEvent() {
  // 60 characters.
  const char* path = "C:\\Users\\Public\\Documents\\Downloads\\archive\\2004\\eicar_c.com";
  std::vector<uint8_t> out;
  PutU32(out, kEventInfected);
  PutU32(out, 7);    // param1
  PutU32(out, 0);    // param2
  PutU32(out, 3);    // items
  PutU32(out, 1);    // item 0: the object
  PutU32(out, 0x20);
  PutText(out, path);
  PutU32(out, 2);    // item 1: the verdict value
  PutU32(out, 104);
  PutU32(out, 0);
  PutU32(out, 3);    // item 2: the threat
  PutU32(out, 1);
  PutText(out, "EICAR-Test-File");
  return out;
}

// Allocates nothing: the text pointers refer to the buffer, which must outlive the result.
// itemCount keeps the buffer's count even above 3, though just the first three items are stored.
void HandDecode(const uint8_t* buffer, size_t size, HandDecodedEvent& out) {
  const uint8_t* at = buffer;
  size_t remaining = buffer ? size : 0;
  out.code = GetU32(at, remaining);
  out.param1 = GetU32(at, remaining);
  out.param2 = GetU32(at, remaining);
  int32_t count = static_cast<int32_t>(GetU32(at, remaining));
  // The count is read as signed, so 0xFFFFFFFF is -1 and means no items.
  out.itemCount = count > 0 ? static_cast<uint32_t>(count) : 0;
  for (uint32_t i = 0; i < 3; ++i) {
    HandDecodedEvent::Item& item = out.items[i];
    item.tag = item.value = 0;
    item.text = nullptr;
    item.textBytes = 0;
    // Continues rather than breaks, so that the unused slots are cleared as well.
    if (i >= out.itemCount) continue;
    item.tag = GetU32(at, remaining);
    item.value = GetU32(at, remaining);
    uint32_t bytes = GetU32(at, remaining);
    // A length larger than the rest of the buffer leaves the text null and the cursor where it is.
    if (bytes != 0 && bytes <= remaining) {
      item.text = at;
      item.textBytes = bytes;
      at += bytes;
      remaining -= bytes;
    }
  }
}

size_t EncodeReportRecord(const HandDecodedEvent& event, uint32_t recordType, uint8_t* out,
                          size_t capacity) {
  uint32_t zero = 0;
  // The second field is the second item's value, or the event code when there are fewer than two
  // items.
  const void* data[6] = {&event.param1, event.itemCount >= 2 ? &event.items[1].value : &event.code,
                         &event.items[0].value, event.items[0].text,
                         &event.items[2].value, event.items[2].text};
  uint32_t sizes[6] = {4, 4, 4, event.items[0].textBytes, 4, event.items[2].textBytes};
  if (event.itemCount < 1) data[2] = &zero;
  if (event.itemCount < 3) data[4] = &zero;
  size_t total = 4 + 4 + 4 + 4 + 4;  // magic, length, type, field count, checksum
  // Each field costs 4 bytes of length plus its data. The sample event gives 20 + 32 for the four
  // numbers + 126 for the path + 36 for the threat name = 214.
  for (uint32_t s : sizes) total += 4 + s;
  // Tested before the first write, so a result of 0 leaves the output untouched.
  if (total > capacity) return 0;
  uint8_t* at = out;
  auto put = [&at](uint32_t value) {
    memcpy(at, &value, 4);
    at += 4;
  };
  put(kRecordMagic);
  put(static_cast<uint32_t>(total));
  put(recordType);
  put(6);
  for (int i = 0; i < 6; ++i) {
    put(sizes[i]);
    // An absent text is a null pointer with size 0, which must not reach memcpy.
    if (sizes[i]) memcpy(at, data[i], sizes[i]);
    at += sizes[i];
  }
  // Covers all bytes before it, including the length word, which already counts these last 4
  // bytes.
  put(Crc32(out, static_cast<size_t>(at - out)));
  return static_cast<size_t>(at - out);
}

uint32_t Crc32(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  // Eight bytes a step: the first byte has seven after it and so uses t[7], the last uses t[0].
  // The word loads rely on a little-endian host. The bytewise loop takes the remaining 0 to 7, and
  // empty input gives 0.
  while (size >= 8) {
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
          kCrc.t[4][lo >> 24] ^ kCrc.t[3][hi & 0xFF] ^ kCrc.t[2][(hi >> 8) & 0xFF] ^
          kCrc.t[1][(hi >> 16) & 0xFF] ^ kCrc.t[0][hi >> 24];
    p += 8;
    size -= 8;
  }
  while (size--) crc = kCrc.t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void* FloorHeap::Alloc(uint32_t size) {
  void* block = nullptr;
  ++m_calls;
  HeapIface(m_heap)->HeapAllocMem(m_heap, &block, size);
  return block;
}

void FloorHeap::Free(void* block) {
  // Null is not counted, so releasing an item without text adds nothing to the heap calls that the
  // benchmark compares.
  if (!block) return;
  ++m_calls;
  HeapIface(m_heap)->HeapFreeMem(m_heap, block);
}

// The sample event costs 8 calls here: the slot block allocated, freed and allocated again, three
// items and two texts. FloorRelease adds 6, making 14 per event. The old contents of event are
// overwritten, so it must hold no blocks on entry.
void FloorDecode(FloorHeap& heap, const uint8_t* buffer, uint32_t size, FloorEvent& event) {
  event = FloorEvent();
  const uint8_t* at = buffer;
  size_t remaining = buffer ? size : 0;
  uint32_t capacity = 3;
  event.items = static_cast<FloorEvent::Item**>(heap.Alloc(capacity * sizeof(FloorEvent::Item*)));
  // An empty buffer leaves the first slot block in event, for FloorRelease to give back.
  if (remaining == 0) return;
  event.code = GetU32(at, remaining);
  event.param1 = GetU32(at, remaining);
  event.param2 = GetU32(at, remaining);
  int32_t count = static_cast<int32_t>(GetU32(at, remaining));
  // Reading the list clears it, which gives the slot block back; the items
  // then take one block sized to their count.
  heap.Free(event.items);
  event.items = nullptr;
  capacity = 0;
  if (count > 0) {
    // An item takes at least 12 bytes, so the rest of the buffer limits the slots: a count of 1000
    // with 190 bytes left gets 15.
    capacity = static_cast<uint32_t>(count) < remaining / 12 ? static_cast<uint32_t>(count)
                                                              : static_cast<uint32_t>(remaining / 12);
    if (capacity > 0)
      event.items = static_cast<FloorEvent::Item**>(heap.Alloc(capacity * sizeof(FloorEvent::Item*)));
  }
  // Long texts can use up the buffer before the slots are filled, so event.count may end below
  // capacity.
  for (uint32_t i = 0; i < capacity && remaining >= 12; ++i) {
    FloorEvent::Item* item = static_cast<FloorEvent::Item*>(heap.Alloc(sizeof(FloorEvent::Item)));
    item->tag = GetU32(at, remaining);
    item->value = GetU32(at, remaining);
    item->text = nullptr;
    item->textBytes = GetU32(at, remaining);
    if (item->textBytes != 0 && item->textBytes <= remaining) {
      // Twice the byte length leaves room for a terminator even when the source has none.
      item->text = static_cast<uint16_t*>(heap.Alloc(2 * item->textBytes));
      uint32_t characters = item->textBytes / 2, k = 0;
      for (; k < characters; ++k) {
        item->text[k] = static_cast<uint16_t>(at[2 * k] | at[2 * k + 1] << 8);
        // The copy ends at the first zero, but the cursor still moves past the whole stated
        // length.
        if (item->text[k] == 0) break;
      }
      // FloorEncodeRecord measures the text by looking for this zero.
      if (k == characters) item->text[k] = 0;
      at += item->textBytes;
      remaining -= item->textBytes;
    } else {
      item->textBytes = 0;
    }
    event.items[event.count++] = item;
  }
}

// The text goes before the item that holds its pointer. The reset at the end makes a repeated
// release do nothing.
void FloorRelease(FloorHeap& heap, FloorEvent& event) {
  for (uint32_t i = 0; i < event.count; ++i) {
    heap.Free(event.items[i]->text);
    heap.Free(event.items[i]);
  }
  heap.Free(event.items);
  event = FloorEvent();
}

// Returns the record type, or -1 for a code that gets no record.
int FloorAdmitted(uint32_t code) {
  // The codes written at the default report level, all with record type 1.
  static const uint32_t kAdmitted[] = {104, 105, 106, 110, 112, 113, 116, 117,
                                       118, 119, 120, 126, 128, 131, 132, 133};
  for (uint32_t admitted : kAdmitted) {
    if (admitted == code) return 1;
  }
  return -1;
}

// Text length is measured again up to the first zero, terminator included, so the 60-character
// path gives 122 bytes. The flat form borrows the event's text, so encode before FloorRelease.
// Items after the third are left out.
size_t FloorEncodeRecord(const FloorEvent& event, uint32_t recordType, uint8_t* out,
                         size_t capacity) {
  HandDecodedEvent flat;
  flat.code = event.code;
  flat.param1 = event.param1;
  flat.param2 = event.param2;
  flat.itemCount = event.count;
  for (uint32_t i = 0; i < 3; ++i) {
    HandDecodedEvent::Item& item = flat.items[i];
    item.tag = item.value = 0;
    item.text = nullptr;
    item.textBytes = 0;
    if (i >= event.count) continue;
    item.tag = event.items[i]->tag;
    item.value = event.items[i]->value;
    if (event.items[i]->text) {
      uint32_t k = 0;
      while (event.items[i]->text[k]) ++k;
      item.text = reinterpret_cast<const uint8_t*>(event.items[i]->text);
      item.textBytes = 2 * (k + 1);
    }
  }
  return EncodeReportRecord(flat, recordType, out, capacity);
}
