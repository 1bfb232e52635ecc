// What the scan task sends through its message receivers, and the
// question and answer of its user requests. Header-only: the scan task writes
// these layouts and the tools read them.
//
// Scan event buffer (message SCAN_MSG_EVENT), 32-bit little-endian:
//   code, param1, param2, item count n, then n items of
//   tag, value, text size in bytes with its NUL (0: no text), UTF-16LE text.
//   param1 is the number of objects begun so far, param2 the number of
//   detections so far. Object events carry
//     item 0: tag SCAN_ITEM_OBJECT, value the object kind, text the path;
//     item 1: tag SCAN_ITEM_EVENT, value the event code again (the report keeps
//             item 1's value in the place of the code);
//     item 2 (detections, errors, objects not processed): tag SCAN_ITEM_DETAIL,
//             value the signature number or the system error number, text the
//             detection name or the reason.
//   Task events carry no items.
//
// Statistics buffer (message SCAN_MSG_STATISTICS), 44 bytes:
//   0 magic 0x31545351 ("QST1"), 4 objects scanned, 8 infected, 12 processing
//   errors, 16 deleted, 20 quarantined, 24 not processed, 28 elapsed
//   milliseconds, 32 bytes read (64-bit), 40 flags (bit 0 paused, bit 1 final).
//
// Question (the content of a request's buffer object when it is sent):
//   0 magic 0x31515651 ("QVQ1"), 4 question (SCAN_QUESTION_*), 8 object
//   number, then the path and the detection name as sized UTF-16 texts.
// Answer (what the host writes at offset 0 of that object), 8 bytes:
//   0 magic 0x31415651 ("QVA1"), 4 action (SCAN_ACTION_*).
//   An object that does not begin with the answer magic (no answer) is skipped.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "protocol/ScanWire.h"

enum : uint32_t {
  SCAN_MSG_CLASS = 0x54F442B2u,
  SCAN_MSG_EVENT = 0x3d823b1eu,
  SCAN_MSG_STATISTICS = 0xc78feb04u,
  SCAN_MSG_ASK_DISINFECT = 0x02f4d8d1u,
  SCAN_MSG_ASK_DELETE = 0x89d00ddfu,
};

enum : uint32_t {
  SCAN_EV_TASK_STARTED = 1,
  SCAN_EV_TASK_FINISHED = 2,
  SCAN_EV_TASK_PAUSED = 3,
  SCAN_EV_TASK_RESUMED = 4,
  SCAN_EV_TASK_STOPPED = 10,
  SCAN_EV_START_SCAN_OBJECT = 101,
  SCAN_EV_OK = 103,
  SCAN_EV_INFECTED = 104,
  SCAN_EV_WARNING = 105,
  SCAN_EV_SUSPICION = 106,
  SCAN_EV_ARCHIVE = 107,
  SCAN_EV_ENCRYPTED = 109,
  SCAN_EV_PASSWORD_PROTECTED = 110,
  SCAN_EV_CORRUPTED = 111,
  SCAN_EV_DELETED = 112,
  SCAN_EV_QUARANTINED = 113,
  SCAN_EV_BACKUPPED = 114,  // a copy of a detected file was made (the copy's path as detail)
  SCAN_EV_NOT_PROCESSED = 115,
  SCAN_EV_CANT_BE_DELETED = 116,
  SCAN_EV_PROCESSING_ERROR = 118,
  SCAN_EV_NOT_DISINFECTED = 119,
  SCAN_EV_NOT_QUARANTINED = 120,
  SCAN_EV_NOT_BACKUPPED = 121,  // the copy could not be made (the reason as detail)
  SCAN_EV_SKIPPED_BY_MINSIZE = 125,
};

enum : uint32_t { SCAN_ITEM_OBJECT = 1, SCAN_ITEM_EVENT = 2, SCAN_ITEM_DETAIL = 3 };

// The detail value of an RG_OM_NOTPROCESSED event for an entry that an
// exclude or include expression left out (sent only when the settings ask
// for such entries to be named, SCAN_WALK_NAME_EXCLUDED). Such an entry is
// not counted in the statistics: the user chose to leave it out. No system
// error number has this value.
enum : uint32_t { SCAN_DETAIL_EXCLUDED = 0xE0000001u };
enum : uint32_t { SCAN_OBJECT_FILE = 1, SCAN_OBJECT_FOLDER = 2, SCAN_OBJECT_LINK = 3, SCAN_OBJECT_OTHER = 4 };

enum : uint32_t {
  SCAN_STATISTICS_MAGIC = 0x31545351u,
  SCAN_STATISTICS_SIZE = 44u,
  SCAN_STAT_PAUSED = 1u,
  SCAN_STAT_FINAL = 2u,
  SCAN_QUESTION_MAGIC = 0x31515651u,
  SCAN_ANSWER_MAGIC = 0x31415651u,
  SCAN_ANSWER_SIZE = 8u,
};

enum : uint32_t { SCAN_QUESTION_DISINFECT = 1, SCAN_QUESTION_DELETE = 2 };
enum : uint32_t {
  SCAN_ACTION_SKIP = 0,
  SCAN_ACTION_DISINFECT = 1,
  SCAN_ACTION_DELETE = 2,
  SCAN_ACTION_QUARANTINE = 3,
  SCAN_ACTION_COPY = 4,  // a copy into the quarantine folder; the file stays
};

struct ScanEventItem {
  uint32_t tag = 0;
  uint32_t value = 0;
  bool hasText = false;
  std::u16string text;
};

struct ScanEventRecord {
  uint32_t code = 0;
  uint32_t param1 = 0;
  uint32_t param2 = 0;
  std::vector<ScanEventItem> items;
};

// True for the event of an entry an expression left out (SCAN_DETAIL_EXCLUDED).
inline bool IsExcludedEvent(uint32_t code, const ScanEventRecord& event) {
  return code == SCAN_EV_NOT_PROCESSED && event.items.size() > 2 && event.items[2].tag == SCAN_ITEM_DETAIL &&
         event.items[2].value == SCAN_DETAIL_EXCLUDED;
}

inline std::vector<uint8_t> EncodeScanEvent(const ScanEventRecord& event) {
  ScanByteWriter out;
  out.U32(event.code);
  out.U32(event.param1);
  out.U32(event.param2);
  out.U32(uint32_t(event.items.size()));
  for (const ScanEventItem& item : event.items) {
    out.U32(item.tag);
    out.U32(item.value);
    if (item.hasText) {
      out.SizedText(item.text);
    } else {
      out.U32(0);
    }
  }
  return out.Result();
}

// Reads what is there: a short buffer gives fewer items, never a read past
// the end. False when the buffer was shorter than its own counts claim.
inline bool DecodeScanEvent(const void* data, size_t size, ScanEventRecord& event) {
  ScanByteReader in(data, size);
  event = ScanEventRecord();
  event.code = in.U32();
  event.param1 = in.U32();
  event.param2 = in.U32();
  uint32_t count = in.U32();
  if (in.Failed()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (in.Remaining() < 12) return false;
    ScanEventItem item;
    item.tag = in.U32();
    item.value = in.U32();
    ScanByteReader peek = in;
    item.hasText = peek.U32() != 0;
    item.text = in.SizedText();
    if (in.Failed()) return false;
    event.items.push_back(item);
  }
  return true;
}

struct ScanStatistics {
  uint32_t objects = 0;
  uint32_t infected = 0;
  uint32_t errors = 0;
  uint32_t deleted = 0;
  uint32_t quarantined = 0;
  uint32_t notProcessed = 0;
  uint32_t elapsedMs = 0;
  uint64_t bytes = 0;
  uint32_t flags = 0;
};

inline std::vector<uint8_t> EncodeScanStatistics(const ScanStatistics& s) {
  ScanByteWriter out;
  out.U32(SCAN_STATISTICS_MAGIC);
  out.U32(s.objects);
  out.U32(s.infected);
  out.U32(s.errors);
  out.U32(s.deleted);
  out.U32(s.quarantined);
  out.U32(s.notProcessed);
  out.U32(s.elapsedMs);
  out.U64(s.bytes);
  out.U32(s.flags);
  return out.Result();
}

inline bool DecodeScanStatistics(const void* data, size_t size, ScanStatistics& s) {
  if (size < SCAN_STATISTICS_SIZE) return false;
  ScanByteReader in(data, size);
  if (in.U32() != SCAN_STATISTICS_MAGIC) return false;
  s.objects = in.U32();
  s.infected = in.U32();
  s.errors = in.U32();
  s.deleted = in.U32();
  s.quarantined = in.U32();
  s.notProcessed = in.U32();
  s.elapsedMs = in.U32();
  s.bytes = in.U64();
  s.flags = in.U32();
  return !in.Failed();
}

struct ScanQuestion {
  uint32_t question = 0;
  uint32_t objectNumber = 0;
  std::u16string path;
  std::u16string detection;
};

inline std::vector<uint8_t> EncodeScanQuestion(const ScanQuestion& q) {
  ScanByteWriter out;
  out.U32(SCAN_QUESTION_MAGIC);
  out.U32(q.question);
  out.U32(q.objectNumber);
  out.SizedText(q.path);
  out.SizedText(q.detection);
  return out.Result();
}

inline bool DecodeScanQuestion(const void* data, size_t size, ScanQuestion& q) {
  ScanByteReader in(data, size);
  if (in.U32() != SCAN_QUESTION_MAGIC || in.Failed()) return false;
  ScanQuestion decoded;
  decoded.question = in.U32();
  decoded.objectNumber = in.U32();
  decoded.path = in.SizedText();
  decoded.detection = in.SizedText();
  if (in.Failed()) return false;
  q = decoded;
  return true;
}

inline std::vector<uint8_t> EncodeScanAnswer(uint32_t action) {
  ScanByteWriter out;
  out.U32(SCAN_ANSWER_MAGIC);
  out.U32(action);
  return out.Result();
}

// The action an object's content asks for; SCAN_ACTION_SKIP when it holds no answer.
inline uint32_t DecodeScanAnswer(const void* data, size_t size) {
  ScanByteReader in(data, size);
  if (in.U32() != SCAN_ANSWER_MAGIC) return SCAN_ACTION_SKIP;
  uint32_t action = in.U32();
  if (in.Failed() || action > SCAN_ACTION_COPY) return SCAN_ACTION_SKIP;
  return action;
}
