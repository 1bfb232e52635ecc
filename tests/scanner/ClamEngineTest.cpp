// The libclamav engine on its own: what it finds in a corpus made at run time
// with a signature database of our own, how each libclamav result becomes an
// outcome, and what a database it cannot use gives.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "scanner/engines/clamav/ClamEngine.h"
#include "tests/scanner/ScanCorpus.h"

namespace fs = std::filesystem;

namespace {

// Runs a libclamav-backed engine over files made at run time and compares its findings, rendered
// as strings, with expected ones. A suite-wide setup builds the corpus and signature database
// once; the fixture's tests load engines from them, scan through an open FILE and a progress
// object, and check outcome, text, byte count and the stopped flag. Plain tests cover the helpers
// beneath that path: detection names, option bits and the walk over zip headers. The fixture's
// tests share one folder, so files written there need names of their own. The database hook, the
// preloaded engines and TMPDIR outlive a scan and have to be put back by the test that sets them.
class NoPause : public ScanProgress {
 public:
  // True means carry on. The byte count is ignored, so a scan given this object runs to its own
  // end and its verdict is expected to have stopped false.
  bool Checkpoint(uint64_t) override { return true; }
};

class StopAtOnce : public ScanProgress {
 public:
  // False at the first checkpoint asks the scan to stop. The verdict must then have stopped set
  // and no findings, even for a file that holds a detection.
  bool Checkpoint(uint64_t) override { return false; }
};

// The text is a borrowed pointer, so it has to outlive the table it stands in; the cases use
// string literals and kPattern, which last as long as the program.
struct Expected {
  EngineOutcome outcome;
  const char* text;  // the finding's text, exactly
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new outcome. Such an outcome needs a case here: without one it renders as "?", and two different
// unnamed outcomes would then compare equal.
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

// Renders findings in the order given, with a space after every one, for example
// "ArchiveMember(readme.txt) Detected(QV.Test.Pattern.UNOFFICIAL) ". An empty list gives an empty
// string. Comparing these strings checks outcomes, texts, order and count at once, and a failure
// prints both lists readably.
std::string Describe(const std::vector<EngineFinding>& findings) {
  std::string text;
  for (const EngineFinding& f : findings) text += OutcomeName(f.outcome) + "(" + f.text + ") ";
  return text;
}

// Has to match the other overload character for character, trailing space included, because tests
// compare the two results directly. Tests that write the expected string by hand, such as "Clean()
// ", depend on the same format.
std::string Describe(const std::vector<Expected>& expected) {
  std::string text;
  for (const Expected& e : expected) text += OutcomeName(e.outcome) + "(" + e.text + ") ";
  return text;
}

// Building the corpus is done once for the suite and the result is kept in static members, since
// gtest makes a new fixture object for each test. Tests may add files to the shared folder but
// have to leave the corpus files as they were.
class ClamEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A random suffix keeps two runs on the same machine from building, and later deleting, the
    // same folder.
    std::random_device random;
    s_folder = new fs::path(fs::temp_directory_path() / ("qv-clam-" + std::to_string(random())));
    s_corpus = new ScanCorpus;
    s_error = new std::string;
    s_twoPatterns = new fs::path;
    // A failure is left in s_error rather than asserted here; SetUp then skips each test with that
    // text. The objects are already allocated at this point, so the teardown can delete them on
    // this path too.
    if (!MakeScanCorpus(*s_folder, *s_corpus, *s_error)) return;
    // The same database and a second pattern on the test string, for all-match.
    *s_twoPatterns = *s_folder / "two-patterns";
    fs::create_directories(*s_twoPatterns);
    fs::copy_file(s_corpus->database / "own.ndb", *s_twoPatterns / "own.ndb");
    // The line follows the .ndb form name, target type, offset, hex: 0 is any file type and * any
    // offset. The pattern is 16 bytes of the test string starting at its third byte, so plain.com
    // matches this signature as well as the one in own.ndb. The stream is a temporary, closed at
    // the semicolon, so the file is complete before an engine loads it.
    std::ofstream(*s_twoPatterns / "second.ndb")
        << "QV.Test.Second:0:*:" << Hex(TestVirusString().substr(2, 16)) << "\n";
  }
  // The error_code form of remove_all keeps a folder that cannot be deleted from throwing out of
  // the teardown.
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*s_folder, ec);
    delete s_folder;
    delete s_corpus;
    delete s_error;
    delete s_twoPatterns;
  }
  // GTEST_SKIP in SetUp keeps the test body from running, so a machine where the corpus cannot be
  // made reports skipped tests, and no body sees the half-filled s_corpus.
  void SetUp() override {
    if (!s_error->empty()) GTEST_SKIP() << *s_error;
  }

  // Gives two lower-case digits a byte, the form signature lines need: "A" becomes "41". The loop
  // variable is unsigned char because a negative char would widen to an int such as 0xffffff80,
  // and the three-byte buffer would keep just its leading "ff".
  static std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
      snprintf(digits, sizeof digits, "%02x", c);
      hex += digits;
    }
    return hex;
  }

  // An empty database path stands for the corpus's own database. The caller owns the engine. A
  // failed load is recorded with its reason but does not end the test, because gtest's fatal
  // assertions cannot be used in a function that returns a value; callers therefore follow with
  // ASSERT_TRUE before using the pointer.
  static std::unique_ptr<ClamEngine> Engine(uint32_t flags, const fs::path& database = fs::path()) {
    std::string error;
    std::unique_ptr<ClamEngine> engine =
        ClamEngine::Load((database.empty() ? s_corpus->database : database).string(), flags, error);
    EXPECT_TRUE(engine) << error;
    return engine;
  }

  // Opens the file, hands the engine both the handle and the path, and closes the handle itself
  // afterwards: ScanFile borrows it. A file that does not open is a recorded failure and gives a
  // default verdict instead of passing a null handle on.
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
  // Empty means the corpus was made; SetUp tests exactly this.
  static std::string* s_error;
  static fs::path* s_twoPatterns;
};

fs::path* ClamEngineTest::s_folder = nullptr;
ScanCorpus* ClamEngineTest::s_corpus = nullptr;
std::string* ClamEngineTest::s_error = nullptr;
fs::path* ClamEngineTest::s_twoPatterns = nullptr;

// The signature is called QV.Test.Pattern; libclamav adds ".UNOFFICIAL" to names from unsigned
// plain-text databases, so expected detections from our own files carry that suffix.
const char kPattern[] = "QV.Test.Pattern.UNOFFICIAL";

// The file is relative to the corpus folder. One file may appear in several cases with different
// flags, because the flags decide whether a broken or encrypted file is reported or passes as
// clean.
struct CorpusCase {
  const char* file;
  uint32_t flags;
  std::vector<Expected> findings;
};

// Flags are fixed when an engine is loaded, so each case loads its own. Findings come in the order
// met: members first, named by their path through the nested archives, then the detection. The
// gzip's content has no name of its own and appears as "[POSIX_TAR]", which is left out of the
// paths below it.
TEST_F(ClamEngineTest, EachFileOfTheCorpusGivesItsFindingsInOrder) {
  using O = EngineOutcome;
  // This flag raises the alert for archives and for documents both, so it serves the locked zip
  // and the locked PDF. The two give different outcomes: PasswordProtected for the zip, Encrypted
  // for the PDF.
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
      // Broken executables are clean unless their alert is asked for; then
      // they are found, as clamscan finds them.
      {"broken/broken.exe", 0, {{O::Clean, ""}}},
      {"broken/broken.exe", SCAN_ENGINE_FLAG_ALERT_BROKEN, {{O::Heuristic, "Heuristics.Broken.Executable"}}},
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
    // The byte count is the size of the file on disk, not of what was unpacked from it, and is 0
    // for the empty file.
    EXPECT_EQ(verdict.bytes, fs::file_size(s_corpus->corpus / c.file)) << c.file;
  }
}

// deep.zip holds zips inside zips, the outermost member being level19.zip. The engine names
// members on the way down, and where the recursion limit is met it ends the list with the limit
// instead of calling the rest clean. Reading front and back checks both ends without fixing how
// many levels fit.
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
    // The inner scope closes the stream, so the empty file exists before resize_file, which needs
    // an existing file, stretches it.
    std::ofstream out(huge, std::ios::binary);
  }
  // 200 << 20 is 209715200 bytes, above the size limit this engine is loaded with.
  fs::resize_file(huge, 200ull << 20);  // sparse: nothing is written
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  NoPause progress;
  EngineVerdict verdict = Scan(*engine, huge, progress);
  // Removed before the assertions, so a failing one, which leaves the test at once, does not leave
  // the file behind.
  fs::remove(huge);
  ASSERT_EQ(verdict.findings.size(), 1u) << Describe(verdict.findings);
  EXPECT_EQ(verdict.findings[0].outcome, EngineOutcome::SizeSkipped);
  EXPECT_EQ(verdict.findings[0].text, "Heuristics.Limits.Exceeded.MaxFileSize");
  // Zero bytes shows the file was turned away by its size: a scan that had read it would count its
  // 200 MiB.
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
  // The cases take edge - 1, edge and edge + 1 from the engine's own constant, so they stay on
  // both sides of the switch if that constant is changed.
  const uint64_t edge = ClamEngine::kMemoryScanMax;
  struct Case {
    uint64_t size;
    bool atEnd;
    bool infected;
  };
  // Placing the string at the very start or very end catches a scan that drops the first or last
  // bytes. The case of text.size() is a file that is nothing but the string, so its offset works
  // out as 0. In the clean cases atEnd has no effect except on the trace text.
  const Case cases[] = {{edge, true, true},      {edge, false, true},  {edge, true, false},
                        {edge + 1, true, true},  {edge + 1, false, true}, {edge - 1, true, true},
                        {text.size(), true, true}, {4096, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.atEnd ? ", at the end" : ", at the start") +
                 (c.infected ? "" : ", clean"));
    std::string bytes(c.size, 'q');
    // The offset is size minus text length, so an infected case has to be at least as long as the
    // test string; a smaller size would wrap around and make replace throw. Replacing the same
    // number of bytes keeps the file at exactly c.size.
    if (c.infected) bytes.replace(c.atEnd ? bytes.size() - text.size() : 0, text.size(), text);
    const fs::path path = *s_folder / "edge.bin";
    // The temporary stream is flushed and closed at the end of this statement, before Scan opens
    // the file by name.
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

// plain.com matches both signatures of the two-patterns folder. Without the flag one finding is
// expected and which of the two it is stays open, so just the count is checked; with it both names
// must come.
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
      // The order in which the two matches are reported is not part of what is tested, so the
      // names are sorted before the comparison.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{kPattern, "QV.Test.Second.UNOFFICIAL"}));
    }
  }
}

// Scanned to the end, member.zip gives two members and a detection. A stopped scan must give none
// of these, so that a partial list cannot be mistaken for a verdict.
TEST_F(ClamEngineTest, AStopAskedDuringTheScanEndsItWithoutAResult) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  StopAtOnce progress;
  EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "archives/member.zip", progress);
  EXPECT_TRUE(verdict.stopped);
  EXPECT_TRUE(verdict.findings.empty());
}

// A scan that went by the size alone would take this for an empty file, and an empty file is
// Clean, as clean/empty.txt shows. The failing read has to win over the size of 0.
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
  // Append mode opens for writing without truncating. Mode "wb" would empty notes.txt, which the
  // other tests of the suite still scan.
  FILE* writeOnly = fopen(path.c_str(), "ab");
  ASSERT_NE(writeOnly, nullptr);
  // ScanFile is called directly because the Scan helper would open the file for reading.
  EngineVerdict verdict = engine->ScanFile(writeOnly, path, progress);
  fclose(writeOnly);
  ASSERT_EQ(verdict.findings.size(), 1u) << Describe(verdict.findings);
  EXPECT_EQ(verdict.findings[0].outcome, EngineOutcome::ReadError);
  // The text must give some reason, but its wording is left open.
  EXPECT_NE(verdict.findings[0].text, "");
}

TEST_F(ClamEngineTest, TheSignatureCountIsThatOfTheDatabase) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  // The corpus database holds three signatures: the two in own.ndb, which other tests load alone
  // and count as 2, and one more outside it.
  EXPECT_EQ(engine->SignatureCount(), 3u);
  // Compares the ten characters of "libclamav " and leaves the rest of the name free, so the test
  // does not depend on what follows them.
  EXPECT_EQ(engine->Name().compare(0, 10, "libclamav "), 0) << engine->Name();
  EXPECT_FALSE(engine->CanDisinfect());
}

// A file name that ends in a slash asks for an empty folder instead of a file. Content is read
// just when a file is written, so it may be null in the other cases.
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
    // This path stands when there is no file to write: nothing creates it, which makes it the
    // missing database.
    fs::path path = *s_folder / "bad" / c.name;
    if (c.file != nullptr) {
      std::string file = c.file;
      if (file.back() == '/') {
        // The trailing slash stays in the path, and the error is expected to contain the path
        // exactly as it was given to Load.
        path = *s_folder / "bad" / file;
        fs::create_directories(path);
      } else {
        path = *s_folder / "bad" / file;
        fs::create_directories(path.parent_path());
        // Writing empty content still creates the file, which is what the "empty file" case needs.
        std::ofstream(path) << c.content;
      }
    }
    std::string error;
    std::unique_ptr<ClamEngine> engine = ClamEngine::Load(path.string(), 0, error);
    EXPECT_FALSE(engine) << c.name;
    EXPECT_NE(error.find(path.string()), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // The reason has to fit on one line, without the line breaks a library message might bring
    // along.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
  }
}

TEST_F(ClamEngineTest, AFolderHoldsADatabaseOnlyWithASignatureFileInIt) {
  const fs::path folder = *s_folder / "default-folder";
  fs::create_directories(folder / "sub");
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase(folder.string()));  // empty
  std::ofstream(folder / "freshclam.dat") << "state";
  // A valid signature file one level down does not count: the check looks at the folder's own
  // entries and does not descend.
  std::ofstream(folder / "sub" / "deep.ndb") << "X:0:*:41\n";
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase(folder.string()));  // no signature file of its own
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase((folder / "missing").string()));
  EXPECT_FALSE(ClamEngine::FolderHoldsDatabase(""));
  // The files contain just "x", which is no database, and still count: the answer comes from the
  // file name, not from loading the content. Each is removed again before the next, so every name
  // has to succeed by itself.
  for (const char* name : {"main.cvd", "daily.cld", "own.hdb"}) {
    const fs::path file = folder / name;
    std::ofstream(file) << "x";
    EXPECT_TRUE(ClamEngine::FolderHoldsDatabase(folder.string())) << name;
    fs::remove(file);
  }
  EXPECT_FALSE(ClamEngine::DefaultDatabaseFolder().empty());
}

// Tests the mapping from the name alone. The outcome of a scan can differ: broken.exe scanned with
// its alert on is reported as Heuristic under the name that maps to Corrupted here. The bare word
// "Heuristics", with nothing after it, is treated as an ordinary detection name.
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

// With no option the engine scans as clamscan does with none: every parser,
// heuristic alerts on, no limit or broken-file alert, the standard database
// options; each option changes its own bits and nothing else.
TEST(ClamScanOptions, TheDefaultsAreClamscansAndEachOptionChangesItsOwnBits) {
  const ClamScanOptions defaults = ClamOptionsFor(0);
  // 0x1FFF is thirteen bits, and the table below has thirteen rows that each clear one of them.
  // NO_PDF, for example, expects 0x1FFF & ~0x4, which is 0x1FFB.
  const uint32_t everyParser = 0x1FFF;  // CL_SCAN_PARSE_ARCHIVE .. CL_SCAN_PARSE_IMAGE_FUZZY_HASH
  EXPECT_EQ(defaults.general, 0x4u);    // CL_SCAN_GENERAL_HEURISTICS
  EXPECT_EQ(defaults.parse, everyParser);
  EXPECT_EQ(defaults.heuristic, 0u);
  EXPECT_EQ(defaults.mail, 0u);
  EXPECT_EQ(defaults.dev, 0u);
  // Together 0x200A. The rows that touch the load options are written relative to it: DETECT_PUA
  // gives 0x201A and NO_BYTECODE leaves 0xA.
  EXPECT_EQ(defaults.load, 0x2u | 0x8u | 0x2000u);  // phishing, phishing URLs, bytecode
  // A row lists the complete expected value of each word, not just the changed bit, so an option
  // that disturbs another word fails as well. Mail and dev have no column because they must stay 0
  // for every row.
  const struct {
    uint32_t flag;
    uint32_t general, parse, heuristic, load;
  } cases[] = {
      {SCAN_ENGINE_FLAG_ALL_MATCH, 0x4 | 0x1, everyParser, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_HEURISTIC_ALERTS, 0, everyParser, 0, defaults.load},
      {SCAN_ENGINE_FLAG_HEURISTIC_PRECEDENCE, 0x4 | 0x8, everyParser, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_ARCHIVE, 0x4, everyParser & ~0x1u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_ELF, 0x4, everyParser & ~0x2u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_PDF, 0x4, everyParser & ~0x4u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_SWF, 0x4, everyParser & ~0x8u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_HWP3, 0x4, everyParser & ~0x10u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_XMLDOCS, 0x4, everyParser & ~0x20u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_MAIL, 0x4, everyParser & ~0x40u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_OLE2, 0x4, everyParser & ~0x80u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_HTML, 0x4, everyParser & ~0x100u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_PE, 0x4, everyParser & ~0x200u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_ONENOTE, 0x4, everyParser & ~0x400u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_IMAGE, 0x4, everyParser & ~0x800u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_NO_IMAGE_FUZZY_HASH, 0x4, everyParser & ~0x1000u, 0, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_BROKEN, 0x4, everyParser, 0x2, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX, 0x4, everyParser, 0x4, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_PHISHING_SSL, 0x4, everyParser, 0x8, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_PHISHING_CLOAK, 0x4, everyParser, 0x10, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_MACROS, 0x4, everyParser, 0x20, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_ARCHIVE, 0x4, everyParser, 0x40, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_DOC, 0x4, everyParser, 0x80, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_ENCRYPTED, 0x4, everyParser, 0x40 | 0x80, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_PARTITION_INTERSECTION, 0x4, everyParser, 0x100, defaults.load},
      {SCAN_ENGINE_FLAG_ALERT_BROKEN_MEDIA, 0x4, everyParser, 0x2000, defaults.load},
      {SCAN_ENGINE_FLAG_DETECT_PUA, 0x4, everyParser, 0, defaults.load | 0x10},
      {SCAN_ENGINE_FLAG_NO_BYTECODE, 0x4, everyParser, 0, defaults.load & ~0x2000u},
      {SCAN_ENGINE_FLAG_BYTECODE_UNSIGNED, 0x4, everyParser, 0, defaults.load | 0x8000},
      {SCAN_ENGINE_FLAG_OFFICIAL_DB_ONLY, 0x4, everyParser, 0, defaults.load | 0x1000},
  };
  for (const auto& c : cases) {
    const ClamScanOptions options = ClamOptionsFor(c.flag);
    EXPECT_EQ(options.general, c.general) << std::hex << c.flag;
    EXPECT_EQ(options.parse, c.parse) << std::hex << c.flag;
    EXPECT_EQ(options.heuristic, c.heuristic) << std::hex << c.flag;
    EXPECT_EQ(options.load, c.load) << std::hex << c.flag;
    EXPECT_EQ(options.mail, 0u);
    EXPECT_EQ(options.dev, 0u);
  }
}

// Local headers of a zip, as the engine's first layer sees them.
std::string ZipEntry(const std::string& name, const std::string& data, uint16_t flags = 0) {
  // Builds the fixed 30-byte local header followed by name and data. The field offsets matter to
  // the tests that cut the result up: flags at 6, compressed size at 18, uncompressed size at 22,
  // name length at 26.
  std::string entry = "PK\x03\x04";
  // Zip numbers are little-endian, so the low byte goes first: a u32 of 5 becomes 05 00 00 00.
  auto u16 = [&](uint32_t v) { entry += char(v & 0xFF); entry += char((v >> 8) & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u16(10);
  // Two flag bits are used by the cases: 1 marks an encrypted member, and 8 says the sizes follow
  // the data, so those in the header cannot be relied on.
  u16(flags);
  u16(0);  // stored
  u32(0);  // time and date
  u32(0);  // crc (not checked here)
  // Compressed and uncompressed size are the same because the data is stored, not compressed.
  u32(uint32_t(data.size()));
  u32(uint32_t(data.size()));
  u16(uint16_t(name.size()));
  u16(0);
  return entry + name + data;
}

TEST(ZipMembers, AZipWithOnlyEmptyOrLockedMembersHasNothingToRead) {
  // Readable means some member has bytes that can be read without a password. With flag 8 a size
  // of 0 says nothing, so that member counts as readable. The cut header has 20 of its 30 bytes.
  // In "sizes past the end" the four bytes at offset 18 become 0x7FFFFFFF, so the walk must not
  // step beyond the buffer.
  const struct {
    const char* what;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"one empty member", ZipEntry("empty", ""), false},
      {"two empty members", ZipEntry("a", "") + ZipEntry("b", ""), false},
      {"an empty member, then one with bytes", ZipEntry("a", "") + ZipEntry("b", "words"), true},
      {"one member with bytes", ZipEntry("b", "words"), true},
      {"an encrypted member", ZipEntry("b", "words", 1), false},
      {"sizes after the data", ZipEntry("b", "", 8), true},
      {"a header cut short", ZipEntry("b", "words").substr(0, 20), false},
      {"sizes past the end", ZipEntry("a", "").substr(0, 18) + std::string("\xff\xff\xff\x7f", 4) +
                                 ZipEntry("a", "").substr(22), false},
      {"not a zip", "plain text, long enough for a header of thirty bytes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZipHasReadableMember(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.readable)
        << c.what;
  }
}

// Read from the file through its descriptor, the same cases give the same
// answers, and a file shorter than it says is read no further than its end.
TEST(ZipMembers, TheLocalHeadersReadFromAFileGiveTheSameAnswers) {
  const struct {
    const char* what;
    std::string bytes;
    bool readable;
  } cases[] = {
      {"one empty member", ZipEntry("empty", ""), false},
      {"two empty members", ZipEntry("a", "") + ZipEntry("b", ""), false},
      {"an empty member, then one with bytes", ZipEntry("a", "") + ZipEntry("b", "words"), true},
      {"an encrypted member", ZipEntry("b", "words", 1), false},
      {"sizes after the data", ZipEntry("b", "", 8), true},
      {"a header cut short", ZipEntry("b", "words").substr(0, 20), false},
      {"not a zip", "plain text, long enough for a header of thirty bytes", false},
  };
  // These are plain tests without the fixture's folder, so the file goes directly into the
  // temporary folder, with the process id to keep parallel runs apart.
  const fs::path path = fs::temp_directory_path() / ("qv-zip-headers-" + std::to_string(getpid()));
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    FILE* file = fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // The same descriptor serves this call and the next, so an answer that depended on the file
    // position left by the first would show up in the second.
    EXPECT_EQ(ZipFileHasReadableMember(fileno(file), c.bytes.size()), c.readable) << c.what;
    // Told it is longer than it is: the walk ends at the file's end.
    EXPECT_EQ(ZipFileHasReadableMember(fileno(file), c.bytes.size() + 4096), c.readable) << c.what;
    fclose(file);
  }
  fs::remove(path);
}

TEST_F(ClamEngineTest, AValidZipWhoseOnlyMemberIsEmptyIsClean) {
  const fs::path zip = *s_folder / "empty-member.zip";
  {
    std::ofstream out(zip, std::ios::binary);
    const std::string entry = ZipEntry("empty", "");
    out << entry;
    // The central directory and its end, so that the archive is whole.
    std::string central = "PK\x01\x02";
    central += std::string("\x14\x00\x0a\x00", 4) + entry.substr(6, 24) + std::string(12, '\0') +
               std::string(4, '\0') + "empty";
    out << central;
    // The length is passed with the second literal because it contains zero bytes, where a plain C
    // string would end. The four bytes are the entry count on this disk and in total, both 1.
    std::string end = "PK\x05\x06" + std::string(4, '\0') + std::string("\x01\x00\x01\x00", 4);
    const uint32_t size = uint32_t(central.size()), offset = uint32_t(entry.size());
    // The end record wants the central directory's size first and then its offset, which equals
    // the length of the local part, both written low byte first.
    for (uint32_t v : {size, offset}) {
      for (int i = 0; i < 4; ++i) end += char((v >> (8 * i)) & 0xFF);
    }
    end += std::string(2, '\0');
    out << end;
  }
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  NoPause progress;
  EngineVerdict verdict = Scan(*engine, zip, progress);
  EXPECT_EQ(Describe(verdict.findings), "Clean() ");
}

// A whole stored zip (local headers with CRCs, central directory, end record).
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  // The standard zip CRC-32, computed bit by bit: start with all ones, divide by the reflected
  // polynomial, complement at the end. Empty data gives 0.
  auto crc32 = [](const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
  };
  std::string local, central;
  auto u16 = [](std::string& to, uint32_t v) { to += char(v & 0xFF); to += char((v >> 8) & 0xFF); };
  auto u32 = [&](std::string& to, uint32_t v) { u16(to, v & 0xFFFF); u16(to, v >> 16); };
  for (const auto& m : members) {
    // Taken before the member is appended, so it is where its local header begins. With members
    // "a" and "b", both empty, the first record is 30 + 1 bytes and the second offset is 31.
    const uint32_t offset = uint32_t(local.size());
    const uint32_t crc = crc32(m.second);
    local += "PK\x03\x04";
    u16(local, 10); u16(local, 0); u16(local, 0); u32(local, 0);
    u32(local, crc); u32(local, uint32_t(m.second.size())); u32(local, uint32_t(m.second.size()));
    u16(local, uint16_t(m.first.size())); u16(local, 0);
    local += m.first + m.second;
    central += "PK\x01\x02";
    // The 46-byte central record repeats the local header's fields with a version in front. After
    // the name length come zeros for extra length, comment length, disk and attributes, and the
    // member's offset is last.
    u16(central, 20); u16(central, 10); u16(central, 0); u16(central, 0); u32(central, 0);
    u32(central, crc); u32(central, uint32_t(m.second.size())); u32(central, uint32_t(m.second.size()));
    u16(central, uint16_t(m.first.size())); u16(central, 0); u16(central, 0); u16(central, 0);
    u16(central, 0); u32(central, 0); u32(central, offset);
    central += m.first;
  }
  std::string end = "PK\x05\x06";
  // The member count is written twice, on this disk and in total, as 16-bit numbers, so this form
  // holds at most 65535 members.
  u16(end, 0); u16(end, 0); u16(end, uint32_t(members.size())); u16(end, uint32_t(members.size()));
  // The central directory directly follows the local records, so its offset is the length of the
  // local part.
  u32(end, uint32_t(central.size())); u32(end, uint32_t(local.size())); u16(end, 0);
  return local + central + end;
}

// An archive of more members than are reported one by one: the first 1000
// are named, the rest are one count "(N more members)", and a detection in
// a member past the cap is still the verdict.
TEST_F(ClamEngineTest, MembersPastTheThousandReportedAreCountedInOneLine) {
  std::unique_ptr<ClamEngine> engine = Engine(0);
  ASSERT_TRUE(engine);
  // The counts are exactly at the cap, one over it and several over it. At 1000 there is no extra
  // line, at 1001 it reads "(1 more members)", at 1007 "(7 more members)".
  for (size_t count : {1000u, 1001u, 1007u}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::string, std::string>> members;
    // Makes count - 1 harmless members, leaving the last place for the test string. With a count
    // of 1001 the harmless ones fill the thousand reported names, and the detected member is the
    // one that is merely counted.
    for (size_t i = 0; i + 1 < count; ++i) {
      char name[32];
      // Four padded digits give every harmless member a distinct name, from m0000.txt on, and the
      // report is checked against these names by position.
      snprintf(name, sizeof name, "m%04zu.txt", i);
      members.emplace_back(name, "member " + std::to_string(i) + "\n");
    }
    members.emplace_back("last.com", TestVirusString());
    const fs::path zip = *s_folder / ("members-" + std::to_string(count) + ".zip");
    std::ofstream(zip, std::ios::binary) << StoredZip(members);
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, zip, progress);
    // A thousand members and the detection make at least 1001 findings. This has to be fatal,
    // because the loop and the iterator arithmetic below index up to 1000. The message is cut to
    // 400 characters to keep a failure readable.
    ASSERT_GE(verdict.findings.size(), 1001u) << Describe(verdict.findings).substr(0, 400);
    for (size_t i = 0; i < 1000; ++i) {
      ASSERT_EQ(verdict.findings[i].outcome, EngineOutcome::ArchiveMember) << i;
      EXPECT_EQ(verdict.findings[i].text, members[i].first) << i;
    }
    // What follows the thousand names: the count line if there is one, then the detection.
    std::vector<EngineFinding> rest(verdict.findings.begin() + 1000, verdict.findings.end());
    const std::string more =
        count > 1000 ? "ArchiveMember((" + std::to_string(count - 1000) + " more members)) " : "";
    EXPECT_EQ(Describe(rest), more + "Detected(" + kPattern + ") ");
  }
}

// Every database given is loaded into the one engine: the detections of
// each, and the signatures of all.
TEST_F(ClamEngineTest, SeveralDatabasesLoadIntoOneEngine) {
  const fs::path second = *s_folder / "second.ndb";
  std::ofstream(second) << "QV.Test.Other:0:*:" << Hex("only-in-the-second-database") << "\n";
  const fs::path other = *s_folder / "other.txt";
  std::ofstream(other) << "text only-in-the-second-database text\n";
  ScanSettings settings;
  std::string error;
  std::unique_ptr<ClamEngine> engine =
      ClamEngine::Load({s_corpus->database.string(), second.string()}, settings, error);
  ASSERT_TRUE(engine) << error;
  // Three signatures from the corpus database and one from second.ndb.
  EXPECT_EQ(engine->SignatureCount(), 4u);
  NoPause progress;
  // One engine has to find both the text of the second database and, in the next check, the test
  // string of the first; either alone would leave it open whether one load replaced the other.
  EXPECT_EQ(Describe(Scan(*engine, other, progress).findings), "Detected(QV.Test.Other.UNOFFICIAL) ");
  EXPECT_EQ(Describe(Scan(*engine, s_corpus->corpus / "plain.com", progress).findings),
            std::string("Detected(") + kPattern + ") ");
  DatabaseInfo described;
  ASSERT_TRUE(ClamEngine::Describe({s_corpus->database.string(), second.string()}, described, error))
      << error;
  EXPECT_EQ(described.signatures, 4u);
  EXPECT_EQ(described.version, 0u);  // plain signature files carry no version
  // One that cannot be loaded refuses them all, naming it.
  const fs::path missing = *s_folder / "missing.ndb";
  EXPECT_FALSE(ClamEngine::Load({s_corpus->database.string(), missing.string()}, settings, error));
  EXPECT_NE(error.find(missing.string()), std::string::npos) << error;
}

// A limit met without its alert: the verdict is libclamav's (what it found
// before the limit, or clean), and the limit is named as not processed.
// With the alert, the limit is a threat, as clamscan reports it.
TEST_F(ClamEngineTest, ALimitMetWithoutItsAlertIsNamedAndTheVerdictIsLibclamavs) {
  using O = EngineOutcome;
  // The limit is an index into engineLimits. For recursion the file itself is level 1: with a
  // limit of 1 the members of member.zip are already too deep and none is named. In nested.tar.gz
  // the gzip, the tar and the inner zip take levels 1 to 3, so a limit of 3 names the zip but not
  // its members.
  const struct {
    const char* file;
    uint32_t limit;
    uint64_t value;
    uint32_t flags;
    std::vector<Expected> findings;
  } cases[] = {
      {"archives/member.zip", SCAN_LIMIT_MAX_FILES, 1, 0,
       {{O::LimitSkipped, "Heuristics.Limits.Exceeded.MaxFiles"}}},
      {"archives/member.zip", SCAN_LIMIT_MAX_FILES, 1, SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX,
       {{O::Heuristic, "Heuristics.Limits.Exceeded.MaxFiles"}}},
      {"archives/member.zip", SCAN_LIMIT_MAX_RECURSION, 1, 0,
       {{O::LimitSkipped, "Heuristics.Limits.Exceeded.MaxRecursion"}}},
      {"archives/nested.tar.gz", SCAN_LIMIT_MAX_RECURSION, 3, 0,
       {{O::ArchiveMember, "[POSIX_TAR]"},
        {O::ArchiveMember, "inner/member.zip"},
        {O::LimitSkipped, "Heuristics.Limits.Exceeded.MaxRecursion"}}},
      // Under the limit nothing is named.
      {"archives/member.zip", SCAN_LIMIT_MAX_FILES, 100, 0,
       {{O::ArchiveMember, "readme.txt"}, {O::ArchiveMember, "eicar.com"}, {O::Detected, kPattern}}},
  };
  for (const auto& c : cases) {
    ScanSettings settings;
    settings.engineFlags = c.flags;
    // Sets this one limit and leaves the others as ScanSettings has them.
    settings.engineLimits[c.limit] = c.value;
    std::string error;
    std::unique_ptr<ClamEngine> engine =
        ClamEngine::Load({s_corpus->database.string()}, settings, error);
    ASSERT_TRUE(engine) << error;
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, s_corpus->corpus / c.file, progress);
    EXPECT_EQ(Describe(verdict.findings), Describe(c.findings))
        << c.file << " limit " << c.limit << "=" << c.value << " flags " << c.flags;
  }
}

// PUA categories, as clamscan takes them, leave every other signature loaded
// and, in a database of one's own, the PUA-named ones too.
TEST_F(ClamEngineTest, PuaCategoriesLeaveTheOtherSignaturesLoaded) {
  const fs::path pua = *s_folder / "pua.ndb";
  std::ofstream(pua) << "PUA.Win.Tool.QvOwn:0:*:" << Hex("a-pua-named-marker") << "\n";
  const fs::path marked = *s_folder / "pua.txt";
  std::ofstream(marked) << "text a-pua-named-marker text\n";
  // The category "Win" matches the name PUA.Win.Tool.QvOwn, so either list could have filtered
  // this signature out. It must stay loaded both ways, which the count of 4, three of the corpus
  // and this one, and the scan confirm.
  for (const char* which : {"exclude", "include"}) {
    ScanSettings settings;
    (std::string(which) == "exclude" ? settings.puaExcludes : settings.puaIncludes) = {"Win"};
    std::string error;
    std::unique_ptr<ClamEngine> engine =
        ClamEngine::Load({s_corpus->database.string(), pua.string()}, settings, error);
    ASSERT_TRUE(engine) << which << ": " << error;
    EXPECT_EQ(engine->SignatureCount(), 4u) << which;
    NoPause progress;
    EXPECT_EQ(Describe(Scan(*engine, marked, progress).findings), "Detected(PUA.Win.Tool.QvOwn.UNOFFICIAL) ")
        << which;
  }
}

// Without member events the engine finds, skips and names limits as with
// them: only the members' own findings are missing. Archives past the size
// scanned from memory are read through the descriptor, so both ways of
// checking a zip for a member to read are met.
TEST_F(ClamEngineTest, WithoutMemberEventsEveryOtherFindingStays) {
  using O = EngineOutcome;
  // The member alone is 4096 bytes longer than the largest file scanned from memory, so the zip
  // around it is past that size whatever the constant is.
  const std::string big(ClamEngine::kMemoryScanMax + 4096, 'w');
  const std::string largeZip = StoredZip({{"big.txt", big}, {"last.com", TestVirusString()}});
  std::ofstream(*s_folder / "large.zip", std::ios::binary) << largeZip;
  // Half the length falls inside the data of big.txt, so the rest of that member, last.com and the
  // central directory are all gone.
  std::ofstream(*s_folder / "large-cut.zip", std::ios::binary) << largeZip.substr(0, largeZip.size() / 2);
  const std::string emptyMembers = StoredZip({{"a", ""}, {"b", ""}});
  // The two empty members make a tiny zip, and the zero bytes after it bring the file past the
  // memory size. It has no member to read, yet it is whole, so it must be Clean and not Corrupted.
  std::ofstream(*s_folder / "large-empty.zip", std::ios::binary)
      << emptyMembers << std::string(ClamEngine::kMemoryScanMax + 4096, '\0');
  const struct {
    fs::path file;
    uint32_t limit;  // SCAN_LIMIT_COUNT: none
    uint64_t value;
    std::vector<Expected> with;  // with member events; without, the same less the members
  } cases[] = {
      {s_corpus->corpus / "archives/member.zip", SCAN_LIMIT_COUNT, 0,
       {{O::ArchiveMember, "readme.txt"}, {O::ArchiveMember, "eicar.com"}, {O::Detected, kPattern}}},
      {s_corpus->corpus / "archives/nested.tar.gz", SCAN_LIMIT_COUNT, 0,
       {{O::ArchiveMember, "[POSIX_TAR]"},
        {O::ArchiveMember, "inner/member.zip"},
        {O::ArchiveMember, "inner/member.zip/readme.txt"},
        {O::ArchiveMember, "inner/member.zip/eicar.com"},
        {O::Detected, kPattern}}},
      {s_corpus->corpus / "archives/truncated.zip", SCAN_LIMIT_COUNT, 0,
       {{O::Corrupted, "no member of the archive could be read"}}},
      {s_corpus->corpus / "archives/locked.zip", SCAN_LIMIT_COUNT, 0, {{O::Clean, ""}}},
      {s_corpus->corpus / "clean/notes.txt", SCAN_LIMIT_COUNT, 0, {{O::Clean, ""}}},
      {s_corpus->corpus / "archives/member.zip", SCAN_LIMIT_MAX_FILES, 1,
       {{O::LimitSkipped, "Heuristics.Limits.Exceeded.MaxFiles"}}},
      {s_corpus->corpus / "archives/member.zip", SCAN_LIMIT_MAX_RECURSION, 1,
       {{O::LimitSkipped, "Heuristics.Limits.Exceeded.MaxRecursion"}}},
      {s_corpus->corpus / "archives/nested.tar.gz", SCAN_LIMIT_MAX_RECURSION, 3,
       {{O::ArchiveMember, "[POSIX_TAR]"},
        {O::ArchiveMember, "inner/member.zip"},
        {O::LimitSkipped, "Heuristics.Limits.Exceeded.MaxRecursion"}}},
      {s_corpus->corpus / "archives/nested.tar.gz", SCAN_LIMIT_MAX_RECURSION, 5,
       {{O::ArchiveMember, "[POSIX_TAR]"},
        {O::ArchiveMember, "inner/member.zip"},
        {O::ArchiveMember, "inner/member.zip/readme.txt"},
        {O::ArchiveMember, "inner/member.zip/eicar.com"},
        {O::Detected, kPattern}}},
      {*s_folder / "large.zip", SCAN_LIMIT_COUNT, 0,
       {{O::ArchiveMember, "big.txt"}, {O::ArchiveMember, "last.com"}, {O::Detected, kPattern}}},
      {*s_folder / "large-cut.zip", SCAN_LIMIT_COUNT, 0,
       {{O::Corrupted, "no member of the archive could be read"}}},
      {*s_folder / "large-empty.zip", SCAN_LIMIT_COUNT, 0, {{O::Clean, ""}}},
  };
  for (const auto& c : cases) {
    for (bool members : {true, false}) {
      SCOPED_TRACE(c.file.filename().string() + (members ? ", members" : ", no members") + ", limit " +
                   std::to_string(c.limit) + "=" + std::to_string(c.value));
      ScanSettings settings;
      if (!members) settings.flags |= SCAN_FLAG_NO_MEMBER_EVENTS;
      if (c.limit != SCAN_LIMIT_COUNT) settings.engineLimits[c.limit] = c.value;
      std::string error;
      std::unique_ptr<ClamEngine> engine = ClamEngine::Load({s_corpus->database.string()}, settings, error);
      ASSERT_TRUE(engine) << error;
      std::vector<Expected> expected;
      // One table serves both modes: the expectation without member events is the same list with
      // the ArchiveMember entries taken out. Detections, limits, Clean and Corrupted stay in
      // place.
      for (const Expected& e : c.with) {
        if (members || e.outcome != O::ArchiveMember) expected.push_back(e);
      }
      NoPause progress;
      EngineVerdict verdict = Scan(*engine, c.file, progress);
      EXPECT_FALSE(verdict.stopped);
      EXPECT_EQ(Describe(verdict.findings), Describe(expected));
      // The stopped scan uses the engine that has just scanned the same file to the end, so
      // nothing kept from that first scan may answer in place of the stop. This holds for the
      // clean and corrupt files too.
      StopAtOnce stop;
      verdict = Scan(*engine, c.file, stop);
      EXPECT_TRUE(verdict.stopped);
      EXPECT_TRUE(verdict.findings.empty()) << Describe(verdict.findings);
    }
  }
  // The deep nesting: the limit is named either way.
  for (bool members : {true, false}) {
    ScanSettings settings;
    if (!members) settings.flags |= SCAN_FLAG_NO_MEMBER_EVENTS;
    std::string error;
    std::unique_ptr<ClamEngine> engine = ClamEngine::Load({s_corpus->database.string()}, settings, error);
    ASSERT_TRUE(engine) << error;
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "archives/deep.zip", progress);
    ASSERT_FALSE(verdict.findings.empty());
    EXPECT_EQ(Describe({verdict.findings.back()}), "LimitSkipped(Heuristics.Limits.Exceeded.MaxRecursion) ");
    // Sixteen members and the limit make 17 findings; without member events the limit alone is
    // left.
    EXPECT_EQ(verdict.findings.size(), members ? 17u : 1u) << Describe(verdict.findings);
  }
}

// A stop asked between the layers of a file: the layers met before it are
// scanned, the verdict is none.
class StopAfter : public ScanProgress {
 public:
  explicit StopAfter(int layers) : m_left(layers) {}
  // Allows the given number of checkpoints and refuses from then on: 2 gives true, true, false,
  // false. With 0 it behaves like StopAtOnce.
  bool Checkpoint(uint64_t) override { return m_left-- > 0; }

 private:
  int m_left;
};

// The allowances end at 4, one less than the five layers, so that a checkpoint is still refused
// even when the stop comes at the last layer. The engine is shared by the five stopped scans and
// the full one after them, so leftovers of a stopped scan would show.
TEST_F(ClamEngineTest, AStopBetweenTheLayersOfAnArchiveEndsItsScan) {
  for (bool members : {true, false}) {
    ScanSettings settings;
    if (!members) settings.flags |= SCAN_FLAG_NO_MEMBER_EVENTS;
    std::string error;
    std::unique_ptr<ClamEngine> engine = ClamEngine::Load({s_corpus->database.string()}, settings, error);
    ASSERT_TRUE(engine) << error;
    // The file's five layers: the gzip, the tar, the zip and its two members.
    for (int layers : {0, 1, 2, 3, 4}) {
      SCOPED_TRACE(std::to_string(layers) + (members ? " layers, members" : " layers, no members"));
      StopAfter progress(layers);
      EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "archives/nested.tar.gz", progress);
      EXPECT_TRUE(verdict.stopped);
      EXPECT_TRUE(verdict.findings.empty()) << Describe(verdict.findings);
    }
    // What a stopped scan skipped is not taken for clean by the next scan.
    NoPause progress;
    EngineVerdict verdict = Scan(*engine, s_corpus->corpus / "archives/nested.tar.gz", progress);
    EXPECT_FALSE(verdict.stopped);
    ASSERT_FALSE(verdict.findings.empty());
    EXPECT_EQ(Describe({verdict.findings.back()}), std::string("Detected(") + kPattern + ") ");
  }
}

// A database is opened once by its name and loaded through that descriptor:
// exchanged after the open (the file, its folder, or a folder database
// itself), the engine still holds the signatures of the one opened.
TEST_F(ClamEngineTest, WhatIsLoadedIsTheDatabaseOpenedWhateverBecomesOfItsName) {
  const fs::path base = *s_folder / "swapped";
  const fs::path other = *s_folder / "swapped-text.txt";
  std::ofstream(other) << "text only-in-the-database-put-in-its-place text\n";
  // A database of one signature, against the two in own.ndb, with a pattern that occurs in
  // swapped-text.txt. The count and the scans can therefore tell which database was loaded.
  const std::string planted = "QV.Test.Planted:0:*:" + Hex("only-in-the-database-put-in-its-place") + "\n";
  enum class Swap { File, Folder, FolderDatabase };
  for (Swap swap : {Swap::File, Swap::Folder, Swap::FolderDatabase}) {
    SCOPED_TRACE(int(swap));
    std::error_code ec;
    // Clears what the previous round renamed and planted, so that copy_file and the renames start
    // from an empty place.
    fs::remove_all(base, ec);
    const fs::path folder = base / "db";
    fs::create_directories(folder);
    fs::copy_file(s_corpus->database / "own.ndb", folder / "own.ndb");
    // For the folder database the name given to Load is the folder; in the other two rounds it is
    // the file inside it.
    const fs::path named = swap == Swap::FolderDatabase ? folder : folder / "own.ndb";
    int calls = 0;
    // The hook runs once the database is open and before its signatures are loaded, so the
    // exchange falls exactly between the two. It is told the name that was passed to Load.
    ClamEngine::SetHeldDatabaseHookForTests([&](const std::string& database) {
      ++calls;
      EXPECT_EQ(database, named.string());
      if (swap == Swap::File) {
        fs::rename(folder / "own.ndb", folder / "own.ndb.old");
      } else {
        // The folder is moved away with the opened database in it, and a new one takes its name.
        // This serves both folder rounds, whether the file or the folder itself was opened.
        fs::rename(folder, base / "db.old");
        fs::create_directories(folder);
      }
      std::ofstream(folder / "own.ndb") << planted;
    });
    std::string error;
    std::unique_ptr<ClamEngine> engine = ClamEngine::Load(named.string(), 0, error);
    // The hook is held outside the engine and captures locals of this round by reference, so it is
    // cleared right after the load, before an assertion can leave the test.
    ClamEngine::SetHeldDatabaseHookForTests(nullptr);
    ASSERT_TRUE(engine) << error;
    EXPECT_EQ(calls, 1);
    // Two signatures are those of the opened own.ndb; the planted database would give one.
    EXPECT_EQ(engine->SignatureCount(), 2u);
    NoPause progress;
    EXPECT_EQ(Describe(Scan(*engine, s_corpus->corpus / "plain.com", progress).findings),
              std::string("Detected(") + kPattern + ") ");
    // Clean shows the planted pattern was not loaded, neither in place of the opened database nor
    // beside it.
    EXPECT_EQ(Describe(Scan(*engine, other, progress).findings), "Clean() ");
  }
  std::error_code ec;
  fs::remove_all(base, ec);
}

// What cannot be a database is refused on the descriptor that would be
// loaded: a FIFO (without waiting for a writer), a folder holding one, and,
// run as root, a file or folder file another user owns or may write.
TEST_F(ClamEngineTest, ADatabaseUnfitToLoadIsRefusedOnItsDescriptor) {
  const fs::path base = *s_folder / "unfit";
  fs::create_directories(base);
  struct Case {
    const char* what;
    // Files are made by a function and not in advance, so the cases that need root create nothing
    // when they are skipped.
    std::function<fs::path()> make;
    const char* reason;
    bool rootOnly;
  };
  const Case cases[] = {
      {"a FIFO",
       [&] {
         const fs::path p = base / "fifo.ndb";
         // Nobody ever writes to this pipe, so a plain blocking open for reading would hang the
         // test instead of failing it.
         mkfifo(p.c_str(), 0600);
         return p;
       },
       "not a regular file or a folder", false},
      {"a folder holding a FIFO",
       [&] {
         const fs::path d = base / "with-fifo";
         fs::create_directories(d);
         // A good database lies beside the pipe: one unfit file refuses the whole folder and is
         // named in the error.
         fs::copy_file(s_corpus->database / "own.ndb", d / "own.ndb");
         mkfifo((d / "pipe.ndb").c_str(), 0600);
         return d;
       },
       "its file pipe.ndb is not a regular file", false},
      {"another user's file",
       [&] {
         const fs::path p = base / "nobody.ndb";
         fs::copy_file(s_corpus->database / "own.ndb", p);
         // Giving a file to another user needs root, which is why this case is marked rootOnly.
         // The number is the one the expected message repeats.
         EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0);
         return p;
       },
       "owned by user 65534, not by root or the running user", true},
      {"a file others may write",
       [&] {
         const fs::path p = base / "open.ndb";
         fs::copy_file(s_corpus->database / "own.ndb", p);
         // The mode is set with chmod because the umask, which could remove the write bits when a
         // file is created, does not apply to it.
         chmod(p.c_str(), 0666);
         return p;
       },
       "writable by other users", true},
      {"a folder with a file others may write",
       [&] {
         const fs::path d = base / "with-open-file";
         fs::create_directories(d);
         fs::copy_file(s_corpus->database / "own.ndb", d / "own.ndb");
         // 0646 lets others write but not the group, so the check must look at the bits for others
         // and not just at the group's.
         chmod((d / "own.ndb").c_str(), 0646);
         return d;
       },
       "its file own.ndb is writable by other users", true},
  };
  for (const Case& c : cases) {
    if (c.rootOnly && geteuid() != 0) continue;
    SCOPED_TRACE(c.what);
    const fs::path database = c.make();
    std::string error;
    EXPECT_FALSE(ClamEngine::Load(database.string(), 0, error));
    EXPECT_NE(error.find(database.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::error_code ec;
  fs::remove_all(base, ec);
}

// An engine loaded ahead (before the program starts its threads) is the one
// a scan with the same engine settings gets: it is not loaded again, so a
// database removed since does not matter; other engine settings load anew.
TEST_F(ClamEngineTest, APreloadedEngineServesTheScansWithTheSameEngineSettings) {
  const fs::path database = *s_folder / "preloaded.ndb";
  fs::copy_file(s_corpus->database / "own.ndb", database, fs::copy_options::overwrite_existing);
  ScanSettings settings;
  settings.engine = SCAN_ENGINE_CLAMAV;
  settings.databases = {database.string()};
  settings.threads = 3;
  std::string error;
  ASSERT_TRUE(PreloadScanEngine(settings, error)) << error;
  // With the file gone, an engine can come only from the preload; a second load of the same
  // settings has to fail. The checks below rest on this.
  fs::remove(database);
  ScanSettings same = settings;
  same.threads = 1;          // not an engine setting
  same.roots = {"/else"};    // nor this
  // Hands the preloaded engine over to the caller although threads and roots differ, since neither
  // is part of what an engine is loaded from.
  std::unique_ptr<ScanEngine> engine = MakeScanEngine(same, error);
  ASSERT_TRUE(engine) << error;
  EXPECT_EQ(engine->SignatureCount(), 2u);
  NoPause progress;
  FILE* file = fopen((s_corpus->corpus / "plain.com").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const EngineVerdict verdict = engine->ScanFile(file, s_corpus->corpus / "plain.com", progress);
  fclose(file);
  EXPECT_EQ(Describe(verdict.findings), std::string("Detected(") + kPattern + ") ");
  ScanSettings other = settings;
  // A flag that goes into the engine makes these other engine settings, so a new load is tried,
  // and it fails on the removed file with an error naming it.
  other.engineFlags = SCAN_ENGINE_FLAG_ALL_MATCH;
  EXPECT_FALSE(MakeScanEngine(other, error));
  EXPECT_NE(error.find(database.string()), std::string::npos) << error;
  // Taken by the first scan: the next one loads again (and the database is gone).
  EXPECT_FALSE(MakeScanEngine(same, error));
  engine.reset();
  // A preload that fails keeps its reason for the scan's start.
  ScanSettings missing = settings;
  missing.databases = {(*s_folder / "never-there.ndb").string()};
  EXPECT_FALSE(PreloadScanEngine(missing, error));
  std::string again;
  EXPECT_FALSE(MakeScanEngine(missing, again));
  // The scan's start reports the very text the preload gave.
  EXPECT_EQ(again, error);
  // Once released, the engine is no longer served: the same settings load
  // anew, and the database is gone.
  engine.reset();
  // Preloaded engines are kept outside this test, so releasing them also leaves nothing behind for
  // later tests.
  ReleasePreloadedScanEngines();
  EXPECT_FALSE(MakeScanEngine(same, error));
  EXPECT_NE(error.find(database.string()), std::string::npos) << error;
}

}  // namespace

// Lists, at each checkpoint of a scan, what lies directly in one folder.
class FolderWatch : public ScanProgress {
 public:
  explicit FolderWatch(const fs::path& folder) : m_folder(folder) {}
  bool Checkpoint(uint64_t) override {
    std::error_code ec;
    // The set folds the same name seen at many checkpoints into one entry. Just the direct entries
    // are listed, so files inside the engine's own folder do not appear. With the error_code a
    // folder that cannot be opened gives an empty listing instead of an exception.
    for (const auto& entry : fs::directory_iterator(m_folder, ec)) seen.insert(entry.path().filename().string());
    ++checkpoints;
    return true;
  }
  std::set<std::string> seen;
  // Counted so that a test can tell that the folder was looked at; without a checkpoint the set
  // would be empty for want of looking.
  int checkpoints = 0;

 private:
  fs::path m_folder;
};

TEST_F(ClamEngineTest, TemporaryFilesGoToAPrivateFolderOfTheEngineThatGoesWithIt) {
  const fs::path temp = *s_folder / "tmp";
  fs::create_directories(temp);
  const char* before = getenv("TMPDIR");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // is changed.
  const std::string saved = before != nullptr ? before : "";
  // Has to come before the engine is loaded: its private folder is made during the load, as the
  // listing directly after it shows.
  setenv("TMPDIR", temp.c_str(), 1);
  {
    std::unique_ptr<ClamEngine> engine = Engine(0);
    ASSERT_TRUE(engine);
    std::vector<fs::path> own;
    for (const auto& entry : fs::directory_iterator(temp)) own.push_back(entry.path());
    ASSERT_EQ(own.size(), 1u);
    // rfind with position 0 can match just at the start, so this tests for the prefix; what
    // follows it is left open.
    EXPECT_EQ(own[0].filename().string().rfind("qvondem-clamav-", 0), 0u) << own[0];
    struct stat st;
    // lstat does not follow a symbolic link, so a link to a folder would fail the check for a
    // directory.
    ASSERT_EQ(lstat(own[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    for (const char* file : {"archives/nested.tar.gz", "archives/member.zip", "archives/deep.zip"}) {
      FolderWatch watch(temp);
      // The watch looks during the scan, when unpacked layers are in use; a look afterwards would
      // miss files already deleted.
      EngineVerdict verdict = Scan(*engine, s_corpus->corpus / file, watch);
      EXPECT_FALSE(verdict.stopped) << file;
      EXPECT_GT(watch.checkpoints, 0) << file;
      // Nothing of the scan's own lies beside the engine's folder.
      EXPECT_EQ(watch.seen, std::set<std::string>{own[0].filename().string()}) << file;
    }
  }
  // A variable that was not set is removed again rather than set to an empty string, which is a
  // different state. The old pointer is compared with null and not read; the value comes from the
  // copy.
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // The inner scope has ended, so the engine is destroyed and must have taken its folder with it.
  EXPECT_TRUE(fs::is_empty(temp)) << "the engine's folder outlived it";
}
