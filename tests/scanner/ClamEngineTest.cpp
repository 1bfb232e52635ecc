// The libclamav engine on its own: what it finds in a corpus made at run time
// with a signature database of our own, how each libclamav result becomes an
// outcome, and what a database it cannot use gives.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "scanner/engines/clamav/ClamEngine.h"
#include "tests/scanner/ScanCorpus.h"

namespace fs = std::filesystem;

namespace {

class NoPause : public ScanProgress {
 public:
  bool Checkpoint(uint64_t) override { return true; }
};

class StopAtOnce : public ScanProgress {
 public:
  bool Checkpoint(uint64_t) override { return false; }
};

struct Expected {
  EngineOutcome outcome;
  const char* text;  // the finding's text, exactly
};

std::string OutcomeName(EngineOutcome outcome) {
  switch (outcome) {
    case EngineOutcome::Clean: return "Clean";
    case EngineOutcome::Detected: return "Detected";
    case EngineOutcome::Heuristic: return "Heuristic";
    case EngineOutcome::Encrypted: return "Encrypted";
    case EngineOutcome::PasswordProtected: return "PasswordProtected";
    case EngineOutcome::Corrupted: return "Corrupted";
    case EngineOutcome::LimitSkipped: return "LimitSkipped";
    case EngineOutcome::SizeSkipped: return "SizeSkipped";
    case EngineOutcome::ReadError: return "ReadError";
    case EngineOutcome::ArchiveMember: return "ArchiveMember";
  }
  return "?";
}

std::string Describe(const std::vector<EngineFinding>& findings) {
  std::string text;
  for (const EngineFinding& f : findings) text += OutcomeName(f.outcome) + "(" + f.text + ") ";
  return text;
}

std::string Describe(const std::vector<Expected>& expected) {
  std::string text;
  for (const Expected& e : expected) text += OutcomeName(e.outcome) + "(" + e.text + ") ";
  return text;
}

class ClamEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device random;
    s_folder = new fs::path(fs::temp_directory_path() / ("qv-clam-" + std::to_string(random())));
    s_corpus = new ScanCorpus;
    s_error = new std::string;
    s_twoPatterns = new fs::path;
    if (!MakeScanCorpus(*s_folder, *s_corpus, *s_error)) return;
    // The same database and a second pattern on the test string, for all-match.
    *s_twoPatterns = *s_folder / "two-patterns";
    fs::create_directories(*s_twoPatterns);
    fs::copy_file(s_corpus->database / "own.ndb", *s_twoPatterns / "own.ndb");
    std::ofstream(*s_twoPatterns / "second.ndb")
        << "QV.Test.Second:0:*:" << Hex(TestVirusString().substr(2, 16)) << "\n";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*s_folder, ec);
    delete s_folder;
    delete s_corpus;
    delete s_error;
    delete s_twoPatterns;
  }
  void SetUp() override {
    if (!s_error->empty()) GTEST_SKIP() << *s_error;
  }

  static std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
      snprintf(digits, sizeof digits, "%02x", c);
      hex += digits;
    }
    return hex;
  }

  static std::unique_ptr<ClamEngine> Engine(uint32_t flags, const fs::path& database = fs::path()) {
    std::string error;
    std::unique_ptr<ClamEngine> engine =
        ClamEngine::Load((database.empty() ? s_corpus->database : database).string(), flags, error);
    EXPECT_TRUE(engine) << error;
    return engine;
  }

  static EngineVerdict Scan(const ClamEngine& engine, const fs::path& path, ScanProgress& progress) {
    FILE* file = fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) return EngineVerdict();
    EngineVerdict verdict = engine.ScanFile(file, path, progress);
    fclose(file);
    return verdict;
  }

  static fs::path* s_folder;
  static ScanCorpus* s_corpus;
  static std::string* s_error;
  static fs::path* s_twoPatterns;
};

fs::path* ClamEngineTest::s_folder = nullptr;
ScanCorpus* ClamEngineTest::s_corpus = nullptr;
std::string* ClamEngineTest::s_error = nullptr;
fs::path* ClamEngineTest::s_twoPatterns = nullptr;

const char kPattern[] = "QV.Test.Pattern.UNOFFICIAL";

struct CorpusCase {
  const char* file;
  uint32_t flags;
  std::vector<Expected> findings;
};

TEST_F(ClamEngineTest, EachFileOfTheCorpusGivesItsFindingsInOrder) {
  using O = EngineOutcome;
  const uint32_t encrypted = SCAN_ENGINE_FLAG_ALERT_ENCRYPTED;
  const CorpusCase cases[] = {
      {"plain.com", 0, {{O::Detected, kPattern}}},
      {"large/offset.bin", 0, {{O::Detected, kPattern}}},
      {"hashed.dat", 0, {{O::Detected, "QV.Test.Hash.UNOFFICIAL"}}},
      {"archives/member.zip", 0,
       {{O::ArchiveMember, "readme.txt"}, {O::ArchiveMember, "eicar.com"},
        {O::Detected, kPattern}}},
      {"archives/nested.tar.gz", 0,
       {{O::ArchiveMember, "[POSIX_TAR]"},
        {O::ArchiveMember, "inner/member.zip"},
        {O::ArchiveMember, "inner/member.zip/readme.txt"},
        {O::ArchiveMember, "inner/member.zip/eicar.com"},
        {O::Detected, kPattern}}},
      // Without the alert an encrypted archive is neither found nor corrupt.
      {"archives/locked.zip", 0, {{O::Clean, ""}}},
      {"archives/locked.zip", encrypted, {{O::PasswordProtected, "Heuristics.Encrypted.Zip"}}},
      {"archives/truncated.zip", 0, {{O::Corrupted, "no member of the archive could be read"}}},
      {"broken/broken.exe", 0, {{O::Corrupted, "Heuristics.Broken.Executable"}}},
      {"docs/locked.pdf", 0, {{O::Clean, ""}}},
      {"docs/locked.pdf", encrypted, {{O::Encrypted, "Heuristics.Encrypted.PDF"}}},
      {"docs/suspicious.txt", 0, {{O::Heuristic, "Heuristics.QV.Test.Suspicious.UNOFFICIAL"}}},
      {"clean/notes.txt", encrypted, {{O::Clean, ""}}},
      {"clean/empty.txt", 0, {{O::Clean, ""}}},
  };
  for (const CorpusCase& c : cases) {
    std::unique_ptr<ClamEngine> engine = Engine(c.flags);
    ASSERT_TRUE(engine);
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, s_corpus->corpus / c.file, progress);
    EXPECT_FALSE(verdict.stopped);
    EXPECT_EQ(Describe(verdict.findings), Describe(c.findings)) << c.file << " flags " << c.flags;
    EXPECT_EQ(verdict.bytes, fs::file_size(s_corpus->corpus / c.file)) << c.file;
  }
}

TEST_F(ClamEngineTest, ANestingPastTheRecursionLimitIsLeftUnscannedThere) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  NoPause progress;
  EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "archives/deep.zip", progress);
  ASSERT_FALSE(verdict.findings.empty());
  EXPECT_EQ(verdict.findings.back().outcome, EngineOutcome::LimitSkipped);
  EXPECT_EQ(verdict.findings.back().text, "Heuristics.Limits.Exceeded.MaxRecursion");
  // The members reached before the limit are named with their ancestors.
  EXPECT_EQ(verdict.findings.front().outcome, EngineOutcome::ArchiveMember);
  EXPECT_EQ(verdict.findings.front().text, "level19.zip");
  EXPECT_EQ(verdict.findings[1].text, "level19.zip/level18.zip");
}

TEST_F(ClamEngineTest, AFileOverTheSizeLimitIsSkippedUnread) {
  const fs::path huge = *s_folder / "huge.bin";
  {
    std::ofstream out(huge, std::ios::binary);
  }
  fs::resize_file(huge, 200ull << 20);  // sparse: nothing is written
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  NoPause progress;
  EngineVerdict verdict = Scan(*engine, huge, progress);
  fs::remove(huge);
  ASSERT_EQ(verdict.findings.size(), 1u) << Describe(verdict.findings);
  EXPECT_EQ(verdict.findings[0].outcome, EngineOutcome::SizeSkipped);
  EXPECT_EQ(verdict.findings[0].text, "Heuristics.Limits.Exceeded.MaxFileSize");
  EXPECT_EQ(verdict.bytes, 0u);
}

// Small files are scanned from memory, larger ones through the descriptor:
// on both sides of that size, the test string is found where it lies (at
// the very start or the very end: the whole file was read), a file without
// it is clean, and the bytes are the file's.
TEST_F(ClamEngineTest, FilesEitherSideOfTheMemoryScanSizeAreScannedWhole) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  const std::string text = TestVirusString();
  const uint64_t edge = ClamEngine::kMemoryScanMax;
  struct Case {
    uint64_t size;
    bool atEnd;
    bool infected;
  };
  const Case cases[] = {{edge, true, true},      {edge, false, true},  {edge, true, false},
                        {edge + 1, true, true},  {edge + 1, false, true}, {edge - 1, true, true},
                        {text.size(), true, true}, {4096, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.atEnd ? ", at the end" : ", at the start") +
                 (c.infected ? "" : ", clean"));
    std::string bytes(c.size, 'q');
    if (c.infected) bytes.replace(c.atEnd ? bytes.size() - text.size() : 0, text.size(), text);
    const fs::path path = *s_folder / "edge.bin";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, path, progress);
    fs::remove(path);
    ASSERT_EQ(verdict.findings.size(), 1u) << Describe(verdict.findings);
    EXPECT_EQ(verdict.findings[0].outcome, c.infected ? EngineOutcome::Detected : EngineOutcome::Clean)
        << Describe(verdict.findings);
    if (c.infected) {
      EXPECT_EQ(verdict.findings[0].text, kPattern);
    }
    EXPECT_EQ(verdict.bytes, c.size);
  }
}

TEST_F(ClamEngineTest, AllMatchGivesEveryDetectionAndOtherwiseTheFirst) {
  for (uint32_t flags : {0u, uint32_t(SCAN_ENGINE_FLAG_ALL_MATCH)}) {
    std::unique_ptr<ClamEngine> engine = Engine(flags, *s_twoPatterns);
    ASSERT_TRUE(engine);
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "plain.com", progress);
    std::vector<std::string> names;
    for (const EngineFinding& f : verdict.findings) {
      EXPECT_EQ(f.outcome, EngineOutcome::Detected);
      names.push_back(f.text);
    }
    if (flags == 0) {
      EXPECT_EQ(names.size(), 1u) << Describe(verdict.findings);
    } else {
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{kPattern, "QV.Test.Second.UNOFFICIAL"}));
    }
  }
}

TEST_F(ClamEngineTest, AStopAskedDuringTheScanEndsItWithoutAResult) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  StopAtOnce progress;
  EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "archives/member.zip", progress);
  EXPECT_TRUE(verdict.stopped);
  EXPECT_TRUE(verdict.findings.empty());
}

TEST_F(ClamEngineTest, AFileWhoseReadsFailIsAReadErrorNotAnEmptyFile) {
  if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem here";
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  NoPause progress;
  // It opens, its size is 0, and a read at offset 0 fails.
  FILE* mem = fopen("/proc/self/mem", "rb");
  ASSERT_NE(mem, nullptr);
  EngineVerdict verdict = engine->ScanFile(mem, "/proc/self/mem", progress);
  fclose(mem);
  ASSERT_EQ(verdict.findings.size(), 1u) << Describe(verdict.findings);
  EXPECT_EQ(verdict.findings[0].outcome, EngineOutcome::ReadError);
}

TEST_F(ClamEngineTest, AFileThatCannotBeReadIsAReadError) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  NoPause progress;
  // A handle open for writing only: it has a size, and every read fails.
  const fs::path path = s_corpus->corpus / "clean/notes.txt";
  FILE* writeOnly = fopen(path.c_str(), "ab");
  ASSERT_NE(writeOnly, nullptr);
  EngineVerdict verdict = engine->ScanFile(writeOnly, path, progress);
  fclose(writeOnly);
  ASSERT_EQ(verdict.findings.size(), 1u) << Describe(verdict.findings);
  EXPECT_EQ(verdict.findings[0].outcome, EngineOutcome::ReadError);
  EXPECT_NE(verdict.findings[0].text, "");
}

TEST_F(ClamEngineTest, TheSignatureCountIsThatOfTheDatabase) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->SignatureCount(), 3u);
  EXPECT_EQ(engine->Name().compare(0, 10, "libclamav "), 0) << engine->Name();
  EXPECT_FALSE(engine->CanDisinfect());
}

struct BadDatabase {
  const char* name;
  const char* file;     // written under the test folder; null: nothing is written
  const char* content;
  const char* reason;   // a part of the error line
};

TEST_F(ClamEngineTest, ADatabaseItCannotUseGivesOneLineNamingTheFileAndTheReason) {
  const BadDatabase cases[] = {
      {"missing", nullptr, nullptr, "No such file or directory"},
      {"empty folder", "empty-db/", nullptr, "No supported database files"},
      {"malformed pattern", "bad.ndb", "Broken:0:*:zz-not-hex\n", "refused by libclamav"},
      {"empty file", "nothing.hdb", "", "Empty database file"},
      {"not a database", "notes.txt", "just words\n", "no signatures"},
  };
  for (const BadDatabase& c : cases) {
    fs::path path = *s_folder / "bad" / c.name;
    if (c.file != nullptr) {
      std::string file = c.file;
      if (file.back() == '/') {
        path = *s_folder / "bad" / file;
        fs::create_directories(path);
      } else {
        path = *s_folder / "bad" / file;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << c.content;
      }
    }
    std::string error;
    std::unique_ptr<ClamEngine> engine = ClamEngine::Load(path.string(), 0, error);
    EXPECT_FALSE(engine) << c.name;
    EXPECT_NE(error.find(path.string()), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(ClamEngineTest, AFolderHoldsADatabaseOnlyWithASignatureFileInIt) {
  const fs::path folder = *s_folder / "default-folder";
  fs::create_directories(folder / "sub");
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase(folder.string()));  // empty
  std::ofstream(folder / "freshclam.dat") << "state";
  std::ofstream(folder / "sub" / "deep.ndb") << "X:0:*:41\n";
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase(folder.string()));  // no signature file of its own
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase((folder / "missing").string()));
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase(""));
  for (const char* name : {"main.cvd", "daily.cld", "own.hdb"}) {
    const fs::path file = folder / name;
    std::ofstream(file) << "x";
    EXPECT_TRUE(ClamEngine::FolderHoldsDatabase(folder.string())) << name;
    fs::remove(file);
  }
  EXPECT_FALSE(ClamEngine::DefaultDatabaseFolder().empty());
}

TEST(ClamDetectionNames, HeuristicNamesBecomeTheirOutcomes) {
  const struct {
    const char* name;
    EngineOutcome outcome;
  } cases[] = {
      {"Win.Test.EICAR_HDB-1", EngineOutcome::Detected},
      {"QV.Test.Pattern.UNOFFICIAL", EngineOutcome::Detected},
      {"Heuristics.Encrypted.Zip", EngineOutcome::PasswordProtected},
      {"Heuristics.Encrypted.RAR", EngineOutcome::PasswordProtected},
      {"Heuristics.Encrypted.7Zip", EngineOutcome::PasswordProtected},
      {"Heuristics.Encrypted.PDF", EngineOutcome::Encrypted},
      {"Heuristics.Encrypted.OLE2", EngineOutcome::Encrypted},
      {"Heuristics.Broken.Executable", EngineOutcome::Corrupted},
      {"Heuristics.Broken.Media.PNG.EOFReadError", EngineOutcome::Corrupted},
      {"Heuristics.Limits.Exceeded.MaxRecursion", EngineOutcome::LimitSkipped},
      {"Heuristics.Limits.Exceeded.MaxFiles", EngineOutcome::LimitSkipped},
      {"Heuristics.Limits.Exceeded.MaxFileSize", EngineOutcome::SizeSkipped},
      {"Heuristics.Limits.Exceeded.MaxScanSize", EngineOutcome::SizeSkipped},
      {"Heuristics.Phishing.Email.SpoofedDomain", EngineOutcome::Heuristic},
      {"Heuristics.Structured.CreditCardNumber", EngineOutcome::Heuristic},
      {"Heuristics", EngineOutcome::Detected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutcomeName(OutcomeForDetectionName(c.name)), OutcomeName(c.outcome)) << c.name;
  }
}

}  // namespace
