// What users of qvondem-host rely on, shown through the real tool on trees made
// at run time: the exit status and the result lines tell the truth, actions
// touch only the file that was scanned, names cannot drive the terminal, and
// an output that cannot be written is a failure.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ScanSettings.h"
#include "scanner/engines/Signatures.h"
#include "tests/support/CapturedChild.h"
#include "tests/tool/ToolProcess.h"

namespace fs = std::filesystem;

namespace {

// The tool started as a child process, its output in files of `folder`. With
// `user` set the child runs as that user (the test must be root for that).
class Child : public CapturedChild {
 public:
  Child(const std::vector<std::string>& args, const std::string& folder, const passwd* user = nullptr)
      : CapturedChild(QV_TOOL_PATH, args, folder + "/child", {}, user) {}
};

// A shell word: the text in single quotes.
std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote is added and the word is opened again: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives each test an empty folder, helpers to fill it and run the tool on it, and, where the
// system allows, a small tmpfs inside it.
class ToolTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    m_dir = fs::temp_directory_path() / ("qv-trust-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(m_dir);
    // Mode 0755 whatever the umask says: the tool run as another user must be able to enter the
    // folder and read the tree in it.
    fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    // The tmpfs has to go first, because a folder with something mounted on it cannot be removed.
    // MNT_DETACH works even while a file on it is still open.
    if (!m_mount.empty()) umount2(m_mount.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // An empty argument gives the folder with a slash at its end.
  std::string P(const std::string& relative) const { return (m_dir / relative).string(); }

  // Creates the folders on the way, replaces an existing file and returns the absolute path. The
  // unnamed stream closes at the end of its statement, so the content is in place when this
  // returns.
  std::string Write(const std::string& relative, const std::string& content) {
    fs::path path = m_dir / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Mounts a tmpfs of `size` at `relative`; false (with the reason) where
  // that is not possible (not root, no permission to mount).
  bool MountTmpfs(const std::string& relative, const char* size, std::string& why) {
    // Checked first so that an ordinary user gets a plain reason for the skipped test.
    if (geteuid() != 0) {
      why = "mounting a tmpfs needs root";
      return false;
    }
    const std::string point = P(relative);
    fs::create_directories(point);
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      why = std::string("cannot mount a tmpfs here: ") + strerror(errno);
      return false;
    }
    // Set after the mount has succeeded, so TearDown unmounts nothing else. There is room for one
    // path, so a test can use one mount.
    m_mount = point;
    return true;
  }

  // Puts the command and a limit of 60 seconds before the caller's arguments, so a scan that gets
  // stuck is stopped by the tool itself.
  ToolRun Scan(std::vector<std::string> args) {
    args.insert(args.begin(), {"scan", "--timeout", "60"});
    return RunTool(args, m_dir.string());
  }

  fs::path m_dir;
  std::string m_mount;
};

TEST_F(ToolTrustTest, AnUnreadableFileIsNamedWithItsReasonAndTheStatusIsTwo) {
  Write("tree/a-clean.txt", "clean");
  const std::string locked = Write("tree/locked.txt", "secret");
  Write("tree/z-clean.txt", "clean too");
  fs::permissions(locked, fs::perms::none);

  const passwd* nobody = nullptr;
  if (geteuid() == 0) {
    nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "running as root and there is no user 'nobody' to drop to";
  } else if (std::ifstream(locked).is_open()) {
    GTEST_SKIP() << "this user can read a file without read permission";
  }
  Child tool({"scan", P("tree")}, m_dir.string(), nobody);
  const int status = tool.Wait();
  const std::string out = tool.Out(), err = tool.Err();
  if (nobody != nullptr && status == 122) GTEST_SKIP() << "the tool cannot be run as 'nobody' here";

  EXPECT_EQ(status, 2) << out << err;
  const uint32_t threads = ResolveScanThreads(SCAN_THREADS_PER_PROCESSOR, std::thread::hardware_concurrency());
  EXPECT_EQ(err, "qvondem-host: engine built-in, 1 signature, " + std::to_string(threads) +
                     (threads == 1 ? " scan thread\n" : " scan threads\n") + locked +
                     ": cannot open file: Permission denied ERROR\n")
      << err;
  EXPECT_TRUE(Contains(out, "\nScanned objects: 2\nFound: 0\nErrors: 1\n")) << out;
  EXPECT_TRUE(Contains(out, "\nResult: complete\n")) << out;
}

// One signal with the status and the name expected for it. The status follows the shell's custom
// of 128 plus the signal number: 128 + 2 for SIGINT, 128 + 15 for SIGTERM.
struct SignalCase {
  const char* name;
  int signal;
  int status;
  const char* reason;
};

class ToolSignals : public ToolTrustTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ToolSignals, ASignalStopsTheScanThroughTheComponentAndPrintsTheSummary) {
  for (int i = 0; i < 40; ++i) Write("tree/file" + std::to_string(i) + ".txt", "clean");
  Child tool({"scan", "--object-delay-ms", "100", "--host-log", P("host.jsonl"), P("tree")},
             m_dir.string());
  // The signal comes once the scan is running (a second of its four).
  ASSERT_TRUE(WaitForText(P("host.jsonl"), "\"name\":\"TS_RUNNING\""));
  ASSERT_TRUE(WaitForText(P("host.jsonl"), "\"kind\":\"statistics\""));
  tool.Signal(GetParam().signal);
  const int status = tool.Wait();
  const std::string out = tool.Out();

  EXPECT_EQ(status, GetParam().status) << out << tool.Err();
  EXPECT_TRUE(Contains(out, std::string("stopping (") + GetParam().reason + ")\n")) << out;
  // The component says "stopping" before the scanner hears of the stop, so
  // objects already under way may still end in between: only their lines may
  // stand between the two states.
  const size_t stopping = out.find("\nstopping\n");
  const size_t stopped = out.find("\nstopped\n");
  ASSERT_NE(stopping, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  ASSERT_LT(stopping, stopped) << out;
  const size_t afterStopping = stopping + std::string("\nstopping").size();  // its line's end
  std::istringstream between(stopped > afterStopping ? out.substr(afterStopping + 1, stopped - afterStopping)
                                                     : std::string());
  for (std::string line; std::getline(between, line);) {
    EXPECT_TRUE(line.size() > 4 && line.compare(line.size() - 4, 4, ": OK") == 0) << line << "\n" << out;
  }
  EXPECT_TRUE(Contains(out, std::string("\nResult: aborted (interrupted by ") + GetParam().reason + ")\n"))
      << out;
  // Stopped early: not every file was scanned.
  EXPECT_FALSE(Contains(out, "\nScanned objects: 40\n")) << out;
  const std::string log = ReadWholeFile(P("host.jsonl"));
  EXPECT_TRUE(Contains(log, "\"name\":\"TS_ABORTED\"")) << log;
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolSignals,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130, "SIGINT"},
                                           SignalCase{"Terminate", SIGTERM, 143, "SIGTERM"}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// 30 files at 200 ms would take some six seconds, well past the limit of one. RunTool is called
// directly because Scan() would add its own limit of 60 seconds.
TEST_F(ToolTrustTest, ATimeOutStopsTheScanAndTheStatusIsTwo) {
  for (int i = 0; i < 30; ++i) Write("tree/file" + std::to_string(i) + ".txt", "clean");
  ToolRun run = RunTool({"scan", "--timeout", "1", "--object-delay-ms", "200", P("tree")}, m_dir.string());
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "time-out: stopping the scan\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\nResult: aborted (time-out after 1 s)\n")) << run.out;
  EXPECT_TRUE(Contains(run.err, "qvondem-host: the scan did not end in time\n")) << run.err;
}

TEST_F(ToolTrustTest, ArgumentsAreEscapedInErrorLines) {
  // ESC ]0; up to BEL sets a terminal's title. The literal is split after \x07 because a hex
  // escape takes in every hex digit that follows, and the "a" of "an" would be one.
  ToolRun command = RunTool({std::string("sc\x1b]0;x\x07" "an")}, m_dir.string());
  EXPECT_EQ(command.status, 2);
  EXPECT_EQ(command.err, "qvondem-host: unknown command sc\\x1b]0;x\\x07an (see qvondem-host --help)\n");
  // ESC [2J would clear the screen of whoever reads the message.
  ToolRun option = RunTool({"scan", "--answer", std::string("de\x1b[2Jl"), P(".")}, m_dir.string());
  EXPECT_EQ(option.status, 2);
  EXPECT_TRUE(Contains(option.err, "de\\x1b[2Jl")) << option.err;
  EXPECT_EQ(option.err.find('\x1b'), std::string::npos) << option.err;
}

// A name of 300 bytes is over the usual limit of 255, so the system's error differs from that of a
// missing file, and the two messages must differ as well.
TEST_F(ToolTrustTest, APathThatCannotBeExaminedIsNamedWithItsTrueReason) {
  const std::string tooLong = P(std::string(300, 'n'));
  ToolRun run = Scan({tooLong});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "qvondem-host: cannot examine " + tooLong + ": File name too long\n");
  ToolRun missing = Scan({P("missing")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "qvondem-host: no such file or folder: " + P("missing") + "\n");
}

// A path longer than the system takes in one call (4096 bytes): the walk
// reaches the file from its held folders; named on the command line or in a
// list, it gets the system's own reason, never "No such file or directory".
TEST_F(ToolTrustTest, APathPastTheSystemsLengthLimitIsScannedOrNamedWithItsTrueReason) {
  const std::string component(200, 'd');
  fs::create_directories(P("tree"));
  int folder = open(P("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::string deep = P("tree");
  for (int level = 0; level < 22; ++level) {
    ASSERT_EQ(mkdirat(folder, component.c_str(), 0755), 0);
    const int next = openat(folder, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(folder);
    ASSERT_GE(next, 0);
    folder = next;
    deep += "/" + component;
  }
  const int file = openat(folder, "eicar.com", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  close(folder);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, TestVirusString().data(), TestVirusString().size()), ssize_t(TestVirusString().size()));
  close(file);
  deep += "/eicar.com";
  ASSERT_GE(deep.size(), 4286u);

  ToolRun walk = Scan({P("tree")});
  EXPECT_EQ(walk.status, 1) << walk.err;
  EXPECT_TRUE(Contains(walk.out, "\n" + deep + ": EICAR-Test-File FOUND\n")) << walk.out;

  ToolRun named = Scan({deep});
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.err, "qvondem-host: cannot examine " + deep + ": File name too long\n");
  Write("list", deep + "\n");
  ToolRun listed = Scan({"-f", P("list")});
  EXPECT_EQ(listed.status, 2);
  EXPECT_TRUE(Contains(listed.err, "\n" + deep + ": cannot examine: File name too long ERROR\n")) << listed.err;
  EXPECT_FALSE(Contains(named.err + listed.err, "No such file")) << named.err << listed.err;
  // The fixture's removal goes by whole paths; rm walks the deep tree from its folders.
  EXPECT_EQ(system(("rm -rf " + ShellWord(P("tree"))).c_str()), 0);
}

// The bidi controls reorder what follows them on a terminal: "invoice<U+202E>moc.exe"
// shows as "invoiceexe.com". People see them escaped.
TEST_F(ToolTrustTest, BidiControlsInANameAreEscapedForPeople) {
  const std::string name = "invoice\xe2\x80\xae" "moc.exe\xe2\x81\xa7";
  Write("tree/" + name, TestVirusString());
  const std::string shown = P("tree/") + "invoice\\xe2\\x80\\xaemoc.exe\\xe2\\x81\\xa7";
  ToolRun run = Scan({"--answer", "delete", "--log", P("scan.log"), P("tree")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, "\n" + shown + ": EICAR-Test-File FOUND\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\n" + shown + ": Removed.\n")) << run.out;
  for (const std::string& human : {run.out, run.err, ReadWholeFile(P("scan.log"))}) {
    EXPECT_FALSE(Contains(human, "\xe2\x80\xae")) << human;
    EXPECT_FALSE(Contains(human, "\xe2\x81\xa7")) << human;
  }
}

// One action on a link; quarantine adds the folder option and selects the checks to make.
struct LinkCase {
  const char* name;
  const char* answer;
  bool quarantine;
};

class ToolCommandLineLink : public ToolTrustTest, public ::testing::WithParamInterface<LinkCase> {};

// The file the link leads to is what must go, while the link stays and messages use the name the
// user typed.
TEST_P(ToolCommandLineLink, ALinkNamedOnTheCommandLineIsScannedAndActedOnAsItsTarget) {
  const std::string target = Write("data/eicar.com", TestVirusString());
  const std::string link = P("link.com");
  fs::create_symlink(target, link);
  std::vector<std::string> args = {"--answer", GetParam().answer};
  if (GetParam().quarantine) args.insert(args.end(), {"--quarantine-dir", P("q")});
  args.push_back(link);
  ToolRun run = Scan(args);

  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(Contains(run.out, link + ": EICAR-Test-File FOUND\n")) << run.out;
  EXPECT_FALSE(fs::exists(target)) << "the infected file is still there";
  // symlink_status looks at the link itself, whereas exists follows it. Together the two checks
  // say that the link is still there and leads nowhere.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link itself was acted on";
  EXPECT_FALSE(fs::exists(link)) << "the link should dangle";
  if (GetParam().quarantine) {
    // The quarantined file has its target's name, eicar.com, and not link.com.
    EXPECT_EQ(ReadWholeFile(P("q/eicar.com")), TestVirusString());
    // Only the owner may enter the quarantine folder the tool created.
    EXPECT_EQ(fs::status(P("q")).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(Contains(run.out, "\nQuarantined: 1\n")) << run.out;
  } else {
    EXPECT_TRUE(Contains(run.out, link + ": Removed.\n")) << run.out;
    EXPECT_TRUE(Contains(run.out, "\nDeleted: 1\n")) << run.out;
  }
  EXPECT_TRUE(Contains(run.out, "\nActions failed: 0\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Links, ToolCommandLineLink,
                         ::testing::Values(LinkCase{"Delete", "delete", false},
                                           LinkCase{"Quarantine", "quarantine", true}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The tree holds one link to an infected file and one to its folder. With the answer "delete",
// following either would remove the file outside; instead both links count as not processed and
// the status stays 0.
TEST_F(ToolTrustTest, LinksMetDuringTheWalkAreNotFollowed) {
  const std::string outside = Write("outside/eicar.com", TestVirusString());
  Write("tree/clean.txt", "clean");
  fs::create_symlink(outside, P("tree/link.com"));
  fs::create_directory_symlink(P("outside"), P("tree/folder-link"));
  ToolRun run = Scan({"--answer", "delete", P("tree")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(Contains(run.out, "\nScanned objects: 1\nFound: 0\nErrors: 0\nNot processed: 2\n")) << run.out;
}

// Between the read and the action (while the host answers), something in the
// tree is replaced. The action must refuse, say so and count it as failed.
struct SwapCase {
  // The swap is one race, written as a shell command, and reason is the refusal it must cause.
  const char* name;
  const char* answer;
  const char* swap;    // shell command run in the test folder; the file is tree/sub/eicar.com
  const char* reason;  // what stderr says after "not deleted: " / "not quarantined: "
};

class ToolSwapBeforeAction : public ToolTrustTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(ToolSwapBeforeAction, TheActionIsRefusedAndNothingOutsideTheTreeIsTouched) {
  const SwapCase& c = GetParam();
  const std::string scanned = Write("tree/sub/eicar.com", TestVirusString());
  const std::string outside = Write("outside/eicar.com", TestVirusString());
  Write("outside/keep.txt", "keep me");
  const std::string command = "cd " + ShellWord(m_dir.string()) + " && " + c.swap;
  std::vector<std::string> args = {"--answer", c.answer, "--quarantine-dir", P("q"), "--before-action",
                                   command, P("tree")};
  ToolRun run = Scan(args);

  const std::string verb = std::string(c.answer) == "delete" ? "not deleted: " : "not quarantined: ";
  EXPECT_EQ(run.status, 1) << run.out << run.err;  // the detection wins over the failed action
  EXPECT_TRUE(Contains(run.err, scanned + ": " + verb + c.reason)) << run.err;
  EXPECT_TRUE(Contains(run.out, "\nDeleted: 0\nQuarantined: 0\nActions failed: 1\n")) << run.out;
  EXPECT_FALSE(Contains(run.out, "Removed.")) << run.out;
  EXPECT_FALSE(Contains(run.out, "moved to")) << run.out;
  // Nothing outside the tree changed, and nothing reached the quarantine.
  EXPECT_EQ(ReadWholeFile(outside), TestVirusString());
  EXPECT_EQ(ReadWholeFile(P("outside/keep.txt")), "keep me");
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(P("q"), ec) || fs::is_empty(P("q"), ec));
}

// The link targets are relative to the folder that holds the link, so both ../outside and
// ../../outside lead to the outside folder. In the last case the scanned file is moved, not
// removed: it keeps its inode, so the copy with equal bytes is bound to be a different file.
INSTANTIATE_TEST_SUITE_P(
    Swaps, ToolSwapBeforeAction,
    ::testing::Values(
        SwapCase{"FolderBecomesALinkDelete", "delete", "mv tree/sub moved && ln -s ../outside tree/sub",
                 "a folder on the way to the file is now a link or not a folder"},
        SwapCase{"FolderBecomesALinkQuarantine", "quarantine",
                 "mv tree/sub moved && ln -s ../outside tree/sub",
                 "a folder on the way to the file is now a link or not a folder"},
        SwapCase{"FileBecomesALink", "delete", "rm tree/sub/eicar.com && ln -s ../../outside/eicar.com tree/sub/eicar.com",
                 "the file at this place is not the one scanned"},
        SwapCase{"FileReplacedByAnother", "quarantine",
                 "mv tree/sub/eicar.com moved.com && cp outside/eicar.com tree/sub/eicar.com",
                 "the file at this place is not the one scanned"}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// The quarantine is also named as a folder to scan and already holds a file called eicar.com. The
// new file must take the next free name, eicar.com.1, and the count of one scanned object shows
// that the quarantine was left out.
TEST_F(ToolTrustTest, TheQuarantineNeverOverwritesAndIsNeverScanned) {
  Write("q/eicar.com", "an earlier file of this name");
  const std::string a = Write("tree/eicar.com", TestVirusString());
  ToolRun run = Scan({"--answer", "quarantine", "--quarantine-dir", P("q"), P("tree"), P("q")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(ReadWholeFile(P("q/eicar.com")), "an earlier file of this name");
  EXPECT_EQ(ReadWholeFile(P("q/eicar.com.1")), TestVirusString());
  EXPECT_TRUE(Contains(run.out, a + ": moved to '" + P("q/eicar.com.1") + "'\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "\nScanned objects: 1\nFound: 1\n")) << run.out;
}

// A rename cannot cross file systems, so the content has to be copied and the original removed.
// The rule against overwriting must hold on this way too.
TEST_F(ToolTrustTest, AQuarantineOnAnotherFileSystemIsACopyAndTheOriginalGoes) {
  std::string why;
  if (!MountTmpfs("other", "1m", why)) GTEST_SKIP() << why;
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  Write("other/q/eicar.com", "an earlier file of this name");
  ToolRun run = Scan({"--answer", "quarantine", "--quarantine-dir", P("other/q"), P("tree")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_FALSE(fs::exists(virus));
  EXPECT_EQ(ReadWholeFile(P("other/q/eicar.com")), "an earlier file of this name");
  EXPECT_EQ(ReadWholeFile(P("other/q/eicar.com.1")), TestVirusString());
  EXPECT_TRUE(Contains(run.out, virus + ": moved to '" + P("other/q/eicar.com.1") + "'\n")) << run.out;
}

TEST_F(ToolTrustTest, ANameWithEscAndAStrayByteIsEscapedForPeopleAndExactForPrograms) {
  const std::string name = std::string("bad\x1b[31m") + char(0xFF) + ".com";
  const std::string file = Write("tree/" + name, TestVirusString());
  const std::string shown = P("tree/") + "bad\\x1b[31m\\xff.com";
  ToolRun run = Scan({"--report", P("r.jrn"), "--forward", "RG_OM_INFECTED", P("tree")});
  ASSERT_EQ(run.status, 1) << run.out << run.err;

  EXPECT_TRUE(Contains(run.out, "\n" + shown + ": EICAR-Test-File FOUND\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "event RG_OM_INFECTED (104) " + shown + ": EICAR-Test-File\n")) << run.out;
  EXPECT_TRUE(Contains(run.out, "Asking: disinfect " + shown + " (EICAR-Test-File)? (answer: skip)\n")) << run.out;
  ToolRun table = RunTool({"report", P("r.jrn")}, m_dir.string());
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(Contains(table.out, shown)) << table.out;
  for (const std::string* human : {&run.out, &run.err, &table.out, &table.err}) {
    EXPECT_EQ(human->find('\x1b'), std::string::npos) << *human;
    EXPECT_EQ(human->find(char(0xFF)), std::string::npos) << *human;
  }

  // The report's own name is escaped in the report command's messages.
  const std::string journal = P(name + ".jrn");
  fs::copy_file(P("r.jrn"), journal);
  ToolRun named = RunTool({"report", journal}, m_dir.string());
  ASSERT_EQ(named.status, 0) << named.err;
  ToolRun missing = RunTool({"report", journal + ".none"}, m_dir.string());
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Contains(missing.err, P("") + "bad\\x1b[31m\\xff.com.jrn.none")) << missing.err;
  EXPECT_EQ(missing.err.find('\x1b'), std::string::npos) << missing.err;

  // CSV carries the name's bytes as they are on disk.
  ToolRun csv = RunTool({"report", "--csv", P("r.jrn")}, m_dir.string());
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_TRUE(Contains(csv.out, "," + file + ",")) << csv.out;
  // JSON carries a name that is not UTF-8 as its bytes in base64.
  ToolRun json = RunTool({"report", "--json", P("r.jrn")}, m_dir.string());
  ASSERT_EQ(json.status, 0) << json.err;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = json.out.find("{\"bytes\":\"");
  ASSERT_NE(at, std::string::npos) << json.out;
  const size_t begin = at + 10;
  const std::string encoded = json.out.substr(begin, json.out.find('"', begin) - begin);
  // Padded to whole groups of four, with as many "=" as the last group lacks
  // bytes (the name's length varies with the test folder's; JsonTest covers
  // every length).
  EXPECT_EQ(encoded.size(), (file.size() + 2) / 3 * 4) << encoded;
  const size_t padding = encoded.size() - std::min(encoded.size(), encoded.find_last_not_of('=') + 1);
  EXPECT_EQ(padding, (3 - file.size() % 3) % 3) << encoded;
  std::string decoded;
  uint32_t group = 0;
  int bits = 0;
  for (char c : encoded) {
    if (c == '=') break;
    group = (group << 6) | uint32_t(strchr(kAlphabet, c) - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      decoded += char((group >> bits) & 0xFF);
    }
  }
  EXPECT_EQ(decoded, file);
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos) << "JSON escapes control characters";
}

// One output option with a path at which no file can be created; what is the name the error
// message gives that output.
struct OutputCase {
  const char* name;
  const char* option;
  const char* path;  // under the test folder; "blocker" is a regular file
  const char* what;
};

class ToolOutputCannotBeCreated : public ToolTrustTest, public ::testing::WithParamInterface<OutputCase> {};

// The tree holds a threat and the answer is "delete", so a scan that ran in spite of the error
// would show itself by the missing file and by text on stdout.
TEST_P(ToolOutputCannotBeCreated, TheToolEndsWithStatusTwoBeforeScanning) {
  const OutputCase& c = GetParam();
  const std::string virus = Write("tree/eicar.com", TestVirusString());
  Write("blocker", "a file, not a folder");
  fs::create_directories(P("a-folder"));
  ToolRun run = Scan({c.option, P(c.path), "--answer", "delete", P("tree")});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, std::string("qvondem-host: cannot create the ") + c.what + " " + P(c.path) + ": "))
      << run.err;
  EXPECT_EQ(run.out, "") << "nothing was scanned";
  EXPECT_TRUE(fs::exists(virus)) << "nothing was acted on";
}

// The three ways to fail are a missing parent folder, a regular file in the parent's place and a
// folder at the path itself.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ToolOutputCannotBeCreated,
    ::testing::Values(OutputCase{"ReportInAMissingFolder", "--report", "missing/r.jrn", "report"},
                      OutputCase{"ReportUnderAFile", "--report", "blocker/r.jrn", "report"},
                      OutputCase{"ReportIsAFolder", "--report", "a-folder", "report"},
                      OutputCase{"HostLogInAMissingFolder", "--host-log", "missing/h.jsonl", "host log"},
                      OutputCase{"TraceFileUnderAFile", "--trace-file", "blocker/t.log", "trace file"}),
    [](const ::testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST_F(ToolTrustTest, AReportOnAFullDiskIsAWarningAndStatusTwo) {
  std::string why;
  if (!MountTmpfs("small", "8k", why)) GTEST_SKIP() << why;
  // One page of the two is taken: the journal's start fits, its records do not.
  Write("small/filler", std::string(4096, 'x'));
  for (int i = 0; i < 60; ++i) Write("tree/clean" + std::to_string(i) + ".txt", "clean");
  Write("tree/eicar.com", TestVirusString());
  ToolRun run = Scan({"--report", m_mount + "/r.jrn", "--report-level", "0", P("tree")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;  // the detection wins; the warning tells
  EXPECT_TRUE(Contains(run.err, "qvondem-host: warning: the report " + m_mount + "/r.jrn ")) << run.err;
  EXPECT_TRUE(Contains(run.out, "\nResult: complete\n")) << run.out;
}

TEST_F(ToolTrustTest, ATraceFileOnAFullDiskIsAWarningAndStatusTwo) {
  std::string why;
  if (!MountTmpfs("small", "4k", why)) GTEST_SKIP() << why;
  Write("small/filler", std::string(4096, 'x'));  // not a byte left
  Write("tree/clean.txt", "clean");
  ToolRun run = Scan({"--trace-file", m_mount + "/t.log", "--trace-level", "1", P("tree")});
  // The tree is clean, so the 2 comes from the trace file alone; the second run, with room for the
  // trace, confirms it with a 0.
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "qvondem-host: warning: nothing could be written to the trace file " +
                                    m_mount + "/t.log\n"))
      << run.err;
  // With room, the same run is clean.
  ToolRun room = Scan({"--trace-file", P("t.log"), "--trace-level", "1", P("tree")});
  EXPECT_EQ(room.status, 0) << room.out << room.err;
}

// A disk without a byte left: the report's file can be made, nothing written to it.
TEST_F(ToolTrustTest, AReportThatCannotBeWrittenAtAllIsAWarningAndStatusTwo) {
  std::string why;
  if (!MountTmpfs("small", "4k", why)) GTEST_SKIP() << why;
  Write("small/filler", std::string(4096, 'x'));
  const std::string report = m_mount + "/r.jrn";
  Write("tree/clean.txt", "clean");
  ToolRun run = Scan({"--report", report, "--report-level", "0", P("tree")});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_TRUE(Contains(run.err, "qvondem-host: warning: the report " + report + " ")) << run.err;
}

// Files the walk has already met are replaced by FIFOs before the scan opens
// them (another user can do this in a tree they may write). Opening a FIFO
// would wait for a writer for ever; the scan must go on and end.
TEST_F(ToolTrustTest, AFileReplacedByAFifoBeforeItIsOpenedDoesNotHangTheScan) {
  Write("tree/a-eicar.com", TestVirusString());
  for (int i = 0; i < 5; ++i) Write("tree/b-file" + std::to_string(i) + ".txt", "clean");
  const std::string swap = "cd " + ShellWord(P("tree")) +
                           " && for f in b-file*.txt; do rm \"$f\" && mkfifo \"$f\"; done";
  Child tool({"scan", "--threads", "1", "--answer", "delete", "--before-action", swap, P("tree")}, m_dir.string());
  const int status = tool.Wait();
  const std::string out = tool.Out(), err = tool.Err();
  ASSERT_NE(status, -1) << "the scan hung\n" << out << err;
  EXPECT_TRUE(Contains(out, P("tree/a-eicar.com") + ": Removed.\n")) << out;
  EXPECT_TRUE(Contains(out, "\nResult: complete\n")) << out;
  // A file the scan read before the swap is scanned; one replaced after the
  // walk met it is an error line; one the walk met as a FIFO is not processed.
  int errors = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string name = P("tree/b-file" + std::to_string(i) + ".txt");
    if (Contains(err, name + ": cannot open file: not a regular file ERROR\n")) ++errors;
  }
  EXPECT_TRUE(Contains(out, "\nErrors: " + std::to_string(errors) + "\n")) << out << err;
  EXPECT_EQ(status, 1) << out << err;  // the detection wins over the errors
}

// One results file cannot be written: in a clean tree the status is 2, and
// the other file, written before or after it, says 2 as well; with a
// detection the status stays 1 (found wins) and both say 1.
TEST_F(ToolTrustTest, AResultsFileThatCannotBeWrittenMakesEveryResultsFileSayTwo) {
  // A disk without a byte left: the results file can be made, not written.
  std::string why;
  if (!MountTmpfs("small", "4k", why)) GTEST_SKIP() << why;
  Write("small/filler", std::string(4096, 'x'));
  const std::string full = m_mount + "/results";
  Write("tree/eicar.com", TestVirusString());
  Write("clean/clean.txt", "clean");
  const struct {
    const char* full;     // the option whose file is on the full disk
    const char* written;  // the other one
    const char* what;
    const char* tree;
    int status;
  } cases[] = {{"--sarif", "--json", "SARIF results", "clean", 2},
               {"--json", "--sarif", "JSON results", "clean", 2},
               {"--sarif", "--json", "SARIF results", "tree", 1},
               {"--json", "--sarif", "JSON results", "tree", 1}};
  for (const auto& c : cases) {
    const std::string written = P(std::string("results") + c.written);
    ToolRun run = Scan({c.full, full, c.written, written, P(c.tree)});
    EXPECT_EQ(run.status, c.status) << c.full << run.err;
    EXPECT_TRUE(Contains(run.err, std::string("qvondem-host: warning: the ") + c.what + " " + full +
                                      " could not be written: "))
        << run.err;
    const std::string text = ReadWholeFile(written);
    EXPECT_TRUE(Contains(text, "\"exitCode\": " + std::to_string(c.status) + ",")) << c.written << "\n" << text;
    EXPECT_FALSE(Contains(text, "\"exitCode\": 0,")) << c.written << "\n" << text;
    EXPECT_EQ(text.find("\"exitCode\": ", text.find("\"exitCode\": ") + 1), std::string::npos) << text;
    // The failure is told whatever the status: SARIF's run did not succeed.
    if (std::string(c.written) == "--sarif") {
      EXPECT_TRUE(Contains(text, "\"executionSuccessful\": false")) << c.tree << "\n" << text;
    }
  }
}

// Standard output closed or on a full disk: the detection lines are lost, so
// the status is 2 with a warning; and no file the scan opens takes the place
// of a closed standard output, so the report and the host log hold only
// their own records.
struct StdoutCase {
  const char* name;
  const char* redirect;  // of standard output, for the shell
};

class ToolStdoutCannotBeWritten : public ToolTrustTest, public ::testing::WithParamInterface<StdoutCase> {};

TEST_P(ToolStdoutCannotBeWritten, TheStatusIsTwoAndTheOtherOutputsStayWhole) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  Write("tree/clean.txt", "clean");
  Write("tree/eicar.com", TestVirusString());
  const std::string command = ShellWord(QV_TOOL_PATH) + " scan --report " + ShellWord(P("r.jrn")) +
                              " --report-level 0 --host-log " + ShellWord(P("h.jsonl")) + " " +
                              ShellWord(P("tree")) + " " + GetParam().redirect + " 2> " +
                              ShellWord(P("err")) + " < /dev/null";
  const int raw = system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw));
  const std::string err = ReadWholeFile(P("err"));
  EXPECT_EQ(WEXITSTATUS(raw), 1) << err;  // the detection wins; the warning tells
  EXPECT_TRUE(Contains(err, "qvondem-host: warning: standard output could not be written in full\n")) << err;
  // Without a detection the lost output makes the status 2.
  Write("clean/clean.txt", "clean");
  const std::string clean = ShellWord(QV_TOOL_PATH) + " scan " + ShellWord(P("clean")) + " " +
                            GetParam().redirect + " 2> " + ShellWord(P("err-clean")) + " < /dev/null";
  const int cleanRaw = system(clean.c_str());
  ASSERT_TRUE(WIFEXITED(cleanRaw));
  EXPECT_EQ(WEXITSTATUS(cleanRaw), 2) << ReadWholeFile(P("err-clean"));
  EXPECT_TRUE(Contains(ReadWholeFile(P("err-clean")), "qvondem-host: warning: standard output could not be written in full\n"));

  ToolRun report = RunTool({"report", "--csv", P("r.jrn")}, m_dir.string());
  EXPECT_EQ(report.status, 0) << report.out << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_TRUE(Contains(report.out, ",RG_OM_INFECTED,file," + P("tree/eicar.com") + ",")) << report.out;
  EXPECT_TRUE(Contains(report.out, ",RG_OM_OK,file," + P("tree/clean.txt") + ",")) << report.out;
  std::istringstream log(ReadWholeFile(P("h.jsonl")));
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("{\"kind\":", 0), 0u) << "not a host log line: " << line;
  }
  EXPECT_GT(lines, 3);
}

// ">&-" closes standard output before the tool starts; "> /dev/full" leaves it open but makes each
// write fail.
INSTANTIATE_TEST_SUITE_P(Stdout, ToolStdoutCannotBeWritten,
                         ::testing::Values(StdoutCase{"Closed", ">&-"}, StdoutCase{"OnAFullDisk", "> /dev/full"}),
                         [](const ::testing::TestParamInfo<StdoutCase>& info) { return std::string(info.param.name); });

}  // namespace
