// The event report: the database layout, which events are written at each
// report level and with which record type, and the six fields of a record.
#include <stdio.h>

#include <algorithm>

#include "Components/Windows/OnDemandComponent/OnDemandTask.h"
#include "Components/Windows/OnDemandComponent/WireFormat.h"
#include "hostsim/jrn/JrnControl.h"
#include "journal/JrnReader.h"
#include "tests/support/TempDir.h"
#include "tests/component/ComponentHarness.h"
#include "tests/component/InternalsHarness.h"

namespace {

typedef std::vector<ByteVector> Fields;

struct CodeType {
  uint32_t code;
  int32_t type;
  bool operator==(const CodeType& other) const { return code == other.code && type == other.type; }
};

std::ostream& operator<<(std::ostream& out, const CodeType& value) {
  return out << "{" << value.code << ", type " << value.type << "}";
}

// Every code of the filter table, a code missing from it, and code 0.
const uint32_t kAllCodes[] = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  101, 102,
                              103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
                              115, 116, 117, 118, 119, 120, 121, 122, 134, 123, 124, 125,
                              126, 127, 128, 129, 130, 131, 132, 133, 135, 0};

// The codes written whatever the level: record type 1 at a non-zero level, 3 at level zero.
const uint32_t kAlwaysWritten[] = {104, 105, 106, 110, 112, 113, 116, 117,
                                   118, 119, 120, 126, 128, 131, 132, 133};
// The codes written at level zero only, with record type 1.
const uint32_t kLevelZeroOnly[] = {103, 107, 108, 109, 111, 115, 122, 125, 127, 129};

uint32_t FieldValue(const ByteVector& field) {
  uint32_t value = 0;
  for (size_t i = 0; i < field.size() && i < 4; ++i) value |= static_cast<uint32_t>(field[i]) << (8 * i);
  return value;
}

ByteVector Utf16Field(const std::u16string& text) {
  ByteVector bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

class EventReportTest : public ComponentTest {
 protected:
  std::string ReportPath() const { return dir.File("events.jrn"); }

  // Starts an instance reporting to ReportPath() with the given level chunk
  // (none when `level` is null), posts the events, and ends it.
  void RunEvents(const ByteVector* level, const std::vector<ByteVector>& events) {
    std::vector<Chunk> chunks = {{1005, PlainPolicy()}, {1006, TextBytes(ReportPath())}};
    if (level != nullptr) chunks.push_back({1008, *level});
    RGCTaskInstance* instance = StartedInstance(SettingsBlobBytes(chunks));
    ASSERT_NE(instance, nullptr);
    hOBJECT task = HVControlLastScanTask();
    for (const ByteVector& event : events)
      HVControlPostMessage(task, MSG_SCAN_EVENT, event.data(), static_cast<uint32_t>(event.size()));
    host.Term(instance);
  }

  std::vector<JrnRecord> Records() {
    JrnReader reader;
    EXPECT_TRUE(reader.Open(ReportPath().c_str())) << reader.Error();
    EXPECT_EQ(reader.Tail(), JrnTail::Clean);
    return reader.Records();
  }

  TempDir dir;
};

TEST_F(EventReportTest, DatabaseIsCreatedWithTheFixedLayout) {
  const ByteVector level = U32Bytes(1);
  RunEvents(&level, {});
  JrnReader reader;
  ASSERT_TRUE(reader.Open(ReportPath().c_str())) << reader.Error();
  const JrnHeader& header = reader.Header();
  EXPECT_EQ(header.fieldCount, 6);
  EXPECT_EQ(header.indexCount, 3);
  EXPECT_EQ(header.option1, 2);
  EXPECT_EQ(header.option2, 4);
  const ByteVector number = {0x04, 0x00, 0x11, 0x00};
  const ByteVector text = {0x00, 0x00, 0x02, 0x00};
  const std::vector<ByteVector> fields = {number, number, number, text, number, text};
  ASSERT_EQ(header.fields.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(ByteVector(header.fields[i].bytes, header.fields[i].bytes + 4), fields[i]) << i;
  const std::vector<ByteVector> indexes = {
      {0x02, 0x00, 0x00, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}};
  ASSERT_EQ(header.indexes.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ByteVector(header.indexes[i].bytes, header.indexes[i].bytes + 12), indexes[i]) << i;
  EXPECT_TRUE(reader.Records().empty());
  EXPECT_TRUE(Traced("Report file name \"" + ReportPath() + "\""));
  EXPECT_TRUE(Traced("Report level 1"));
}

// Which codes each level lets through, in posting order, with their record types.
struct LevelCase {
  const char* name;
  bool hasLevel;
  int32_t level;
  bool levelZero;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const LevelCase& value, std::ostream* out) { *out << value.name; }

class ReportLevelTest : public EventReportTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(ReportLevelTest, AdmitsTheRowsOfTheLevel) {
  const LevelCase& c = GetParam();
  std::vector<ByteVector> events;
  for (uint32_t code : kAllCodes) events.push_back(EventBuffer(code, 0x1000 + code));
  const ByteVector level = U32Bytes(static_cast<uint32_t>(c.level));
  RunEvents(c.hasLevel ? &level : nullptr, events);

  std::vector<CodeType> expected;
  for (uint32_t code : kAllCodes) {
    const bool always = std::find(std::begin(kAlwaysWritten), std::end(kAlwaysWritten), code) !=
                        std::end(kAlwaysWritten);
    const bool zeroOnly = std::find(std::begin(kLevelZeroOnly), std::end(kLevelZeroOnly), code) !=
                          std::end(kLevelZeroOnly);
    if (always) expected.push_back({code, c.levelZero ? 3 : 1});
    if (c.levelZero && zeroOnly) expected.push_back({code, 1});
    if (c.levelZero && code == 134) expected.push_back({code, 0});
  }

  std::vector<CodeType> written;
  for (const JrnRecord& record : Records()) {
    ASSERT_EQ(record.fields.size(), 6u);
    EXPECT_EQ(FieldValue(record.fields[0]), 0x1000 + FieldValue(record.fields[1]));
    written.push_back({FieldValue(record.fields[1]), record.type});
  }
  EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, ReportLevelTest,
    ::testing::Values(LevelCase{"NoLevelChunk", false, 0, false}, LevelCase{"LevelOne", true, 1, false},
                      LevelCase{"LevelFive", true, 5, false}, LevelCase{"LevelMinusOne", true, -1, false},
                      LevelCase{"LevelZero", true, 0, true}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// The six fields built from an event's parameters and its first three items.
struct FieldsCase {
  const char* name;
  std::vector<WireItem> items;
  Fields fields;
};

// Test names and failure messages show the case, not its bytes.
void PrintTo(const FieldsCase& value, std::ostream* out) { *out << value.name; }

class RecordFieldsTest : public EventReportTest, public ::testing::WithParamInterface<FieldsCase> {};

TEST_P(RecordFieldsTest, WritesTheFields) {
  const ByteVector level = U32Bytes(1);
  RunEvents(&level, {EventBuffer(104, 0x11111111, 0x22222222, GetParam().items)});
  const std::vector<JrnRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 1);
  EXPECT_EQ(records[0].fields, GetParam().fields);
}

const ByteVector kParam1 = U32Bytes(0x11111111);
const ByteVector kCode = U32Bytes(104);
const ByteVector kZero = U32Bytes(0);

INSTANTIATE_TEST_SUITE_P(
    Items, RecordFieldsTest,
    ::testing::Values(
        FieldsCase{"NoItems", {}, {kParam1, kCode, kZero, {}, kZero, {}}},
        FieldsCase{"OneItem", {{7, 70, true, u"C:\\a.exe"}},
                   {kParam1, kCode, U32Bytes(70), Utf16Field(u"C:\\a.exe"), kZero, {}}},
        FieldsCase{"ItemWithoutText", {{7, 70, false, u""}}, {kParam1, kCode, U32Bytes(70), {}, kZero, {}}},
        FieldsCase{"ItemWithEmptyText", {{7, 70, true, u""}},
                   {kParam1, kCode, U32Bytes(70), Utf16Field(u""), kZero, {}}},
        FieldsCase{"TwoItems", {{7, 70, true, u"f"}, {8, 80, true, u"ignored"}},
                   {kParam1, U32Bytes(80), U32Bytes(70), Utf16Field(u"f"), kZero, {}}},
        FieldsCase{"FourItems",
                   {{7, 70, true, u"f"}, {8, 80, false, u""}, {9, 90, true, u"EICAR"}, {1, 100, true, u"x"}},
                   {kParam1, U32Bytes(80), U32Bytes(70), Utf16Field(u"f"), U32Bytes(90),
                    Utf16Field(u"EICAR")}}),
    [](const ::testing::TestParamInfo<FieldsCase>& info) { return std::string(info.param.name); });

TEST_F(EventReportTest, RecordIsWrittenBeforeTheEventIsForwarded) {
  // The host looks at the report at the moment the forwarded event reaches it.
  size_t recordsWhenForwarded = 0;
  bool forwarded = false;
  sink.SetResponder([&](const uint8_t*, unsigned long, ByteVector&) {
    JrnReader reader;
    forwarded = true;
    recordsWhenForwarded = reader.Open(ReportPath().c_str()) ? reader.Records().size() : 0;
    return false;
  });
  RGCTaskInstance* instance = StartedInstance(SettingsBlobBytes(
      {{1005, PlainPolicy()}, {1006, TextBytes(ReportPath())}, {1009, U32Bytes(104)}}));
  ASSERT_NE(instance, nullptr);
  const ByteVector event = EventBuffer(104, 7, 8, {{1, 2, true, u"C:\\eicar.com"}});
  HVControlPostMessage(HVControlLastScanTask(), MSG_SCAN_EVENT, event.data(),
                       static_cast<uint32_t>(event.size()));
  host.Term(instance);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(recordsWhenForwarded, 1u);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(EventReportTest, NoReportWithoutAFileName) {
  RGCTaskInstance* instance =
      StartedInstance(SettingsBlobBytes({{1005, PlainPolicy()}, {1006, TextBytes("")}}));
  ASSERT_NE(instance, nullptr);
  HVControlPostMessage(HVControlLastScanTask(), MSG_SCAN_EVENT, EventBuffer(104).data(), 16);
  host.Term(instance);
  EXPECT_TRUE(Traced("Report file name \"\""));
  EXPECT_FALSE(Traced("Report creation FAILED"));
  JrnReader reader;
  EXPECT_FALSE(reader.Open(ReportPath().c_str()));
}

TEST_F(EventReportTest, CreationFailureIsTracedAndStartGoesOn) {
  const std::string path = dir.File("missing") + "/events.jrn";
  RGCTaskInstance* instance =
      StartedInstance(SettingsBlobBytes({{1005, PlainPolicy()}, {1006, TextBytes(path)}}));
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(Traced("Report creation FAILED"));
  HVControlPostMessage(HVControlLastScanTask(), MSG_SCAN_EVENT, EventBuffer(104).data(), 16);
  host.Term(instance);
  JrnReader reader;
  EXPECT_FALSE(reader.Open(path.c_str()));
}

// The report settings applied to an instance directly, to show what a second
// application does (Start applies them once per instance).
class ReportSettingsTest : public ModuleHeapTest {
 protected:
  static const SettingsBlob* AsBlob(const ByteVector& bytes) {
    return reinterpret_cast<const SettingsBlob*>(bytes.data());
  }
  static ByteVector NameBlob(const std::string& name) {
    return SettingsBlobBytes({{1006, TextBytes(name)}});
  }
  static void Write(COnDemandTask& task, uint32_t code) {
    const ByteVector buffer = EventBuffer(code);
    ScanEvent event;
    event.Decode(buffer.data(), static_cast<uint32_t>(buffer.size()));
    task.WriteReportRecord(event);
  }
  static size_t RecordCount(const std::string& path) {
    JrnReader reader;
    if (!reader.Open(path.c_str())) return 0;
    return reader.Records().size();
  }
  TempDir dir;
};

TEST_F(ReportSettingsTest, SameNameInAnotherCaseKeepsTheOpenReport) {
  const std::string first = dir.File("report.jrn");
  const std::string upper = dir.File("REPORT.JRN");
  ComponentTraceScope traces(1);
  COnDemandTask task("report");
  task.ApplyReportSettings(AsBlob(NameBlob(first)));
  ASSERT_EQ(task.ReportOpen, 1u);
  EXPECT_EQ(traces.Count("Report file name"), 1u);
  Write(task, 104);
  task.ApplyReportSettings(AsBlob(NameBlob(upper)));
  EXPECT_EQ(task.ReportOpen, 1u);
  EXPECT_STREQ(task.ReportFileName.c_str(), first.c_str());
  // Nothing changed, so nothing is traced either.
  EXPECT_EQ(traces.Count("Report file name"), 1u);
  Write(task, 104);
  // Both records went to the report opened first (on a file system that
  // ignores case the other name is the same file).
  EXPECT_EQ(RecordCount(first), 2u);
}

TEST_F(ReportSettingsTest, NewNameClosesAndCreates) {
  const std::string first = dir.File("one.jrn");
  const std::string second = dir.File("two.jrn");
  JrnControlReset();
  JrnControlRecordCalls(true);
  {
    COnDemandTask task("report");
    task.ApplyReportSettings(AsBlob(NameBlob(first)));
    Write(task, 104);
    task.ApplyReportSettings(AsBlob(NameBlob(second)));
    EXPECT_EQ(task.ReportOpen, 1u);
    Write(task, 105);
    Write(task, 1);  // never written
  }
  EXPECT_EQ(RecordCount(first), 1u);
  EXPECT_EQ(RecordCount(second), 1u);
  // The old report is closed before the new one is created, and the open one
  // is left to the destructor.
  std::vector<std::string> calls;
  for (const JrnCall& call : JrnControlCalls()) {
    switch (call.op) {
      case JrnCall::Create: calls.push_back("Create " + call.fileName); break;
      case JrnCall::Close: calls.push_back("Close"); break;
      case JrnCall::Insert: calls.push_back("Insert " + std::to_string(call.recordType)); break;
      case JrnCall::Destroy: calls.push_back(call.result ? "Destroy open" : "Destroy closed"); break;
    }
  }
  JrnControlReset();
  EXPECT_EQ(calls, std::vector<std::string>({"Create " + first, "Insert 1", "Close", "Create " + second,
                                             "Insert 1", "Destroy open"}));
}

TEST_F(ReportSettingsTest, ChunksAreReadOnlyWithinTheirBounds) {
  // A name chunk without a NUL gives the chunk's bytes as the name.
  const std::string path = dir.File("bounded.jrn");
  COnDemandTask task("report");
  task.ApplyReportSettings(AsBlob(SettingsBlobBytes({{1006, ByteVector(path.begin(), path.end())}})));
  EXPECT_STREQ(task.ReportFileName.c_str(), path.c_str());
  EXPECT_EQ(task.ReportOpen, 1u);

  // A level chunk shorter than its value changes nothing.
  task.ApplyReportSettings(AsBlob(SettingsBlobBytes({{1008, {0, 0}}})));
  EXPECT_EQ(task.ReportMask, -2);
  EXPECT_EQ(task.ReportColumn, 0u);
  task.ApplyReportSettings(AsBlob(SettingsBlobBytes({{1008, U32Bytes(0)}})));
  EXPECT_EQ(task.ReportMask, -4);
  EXPECT_EQ(task.ReportColumn, 1u);
}

TEST_F(ReportSettingsTest, MemoryFailureOnTheNameLeavesTheLevelUnapplied) {
  // Level 0 would set the mask -4 and column 1; the failure comes first.
  const ByteVector blob =
      SettingsBlobBytes({{1006, TextBytes(dir.File("never.jrn"))}, {1008, U32Bytes(0)}});
  COnDemandTask task("report");
  HVControlHeapFailAlloc(0, 1);
  EXPECT_THROW(task.ApplyReportSettings(AsBlob(blob)), CLMemoryException);
  HVControlHeapFailAlloc(0, 0);
  EXPECT_EQ(task.ReportMask, -2);
  EXPECT_EQ(task.ReportColumn, 0u);
  EXPECT_EQ(task.ReportOpen, 0u);
  EXPECT_EQ(RecordCount(dir.File("never.jrn")), 0u);

  // Applied again with memory to spare, both chunks take effect.
  task.ApplyReportSettings(AsBlob(blob));
  EXPECT_EQ(task.ReportMask, -4);
  EXPECT_EQ(task.ReportColumn, 1u);
  EXPECT_EQ(task.ReportOpen, 1u);
}

TEST_F(ReportSettingsTest, ClosedReportWritesNothing) {
  COnDemandTask task("report");
  Write(task, 104);
  EXPECT_EQ(task.ReportOpen, 0u);
  int type = 99;
  // A code missing from the table is never written and leaves the type alone.
  EXPECT_EQ(task.LookupEventFilter(135, type), 7);
  EXPECT_EQ(type, 99);
}

}  // namespace
