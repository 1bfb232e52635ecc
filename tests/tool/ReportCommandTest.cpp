// qvondem-host report on journals that are damaged, torn or no regular file:
// what reaches standard output and standard error, and the exit status.
#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "host/jrn.h"
#include "journal/JrnFormat.h"
#include "journal/JrnReader.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

typedef std::vector<uint8_t> Bytes;

// Order matters: data and sizes in WriteJournal follow this table field by field. The entries
// starting with 4 receive four-byte numbers, the two starting with 0 receive UTF-16 text whose
// length changes from record to record.
const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

// Widens each char to a little-endian UTF-16 unit by adding a zero high byte, then ends the text
// with a zero unit: "V" becomes 56 00 00 00, and its size of 4 includes the terminator. This holds
// for ASCII only; a multi-byte UTF-8 character would come out as several wrong units.
Bytes Utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Each test works on a journal in its own scratch folder. The usual order is WriteJournal, then
// Records for the offsets while the file is still whole, then Read, a change to the bytes, Write,
// and Report on the result.
class ReportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() /
            ("qv-report-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
    // Kept as UTF-8, which is why Read and Write turn it back into a path with fs::u8path.
    m_journal = (m_dir / "report.jrn").u8string();
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // Records 1..count, event 104, the object "C:\\objN" and the name "V".
  void WriteJournal(uint32_t count, const std::string& object = "C:\\obj") {
    CJrnDB db;
    ASSERT_TRUE(db.Create(m_journal.c_str(), 6, kFields, 3, kIndexes, 2, 4));
    for (uint32_t i = 1; i <= count; ++i) {
      uint32_t code = 104;
      uint32_t one = 1;
      // data holds only pointers, so text and name must live until Insert returns. For record 1
      // the text "C:\obj1" has 7 characters and takes 16 bytes with its terminator.
      Bytes text = Utf16(object + std::to_string(i));
      Bytes name = Utf16("V");
      const void* data[6] = {&i, &code, &one, text.data(), &one, name.data()};
      uint32_t sizes[6] = {4, 4, 4, uint32_t(text.size()), 4, uint32_t(name.size())};
      ASSERT_EQ(db.Insert(data, sizes, 1), 0);
    }
  }
  std::vector<JrnRecord> Records() {
    JrnReader reader;
    // An EXPECT and not an ASSERT, since a fatal assertion can only stand in a function returning
    // void.
    EXPECT_TRUE(reader.Open(m_journal.c_str())) << reader.Error();
    return reader.Records();
  }
  Bytes Read() {
    // Binary mode on both sides keeps newline translation from shifting the bytes, so the offsets
    // from Records index this vector directly.
    std::ifstream in(fs::u8path(m_journal), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void Write(const Bytes& bytes) {
    // Truncation matters when the new content is shorter, as with the torn tail: the old end must
    // not survive. The stream closes on return, so the tool started next sees every byte.
    std::ofstream out(fs::u8path(m_journal), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ToolRun Report(const std::string& path, const std::string& format = "") {
    std::vector<std::string> args = {"report", path};
    // An empty format adds no argument at all, which selects the tool's default text output.
    if (!format.empty()) args.push_back(format);
    return RunTool(args, m_dir.u8string());
  }

  fs::path m_dir;
  std::string m_journal;
};

// Journal bytes built with the encoder: a run start where `objects` holds 0,
// else a record for that object number (event 104, the object "C:\\objN").
Bytes EncodedJournal(const std::vector<uint32_t>& objects) {
  Bytes bytes = jrn::EncodeHeader(6, kFields, 3, kIndexes, 2, 4);
  for (uint32_t object : objects) {
    Bytes record;
    if (object == 0) {
      record = jrn::EncodeRunStart();
    } else {
      uint32_t code = 104;
      uint32_t one = 1;
      Bytes text = Utf16("C:\\obj" + std::to_string(object));
      Bytes name = Utf16("V");
      const void* data[6] = {&object, &code, &one, text.data(), &one, name.data()};
      uint32_t sizes[6] = {4, 4, 4, uint32_t(text.size()), 4, uint32_t(name.size())};
      record.resize(jrn::RecordBytes(6, sizes));
      jrn::EncodeRecord(1, 6, data, sizes, record.size(), record.data());
    }
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// The lines of `text` that mark runs, and each one's place among the record
// lines (how many record lines come before it).
std::vector<std::pair<std::string, size_t>> RunMarks(const std::string& text) {
  std::vector<std::pair<std::string, size_t>> marks;
  size_t records = 0;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows line ends
    if (line.compare(0, 3, "---") == 0)
      marks.emplace_back(line, records);
    else if (line.find("C:\\obj") != std::string::npos)
      ++records;
  }
  return marks;
}

struct MarkCase {
  const char* name;
  std::vector<uint32_t> objects;  // 0: a run start
  std::vector<std::pair<std::string, size_t>> marks;
};

class ReportRunMarks : public ReportCommandTest, public ::testing::WithParamInterface<MarkCase> {};

// Run starts mark the runs whatever order the object numbers come in; a
// journal without them (written before they existed) gets marks guessed
// from the object numbers, and says so. JSON and CSV are the same either way.
TEST_P(ReportRunMarks, TableMarksRunsAndJsonAndCsvKeepTheirShape) {
  const MarkCase& c = GetParam();
  Write(EncodedJournal(c.objects));
  ToolRun table = Report(m_journal);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(RunMarks(table.out), c.marks) << table.out;

  std::vector<uint32_t> recordsOnly;
  for (uint32_t object : c.objects)
    if (object != 0) recordsOnly.push_back(object);
  Write(EncodedJournal(recordsOnly));
  const ToolRun oldJson = Report(m_journal, "--json");
  const ToolRun oldCsv = Report(m_journal, "--csv");
  Write(EncodedJournal(c.objects));
  EXPECT_EQ(Report(m_journal, "--json").out, oldJson.out);
  EXPECT_EQ(Report(m_journal, "--csv").out, oldCsv.out);
  EXPECT_EQ(std::count(oldCsv.out.begin(), oldCsv.out.end(), '\n'), long(recordsOnly.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Journals, ReportRunMarks,
    ::testing::Values(
        MarkCase{"OneRunOutOfOrder", {0, 3, 1, 2, 5, 4}, {{"--- run 1 ---", 0}}},
        MarkCase{"TwoRuns", {0, 2, 1, 0, 1, 2}, {{"--- run 1 ---", 0}, {"--- run 2 ---", 2}}},
        MarkCase{"OldJournalGuesses",
                 {1, 2, 3, 1, 2},
                 {{"--- run 2 (guessed from the object numbers) ---", 3}}},
        MarkCase{"OldRecordsThenARunStart",
                 {1, 2, 0, 2, 1},
                 {{"--- run 2 ---", 2}}}),
    [](const ::testing::TestParamInfo<MarkCase>& info) { return std::string(info.param.name); });

// A flipped byte in the first record: in every output the records after it
// are there, the damage is named with its offset, and the status is 2.
TEST_F(ReportCommandTest, DamagedFirstRecordIsNamedAndTheRestIsPrinted) {
  WriteJournal(3);
  std::vector<JrnRecord> records = Records();
  // Fatal, because the offsets of records 0 and 1 are used below.
  ASSERT_EQ(records.size(), 3u);
  Bytes bytes = Read();
  // XOR with a non-zero mask changes the byte whatever it held, so the damage cannot turn out to
  // be a no-op.
  bytes[size_t(records[0].offset) + 30] ^= 0x20;
  Write(bytes);
  // The whole first record counts as damaged, not just the flipped byte. With records at offsets
  // 100 and 250 the text would be "150 damaged bytes at offset 100; reading resumes at offset
  // 250".
  std::string where = std::to_string(records[1].offset - records[0].offset) +
                      " damaged bytes at offset " + std::to_string(records[0].offset) +
                      "; reading resumes at offset " + std::to_string(records[1].offset);

  struct Output {
    const char* flag;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // For JSON and CSV the expected text runs from the opening bracket or header line to the last
  // newline, so a gap or stray separator where record 1 was dropped breaks the match. JSON doubles
  // the path's backslash, CSV leaves it single.
  const Output outputs[] = {
      {"", {"C:\\obj2", "C:\\obj3", "RG_OM_INFECTED"}, {"obj1"}},
      {"--json",
       {"[\n  {\"recordType\":1,\"object\":2,\"eventCode\":104,\"eventName\":\"RG_OM_INFECTED\","
        "\"objectKind\":\"file\",\"path\":\"C:\\\\obj2\",\"value\":1,\"detail\":\"V\"},\n"
        "  {\"recordType\":1,\"object\":3,\"eventCode\":104,\"eventName\":\"RG_OM_INFECTED\","
        "\"objectKind\":\"file\",\"path\":\"C:\\\\obj3\",\"value\":1,\"detail\":\"V\"}\n]\n"},
       {"obj1"}},
      {"--csv",
       {"recordType,object,eventCode,eventName,objectKind,path,value,detail\n"
        "1,2,104,RG_OM_INFECTED,file,C:\\obj2,1,V\n1,3,104,RG_OM_INFECTED,file,C:\\obj3,1,V\n"},
       {"obj1"}},
  };
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.flag);
    ToolRun run = Report(m_journal, output.flag);
    // Status 2 is expected even though the readable records were printed, so a caller can tell a
    // partial report from a full one.
    EXPECT_EQ(run.status, 2) << run.err;
    for (const std::string& text : output.present)
      EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
    for (const std::string& text : output.absent)
      EXPECT_EQ(run.out.find(text), std::string::npos) << run.out;
    // The damage is looked for on standard error, apart from the JSON or CSV on standard output.
    EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
  }
}

// Two damaged stretches: each is named, every whole record is printed.
TEST_F(ReportCommandTest, EveryDamagedStretchIsNamed) {
  WriteJournal(6);
  std::vector<JrnRecord> records = Records();
  Bytes bytes = Read();
  // Indexes start at 0 and object names at 1: records[1] is obj2 and records[4] is obj5. The first
  // change spoils the start of a record, the second leaves the marker alone and alters the
  // content.
  bytes[size_t(records[1].offset) + 2] = 'X';  // the marker itself
  bytes[size_t(records[4].offset) + 25] ^= 1;  // inside a field
  Write(bytes);
  ToolRun run = Report(m_journal, "--csv");
  EXPECT_EQ(run.status, 2);
  // The kept records lie before, between and after the two holes, so reading has to resume twice.
  for (int kept : {1, 3, 4, 6})
    EXPECT_NE(run.out.find("C:\\obj" + std::to_string(kept) + ","), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("C:\\obj2,"), std::string::npos);
  EXPECT_EQ(run.out.find("C:\\obj5,"), std::string::npos);
  EXPECT_NE(run.err.find("at offset " + std::to_string(records[1].offset)), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("at offset " + std::to_string(records[4].offset)), std::string::npos)
      << run.err;
}

// A torn last record holding the marker's bytes is no damage: the whole
// records print, a note says the end is torn, the status is 0.
TEST_F(ReportCommandTest, TornTailWithTheMarkerIsANoteNotDamage) {
  // U+524A U+4345 in UTF-16LE are the bytes of the record marker.
  std::string marker = "\x4A\x52\x45\x43";
  WriteJournal(2);
  {
    CJrnDB db;
    // Create runs here on a journal that already holds two records and must keep them; the count
    // of 3 below depends on it.
    ASSERT_TRUE(db.Create(m_journal.c_str(), 6, kFields, 3, kIndexes, 2, 4));
    uint32_t n = 3, code = 104, one = 1;
    // Five UTF-16 units in ten bytes, with the marker's four bytes starting at byte 2. The text
    // serves as both path and detail, so a search for the marker inside the torn record can meet
    // false record starts.
    Bytes text = {'C', 0, 0x4A, 0x52, 0x45, 0x43, 'z', 0, 0, 0};
    const void* data[6] = {&n, &code, &one, text.data(), &one, text.data()};
    uint32_t sizes[6] = {4, 4, 4, uint32_t(text.size()), 4, uint32_t(text.size())};
    ASSERT_EQ(db.Insert(data, sizes, 1), 0);
  }
  std::vector<JrnRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  Bytes bytes = Read();
  // Losing the last six bytes leaves the third record begun but not finished.
  bytes.resize(bytes.size() - 6);
  Write(bytes);
  ToolRun run = Report(m_journal, "--csv");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("C:\\obj2,"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("torn"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
}

#if !defined(_WIN32)
// A FIFO with no writer, a folder and a device are refused at once.
TEST_F(ReportCommandTest, NoRegularFileIsRefusedAtOnce) {
  // All three paths could hang a tool that simply opens and reads: opening a FIFO waits for a
  // writer, and /dev/zero never ends. The .jrn endings of the first two show that the name does
  // not decide.
  std::string fifo = (m_dir / "fifo.jrn").u8string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = (m_dir / "folder.jrn").u8string();
  fs::create_directories(folder);
  for (const std::string& path : {fifo, folder, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    ToolRun run = Report(path);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
  }
}
#endif

}  // namespace
