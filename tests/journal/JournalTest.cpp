// The report journal: records written by CJrnDB and read back, appends after
// a reopen, concurrent inserts, torn and corrupt tails, hostile lengths.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "host/jrn.h"
#include "journal/JrnFormat.h"
#include "journal/JrnReader.h"
#include "tests/support/TempDir.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The report layout the component passes: six fields, three indexes, 2 and 4.
const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes Word(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 24)};
}

// Independent CRC-32 for building hostile input that passes the checksum.
uint32_t TestCrc(const Bytes& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes WithCrc(Bytes bytes) {
  Append(bytes, Word(TestCrc(bytes)));
  return bytes;
}

// A record of the six report fields: four numbers and two texts.
struct Event {
  uint32_t param1;
  uint32_t code;
  uint32_t value0;
  Bytes text0;
  uint32_t value2;
  Bytes text2;
  int type;
};

int Insert(CJrnDB& db, const Event& e) {
  const void* data[6] = {&e.param1, &e.code, &e.value0,
                         e.text0.empty() ? nullptr : e.text0.data(), &e.value2,
                         e.text2.empty() ? nullptr : e.text2.data()};
  uint32_t sizes[6] = {4, 4, 4, static_cast<uint32_t>(e.text0.size()), 4,
                       static_cast<uint32_t>(e.text2.size())};
  return db.Insert(data, sizes, e.type);
}

void ExpectRecord(const JrnRecord& r, const Event& e) {
  EXPECT_EQ(r.type, e.type);
  ASSERT_EQ(r.fields.size(), 6u);
  EXPECT_EQ(r.fields[0], Word(e.param1));
  EXPECT_EQ(r.fields[1], Word(e.code));
  EXPECT_EQ(r.fields[2], Word(e.value0));
  EXPECT_EQ(r.fields[3], e.text0);
  EXPECT_EQ(r.fields[4], Word(e.value2));
  EXPECT_EQ(r.fields[5], e.text2);
}

// "C:\a" in UTF-16 with its terminating zero.
const Bytes kPathText = {'C', 0, ':', 0, '\\', 0, 'a', 0, 0, 0};
const Bytes kNameText = {'E', 0, 0, 0};

const Event kEvents[3] = {
    {1, 104, 7, kPathText, 0, kNameText, 1},
    {2, 103, 0, {}, 0, {}, 3},
    {3, 134, 9, {0, 0}, 5, {}, 0},
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_path = m_dir.File("report.jrn");
  }
  bool Create(CJrnDB& db) { return db.Create(m_path.c_str(), 6, kFields, 3, kIndexes, 2, 4); }
  void WriteEvents(int count) {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    for (int i = 0; i < count; ++i) ASSERT_EQ(Insert(db, kEvents[i]), 0);
  }

  TempDir m_dir;
  std::string m_path;
};

TEST_F(JournalTest, RecordsAndDescriptorsRoundTrip) {
  WriteEvents(3);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str())) << reader.Error();
  const JrnHeader& h = reader.Header();
  EXPECT_EQ(h.fieldCount, 6);
  EXPECT_EQ(h.indexCount, 3);
  EXPECT_EQ(h.option1, 2);
  EXPECT_EQ(h.option2, 4);
  ASSERT_EQ(h.fields.size(), 6u);
  ASSERT_EQ(h.indexes.size(), 3u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(memcmp(h.fields[i].bytes, kFields[i].bytes, 4), 0) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(memcmp(h.indexes[i].bytes, kIndexes[i].bytes, 12), 0) << i;
  ASSERT_EQ(reader.Records().size(), 3u);
  for (int i = 0; i < 3; ++i) ExpectRecord(reader.Records()[i], kEvents[i]);
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  EXPECT_EQ(reader.ValidBytes(), reader.FileBytes());
  EXPECT_EQ(reader.FileBytes(), ReadFile(m_path).size());
}

TEST_F(JournalTest, RecordBytesAreSelfDelimitedAndChecksummed) {
  WriteEvents(1);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  Bytes file = ReadFile(m_path);
  size_t start = static_cast<size_t>(reader.Records()[0].offset);
  Bytes record(file.begin() + start, file.end());
  // magic, total length, type, field count, then size + bytes per field, CRC.
  Bytes expected = {'J', 'R', 'E', 'C'};
  Append(expected, Word(static_cast<uint32_t>(record.size())));
  Append(expected, Word(1));
  Append(expected, Word(6));
  const Event& e = kEvents[0];
  for (const Bytes& field : {Word(e.param1), Word(e.code), Word(e.value0), e.text0, Word(e.value2),
                             e.text2}) {
    Append(expected, Word(static_cast<uint32_t>(field.size())));
    Append(expected, field);
  }
  EXPECT_EQ(record, WithCrc(expected));
}

// Records of every length from the smallest to a few hundred bytes, and ones
// past a few kilobytes: each is stored byte for byte as laid out, with the
// checksum of an independent bit-at-a-time CRC-32, and reads back whole.
TEST_F(JournalTest, RecordsOfEveryLengthCarryTheirChecksum) {
  std::vector<Event> events;
  for (size_t length = 0; length <= 320; ++length) {
    Event e = {static_cast<uint32_t>(length), 104, 7, {}, 0, {}, 1};
    for (size_t i = 0; i < length; ++i) e.text0.push_back(static_cast<uint8_t>(i * 131 + length));
    events.push_back(e);
  }
  for (size_t length : {2000u, 2020u, 2100u, 70000u}) {
    Event e = {static_cast<uint32_t>(length), 105, 8, Bytes(length, 0x5A), 3, kNameText, 2};
    events.push_back(e);
  }
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    for (const Event& e : events) ASSERT_EQ(Insert(db, e), 0);
  }
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str())) << reader.Error();
  ASSERT_EQ(reader.Records().size(), events.size());
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  Bytes file = ReadFile(m_path);
  for (size_t n = 0; n < events.size(); ++n) {
    const Event& e = events[n];
    ExpectRecord(reader.Records()[n], e);
    size_t start = static_cast<size_t>(reader.Records()[n].offset);
    size_t end = n + 1 < events.size() ? static_cast<size_t>(reader.Records()[n + 1].offset)
                                       : file.size();
    Bytes expected = {'J', 'R', 'E', 'C'};
    Append(expected, Word(static_cast<uint32_t>(end - start)));
    Append(expected, Word(static_cast<uint32_t>(e.type)));
    Append(expected, Word(6));
    for (const Bytes& field : {Word(e.param1), Word(e.code), Word(e.value0), e.text0,
                               Word(e.value2), e.text2}) {
      Append(expected, Word(static_cast<uint32_t>(field.size())));
      Append(expected, field);
    }
    ASSERT_EQ(Bytes(file.begin() + start, file.begin() + end), WithCrc(expected)) << "record " << n;
  }
}

TEST_F(JournalTest, ReopeningAppendsAfterTheLastRecord) {
  WriteEvents(2);
  size_t before = ReadFile(m_path).size();
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    ASSERT_EQ(Insert(db, kEvents[2]), 0);
  }
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  ASSERT_EQ(reader.Records().size(), 3u);
  for (int i = 0; i < 3; ++i) ExpectRecord(reader.Records()[i], kEvents[i]);
  // The reopening's run start follows the last record, and its record follows that.
  ASSERT_EQ(reader.RunStarts().size(), 2u);
  EXPECT_EQ(reader.RunStarts()[1].offset, before);
  EXPECT_EQ(reader.RunStarts()[1].records, 2u);
  EXPECT_EQ(reader.Records()[2].offset, before + jrn::kRecordFixedBytes);
}

// A Create on an open database is refused and leaves it open; after Close, a
// Create opens the other file, and a Close stops the inserts.
TEST_F(JournalTest, CreateOnAnOpenDatabaseFailsAndCloseSwitchesFiles) {
  std::string other = m_dir.File("other.jrn");
  CJrnDB db;
  ASSERT_TRUE(Create(db));
  ASSERT_EQ(Insert(db, kEvents[0]), 0);
  EXPECT_FALSE(db.Create(other.c_str(), 6, kFields, 3, kIndexes, 2, 4));
  EXPECT_FALSE(Create(db));
  ASSERT_EQ(Insert(db, kEvents[1]), 0);
  db.Close();
  ASSERT_TRUE(db.Create(other.c_str(), 6, kFields, 3, kIndexes, 2, 4));
  ASSERT_EQ(Insert(db, kEvents[2]), 0);
  db.Close();
  EXPECT_EQ(Insert(db, kEvents[0]), -1);
  JrnReader first;
  JrnReader second;
  ASSERT_TRUE(first.Open(m_path.c_str()));
  ASSERT_TRUE(second.Open(other.c_str()));
  ASSERT_EQ(first.Records().size(), 2u);
  ExpectRecord(first.Records()[0], kEvents[0]);
  ExpectRecord(first.Records()[1], kEvents[1]);
  ASSERT_EQ(second.Records().size(), 1u);
  ExpectRecord(second.Records()[0], kEvents[2]);
}

TEST_F(JournalTest, TwoDatabasesOnOneFileShareItsEnd) {
  CJrnDB a;
  CJrnDB b;
  ASSERT_TRUE(Create(a));
  ASSERT_TRUE(Create(b));
  ASSERT_EQ(Insert(a, kEvents[0]), 0);
  ASSERT_EQ(Insert(b, kEvents[1]), 0);
  ASSERT_EQ(Insert(a, kEvents[2]), 0);
  a.Close();
  b.Close();
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  ASSERT_EQ(reader.Records().size(), 3u);
  for (int i = 0; i < 3; ++i) ExpectRecord(reader.Records()[i], kEvents[i]);
}

TEST_F(JournalTest, ConcurrentInsertsNeverInterleave) {
  const int kThreads = 8;
  const uint32_t kEach = 300;
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t i = 0; i < kEach; ++i) {
          // A text whose length varies, so records differ in size.
          Bytes text(2 * (1 + (i + t) % 40), static_cast<uint8_t>('a' + t));
          Event e{static_cast<uint32_t>(t), i, i * 3, text, 0, {}, t};
          EXPECT_EQ(Insert(db, e), 0);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  ASSERT_EQ(reader.Records().size(), kThreads * kEach);
  std::vector<uint32_t> next(kThreads, 0);
  for (const JrnRecord& r : reader.Records()) {
    ASSERT_EQ(r.fields.size(), 6u);
    uint32_t t = r.fields[0][0];
    ASSERT_LT(t, static_cast<uint32_t>(kThreads));
    EXPECT_EQ(r.type, static_cast<int>(t));
    EXPECT_EQ(r.fields[1], Word(next[t]));
    EXPECT_EQ(r.fields[2], Word(next[t] * 3));
    EXPECT_EQ(r.fields[3], Bytes(2 * (1 + (next[t] + t) % 40), static_cast<uint8_t>('a' + t)));
    ++next[t];
  }
}

// A crash while the last record was written leaves any prefix of it: the
// reader keeps the records before it, and a reopen cuts it off and appends.
TEST_F(JournalTest, TornLastRecordAtEveryOffset) {
  WriteEvents(3);
  Bytes whole = ReadFile(m_path);
  JrnReader full;
  ASSERT_TRUE(full.Open(m_path.c_str()));
  size_t lastStart = static_cast<size_t>(full.Records()[2].offset);
  for (size_t cut = lastStart; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(m_path, Bytes(whole.begin(), whole.begin() + cut));
    JrnReader reader;
    ASSERT_TRUE(reader.Open(m_path.c_str()));
    ASSERT_EQ(reader.Records().size(), 2u);
    EXPECT_EQ(reader.ValidBytes(), lastStart);
    EXPECT_EQ(reader.Tail(), cut == lastStart ? JrnTail::Clean : JrnTail::Torn);

    {
      CJrnDB db;
      ASSERT_TRUE(Create(db));
      ASSERT_EQ(Insert(db, kEvents[0]), 0);
    }
    JrnReader after;
    ASSERT_TRUE(after.Open(m_path.c_str()));
    ASSERT_EQ(after.Records().size(), 3u);
    ExpectRecord(after.Records()[2], kEvents[0]);
    EXPECT_EQ(after.Tail(), JrnTail::Clean);
  }
}

TEST_F(JournalTest, CorruptByteInTheLastRecordIsDroppedAndRepaired) {
  WriteEvents(3);
  Bytes bytes = ReadFile(m_path);
  JrnReader full;
  ASSERT_TRUE(full.Open(m_path.c_str()));
  size_t lastStart = static_cast<size_t>(full.Records()[2].offset);
  bytes[lastStart + 20] ^= 0x40;  // inside the last record's first field
  WriteFile(m_path, bytes);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  EXPECT_EQ(reader.Records().size(), 2u);
  EXPECT_EQ(reader.ValidBytes(), lastStart);
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    ASSERT_EQ(Insert(db, kEvents[1]), 0);
  }
  JrnReader after;
  ASSERT_TRUE(after.Open(m_path.c_str()));
  ASSERT_EQ(after.Records().size(), 3u);
  ExpectRecord(after.Records()[2], kEvents[1]);
}

// Damage with whole records after it is not a torn append: the reader names
// it and resumes at the next valid record, and a writer refuses the file
// instead of cutting records off.
TEST_F(JournalTest, CorruptMiddleRecordIsReportedAndReadingResumes) {
  WriteEvents(3);
  Bytes bytes = ReadFile(m_path);
  JrnReader full;
  ASSERT_TRUE(full.Open(m_path.c_str()));
  uint64_t second = full.Records()[1].offset;
  uint64_t third = full.Records()[2].offset;
  bytes[static_cast<size_t>(second) + 18] ^= 0x01;
  WriteFile(m_path, bytes);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  ASSERT_EQ(reader.Records().size(), 2u);
  ExpectRecord(reader.Records()[0], kEvents[0]);
  ExpectRecord(reader.Records()[1], kEvents[2]);
  EXPECT_EQ(reader.Records()[1].offset, third);
  ASSERT_EQ(reader.Damage().size(), 1u);
  EXPECT_EQ(reader.Damage()[0].offset, second);
  EXPECT_EQ(reader.Damage()[0].length, third - second);
  EXPECT_TRUE(reader.Damage()[0].resumed);
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  EXPECT_EQ(reader.ValidBytes(), bytes.size());
  CJrnDB db;
  EXPECT_FALSE(Create(db));
  EXPECT_EQ(ReadFile(m_path), bytes);
}

// Damage at every place of every record but the last: each time the reader
// names exactly that record's bytes and reads all the others.
TEST_F(JournalTest, DamageAnywhereBeforeTheLastRecordSkipsOnlyThatRecord) {
  WriteEvents(3);
  Bytes whole = ReadFile(m_path);
  JrnReader full;
  ASSERT_TRUE(full.Open(m_path.c_str()));
  for (int damaged = 0; damaged < 2; ++damaged) {
    size_t start = static_cast<size_t>(full.Records()[damaged].offset);
    size_t end = static_cast<size_t>(full.Records()[damaged + 1].offset);
    for (size_t at = start; at < end; ++at) {
      SCOPED_TRACE("record " + std::to_string(damaged) + ", byte " + std::to_string(at));
      Bytes bytes = whole;
      bytes[at] ^= 0x5A;
      JrnContents c = JrnParse(bytes.data(), bytes.size());
      ASSERT_TRUE(c.journal);
      ASSERT_EQ(c.records.size(), 2u);
      ASSERT_EQ(c.damage.size(), 1u);
      EXPECT_EQ(c.damage[0].offset, start);
      EXPECT_EQ(c.damage[0].length, end - start);
      EXPECT_EQ(c.tail, JrnTail::Clean);
      for (int i = 0, r = 0; i < 3; ++i) {
        if (i != damaged) ExpectRecord(c.records[r++], kEvents[i]);
      }
    }
  }
}

TEST_F(JournalTest, ZeroFilledTailIsTorn) {
  WriteEvents(1);
  Bytes bytes = ReadFile(m_path);
  size_t valid = bytes.size();
  bytes.resize(bytes.size() + 57, 0);
  WriteFile(m_path, bytes);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  EXPECT_EQ(reader.Records().size(), 1u);
  EXPECT_EQ(reader.Tail(), JrnTail::Torn);
  CJrnDB db;
  ASSERT_TRUE(Create(db));
  db.Close();
  // The torn bytes are gone; only the new run start follows the last record.
  const Bytes after = ReadFile(m_path);
  ASSERT_EQ(after.size(), valid + jrn::kRecordFixedBytes);
  EXPECT_EQ(Bytes(after.begin() + valid, after.end()), jrn::EncodeRunStart());
}

// Files that are not journals are refused and left as they are; an empty
// file, or a header that was never finished, becomes a new journal.
struct ExistingFile {
  const char* name;
  Bytes content;
  bool usable;
};

Bytes ValidHeader() {
  Bytes h = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
  Append(h, Word(28 + 4 + 4));
  Append(h, Word(1));
  Append(h, Word(0));
  Append(h, Word(2));
  Append(h, Word(4));
  Append(h, Bytes{4, 0, 0x11, 0});
  return WithCrc(h);
}

Bytes BadHeaderCrc() {
  Bytes h = ValidHeader();
  h.back() ^= 0xFF;
  return h;
}

class ExistingFileTest : public JournalTest, public ::testing::WithParamInterface<ExistingFile> {};

TEST_P(ExistingFileTest, CreateRefusesWhatIsNotAJournal) {
  WriteFile(m_path, GetParam().content);
  CJrnDB db;
  bool created = Create(db);
  EXPECT_EQ(created, GetParam().usable);
  if (!created) {
    EXPECT_EQ(Insert(db, kEvents[0]), -1);
    EXPECT_EQ(ReadFile(m_path), GetParam().content);
    return;
  }
  ASSERT_EQ(Insert(db, kEvents[0]), 0);
  db.Close();
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  ASSERT_EQ(reader.Records().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ExistingFileTest,
    ::testing::Values(ExistingFile{"Text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, false},
                      ExistingFile{"BadHeaderChecksum", BadHeaderCrc(), false},
                      ExistingFile{"Empty", Bytes{}, true},
                      ExistingFile{"HeaderNeverFinished", Bytes{'Q', 'V', 'J', 'R', 'N', 'L', '0', '1', 36, 0}, true},
                      ExistingFile{"ForeignLayoutJournal", ValidHeader(), true}),
    [](const ::testing::TestParamInfo<ExistingFile>& info) { return std::string(info.param.name); });

TEST_F(JournalTest, CreateRefusesImpossibleArguments) {
  CJrnDB db;
  EXPECT_FALSE(db.Create(nullptr, 6, kFields, 3, kIndexes, 2, 4));
  EXPECT_FALSE(db.Create("", 6, kFields, 3, kIndexes, 2, 4));
  EXPECT_FALSE(db.Create(m_path.c_str(), -1, kFields, 3, kIndexes, 2, 4));
  EXPECT_FALSE(db.Create(m_path.c_str(), 6, nullptr, 3, kIndexes, 2, 4));
  EXPECT_FALSE(db.Create(m_dir.File("missing/folder.jrn").c_str(), 6, kFields, 3, kIndexes, 2, 4));
}

TEST_F(JournalTest, InsertRefusesMissingOrOversizedData) {
  CJrnDB db;
  ASSERT_TRUE(Create(db));
  uint32_t word = 1;
  const void* data[6] = {&word, &word, &word, nullptr, &word, nullptr};
  uint32_t sizes[6] = {4, 4, 4, 0, 4, 0};
  EXPECT_EQ(db.Insert(nullptr, sizes, 1), -2);
  EXPECT_EQ(db.Insert(data, nullptr, 1), -2);
  sizes[3] = 2;  // a size for a null field
  EXPECT_EQ(db.Insert(data, sizes, 1), -2);
  sizes[3] = 0;
  sizes[0] = 0x7FFFFFFF;  // refused before anything is read
  EXPECT_EQ(db.Insert(data, sizes, 1), -3);
  sizes[0] = 4;
  EXPECT_EQ(db.Insert(data, sizes, 1), 0);
  db.Close();
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  EXPECT_EQ(reader.Records().size(), 1u);
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
}

TEST_F(JournalTest, ReaderReportsAMissingFile) {
  JrnReader reader;
  EXPECT_FALSE(reader.Open(m_dir.File("absent.jrn").c_str()));
  EXPECT_FALSE(reader.Error().empty());
  EXPECT_TRUE(reader.Records().empty());
}

// Headers whose lengths claim more than there is, or nonsense.
Bytes HeaderWith(uint32_t length, uint32_t fields, uint32_t indexes, size_t descriptorBytes) {
  Bytes h = {'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'};
  Append(h, Word(length));
  Append(h, Word(fields));
  Append(h, Word(indexes));
  Append(h, Word(0));
  Append(h, Word(0));
  h.resize(h.size() + descriptorBytes, 0x5A);
  return WithCrc(h);
}

struct HostileHeader {
  const char* name;
  Bytes bytes;
};

class HostileHeaderTest : public ::testing::TestWithParam<HostileHeader> {};

TEST_P(HostileHeaderTest, IsNoJournalAndNothingPastTheBytesIsRead) {
  const Bytes& b = GetParam().bytes;
  // An exact-size heap copy, so that reading past it is caught by the sanitizers.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() + 1]);
  if (!b.empty()) memcpy(copy.get(), b.data(), b.size());
  JrnContents c = JrnParse(copy.get(), b.size());
  EXPECT_FALSE(c.journal);
  EXPECT_FALSE(c.error.empty());
  EXPECT_TRUE(c.records.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HostileHeaderTest,
    ::testing::Values(HostileHeader{"HugeFieldCount", HeaderWith(36, 0x7FFFFFFF, 0, 4)},
                      HostileHeader{"NegativeIndexCount", HeaderWith(36, 1, 0xFFFFFFFF, 4)},
                      HostileHeader{"LengthClaimsMore", HeaderWith(0xFFFFFFF0, 1, 0, 4)},
                      HostileHeader{"CountsClaimMore", HeaderWith(28 + 4 * 4000 + 4, 4000, 0, 4)},
                      HostileHeader{"LengthShort", HeaderWith(20, 1, 0, 4)},
                      HostileHeader{"MagicOnly", Bytes{'Q', 'V', 'J', 'R', 'N', 'L', '0', '1'}},
                      HostileHeader{"Nothing", Bytes{}}),
    [](const ::testing::TestParamInfo<HostileHeader>& info) { return std::string(info.param.name); });

// Records whose lengths claim more than the record or the file holds.
Bytes RecordWith(uint32_t total, uint32_t count, const Bytes& body) {
  Bytes r = {'J', 'R', 'E', 'C'};
  Append(r, Word(total));
  Append(r, Word(1));
  Append(r, Word(count));
  Append(r, body);
  return WithCrc(r);
}

struct HostileRecord {
  const char* name;
  Bytes record;
};

class HostileRecordTest : public ::testing::TestWithParam<HostileRecord> {};

// Alone at the end, the bytes are a torn tail; with a valid record after
// them, they are damage and that record is read.
TEST_P(HostileRecordTest, StopsCleanlyBeforeTheRecord) {
  Bytes file = ValidHeader();
  size_t headerSize = file.size();
  Append(file, GetParam().record);
  std::unique_ptr<uint8_t[]> copy(new uint8_t[file.size()]);
  memcpy(copy.get(), file.data(), file.size());
  JrnContents c = JrnParse(copy.get(), file.size());
  ASSERT_TRUE(c.journal) << c.error;
  EXPECT_TRUE(c.records.empty());
  EXPECT_TRUE(c.damage.empty());
  EXPECT_EQ(c.validBytes, headerSize);
  EXPECT_EQ(c.tail, JrnTail::Torn);

  Bytes good = RecordWith(28, 1, Bytes{4, 0, 0, 0, 9, 8, 7, 6});
  Append(file, good);
  std::unique_ptr<uint8_t[]> more(new uint8_t[file.size()]);
  memcpy(more.get(), file.data(), file.size());
  c = JrnParse(more.get(), file.size());
  ASSERT_TRUE(c.journal) << c.error;
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.records[0].fields, std::vector<Bytes>{Bytes({9, 8, 7, 6})});
  ASSERT_EQ(c.damage.size(), 1u);
  EXPECT_EQ(c.damage[0].offset, headerSize);
  EXPECT_EQ(c.damage[0].length, GetParam().record.size());
  EXPECT_EQ(c.tail, JrnTail::Clean);
}

INSTANTIATE_TEST_SUITE_P(
    Records, HostileRecordTest,
    ::testing::Values(
        // Field size larger than the record: the CRC matches, the walk must not.
        HostileRecord{"FieldPastRecord", RecordWith(24, 1, Word(0xFFFFFFF0))},
        HostileRecord{"CountPastRecord", RecordWith(20, 0x7FFFFFFF, {})},
        HostileRecord{"TotalPastFile", RecordWith(0xFFFFFF00, 0, {})},
        HostileRecord{"TotalTooSmall", RecordWith(4, 0, {})},
        HostileRecord{"FieldsShortOfTotal", RecordWith(28, 1, Bytes{0, 0, 0, 0, 1, 2, 3, 4})},
        HostileRecord{"ThreeBytes", Bytes{'J', 'R', 'E'}},
        HostileRecord{"Garbage", Bytes{'x', 'y', 'z', 'w', 1, 2, 3, 4, 5}}),
    [](const ::testing::TestParamInfo<HostileRecord>& info) { return std::string(info.param.name); });

// A path whose UTF-16 form holds the record marker's bytes (U+524A U+4345 are
// 4A 52 45 43), and one that holds a whole plausible record start after it:
// cut anywhere inside such a last record, it is a torn tail, and the next
// open cuts it and appends.
TEST_F(JournalTest, MarkerBytesInsideATornLastRecordArePartOfTheTear) {
  Bytes marker = {'C', 0, ':', 0, 0x4A, 0x52, 0x45, 0x43, 'x', 0};
  Bytes fakeStart = {'C', 0, 0x4A, 0x52, 0x45, 0x43, 24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const Bytes& text : {marker, fakeStart}) {
    std::remove(m_path.c_str());
    {
      CJrnDB db;
      ASSERT_TRUE(Create(db));
      ASSERT_EQ(Insert(db, kEvents[0]), 0);
      ASSERT_EQ(Insert(db, Event{5, 104, 1, text, 0, text, 1}), 0);
    }
    Bytes whole = ReadFile(m_path);
    JrnReader full;
    ASSERT_TRUE(full.Open(m_path.c_str()));
    ASSERT_EQ(full.Records().size(), 2u);
    size_t lastStart = static_cast<size_t>(full.Records()[1].offset);
    for (size_t cut = lastStart + 1; cut < whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      WriteFile(m_path, Bytes(whole.begin(), whole.begin() + cut));
      JrnReader reader;
      ASSERT_TRUE(reader.Open(m_path.c_str()));
      ASSERT_EQ(reader.Records().size(), 1u);
      EXPECT_TRUE(reader.Damage().empty());
      EXPECT_EQ(reader.Tail(), JrnTail::Torn);
      {
        CJrnDB db;
        ASSERT_TRUE(Create(db)) << "a torn tail must not keep the journal from being appended to";
        ASSERT_EQ(Insert(db, kEvents[1]), 0);
      }
      JrnReader after;
      ASSERT_TRUE(after.Open(m_path.c_str()));
      ASSERT_EQ(after.Records().size(), 2u);
      ExpectRecord(after.Records()[1], kEvents[1]);
      EXPECT_EQ(after.Tail(), JrnTail::Clean);
      EXPECT_TRUE(after.Damage().empty());
    }
  }
}

// The streaming reader over a file gives what the in-memory reader gives,
// also for records and damage that straddle its read chunks.
TEST_F(JournalTest, StreamOverAFileMatchesTheWholeFileRead) {
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    for (uint32_t i = 0; i < 1500; ++i) {
      Bytes text(2 * (1 + (i * 37) % 700), static_cast<uint8_t>('a' + i % 26));
      text.push_back(0);
      text.push_back(0);
      ASSERT_EQ(Insert(db, Event{i, 104, i, text, i * 2, {}, 1}), 0);
    }
  }
  Bytes bytes = ReadFile(m_path);
  JrnContents clean = JrnParse(bytes.data(), bytes.size());
  ASSERT_EQ(clean.records.size(), 1500u);
  // Damage near the first chunk boundary and a long stretch of it later.
  for (size_t i = 65530; i < 65540; ++i) bytes[i] ^= 0xFF;
  for (size_t i = 300000; i < 300000 + 70000; ++i) bytes[i] = 'J';
  bytes.resize(bytes.size() - 7);  // and a torn end
  WriteFile(m_path, bytes);
  JrnContents expected = JrnParse(bytes.data(), bytes.size());
  ASSERT_GE(expected.damage.size(), 2u);
  ASSERT_EQ(expected.tail, JrnTail::Torn);

  JrnStream stream;
  ASSERT_TRUE(stream.Open(m_path.c_str())) << stream.Error();
  std::vector<JrnRecord> records;
  std::vector<JrnDamage> damage;
  JrnRecord record;
  JrnDamage notice;
  for (JrnStream::Item item; (item = stream.Next(record, notice)) != JrnStream::kEnd;) {
    if (item == JrnStream::kRecord) records.push_back(record);
    if (item == JrnStream::kDamage) damage.push_back(notice);
  }
  ASSERT_EQ(records.size(), expected.records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].offset, expected.records[i].offset);
    EXPECT_EQ(records[i].fields, expected.records[i].fields);
  }
  ASSERT_EQ(damage.size(), expected.damage.size());
  for (size_t i = 0; i < damage.size(); ++i) {
    EXPECT_EQ(damage[i].offset, expected.damage[i].offset);
    EXPECT_EQ(damage[i].length, expected.damage[i].length);
  }
  EXPECT_EQ(stream.Tail(), JrnTail::Torn);
  EXPECT_EQ(stream.ValidBytes(), expected.validBytes);
  EXPECT_TRUE(stream.DamageFound());
  // Every record whose bytes were not touched is still there.
  size_t kept = 0;
  for (const JrnRecord& r : clean.records) {
    uint64_t end = r.offset + 20;
    for (const Bytes& f : r.fields) end += 4 + f.size();
    bool touched = (r.offset < 65540 && end > 65530) || (r.offset < 370000 && end > 300000) ||
                   end > bytes.size();
    if (!touched) ++kept;
  }
  EXPECT_EQ(records.size(), kept);
}

// A file of nothing but false record starts, each claiming the rest of the
// file: the search past the damage gives up in bounded time, and the rest of
// the file is reported as damage.
TEST_F(JournalTest, SearchPastDamageEndsOnAFileOfFalseStarts) {
  Bytes file = ValidHeader();
  size_t header = file.size();
  const size_t kStarts = 20000;
  for (size_t i = 0; i < kStarts; ++i) {
    Append(file, Bytes{'J', 'R', 'E', 'C'});
    Append(file, Word(static_cast<uint32_t>(8 * (kStarts - i))));
  }
  JrnContents c = JrnParse(file.data(), file.size());
  ASSERT_TRUE(c.journal);
  EXPECT_TRUE(c.records.empty());
  ASSERT_EQ(c.damage.size(), 1u);
  EXPECT_EQ(c.damage[0].offset, header);
  EXPECT_EQ(c.damage[0].length, file.size() - header);
  EXPECT_FALSE(c.damage[0].resumed);
  EXPECT_EQ(c.validBytes, header);
  // A writer does not cut what it could not tell apart from records.
  WriteFile(m_path, file);
  CJrnDB db;
  EXPECT_FALSE(Create(db));
  EXPECT_EQ(ReadFile(m_path), file);
}

// Damage followed by a whole record whose marker lies anywhere around the
// ends of the blocks the search reads (64 KiB from where it starts, and from
// the file's start for the stream over a file): the search finds that record,
// the damage is named, the records after it are read, and a writer opening the
// file leaves every byte in place instead of cutting them off as a torn tail.
TEST_F(JournalTest, SearchPastDamageFindsARecordAcrossEveryBlockEnd) {
  const Bytes header = ValidHeader();
  const uint64_t start = header.size();
  const uint64_t kBlock = 64 * 1024;
  std::vector<uint64_t> ends = {kBlock, 2 * kBlock, start + 1 + kBlock, start + 1 + 2 * kBlock - 3};
  const Bytes first = RecordWith(28, 1, Bytes{4, 0, 0, 0, 1, 2, 3, 4});
  const Bytes second = RecordWith(28, 1, Bytes{4, 0, 0, 0, 5, 6, 7, 8});
  for (uint64_t end : ends) {
    for (uint64_t marker = end - 5; marker <= end + 1; ++marker) {
      SCOPED_TRACE("marker at " + std::to_string(marker) + ", block end " + std::to_string(end));
      Bytes file = header;
      file.resize(static_cast<size_t>(marker), 0xEE);  // damage: no record and no marker
      Append(file, first);
      Append(file, second);
      JrnContents c = JrnParse(file.data(), file.size());
      ASSERT_TRUE(c.journal) << c.error;
      ASSERT_EQ(c.records.size(), 2u);
      EXPECT_EQ(c.records[0].offset, marker);
      EXPECT_EQ(c.records[1].fields, std::vector<Bytes>{Bytes({5, 6, 7, 8})});
      ASSERT_EQ(c.damage.size(), 1u);
      EXPECT_EQ(c.damage[0].offset, start);
      EXPECT_EQ(c.damage[0].length, marker - start);
      EXPECT_TRUE(c.damage[0].resumed);
      EXPECT_EQ(c.tail, JrnTail::Clean);

      WriteFile(m_path, file);
      {
        JrnStream stream;
        ASSERT_TRUE(stream.Open(m_path.c_str())) << stream.Error();
        std::vector<uint64_t> offsets;
        JrnRecord record;
        JrnDamage damage;
        for (JrnStream::Item item; (item = stream.Next(record, damage)) != JrnStream::kEnd;) {
          if (item == JrnStream::kRecord) offsets.push_back(record.offset);
        }
        EXPECT_EQ(offsets, (std::vector<uint64_t>{marker, marker + first.size()}));
        EXPECT_EQ(stream.Tail(), JrnTail::Clean);
      }
      const TJrnField field = {{4, 0, 0x11, 0}};
      CJrnDB db;
      EXPECT_FALSE(db.Create(m_path.c_str(), 1, &field, 0, nullptr, 2, 4));
      db.Close();
      EXPECT_EQ(ReadFile(m_path), file);
    }
  }
}

#if !defined(_WIN32)
// What is no regular file is refused at once by the reader and the writer,
// never waited on: a FIFO with no writer, a folder, a device.
TEST_F(JournalTest, NoRegularFileIsRefusedWithoutBlocking) {
  std::string fifo = m_dir.File("fifo.jrn");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = m_dir.File("folder.jrn");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    JrnStream stream;
    EXPECT_FALSE(stream.Open(path.c_str()));
    EXPECT_NE(stream.Error().find("not a regular file"), std::string::npos) << stream.Error();
    JrnReader reader;
    EXPECT_FALSE(reader.Open(path.c_str()));
    Bytes bytes;
    EXPECT_FALSE(JrnReadFileBytes(path.c_str(), bytes));
    CJrnDB db;
    EXPECT_FALSE(db.Create(path.c_str(), 6, kFields, 3, kIndexes, 2, 4));
  }
}
#endif

}  // namespace

// Each Create writes one run start (type "JRUN", no fields) before its
// records; the six-field records themselves are untouched.
TEST_F(JournalTest, EachCreateRecordsARunStartBeforeItsRecords) {
  WriteEvents(2);
  const size_t firstEnd = ReadFile(m_path).size();
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    ASSERT_EQ(Insert(db, kEvents[2]), 0);
  }
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str())) << reader.Error();
  ASSERT_EQ(reader.Records().size(), 3u);
  for (int i = 0; i < 3; ++i) ExpectRecord(reader.Records()[i], kEvents[i]);
  ASSERT_EQ(reader.RunStarts().size(), 2u);
  EXPECT_EQ(reader.RunStarts()[0].offset, reader.Contents().headerBytes);
  EXPECT_EQ(reader.RunStarts()[0].records, 0u);
  EXPECT_EQ(reader.Records()[0].offset, reader.Contents().headerBytes + jrn::kRecordFixedBytes);
  EXPECT_EQ(reader.RunStarts()[1].offset, firstEnd);
  EXPECT_EQ(reader.RunStarts()[1].records, 2u);
  EXPECT_TRUE(reader.Damage().empty());
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);

  // The run start's bytes: magic, length 20, type, no fields, CRC.
  const Bytes file = ReadFile(m_path);
  const size_t at = static_cast<size_t>(reader.RunStarts()[0].offset);
  Bytes expected = {'J', 'R', 'E', 'C'};
  Append(expected, Word(20));
  Append(expected, Word(0x4E55524Au));
  Append(expected, Word(0));
  EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + 20), WithCrc(expected));
}

// A Create that fails (the database is already open) writes no run start.
TEST_F(JournalTest, ARefusedCreateWritesNoRunStart) {
  CJrnDB db;
  ASSERT_TRUE(Create(db));
  const size_t size = ReadFile(m_path).size();
  EXPECT_FALSE(Create(db));
  EXPECT_EQ(ReadFile(m_path).size(), size);
}

// A record of the run-start type that has fields is an ordinary record.
TEST_F(JournalTest, ARunStartTypedRecordWithFieldsIsARecord) {
  Event e = kEvents[0];
  e.type = jrn::kRunStartRecordType;
  {
    CJrnDB db;
    ASSERT_TRUE(Create(db));
    ASSERT_EQ(Insert(db, e), 0);
  }
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  ASSERT_EQ(reader.Records().size(), 1u);
  ExpectRecord(reader.Records()[0], e);
  EXPECT_EQ(reader.RunStarts().size(), 1u);
}

// A run start is cut, damaged and recovered exactly as any record: cut short
// it is a torn tail that the next Create removes; with a bad byte it is
// damage that reading resumes after.
struct RunStartHarm {
  const char* name;
  bool cut;        // cut the last run start short, else change one byte in the first
  size_t at;       // bytes kept, or the byte changed, counted from the run start
};

class RunStartHarmTest : public JournalTest, public ::testing::WithParamInterface<RunStartHarm> {};

TEST_P(RunStartHarmTest, IsTreatedAsAnyRecord) {
  const RunStartHarm& harm = GetParam();
  WriteEvents(2);
  const size_t end = ReadFile(m_path).size();
  Bytes bytes = ReadFile(m_path);
  if (harm.cut) {
    Bytes start = jrn::EncodeRunStart();
    start.resize(harm.at);
    Append(bytes, start);
  } else {
    JrnReader first;
    ASSERT_TRUE(first.Open(m_path.c_str()));
    bytes[static_cast<size_t>(first.RunStarts()[0].offset) + harm.at] ^= 0x40;
  }
  WriteFile(m_path, bytes);
  JrnReader reader;
  ASSERT_TRUE(reader.Open(m_path.c_str()));
  ASSERT_EQ(reader.Records().size(), 2u);
  for (int i = 0; i < 2; ++i) ExpectRecord(reader.Records()[i], kEvents[i]);
  if (harm.cut) {
    EXPECT_EQ(reader.RunStarts().size(), 1u);
    EXPECT_TRUE(reader.Damage().empty());
    EXPECT_EQ(reader.Tail(), JrnTail::Torn);
    EXPECT_EQ(reader.ValidBytes(), end);
    // The next open cuts the torn run start and writes a whole one.
    {
      CJrnDB db;
      ASSERT_TRUE(Create(db));
    }
    JrnReader after;
    ASSERT_TRUE(after.Open(m_path.c_str()));
    EXPECT_EQ(after.Tail(), JrnTail::Clean);
    ASSERT_EQ(after.RunStarts().size(), 2u);
    EXPECT_EQ(after.RunStarts()[1].offset, end);
    EXPECT_EQ(ReadFile(m_path).size(), end + jrn::kRecordFixedBytes);
  } else {
    EXPECT_TRUE(reader.RunStarts().empty());
    ASSERT_EQ(reader.Damage().size(), 1u);
    EXPECT_EQ(reader.Damage()[0].offset, reader.Contents().headerBytes);
    EXPECT_EQ(reader.Damage()[0].length, jrn::kRecordFixedBytes);
    EXPECT_TRUE(reader.Damage()[0].resumed);
    EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  }
}

INSTANTIATE_TEST_SUITE_P(
    RunStarts, RunStartHarmTest,
    ::testing::Values(RunStartHarm{"CutAfterItsMarker", true, 4},
                      RunStartHarm{"CutBeforeItsChecksum", true, 19},
                      RunStartHarm{"BadType", false, 8}, RunStartHarm{"BadChecksum", false, 17}),
    [](const ::testing::TestParamInfo<RunStartHarm>& info) { return info.param.name; });
