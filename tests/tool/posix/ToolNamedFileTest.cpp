// The files qvondem-host opens by the names it is given, attacked as another
// local account would: a link planted in a sticky world-writable folder, a
// FIFO with a reader waiting, a device, a hard link to a file of root's, a
// list of paths or a signature database that another account wrote. Each is
// refused with one line naming it, status 2, before anything is scanned, and
// nothing reaches the file the attack aimed at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/engines/Signatures.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

const uid_t kNobody = 65534;
const char kPlantedLink[] =
    "a link in a sticky world-writable folder that belongs to neither this user nor the folder's owner";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ToolNamedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-named-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir / "shared");
    chmod(P("shared").c_str(), 01777);
    m_virus = Write("tree/eicar.com", TestVirusString());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  std::string P(const std::string& relative) const { return (m_dir / relative).string(); }

  std::string Write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    fs::path path = m_dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path.string();
  }

  ToolRun Scan(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "--timeout", "60"});
    return RunTool(args, m_dir.string());
  }

  // The run was refused before anything was scanned or acted on.
  void ExpectRefused(const ToolRun& run, const std::string& line) {
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, line + "\n");
    EXPECT_EQ(run.out, "") << "nothing is scanned";
    EXPECT_EQ(ReadWholeFile(m_virus), TestVirusString()) << "nothing is acted on";
  }

  fs::path m_dir;
  std::string m_virus;
};

struct OutputOption {
  const char* name;
  const char* option;
  const char* what;  // as the refusal names it
};

class ToolOutputAttacked : public ToolNamedFileTest, public ::testing::WithParamInterface<OutputOption> {
 protected:
  std::string Refusal(const std::string& path, const std::string& why) const {
    return std::string("qvondem-host: cannot create the ") + GetParam().what + " " + path + ": " + why;
  }
  ToolRun ScanInto(const std::string& path) {
    return Scan({GetParam().option, path, "--answer", "delete", "--trace-level", "5", P("tree")});
  }
};

// Root's 0600 file, and another account's link to it in a sticky folder.
TEST_P(ToolOutputAttacked, ALinkAnotherAccountPlantedInAStickyFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another account";
  const std::string victim = Write("root-only", "root's own\n", 0600);
  const std::string link = P("shared/out");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);

  ExpectRefused(ScanInto(link), Refusal(link, kPlantedLink));
  EXPECT_EQ(ReadWholeFile(victim), "root's own\n");
  struct stat info;
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link was replaced";
}

TEST_P(ToolOutputAttacked, AFifoIsRefusedWithoutWaitingAndGetsNothing) {
  const std::string fifo = P("shared/out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // A reader waits: an open for writing would not fail on its own.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ExpectRefused(ScanInto(fifo), Refusal(fifo, "a FIFO, not a regular file"));
  char byte = 0;
  EXPECT_LE(read(reader, &byte, 1), 0) << "something was written into the FIFO";
  close(reader);
  // No reader: refused the same way, not a hang.
  ExpectRefused(ScanInto(fifo), Refusal(fifo, "a FIFO, not a regular file"));
}

TEST_P(ToolOutputAttacked, AFolderOrADeviceIsRefused) {
  fs::create_directories(P("a-folder"));
  ExpectRefused(ScanInto(P("a-folder")), Refusal(P("a-folder"), "a folder, not a regular file"));
  ExpectRefused(ScanInto("/dev/null"), Refusal("/dev/null", "a device, not a regular file"));
}

// A link of the user's own in the sticky folder is followed: the results go to its target.
TEST_P(ToolOutputAttacked, TheUsersOwnLinkInAStickyFolderIsFollowed) {
  const std::string target = Write("mine/out", "");
  const std::string link = P("shared/mine");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ToolRun run = ScanInto(link);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_NE(ReadWholeFile(target), "") << "nothing was written through the link";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ToolOutputAttacked,
    ::testing::Values(OutputOption{"Json", "--json", "JSON results"},
                      OutputOption{"Sarif", "--sarif", "SARIF results"},
                      OutputOption{"HostLog", "--host-log", "host log"}, OutputOption{"Log", "--log", "log"},
                      OutputOption{"Report", "--report", "report"},
                      OutputOption{"TraceFile", "--trace-file", "trace file"}),
    [](const ::testing::TestParamInfo<OutputOption>& info) { return std::string(info.param.name); });

// A results file that is a hard link to another file (root's 0600 one): the
// results replace the name; the other file keeps its content.
TEST_F(ToolNamedFileTest, ResultsReplaceTheFileTheyNameAndWriteIntoNoOther) {
  for (const char* option : {"--json", "--sarif", "--host-log"}) {
    const std::string other = Write("other", "not for the results\n", 0600);
    const std::string results = P("results");
    fs::remove(results);
    fs::create_hard_link(other, results);
    ToolRun run = Scan({option, results, P("tree")});
    EXPECT_EQ(run.status, 1) << option << run.out << run.err;
    EXPECT_EQ(ReadWholeFile(other), "not for the results\n") << option;
    const std::string written = ReadWholeFile(results);
    EXPECT_TRUE(Contains(written, "EICAR") || Contains(written, "\"kind\":\"status\"")) << option << written;
    struct stat info;
    ASSERT_EQ(stat(results.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << option << ": the results keep the old file's permissions";
    // Nothing but the files of the test is left in the folder.
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      EXPECT_FALSE(Contains(entry.path().filename().string(), ".tmp")) << entry.path();
    }
  }
}

TEST_F(ToolNamedFileTest, TheLogIsAppendedTo) {
  const std::string log = Write("scan.log", "an earlier run\n");
  ToolRun run = Scan({"--log", log, P("tree")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string text = ReadWholeFile(log);
  EXPECT_EQ(text.rfind("an earlier run\n", 0), 0u) << text;
  EXPECT_TRUE(Contains(text, m_virus + ": EICAR-Test-File FOUND\n")) << text;
}

// What root reads to decide what is scanned, deleted or found must be root's
// and writable by no other account.
struct InputCase {
  const char* name;
  uid_t owner;
  mode_t mode;
  const char* why;
};

class ToolInputAttacked : public ToolNamedFileTest, public ::testing::WithParamInterface<InputCase> {
 protected:
  void SetUp() override {
    ToolNamedFileTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the ownership rule holds when the tool runs as root";
  }
  std::string Planted(const std::string& relative, const std::string& content) {
    const std::string path = Write(relative, content, GetParam().mode);
    EXPECT_EQ(chown(path.c_str(), GetParam().owner, GetParam().owner), 0);
    return path;
  }
};

TEST_P(ToolInputAttacked, AListOfPathsIsRefused) {
  const std::string list = Planted("list", m_virus + "\n");
  ExpectRefused(Scan({"--answer", "delete", "-f", list}),
                "qvondem-host: option --file-list: cannot open " + list + ": " + GetParam().why +
                    " (see qvondem-host --help)");
}

TEST_P(ToolInputAttacked, ASignatureDatabaseOrAFileOfADatabaseFolderIsRefused) {
  const std::string signature = "Planted:0:*:" + std::string("436c65616e") + "\n";  // "Clean"
  const std::string file = Planted("db/planted.ndb", signature);
  ExpectRefused(Scan({"--answer", "delete", "--database", file, P("tree")}),
                "qvondem-host: cannot use the signature database " + file + ": " + GetParam().why);
  ExpectRefused(Scan({"--answer", "delete", "--database", P("db"), P("tree")}),
                "qvondem-host: cannot use the signature database " + P("db") + ": its file planted.ndb is " +
                    GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolInputAttacked,
    ::testing::Values(InputCase{"AnotherAccounts", kNobody, 0644,
                                "owned by user 65534, not by root or the running user (refused when running as root)"},
                      InputCase{"WritableByAll", 0, 0666, "writable by other users (refused when running as root)"}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST_F(ToolNamedFileTest, AListOfPathsThatIsAFifoIsRefusedWithoutWaiting) {
  const std::string fifo = P("shared/list.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ExpectRefused(Scan({"--answer", "delete", "-f", fifo}),
                "qvondem-host: option --file-list: cannot open " + fifo +
                    ": a FIFO, not a regular file (see qvondem-host --help)");
}

}  // namespace
