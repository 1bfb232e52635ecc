// The report journal under crashes: a writer process is killed with SIGKILL
// at random points of a stream of inserts, round after round on one file.
// After each kill the reader returns every record whose Insert had returned,
// in order, with no error and no record that was never written; a torn tail
// (also one made on purpose, half a record) is ignored, and records appended
// after reopening stay readable.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "host/jrn.h"
#include "journal/JrnReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "tests/proof/ProofChildRoles.h"
#include "tests/proof/ProofSupport.h"

namespace {

// The highest sequence number the writer reported as inserted, -1 for none.
long LastReported(const std::string& progress) {
  std::string text = ReadWholeFile(progress);
  long last = -1;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line cut by the kill is not a report
    last = atol(text.substr(start, end - start).c_str());
    start = end + 1;
  }
  return last;
}

// Every record is the writer's record for its position, in order.
void ExpectRecordsInOrder(const std::vector<JrnRecord>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    uint32_t sequence = uint32_t(i);
    ASSERT_EQ(records[i].fields, JournalRecordFields(sequence)) << "record " << i;
    ASSERT_EQ(records[i].type, JournalRecordType(sequence)) << "record " << i;
  }
}

void AppendBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

TEST(JournalCrash, WriterKilledAtRandomPointsLosesOnlyTheRecordInFlight) {
  constexpr int kRounds = 12;
  TempDir dir;
  std::string journal = dir.File("report.jrn");
  std::mt19937 random(20261222u);
  size_t readable = 0;
  int torn = 0;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string progress = dir.File("progress-" + std::to_string(round));
    ChildProcess writer;
    ASSERT_TRUE(writer.Start(CurrentExecutablePath(), {},
                             ProofRoleEnvironment("journal-writer",
                                                  {"QV_PROOF_JOURNAL=" + journal,
                                                   "QV_PROOF_PROGRESS=" + progress,
                                                   "QV_PROOF_FIRST=" + std::to_string(readable)})));
    // Let it insert for a random while, then kill it wherever it is.
    DWORD start = GetTickCount();
    while (LastReported(progress) < long(readable) && GetTickCount() - start < 20000) Sleep(1);
    Sleep(std::uniform_int_distribution<int>(1, 40)(random));
    writer.Kill();
    int exitCode = 0;
    ASSERT_TRUE(writer.Wait(10000, &exitCode));

    long reported = LastReported(progress);
    ASSERT_GE(reported, long(readable)) << "the writer inserted nothing";
    JrnReader reader;
    ASSERT_TRUE(reader.Open(journal.c_str())) << reader.Error();
    const std::vector<JrnRecord>& records = reader.Records();
    // Every reported insert is there; at most the one after it, whose report
    // the kill cut off, may be there too.
    EXPECT_GE(records.size(), size_t(reported + 1));
    EXPECT_LE(records.size(), size_t(reported + 2));
    ExpectRecordsInOrder(records);
    if (HasFatalFailure()) return;
    readable = records.size();

    // Every other round, also leave half a record behind, as a write cut by
    // a crash would; unless the kill itself already cut one, which the next
    // writer's reopen must deal with just the same.
    if (reader.Tail() != JrnTail::Clean) {
      ++torn;
    } else if (round % 2 == 1) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(JrnReadFileBytes(journal.c_str(), bytes));
      const JrnRecord& last = records.back();
      std::vector<uint8_t> half(bytes.begin() + long(last.offset),
                                bytes.begin() + long(last.offset + (bytes.size() - last.offset) / 2));
      AppendBytes(journal, half);
      JrnReader again;
      ASSERT_TRUE(again.Open(journal.c_str())) << again.Error();
      EXPECT_EQ(again.Records().size(), readable);
      EXPECT_EQ(again.Tail(), JrnTail::Torn);
      ++torn;
    }
  }

  // Reopened once more, the journal takes new records after all of that.
  {
    CJrnDB db;
    ASSERT_TRUE(db.Create(journal.c_str(), 6, kFields, 3, kIndexes, 2, 4));
    for (uint32_t i = 0; i < 5; ++i) {
      std::vector<std::vector<uint8_t>> fields = JournalRecordFields(uint32_t(readable + i));
      const void* data[6];
      uint32_t sizes[6];
      for (int f = 0; f < 6; ++f) {
        data[f] = fields[f].empty() ? nullptr : fields[f].data();
        sizes[f] = uint32_t(fields[f].size());
      }
      EXPECT_GE(db.Insert(data, sizes, JournalRecordType(uint32_t(readable + i))), 0);
    }
    db.Close();
  }
  JrnReader reader;
  ASSERT_TRUE(reader.Open(journal.c_str())) << reader.Error();
  EXPECT_EQ(reader.Records().size(), readable + 5);
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  ExpectRecordsInOrder(reader.Records());
  EXPECT_EQ(reader.Header().fieldCount, 6);
  EXPECT_EQ(reader.Header().indexCount, 3);
  std::cout << "[ journal  ] " << kRounds << " writers killed, " << torn
            << " torn tails added, " << reader.Records().size() << " records, none lost\n";
}

}  // namespace
