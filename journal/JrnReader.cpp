/*
 * Reads journal bytes in file order, from a handle or from memory, and yields records, run starts
 * and damage one at a time. Fill hides the source behind a window that moves forward; ReadHeader
 * uses it first and sets m_journal, without which Next returns just kEnd. Next tests the current
 * position with RecordAt and, when that fails, searches with FindMagic for a later whole record:
 * finding one means damage, running out of data means a torn tail. JrnParse drains such a stream
 * into one JrnContents, which JrnReader keeps.
 */
#include "journal/JrnReader.h"

#include <string.h>

#include <algorithm>

#include "journal/Crc32.h"
#include "journal/JrnFormat.h"

namespace {

// Bytes read from a file at a time.
const size_t kChunkBytes = 64 * 1024;
// Whole-file reads (JrnReadFileBytes) stop at this size.
const DWORD kMaxFileBytes = 1024u * 1024u * 1024u;

const uint8_t kMagicBytes[4] = {'J', 'R', 'E', 'C'};

std::string OpenFailure(const char* path, DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return "no such file";
    case ERROR_PATH_NOT_FOUND: return "no such folder";
    case ERROR_SHARING_VIOLATION: return "the file is in use";
    case ERROR_ACCESS_DENIED: {
      // Opening a folder this way fails as access denied, so the attributes are needed to tell it
      // from a file without permission.
      DWORD attributes = GetFileAttributesA(path);
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "it is a folder, not a regular file";
      return "permission denied";
    }
    default: return "cannot open the file (error " + std::to_string(error) + ")";
  }
}

// A FIFO, a socket or a device is never read: it may block or never end.
HANDLE OpenRegularFile(const char* path, std::string& error) {
  if (path == nullptr || *path == '\0') {
    error = "no file name";
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = OpenFailure(path, GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  DWORD type = GetFileType(file);
  if (type != FILE_TYPE_DISK) {
    CloseHandle(file);
    error = type == FILE_TYPE_PIPE   ? "it is a FIFO or socket, not a regular file"
            : type == FILE_TYPE_CHAR ? "it is a device, not a regular file"
                                     : "it is not a regular file";
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

bool FileSize(HANDLE file, uint64_t& size) {
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return false;
  size = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

}  // namespace

JrnStream::JrnStream() = default;

JrnStream::~JrnStream() { Reset(); }

void JrnStream::Reset() {
  if (m_ownsFile && m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
  m_file = INVALID_HANDLE_VALUE;
  m_ownsFile = false;
  m_memory = nullptr;
  m_buffer.clear();
  m_buffer.shrink_to_fit();
  m_bufferHead = 0;
  m_bufferOffset = 0;
  m_size = m_pos = m_valid = m_headerBytes = m_searchBudget = 0;
  m_journal = m_tornHeader = m_ended = m_damageFound = false;
  m_tail = JrnTail::Clean;
  m_header = JrnHeader();
  m_error.clear();
}

bool JrnStream::Open(const char* path) {
  Reset();
  HANDLE file = OpenRegularFile(path, m_error);
  if (file == INVALID_HANDLE_VALUE) return false;
  if (!Attach(file)) {
    CloseHandle(file);
    return false;
  }
  // Set only after Attach, whose Reset clears the flag. On the failing path above the handle is
  // closed by hand, and the flag left false keeps Reset from closing it again.
  m_ownsFile = true;
  return m_journal;
}

// The caller keeps the handle and must hold it open while the stream reads. The pointer goes to
// the start because Fill reads on from wherever it stands; moving it in between would shift the
// data.
bool JrnStream::Attach(HANDLE file) {
  Reset();
  uint64_t size = 0;
  LONG high = 0;
  if (!FileSize(file, size) ||
      (SetFilePointer(file, 0, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
       GetLastError() != ERROR_SUCCESS)) {
    m_error = "cannot read the file";
    return false;
  }
  m_file = file;
  m_size = size;
  return ReadHeader();
}

// The bytes are not copied and must outlive the reading. Null counts as empty, which ReadHeader
// reports as a torn header.
bool JrnStream::OpenBytes(const uint8_t* data, size_t size) {
  Reset();
  m_memory = data;
  m_size = data == nullptr ? 0 : size;
  return ReadHeader();
}

// Points bytes at up to count bytes from offset and returns how many there are; fewer means the
// data ends there. The pointer holds only until the next call, which may move or regrow the
// buffer. Offsets may repeat but must not go back once a later one was asked for.
size_t JrnStream::Fill(uint64_t offset, size_t count, const uint8_t*& bytes) {
  if (offset >= m_size) {
    bytes = nullptr;
    return 0;
  }
  uint64_t available = m_size - offset;
  if (count > available) count = static_cast<size_t>(available);
  if (m_memory != nullptr) {
    bytes = m_memory + offset;
    return count;
  }
  // Drop what lies before `offset`; it is never asked for again.
  uint64_t buffered = m_buffer.size() - m_bufferHead;
  // With bytes 0 to 65535 buffered, a request at 100 moves the head by 100 and copies nothing; one
  // at 70000 drops all 65536 and then seeks.
  if (offset > m_bufferOffset) {
    uint64_t drop = std::min<uint64_t>(offset - m_bufferOffset, buffered);
    m_bufferHead += static_cast<size_t>(drop);
    m_bufferOffset += drop;
    buffered -= drop;
    if (buffered == 0) {
      // Nothing kept: the file pointer may have to skip forward.
      m_buffer.clear();
      m_bufferHead = 0;
      if (m_bufferOffset != offset) {
        LONG high = static_cast<LONG>(offset >> 32);
        DWORD low = SetFilePointer(m_file, static_cast<LONG>(offset & 0xFFFFFFFFu), &high,
                                   FILE_BEGIN);
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
          m_size = offset;  // treat the rest as absent
          bytes = nullptr;
          return 0;
        }
        m_bufferOffset = offset;
      }
    }
  }
  if (buffered < count) {
    // Move the kept bytes to the front before growing, so the buffer stays
    // near the largest request.
    if (m_bufferHead > 0) {
      m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<ptrdiff_t>(m_bufferHead));
      m_bufferHead = 0;
    }
    // Small requests read ahead: the 28 header bytes of a 1 MiB file bring in 65536. The cap by
    // what is left never falls below count, which was already cut to the file's end.
    size_t want = std::max(count, kChunkBytes);
    uint64_t left = m_size - m_bufferOffset;
    if (want > left) want = static_cast<size_t>(left);
    while (m_buffer.size() < want) {
      size_t have = m_buffer.size();
      m_buffer.resize(want);
      DWORD got = 0;
      BOOL ok = ReadFile(m_file, m_buffer.data() + have, static_cast<DWORD>(want - have), &got,
                         nullptr);
      m_buffer.resize(have + (ok ? got : 0));
      if (!ok || got == 0) {
        // The file ended early (it shrank) or cannot be read: it ends here.
        m_size = m_bufferOffset + m_buffer.size();
        break;
      }
    }
    buffered = m_buffer.size();
    if (count > buffered) count = static_cast<size_t>(buffered);
  }
  bytes = m_buffer.data() + m_bufferHead;
  return count;
}

bool JrnStream::ReadHeader() {
  using namespace jrn;
  const uint8_t* p = nullptr;
  size_t got = Fill(0, kHeaderFixedBytes, p);
  // Only the bytes present are compared, so a file holding just QVJRN is a torn header, while one
  // holding hello is no journal. An empty file compares nothing and is torn as well.
  size_t magicBytes = std::min(got, sizeof(kHeaderMagic));
  if (magicBytes > 0 && memcmp(p, kHeaderMagic, magicBytes) != 0) {
    m_error = "not a journal";
    return false;
  }
  if (got < kHeaderFixedBytes) {
    m_tornHeader = true;
    m_error = "the file ends inside the journal header";
    return false;
  }
  uint32_t headerLength = ReadLE32(p + 8);
  int32_t fieldCount = static_cast<int32_t>(ReadLE32(p + 12));
  int32_t indexCount = static_cast<int32_t>(ReadLE32(p + 16));
  int32_t option1 = static_cast<int32_t>(ReadLE32(p + 20));
  int32_t option2 = static_cast<int32_t>(ReadLE32(p + 24));
  if (fieldCount < 0 || fieldCount > kMaxDescriptors || indexCount < 0 ||
      indexCount > kMaxDescriptors) {
    m_error = "the journal header gives impossible descriptor counts";
    return false;
  }
  size_t expected = kHeaderFixedBytes + 4u * fieldCount + 12u * indexCount + 4u;
  if (headerLength != expected) {
    m_error = "the journal header length does not match its descriptor counts";
    return false;
  }
  got = Fill(0, expected, p);
  if (got < expected) {
    m_tornHeader = true;
    m_error = "the file ends inside the journal header";
    return false;
  }
  if (Crc32(p, expected - 4) != ReadLE32(p + expected - 4)) {
    m_error = "the journal header checksum does not match";
    return false;
  }
  m_journal = true;
  m_header.fieldCount = fieldCount;
  m_header.indexCount = indexCount;
  m_header.option1 = option1;
  m_header.option2 = option2;
  const uint8_t* d = p + kHeaderFixedBytes;
  for (int32_t i = 0; i < fieldCount; ++i, d += 4) {
    TJrnField field;
    memcpy(field.bytes, d, 4);
    m_header.fields.push_back(field);
  }
  for (int32_t i = 0; i < indexCount; ++i, d += 12) {
    TJrnIndex index;
    memcpy(index.bytes, d, 12);
    m_header.indexes.push_back(index);
  }
  m_headerBytes = m_pos = m_valid = expected;
  // Checking candidate records while searching past damage costs their
  // length each; a file made of false starts could otherwise take hours.
  m_searchBudget = 8 * m_size + kMaxRecordBytes;
  return true;
}

// A whole record at `offset`, within the file, with a consistent field walk
// and a matching checksum. `record` (when given) receives it.
bool JrnStream::RecordAt(uint64_t offset, JrnRecord* record, uint64_t& length) {
  using namespace jrn;
  if (offset >= m_size || m_size - offset < kRecordFixedBytes) return false;
  const uint8_t* p = nullptr;
  if (Fill(offset, 8, p) < 8 || ReadLE32(p) != kRecordMagic) return false;
  uint32_t total = ReadLE32(p + 4);
  // The length is checked before so many bytes are asked for, which keeps a false length from
  // growing the buffer past 64 MiB.
  if (total < kRecordFixedBytes || total > kMaxRecordBytes || total > m_size - offset)
    return false;
  if (Fill(offset, total, p) < total) return false;
  uint32_t count = ReadLE32(p + 12);
  // Fields of 4 and 10 bytes make a total of 42: at goes 16, 20, 24, 28, 38 and must meet end, 42
  // - 4 = 38. As at never passes end, the subtractions below cannot wrap.
  size_t at = 16;
  size_t end = total - 4;
  // Every field takes at least its 4-byte size, so the walk ends within the record.
  for (uint32_t i = 0; i < count; ++i) {
    if (end - at < 4) return false;
    uint32_t fieldSize = ReadLE32(p + at);
    at += 4;
    if (fieldSize > end - at) return false;
    at += fieldSize;
  }
  if (at != end) return false;
  // The checksum comes after the cheaper tests, as it runs over the whole record. Only when it
  // matches is record touched, so a failed try leaves the caller's one as it was.
  if (Crc32(p, total - 4) != ReadLE32(p + total - 4)) return false;
  if (record != nullptr) {
    *record = JrnRecord();
    record->offset = offset;
    record->type = static_cast<int32_t>(ReadLE32(p + 8));
    record->fields.reserve(count);
    at = 16;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t fieldSize = ReadLE32(p + at);
      at += 4;
      record->fields.emplace_back(p + at, p + at + fieldSize);
      at += fieldSize;
    }
  }
  length = total;
  return true;
}

bool JrnStream::FindMagic(uint64_t from, uint64_t& found) {
  while (from < m_size) {
    const uint8_t* p = nullptr;
    size_t got = Fill(from, kChunkBytes, p);
    if (got < 4) return false;
    // The last three starts have no room for a magic here. With 65536 bytes, starts 0 to 65532 are
    // tried and the next round begins at 65533, so a magic that straddles two chunks is still
    // found.
    const uint8_t* end = p + got - 3;
    for (const uint8_t* q = p; q < end; ++q) {
      q = static_cast<const uint8_t*>(memchr(q, kMagicBytes[0], static_cast<size_t>(end - q)));
      if (q == nullptr) break;
      if (memcmp(q, kMagicBytes, 4) == 0) {
        found = from + static_cast<uint64_t>(q - p);
        return true;
      }
    }
    from += got - 3;
  }
  return false;
}

// A call yields one item; record has meaning only for kRecord and kRunStart, damage only for
// kDamage. Once m_ended is set, further calls return kEnd.
JrnStream::Item JrnStream::Next(JrnRecord& record, JrnDamage& damage) {
  if (!m_journal || m_ended) return kEnd;
  uint64_t length = 0;
  if (m_pos >= m_size) {
    m_ended = true;
    m_valid = m_pos;
    m_tail = JrnTail::Clean;
    return kEnd;
  }
  if (RecordAt(m_pos, &record, length)) {
    m_pos += length;
    // After a gap this also steps over the damaged bytes, so m_valid marks where the last whole
    // record ends and does not count intact bytes.
    m_valid = m_pos;
    if (record.type == jrn::kRunStartRecordType && record.fields.empty()) return kRunStart;
    return kRecord;
  }
  // No record here: look for the next place where a valid one starts.
  uint64_t start = m_pos;
  uint64_t from = start + 1;
  uint64_t candidate = 0;
  while (FindMagic(from, candidate)) {
    // What checking this candidate costs: the bytes its length claims, when
    // they are within the file and the bounds of a record.
    const uint8_t* p = nullptr;
    uint64_t claimed = Fill(candidate, 8, p) == 8 ? jrn::ReadLE32(p + 4) : 0;
    uint64_t cost = claimed >= jrn::kRecordFixedBytes && claimed <= jrn::kMaxRecordBytes &&
                            claimed <= m_size - candidate
                        ? claimed
                        : 0;
    // The budget serves the whole stream and is not refilled for a new gap. A 1 MiB file starts
    // with 8 + 64 = 72 MiB: 144 false starts claiming 512 KiB each use it up, and the next one
    // with a cost ends the reading.
    if (cost > m_searchBudget) {
      m_damageFound = true;
      m_ended = true;
      m_valid = start;
      damage = JrnDamage();
      damage.offset = start;
      damage.length = m_size - start;
      damage.resumed = false;
      m_error = "a record is damaged, and the search for a valid record after it gave up";
      return kDamage;
    }
    // Only tested here; the next call returns it, since m_pos then points at it. Damage from 100
    // with a valid record at 160 is reported as offset 100, length 60.
    if (RecordAt(candidate, nullptr, length)) {
      m_damageFound = true;
      m_pos = candidate;
      damage = JrnDamage();
      damage.offset = start;
      damage.length = candidate - start;
      damage.resumed = true;
      m_error = "a record is damaged";
      return kDamage;
    }
    m_searchBudget -= cost;
    // Goes on one byte later rather than past the claimed length, because a real record may begin
    // inside it.
    from = candidate + 1;
  }
  // Nothing valid follows: an append that never finished.
  m_ended = true;
  m_valid = start;
  m_tail = JrnTail::Torn;
  if (!m_damageFound) m_error = "the last record is incomplete";
  return kEnd;
}

// Input that is no journal makes the first Next return kEnd, so it ends up with no records and the
// header's error.
JrnContents JrnParse(const uint8_t* data, size_t size) {
  JrnContents c;
  c.totalBytes = size;
  JrnStream stream;
  c.journal = stream.OpenBytes(data, size);
  c.tornHeader = stream.TornHeader();
  c.header = stream.Header();
  c.headerBytes = stream.HeaderBytes();
  JrnRecord record;
  JrnDamage damage;
  for (;;) {
    JrnStream::Item item = stream.Next(record, damage);
    if (item == JrnStream::kEnd) break;
    if (item == JrnStream::kRecord) c.records.push_back(std::move(record));
    if (item == JrnStream::kRunStart) {
      JrnRunStart start;
      start.offset = record.offset;
      // With three records read so far this is 3, the index in c.records that the first record of
      // this run will get.
      start.records = c.records.size();
      c.runStarts.push_back(start);
    }
    if (item == JrnStream::kDamage) c.damage.push_back(damage);
  }
  c.validBytes = stream.ValidBytes();
  c.tail = stream.Tail();
  c.error = stream.Error();
  return c;
}

bool JrnReadFileBytes(const char* path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::string error;
  HANDLE file = OpenRegularFile(path, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  uint64_t size = 0;
  bool ok = FileSize(file, size) && size <= kMaxFileBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(size));
    size_t done = 0;
    // The file may shrink while it is read: keep what was read.
    while (done < bytes.size()) {
      DWORD got = 0;
      if (!ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                    nullptr)) {
        ok = false;
        break;
      }
      if (got == 0) break;
      done += got;
    }
    bytes.resize(done);
  }
  CloseHandle(file);
  if (!ok) bytes.clear();
  return ok;
}

bool JrnReader::Open(const char* path) {
  m_contents = JrnContents();
  std::vector<uint8_t> bytes;
  if (!JrnReadFileBytes(path, bytes)) {
    // The failed read gives no reason, so the file is opened again as a stream just for its
    // message. A journal over 1 GiB opens there without error, and the general text is used.
    JrnStream probe;
    probe.Open(path);
    m_contents.error = probe.Error().empty() ? "cannot read the file" : probe.Error();
    return false;
  }
  m_contents = JrnParse(bytes.data(), bytes.size());
  return m_contents.journal;
}
