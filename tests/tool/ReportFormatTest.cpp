// The report command's formats: JSON, CSV and the table.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/JrnReader.h"
#include "tools/qvondem-host/ReportFormat.h"

namespace {

// Builds journal records in memory, with no journal file or tool process, and checks the exact
// text or layout that FormatReport makes of them. Small helpers encode numbers and strings into
// the little-endian byte fields that a record holds. The JSON and CSV tests share one set of
// sample records, so both formats are held to the same data, including a malformed record. The
// table test builds its own records, splits the output into lines and sorts them into run marks,
// details and records.
std::vector<uint8_t> U32Bytes(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// UTF-16LE with a two-byte terminator: u"/a" becomes 2F 00 61 00 00 00. Empty text still gives two
// zero bytes, which is not the same as an empty field.
std::vector<uint8_t> TextBytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Object 2 comes before object 1, so the expected texts also show that records keep the order
// given.
std::vector<JrnRecord> SampleRecords() {
  JrnRecord infected;
  infected.type = 3;
  infected.fields = {U32Bytes(2), U32Bytes(104), U32Bytes(1), TextBytes(u"/s/\"e\".com"), U32Bytes(1),
                     TextBytes(u"EICAR-Test-File")};
  JrnRecord ok;
  ok.type = 1;
  // The empty last field is an absent detail: null in JSON, nothing after the last comma in CSV.
  ok.fields = {U32Bytes(1), U32Bytes(103), U32Bytes(1), TextBytes(u"/s/a,b.txt"), U32Bytes(0), {}};
  JrnRecord odd;  // fields that are not what the component writes
  odd.type = 0;
  // The object field has two bytes instead of four and reads as null; the four fields after the
  // code are absent and read as null too.
  odd.fields = {{1, 2}, U32Bytes(134)};
  return {infected, ok, odd};
}

TEST(ReportFormatTest, JsonHasNamedKeysNumbersStringsAndNulls) {
  EXPECT_EQ(FormatReport(SampleRecords(), ReportFormat::Json),
            "[\n"
            "  {\"recordType\":3,\"object\":2,\"eventCode\":104,\"eventName\":\"RG_OM_INFECTED\","
            "\"objectKind\":\"file\",\"path\":\"/s/\\\"e\\\".com\",\"value\":1,\"detail\":\"EICAR-Test-File\"},\n"
            "  {\"recordType\":1,\"object\":1,\"eventCode\":103,\"eventName\":\"RG_OM_OK\","
            "\"objectKind\":\"file\",\"path\":\"/s/a,b.txt\",\"value\":0,\"detail\":null},\n"
            "  {\"recordType\":0,\"object\":null,\"eventCode\":134,\"eventName\":null,"
            "\"objectKind\":null,\"path\":null,\"value\":null,\"detail\":null}\n"
            "]\n");
  EXPECT_EQ(FormatReport({}, ReportFormat::Json), "[]\n");
}

TEST(ReportFormatTest, CsvHasAHeaderOfTheSameNamesAndQuotesWhereNeeded) {
  // A path with quotes is wrapped and its quotes doubled, and one with a comma is wrapped. The odd
  // record still has seven commas, so its eight columns line up with the header.
  EXPECT_EQ(FormatReport(SampleRecords(), ReportFormat::Csv),
            "recordType,object,eventCode,eventName,objectKind,path,value,detail\n"
            "3,2,104,RG_OM_INFECTED,file,\"/s/\"\"e\"\".com\",1,EICAR-Test-File\n"
            "1,1,103,RG_OM_OK,file,\"/s/a,b.txt\",0,\n"
            "0,,134,,,,,\n");
  EXPECT_EQ(FormatReport({}, ReportFormat::Csv),
            "recordType,object,eventCode,eventName,objectKind,path,value,detail\n");
}

// An empty detail becomes a field of no bytes, not a lone terminator, so the record gets no detail
// line in the table.
JrnRecord ObjectRecord(uint32_t object, uint32_t code, uint32_t kind, const std::u16string& path,
                       const std::u16string& detail) {
  JrnRecord record;
  record.type = 1;
  record.fields = {U32Bytes(object), U32Bytes(code), U32Bytes(kind), TextBytes(path), U32Bytes(7),
                   detail.empty() ? std::vector<uint8_t>() : TextBytes(detail)};
  return record;
}

TEST(ReportFormatTest, TableColumnsStayAlignedAndRunsAreMarked) {
  const std::u16string longPath = u"/data/" + std::u16string(300, u'x') + u"/file.bin";
  // The object numbers run 1, 2, 2, 1, 3: only the drop from 2 to 1 starts a guessed run, the
  // repeated 2 does not.
  std::vector<JrnRecord> records = {
      ObjectRecord(1, 104, 1, u"/a", u"EICAR-Test-File"),
      ObjectRecord(2, 129, 1, longPath, u""),  // the longest event name
      ObjectRecord(2, 113, 4, u"/b\x1b[31m", u"/quarantine/b"),
      ObjectRecord(1, 118, 2, u"/next-run", u"cannot list folder: Permission denied"),  // a new run
      ObjectRecord(3, 134, 9, u"/c", u""),
  };
  const std::string table = FormatReport(records, ReportFormat::Table);
  std::vector<std::string> lines;
  // Text after the last newline would be dropped here, so the line count below relies on every
  // table line being ended.
  for (size_t start = 0, nl; (nl = table.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(table.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 1u + 5 + 3 + 1) << table;  // header, records, details, one run line
  const std::string& header = lines[0];
  const size_t pathColumn = header.find("path");
  ASSERT_NE(pathColumn, std::string::npos) << header;
  // The header names each column, in the order of the values below it.
  size_t last = 0;
  // Each search starts where the previous name was found, so a name out of order fails.
  for (const char* name : {"#", "type", "object", "event", "kind", "value", "path"}) {
    const size_t at = header.find(name, last);
    EXPECT_NE(at, std::string::npos) << name;
    last = at;
  }
  size_t records_seen = 0, details = 0, runs = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.compare(0, 3, "---") == 0) {
      ++runs;
      EXPECT_EQ(line, "--- run 2 (guessed from the object numbers) ---");
      EXPECT_NE(lines[i + 1].find("/next-run"), std::string::npos) << "the marker comes before the new run";
      continue;
    }
    // A detail line is blank up to the path column, while a record line has values before it.
    if (line.find_first_not_of(' ') == pathColumn) {
      ++details;
      EXPECT_EQ(line.compare(pathColumn, 8, "detail: "), 0) << line;
      continue;
    }
    ++records_seen;
    ASSERT_GT(line.size(), pathColumn) << line;
    EXPECT_EQ(line[pathColumn - 1], ' ') << line;
    EXPECT_EQ(line[pathColumn], '/') << "the path starts in its column: " << line;
  }
  // These totals prove that each branch of the loop ran, so its checks cannot pass by being
  // skipped.
  EXPECT_EQ(records_seen, 5u);
  EXPECT_EQ(details, 3u);
  EXPECT_EQ(runs, 1u);
  EXPECT_NE(table.find("129 RG_OM_DISINFECT_ON_REBOOT_FAILED"), std::string::npos);
  EXPECT_NE(table.find("folder"), std::string::npos);
  EXPECT_NE(table.find("/b\\x1b[31m"), std::string::npos) << "names are escaped in the table";
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

}  // namespace
