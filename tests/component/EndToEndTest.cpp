// One whole scan as the host and the scanner see it: Start with every chunk
// the component reads, the scanner's messages from started to finished, and
// what comes out: states, forwarded events, the answered question, the
// statistics, the report, and a heap with nothing left over.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "journal/JrnReader.h"
#include "tests/support/TempDir.h"
#include "tests/component/ComponentHarness.h"

namespace {

class EndToEndTest : public ComponentTest {};

TEST_F(EndToEndTest, ScanFromStartToFinish) {
  TempDir dir;
  const std::string reportPath = dir.File("scan.jrn");
  const long blocks = HVControlHeapLiveBlocks();

  const ByteVector answer = {0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB};
  sink.SetResponder([&answer](const uint8_t* buffer, unsigned long size, ByteVector& reply) {
    // Only the question is answered; forwarded events get no reply.
    if (size < 4 || buffer[0] != 0x00 || buffer[1] != 0x10) return false;
    reply = HostReply(0x1000, answer);
    return true;
  });

  const ByteVector policy = {0x50, 0x4F, 0x4C, 0x49, 0x43, 0x59};
  const ByteVector forward = ByteWriter().U32(104).U32(2).Bytes();
  const ByteVector blob = SettingsBlobBytes({{1005, policy},
                                             {1006, TextBytes(reportPath)},
                                             {1008, U32Bytes(1)},
                                             {1009, forward}});
  RGCTaskInstance* instance = Init("ScanServer");
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(Start(instance, blob), 1);
  hOBJECT task = HVControlLastScanTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(HVControlScanTaskCalls(task).size(), 1u);
  EXPECT_EQ(HVControlScanTaskCalls(task)[0].data, policy);

  const ByteVector started = EventBuffer(1);
  const ByteVector scanning = EventBuffer(101, 1, 0, {{1, 0, true, u"/data/eicar.com"}});
  const ByteVector infected = EventBuffer(104, 1, 0,
                                          {{1, 4, true, u"/data/eicar.com"},
                                           {2, 68, false, u""},
                                           {3, 9, true, u"EICAR-Test-File"}});
  const ByteVector clean = EventBuffer(103, 2, 0, {{1, 0, true, u"/data/readme.txt"}});
  const ByteVector deleted = EventBuffer(112, 1, 0, {{1, 4, true, u"/data/eicar.com"}});
  const ByteVector statistics = {10, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
  const ByteVector question = ByteWriter().U32(1).Text(u"/data/eicar.com").Bytes();
  const ByteVector finished = EventBuffer(2, 0, 0, {{0, 2, false, u""}});

  for (const ByteVector* event : {&started, &scanning, &infected, &clean}) {
    EXPECT_EQ(HVControlPostMessage(task, MSG_SCAN_EVENT, event->data(),
                                   static_cast<uint32_t>(event->size())),
              1);
  }
  EXPECT_EQ(HVControlPostMessage(task, MSG_STATISTICS, statistics.data(),
                                 static_cast<uint32_t>(statistics.size())),
            1);
  const ByteVector written = HVControlPostRequest(task, MSG_DISINFECT_DIALOG, question);
  for (const ByteVector* event : {&deleted, &finished}) {
    EXPECT_EQ(HVControlPostMessage(task, MSG_SCAN_EVENT, event->data(),
                                   static_cast<uint32_t>(event->size())),
              1);
  }

  EXPECT_EQ(States(), std::vector<unsigned long>({6, 1, 2}));

  // The host's view, in order: forwarded infection, the question, forwarded finish.
  const std::vector<RGCHostEvent> commands = Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].bytes,
            ByteWriter().U32(104).U32(static_cast<uint32_t>(infected.size())).Raw(infected).Bytes());
  EXPECT_EQ(commands[0].replySizeAtCall, 0u);
  EXPECT_EQ(commands[1].bytes,
            ByteWriter().U32(0x1000).U32(static_cast<uint32_t>(question.size())).Raw(question).Bytes());
  EXPECT_EQ(commands[1].replySizeAtCall, question.size() + 8);
  EXPECT_EQ(commands[2].bytes,
            ByteWriter().U32(2).U32(static_cast<uint32_t>(finished.size())).Raw(finished).Bytes());

  // The answer's payload is written over the start of the question.
  ByteVector expectedContent = question;
  std::copy(answer.begin(), answer.end(), expectedContent.begin());
  EXPECT_EQ(written, expectedContent);

  const std::vector<RGCHostEvent> passed = Statistics();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].bytes, statistics);

  host.Term(instance);

  // At a non-zero report level only the infection and the deletion are kept.
  JrnReader reader;
  ASSERT_TRUE(reader.Open(reportPath.c_str())) << reader.Error();
  EXPECT_EQ(reader.Tail(), JrnTail::Clean);
  const std::vector<JrnRecord>& records = reader.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, 1);
  EXPECT_EQ(records[0].fields[1], U32Bytes(68));  // the second item's value
  EXPECT_EQ(records[0].fields[2], U32Bytes(4));
  EXPECT_EQ(records[0].fields[4], U32Bytes(9));
  EXPECT_EQ(records[1].type, 1);
  EXPECT_EQ(records[1].fields[1], U32Bytes(112));

  EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
}

// The same path with the framework's simulated scan doing the scanning: a
// folder with the standard anti-virus test file and a clean file; the host
// answers "disinfect", then "delete".
TEST_F(EndToEndTest, ScanOfTheTestFileThroughTheStandIns) {
  TempDir dir;
  const std::string folder = dir.File("scan");
  std::filesystem::create_directory(folder);
  const std::string infected = folder + "/eicar.com";
  // The test file, from pieces, so that this source is not itself one.
  std::ofstream(infected, std::ios::binary) << "X5O!P%@AP[4\\PZX54" << "(P^)7CC)7}$EICAR-"
                                            << "STANDARD-ANTIVIRUS-" << "TEST-FILE!$H+H*";
  std::ofstream(folder + "/readme.txt", std::ios::binary) << "nothing to see";
  const std::string reportPath = dir.File("scan.jrn");
  const long blocks = HVControlHeapLiveBlocks();

  sink.SetResponder([](const uint8_t* buffer, unsigned long size, ByteVector& reply) {
    if (size < 4) return false;
    const uint32_t code = buffer[0] | buffer[1] << 8 | buffer[2] << 16 | uint32_t(buffer[3]) << 24;
    uint32_t action;
    if (code == 0x1000) {
      action = SCAN_ACTION_DISINFECT;
    } else if (code == 0x1001) {
      action = SCAN_ACTION_DELETE;
    } else {
      return false;
    }
    reply = HostReply(code, ByteWriter().U32(SCAN_ANSWER_MAGIC).U32(action).Bytes());
    return true;
  });

  ScanSettings scan;
  scan.roots.push_back(folder);
  const ByteVector blob = SettingsBlobBytes({{1005, EncodeScanSettings(scan)},
                                             {1006, TextBytes(reportPath)},
                                             {1008, U32Bytes(1)},
                                             {1009, ByteWriter().U32(104).U32(112).Bytes()}});
  RGCTaskInstance* instance = Init();
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(Start(instance, blob), 1);

  // The scan ends by itself; wait for its last state, within a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<unsigned long> states = States();
    if (!states.empty() && states.back() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(States(), std::vector<unsigned long>({6, 1, 2}));

  std::vector<uint32_t> commandCodes;
  for (const RGCHostEvent& command : Commands()) commandCodes.push_back(command.code);
  EXPECT_EQ(commandCodes, std::vector<uint32_t>({104, 0x1000, 0x1001, 112}));
  EXPECT_FALSE(Statistics().empty());
  EXPECT_FALSE(std::filesystem::exists(infected));

  host.Term(instance);

  JrnReader reader;
  ASSERT_TRUE(reader.Open(reportPath.c_str())) << reader.Error();
  std::vector<uint32_t> recorded;
  for (const JrnRecord& record : reader.Records()) {
    EXPECT_EQ(record.type, 1);
    // Item 1 carries the event code again, in the place of the code.
    recorded.push_back(record.fields[1][0] | record.fields[1][1] << 8);
  }
  EXPECT_EQ(recorded, std::vector<uint32_t>({104, 119, 112}));
  EXPECT_EQ(HVControlHeapLiveBlocks(), blocks);
}

}  // namespace
