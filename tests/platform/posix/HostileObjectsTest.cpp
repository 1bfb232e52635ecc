// What other processes and other accounts can do to the pieces the POSIX
// layer shares between processes, and what stays true: a named mutex's lock
// file truncated, overwritten, replaced or planted as junk; share modes
// between processes; symbolic links in sticky world-writable folders; opens
// of FIFOs and devices; append-only handles.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildRoles.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "platform/posix/LinkRule.h"

namespace {

std::string UniqueName(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("QVHostileTest_") + what + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

std::string LockFile(const std::string& name) { return "/dev/shm/qvwin32-lock." + name; }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A folder that another account can use as well.
class OpenFolder {
 public:
  OpenFolder() { chmod(dir_.Path().c_str(), 01777); }
  const std::string& Path() const { return dir_.Path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }

 private:
  TempDir dir_;
};

// Something planted at a mutex's name before any process creates it.
struct Junk {
  const char* what;
  // Makes the junk at `path`; `target` is a file of the test that a link may name.
  bool (*make)(const std::string& path, const std::string& target);
  bool needsRoot;  // made as another account's file
};

bool MakeFifo(const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0666) == 0; }
bool MakeFolder(const std::string& path, const std::string&) { return mkdir(path.c_str(), 0777) == 0; }
bool MakeLink(const std::string& path, const std::string& target) {
  return symlink(target.c_str(), path.c_str()) == 0;
}
bool MakeHardLink(const std::string& path, const std::string& target) {
  return link(target.c_str(), path.c_str()) == 0;
}
bool MakeLarge(const std::string& path, const std::string&) {
  WriteAll(path, std::string(100000, 'x'));
  return chmod(path.c_str(), 0666) == 0;
}
bool MakeForeignPrivate(const std::string& path, const std::string&) {
  WriteAll(path, "private junk of another account");
  return chmod(path.c_str(), 0600) == 0 && chown(path.c_str(), 65534, 65534) == 0;
}
bool MakeForeignOpen(const std::string& path, const std::string&) {
  WriteAll(path, std::string("\x51\x56\x4c\x4b\x01\x00\x00\x00junk junk junk", 22));
  return chmod(path.c_str(), 0666) == 0 && chown(path.c_str(), 65534, 65534) == 0;
}

class PlantedJunk : public ::testing::TestWithParam<Junk> {};

// Whatever is planted at the name, the mutex is made, the junk is left as it
// was (nothing is written through a link or into a file that cannot be
// trusted), and another process finds the same object: it excludes the
// other's owner and sees it as existing.
TEST_P(PlantedJunk, TheMutexStillExcludesAcrossProcessesAndTheJunkIsUntouched) {
  const Junk& junk = GetParam();
  if (junk.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to make another account's file";
  OpenFolder folder;
  std::string name = UniqueName("junk");
  // Beside the lock files, so that a hard link to it can be made.
  std::string target = "/dev/shm/QVHostileTarget_" + name;
  WriteAll(target, "the target's own content\n");
  std::string path = LockFile(name);
  ASSERT_TRUE(junk.make(path, target)) << junk.what;
  struct stat before;
  ASSERT_EQ(0, lstat(path.c_str(), &before));
  std::string targetBefore = ReadAll(target);

  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, mutex);
  bool takenInPlace = std::string(junk.what) == "ForeignOpenFile";
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());

  ChildProcess holder;
  ASSERT_TRUE(childrole::StartChild(holder, "hold", name, folder.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 100))
      << "the child's ownership must exclude this process";
  childrole::MakeMarker(folder.File("release"));
  int exitCode = -1;
  ASSERT_TRUE(holder.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 1000));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);

  struct stat after;
  ASSERT_EQ(0, lstat(path.c_str(), &after)) << "the junk is not removed";
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mode, after.st_mode);
  if (!takenInPlace && S_ISREG(before.st_mode)) {
    EXPECT_EQ(before.st_size, after.st_size);
  }
  EXPECT_EQ(targetBefore, ReadAll(target)) << "nothing may be written through a link";
  if (S_ISDIR(after.st_mode)) {
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
  for (int i = 1; i < 4; ++i) unlink((path + "~" + std::to_string(i)).c_str());
  unlink(target.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PlantedJunk,
    ::testing::Values(Junk{"Fifo", MakeFifo, false}, Junk{"Folder", MakeFolder, false},
                      Junk{"SymbolicLinkToAFile", MakeLink, false},
                      Junk{"HardLinkOfAFile", MakeHardLink, false},
                      Junk{"LargeFile", MakeLarge, false},
                      Junk{"ForeignPrivateFile", MakeForeignPrivate, true},
                      Junk{"ForeignOpenFile", MakeForeignOpen, true}),
    [](const ::testing::TestParamInfo<Junk>& info) { return std::string(info.param.what); });

// The lock file truncated and overwritten while a child owns the mutex: the
// ownership holds, nobody crashes, and the next owner gets it cleanly.
TEST(HostileLockFile, TruncatedAndOverwrittenWhileOwned) {
  OpenFolder folder;
  std::string name = UniqueName("truncate");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, mutex);
  ChildProcess holder;
  ASSERT_TRUE(childrole::StartChild(holder, "hold", name, folder.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
  std::string path = LockFile(name);
  ASSERT_EQ(0, truncate(path.c_str(), 0));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 50));
  WriteAll(path, std::string(64, '\xA5'));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 50));
  ASSERT_EQ(0, truncate(path.c_str(), 0));
  childrole::MakeMarker(folder.File("release"));
  int exitCode = -1;
  ASSERT_TRUE(holder.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode) << "the child must release and end normally";
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 1000));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

// The lock file replaced at its name by something unusable while a process
// has the mutex open: a process that opens it now uses the next name, and
// the first process follows it there when it next takes the mutex.
TEST(HostileLockFile, ReplacedWhileOpenTheProcessesComeTogether) {
  OpenFolder folder;
  std::string name = UniqueName("replace");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(nullptr, mutex);
  std::string path = LockFile(name);
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkfifo(path.c_str(), 0666));
  ChildProcess holder;
  ASSERT_TRUE(childrole::StartChild(holder, "hold", name, folder.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 100));
  childrole::MakeMarker(folder.File("release"));
  int exitCode = -1;
  ASSERT_TRUE(holder.Wait(10000, &exitCode));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 1000));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
  unlink(path.c_str());
  unlink((path + "~1").c_str());
}

// A stale object left by a killed process of another account, which this
// account cannot remove from the sticky folder: taken over in place, as a
// new object, free.
TEST(HostileLockFile, StaleObjectOfAnotherAccountIsTakenOverInPlace) {
  std::string why;
  if (!CanRunThisProgramAsNobody(&why)) GTEST_SKIP() << why;
  OpenFolder folder;
  std::string name = UniqueName("stale");
  ChildProcess other;
  ASSERT_TRUE(childrole::StartChildAsNobody(other, "linger", name, folder.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
  other.Kill();
  int exitCode = -1;
  ASSERT_TRUE(other.Wait(10000, &exitCode));
  std::string path = LockFile(name);
  struct stat info;
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_EQ(65534u, info.st_uid);

  HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(nullptr, mutex);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  EXPECT_TRUE(ReleaseMutex(mutex)) << "a new object comes owned by its creator";
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  EXPECT_TRUE(ReleaseMutex(mutex));
  struct stat still;
  ASSERT_EQ(0, lstat(path.c_str(), &still));
  EXPECT_EQ(info.st_ino, still.st_ino) << "used in place";
  EXPECT_NE(0, access((path + "~1").c_str(), F_OK)) << "no other name was needed";
  // Another account's process that opens it now shares this object.
  ChildProcess opener;
  ASSERT_TRUE(childrole::StartChildAsNobody(opener, "open", name, folder.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(folder.File("opened"), 10000));
  childrole::MakeMarker(folder.File("release"));
  ASSERT_TRUE(opener.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode) << "the other account's process found no existing mutex";
  CloseHandle(mutex);
  unlink(path.c_str());
}

// --- share modes between processes -----------------------------------------

struct ShareCase {
  const char* name;
  DWORD childAccess, childShare;
  DWORD ownAccess, ownShare;
  bool opens;
};

class ShareAcrossProcesses : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareAcrossProcesses, AnOpenThatTheOtherProcessExcludesFails) {
  const ShareCase& c = GetParam();
  OpenFolder folder;
  std::string file = folder.File("shared.dat");
  WriteAll(file, "content that must survive\n");
  char modes[32];
  snprintf(modes, sizeof(modes), "%lx:%lx", static_cast<unsigned long>(c.childAccess),
           static_cast<unsigned long>(c.childShare));
  ChildProcess child;
  ASSERT_TRUE(childrole::StartChild(child, "file", modes, folder.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
  SetLastError(0);
  HANDLE own = CreateFileA(file.c_str(), c.ownAccess, c.ownShare, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  EXPECT_EQ(c.opens, own != INVALID_HANDLE_VALUE);
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  if (!c.opens) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), error);
  }
  // A truncating open refused by sharing takes nothing away.
  HANDLE truncating = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  bool childSharesWrite = (c.childShare & FILE_SHARE_WRITE) != 0;
  if (!childSharesWrite) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, truncating);
    EXPECT_EQ("content that must survive\n", ReadAll(file));
  }
  if (truncating != INVALID_HANDLE_VALUE) CloseHandle(truncating);
  childrole::MakeMarker(folder.File("release"));
  int exitCode = -1;
  ASSERT_TRUE(child.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode);
  // With the other process gone, the same open succeeds.
  own = CreateFileA(file.c_str(), c.ownAccess, c.ownShare, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, own);
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
}

const DWORD kRW = GENERIC_READ | GENERIC_WRITE;
const DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

INSTANTIATE_TEST_SUITE_P(
    Modes, ShareAcrossProcesses,
    ::testing::Values(
        // The report journal's open: a second writer is refused, a reader is not.
        ShareCase{"SecondJournalWriterRefused", kRW, FILE_SHARE_READ, kRW, FILE_SHARE_READ, false},
        ShareCase{"ReaderOfAJournalAllowed", kRW, FILE_SHARE_READ, GENERIC_READ, kShareRW, true},
        ShareCase{"ReaderThatDeniesWritingRefused", kRW, FILE_SHARE_READ, GENERIC_READ,
                  FILE_SHARE_READ, false},
        // The trace file's open, by several processes at once.
        ShareCase{"TraceFileSharedByAll", kRW, kShareRW, kRW, kShareRW, true},
        ShareCase{"ExclusiveHolderRefusesAll", kRW, 0, GENERIC_READ, kShareRW, false},
        ShareCase{"NoAccessTakesNoPart", kRW, 0, 0, 0, true}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// A file that its account may write but not read cannot carry the declarations
// other processes see (they need a descriptor open for reading), so only this
// process's own table stands between two writers: it still refuses the second
// writer that the first one's share mode excludes, and lets in one it allows.
TEST(ShareWithinAProcess, AWriteOnlyFileStillRefusesAnExcludedSecondWriter) {
  std::string why;
  if (!CanRunThisProgramAsNobody(&why)) GTEST_SKIP() << why;
  struct Case {
    DWORD share1, share2;
    int exitCode;  // 0: the second open succeeds, 6: it fails with a sharing violation
  };
  const Case cases[] = {{0, kShareRW, 6},
                        {FILE_SHARE_READ, kShareRW, 6},
                        {FILE_SHARE_WRITE, FILE_SHARE_READ, 6},
                        {FILE_SHARE_WRITE, FILE_SHARE_WRITE, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.share1) + " then " + std::to_string(c.share2));
    OpenFolder folder;
    char modes[32];
    snprintf(modes, sizeof(modes), "%lx:%lx", static_cast<unsigned long>(c.share1),
             static_cast<unsigned long>(c.share2));
    ChildProcess child;
    ASSERT_TRUE(childrole::StartChildAsNobody(child, "writeonly", modes, folder.Path()));
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(20000, &exitCode));
    EXPECT_EQ(c.exitCode, exitCode);
  }
}

// A file that another process holds open without sharing delete keeps its
// name; one whose holder shares delete can be deleted.
TEST(ShareDeleteAcrossProcesses, DeleteFileAHonoursTheOtherProcessesShareMode) {
  for (DWORD share : {kShareRW, kShareRW | FILE_SHARE_DELETE}) {
    SCOPED_TRACE(share);
    OpenFolder folder;
    std::string file = folder.File("shared.dat");
    WriteAll(file, "kept\n");
    char modes[32];
    snprintf(modes, sizeof(modes), "%lx:%lx", static_cast<unsigned long>(kRW),
             static_cast<unsigned long>(share));
    ChildProcess child;
    ASSERT_TRUE(childrole::StartChild(child, "file", modes, folder.Path()));
    ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
    SetLastError(0);
    BOOL deleted = DeleteFileA(file.c_str());
    bool sharesDelete = (share & FILE_SHARE_DELETE) != 0;
    EXPECT_EQ(sharesDelete, deleted != FALSE);
    if (!sharesDelete) {
      EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
      EXPECT_EQ("kept\n", ReadAll(file));
    }
    childrole::MakeMarker(folder.File("release"));
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(10000, &exitCode));
    EXPECT_EQ(0, exitCode);
    if (!sharesDelete) {
      EXPECT_TRUE(DeleteFileA(file.c_str())) << "free once the holder is gone";
    }
  }
}

// --- symbolic links in sticky world-writable folders ------------------------

struct LinkCase {
  const char* name;
  mode_t folderMode;
  bool linkOwnedByOther;  // the link belongs to another account (not the folder's owner)
  bool linkIsFolder;      // the link names a folder on the way, not the file itself
  bool followed;
};

// In a temporary folder: "shared" with the case's mode, "private" (0700),
// and in "shared" the link: "logs" to "private" when it names a folder on the
// way, else "trace.log" to "private/victim.log"; given to another account
// when the case says so.
class LinkRule : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    const LinkCase& c = GetParam();
    if (c.linkOwnedByOther && geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
    sticky = base.File("shared");
    ASSERT_EQ(0, mkdir(sticky.c_str(), 0700));
    ASSERT_EQ(0, chmod(sticky.c_str(), c.folderMode));
    privateFolder = base.File("private");
    ASSERT_EQ(0, mkdir(privateFolder.c_str(), 0700));
    link = sticky + (c.linkIsFolder ? "/logs" : "/trace.log");
    ASSERT_EQ(0, symlink(c.linkIsFolder ? privateFolder.c_str() : (privateFolder + "/victim.log").c_str(),
                         link.c_str()));
    if (c.linkOwnedByOther) {
      ASSERT_EQ(0, lchown(link.c_str(), 65534, 65534));
    }
  }
  TempDir base;
  std::string sticky, privateFolder, link;
};

TEST_P(LinkRule, ALinkOfAnotherAccountInAStickyOpenFolderIsNotFollowed) {
  const LinkCase& c = GetParam();
  std::string target = privateFolder + "/victim.log";
  WriteAll(target, "never to be touched\n");
  const std::string opened = c.linkIsFolder ? link + "/victim.log" : link;

  for (DWORD disposition : {static_cast<DWORD>(OPEN_ALWAYS), static_cast<DWORD>(OPEN_EXISTING)}) {
    SCOPED_TRACE(disposition);
    SetLastError(0);
    HANDLE file = CreateFileA(opened.c_str(), GENERIC_READ | GENERIC_WRITE, kShareRW, nullptr,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    EXPECT_EQ(c.followed, file != INVALID_HANDLE_VALUE);
    if (file != INVALID_HANDLE_VALUE) {
      SetFilePointer(file, 0, nullptr, FILE_END);
      DWORD written = 0;
      WriteFile(file, "x", 1, &written, nullptr);
      CloseHandle(file);
    } else {
      EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
    }
  }
  EXPECT_EQ(c.followed ? "never to be touched\nxx" : "never to be touched\n", ReadAll(target));
}

// The same rule when a path is only resolved (to the folder that holds what
// it names, and the name there), as for a file that is then made beside it.
TEST_P(LinkRule, ResolvingAPathFollowsTheSameLinksOnly) {
  const LinkCase& c = GetParam();
  // The target need not exist: a missing file is resolved to where it would be made.
  const std::string resolved = c.linkIsFolder ? link + "/victim.log" : link;

  std::string leaf;
  bool refused = false;
  errno = 0;
  const int folder = qvwin32::ResolveUnderLinkRule(resolved.c_str(), leaf, &refused);
  if (!c.followed) {
    EXPECT_EQ(-1, folder);
    EXPECT_EQ(EACCES, errno);
    EXPECT_TRUE(refused);
    return;
  }
  ASSERT_GE(folder, 0) << strerror(errno);
  EXPECT_FALSE(refused);
  EXPECT_EQ("victim.log", leaf);
  struct stat held, expected;
  ASSERT_EQ(0, fstat(folder, &held));
  ASSERT_EQ(0, stat(privateFolder.c_str(), &expected));
  EXPECT_EQ(expected.st_ino, held.st_ino);
  EXPECT_EQ(expected.st_dev, held.st_dev);
  close(folder);
}

// The same rule when only the folders above the last component are opened
// (missing ones made), as for a folder the caller then opens or makes itself:
// the last component is never looked at, a link there included.
TEST_P(LinkRule, OpeningTheFoldersAboveAPathFollowsTheSameLinksOnly) {
  const LinkCase& c = GetParam();
  // On the way: the link, then a folder that is not there yet.
  const std::string path = c.linkIsFolder ? link + "/made/q" : link;

  std::string leaf;
  bool refused = false;
  errno = 0;
  const int folder = qvwin32::OpenParentUnderLinkRule(path.c_str(), true, leaf, &refused);
  if (!c.followed && c.linkIsFolder) {
    EXPECT_EQ(-1, folder);
    EXPECT_EQ(EACCES, errno);
    EXPECT_TRUE(refused);
    EXPECT_FALSE(Exists(privateFolder + "/made")) << "nothing is made past a refused link";
    return;
  }
  ASSERT_GE(folder, 0) << strerror(errno);
  EXPECT_FALSE(refused);
  struct stat held, expected;
  ASSERT_EQ(0, fstat(folder, &held));
  if (c.linkIsFolder) {
    EXPECT_EQ("q", leaf);
    ASSERT_EQ(0, stat((privateFolder + "/made").c_str(), &expected)) << "the missing folder was made";
    EXPECT_FALSE(Exists(privateFolder + "/made/q")) << "the last component is left to the caller";
  } else {
    EXPECT_EQ("trace.log", leaf) << "a link as the last component is not followed";
    ASSERT_EQ(0, stat(sticky.c_str(), &expected));
  }
  EXPECT_EQ(expected.st_ino, held.st_ino);
  EXPECT_EQ(expected.st_dev, held.st_dev);
  close(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LinkRule,
    ::testing::Values(LinkCase{"OtherAccountsLinkInStickyOpenFolder", 01777, true, false, false},
                      LinkCase{"OtherAccountsFolderLinkOnTheWay", 01777, true, true, false},
                      LinkCase{"OwnLinkInStickyOpenFolder", 01777, false, false, true},
                      LinkCase{"OtherAccountsLinkInOpenFolderWithoutStickyBit", 0777, true, false, true},
                      LinkCase{"OtherAccountsLinkInStickyFolderNotOpenToAll", 01755, true, false, true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Where a resolved path ends: the name in the held folder, after links
// (the user's own) and a trailing slash.
TEST(LinkRuleEnds, APathResolvesToTheFolderHoldingItAndItsNameThere) {
  TempDir base;
  const std::string folder = base.File("folder");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, symlink("/", base.File("to-root").c_str()));
  ASSERT_EQ(0, symlink("folder/new.txt", base.File("dangling").c_str()));
  ASSERT_EQ(0, symlink("to-root", base.File("to-link").c_str()));
  struct Case {
    std::string path;
    std::string holder;  // the folder returned
    const char* leaf;
  } cases[] = {
      {base.File("folder/new.txt"), folder, "new.txt"},
      {base.File("dangling"), folder, "new.txt"},  // a missing target: where it would be made
      {base.File("folder/"), folder, "."},
      {base.File("to-root"), "/", "."},
      {base.File("to-link"), "/", "."},
      {"/", "/", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string leaf;
    const int held = qvwin32::ResolveUnderLinkRule(c.path.c_str(), leaf, nullptr);
    ASSERT_GE(held, 0) << strerror(errno);
    EXPECT_EQ(c.leaf, leaf);
    struct stat got, expected;
    ASSERT_EQ(0, fstat(held, &got));
    ASSERT_EQ(0, stat(c.holder.c_str(), &expected));
    EXPECT_EQ(expected.st_ino, got.st_ino);
    close(held);
  }
  std::string leaf;
  errno = 0;
  EXPECT_EQ(-1, qvwin32::ResolveUnderLinkRule(base.File("missing/x").c_str(), leaf, nullptr));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, qvwin32::ResolveUnderLinkRule("", leaf, nullptr));
  EXPECT_EQ(ENOENT, errno);
}

// Missing folders on the way are made only when asked for.
TEST(LinkRuleEnds, TheFoldersAboveAPathAreMadeOnlyWhenAskedFor) {
  TempDir base;
  const std::string path = base.File("a/b/q");
  std::string leaf;
  errno = 0;
  EXPECT_EQ(-1, qvwin32::OpenParentUnderLinkRule(path.c_str(), false, leaf, nullptr));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(Exists(base.File("a")));

  const int held = qvwin32::OpenParentUnderLinkRule(path.c_str(), true, leaf, nullptr);
  ASSERT_GE(held, 0) << strerror(errno);
  EXPECT_EQ("q", leaf);
  struct stat got, expected;
  ASSERT_EQ(0, fstat(held, &got));
  ASSERT_EQ(0, stat(base.File("a/b").c_str(), &expected));
  EXPECT_EQ(expected.st_ino, got.st_ino);
  EXPECT_FALSE(Exists(base.File("a/b/q")));
  close(held);

  // A file on the way is not a folder, whether making or not.
  WriteAll(base.File("file"), "x");
  for (bool make : {false, true}) {
    errno = 0;
    EXPECT_EQ(-1, qvwin32::OpenParentUnderLinkRule(base.File("file/q").c_str(), make, leaf, nullptr));
    EXPECT_EQ(ENOTDIR, errno);
  }
}

// --- FIFOs, devices, append-only handles ------------------------------------

TEST(NonBlockingOpens, FifoAndDevicesOpenAtOnceAndTellTheirType) {
  TempDir dir;
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string regular = dir.File("regular");
  WriteAll(regular, "x");
  struct Case {
    std::string path;
    DWORD access;
    DWORD type;
  } cases[] = {
      {regular, GENERIC_READ | GENERIC_WRITE, FILE_TYPE_DISK},
      {fifo, GENERIC_READ, FILE_TYPE_PIPE},  // no writer: a blocking open would hang here
      {fifo, GENERIC_READ | GENERIC_WRITE, FILE_TYPE_PIPE},
      {"/dev/null", GENERIC_READ | GENERIC_WRITE, FILE_TYPE_CHAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HANDLE file = CreateFileA(c.path.c_str(), c.access, kShareRW, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(c.type, GetFileType(file));
    CloseHandle(file);
  }
  // A FIFO opened for writing only, with no reader, fails instead of waiting.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(fifo.c_str(), GENERIC_WRITE, kShareRW, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_UNKNOWN), GetFileType(nullptr));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesA(dir.Path().c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(dir.File("absent").c_str()));
}

TEST(AppendOnlyHandles, EveryWriteGoesToTheEndWhateverOthersWrite) {
  TempDir dir;
  std::string path = dir.File("log");
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareRW, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE appender = CreateFileA(path.c_str(), FILE_APPEND_DATA, kShareRW, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  ASSERT_NE(INVALID_HANDLE_VALUE, appender);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(appender, "one\n", 4, &written, nullptr));
  ASSERT_TRUE(WriteFile(writer, "ONE\nmore\n", 9, &written, nullptr));  // over it, and longer
  ASSERT_TRUE(WriteFile(appender, "two\n", 4, &written, nullptr));
  SetFilePointer(appender, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(appender, "three\n", 6, &written, nullptr));
  CloseHandle(appender);
  CloseHandle(writer);
  EXPECT_EQ("ONE\nmore\ntwo\nthree\n", ReadAll(path));
}

}  // namespace
