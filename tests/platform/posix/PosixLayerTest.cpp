// What only the POSIX layer does: errno translation seen through the Win32
// calls, the access given to a named mutex's backing file, the debugger
// output sink of QV_DEBUG_OUTPUT, the reported kernel version and the UTF-8
// ANSI code page.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "ChildRoles.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"

namespace {

// A path that cannot be opened gives an empty string, just as an empty file does, so a caller that
// expects text fails its comparison, while one that expects nothing could not tell the two apart.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The open flags of this process's descriptor for `path`, or -1.
// The flags of the descriptor opened for writing on `path`; the layer may
// hold a read-only descriptor of the same file beside it for its share-mode
// lock, which is not the one under test.
long OpenFlagsOf(const std::string& path) {
  // Each entry of this folder is a link named after a descriptor number and pointing to the open
  // file. The match below is on the exact text of that link, so `path` has to be absolute and free
  // of symbolic links, or the result is -1.
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  long flags = -1;
  while (dirent* entry = readdir(folder)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminator, so the text is built from the returned length. Entries that
    // are not links, such as "." and "..", make it fail and are skipped here.
    ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0 || std::string(target, static_cast<size_t>(length)) != path) continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + entry->d_name);
    std::string key;
    // The fdinfo text is read word by word; the word after "flags:" holds the open flags in octal.
    while (info >> key) {
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        long found = strtol(octal.c_str(), nullptr, 8);
        // The access mode is a field of its own, not a set of single bits: O_RDONLY is 0 and can't
        // be tested with a plain AND, so the field is masked out and compared. If several
        // descriptors of the file are open for writing, the last one listed wins.
        if ((found & O_ACCMODE) != O_RDONLY) flags = found;
      }
    }
  }
  closedir(folder);
  return flags;
}

}  // namespace

TEST(PosixFiles, ErrnoBecomesTheWin32Error) {
  TempDir folder;
  std::string locked = folder.File("locked");
  {
    std::ofstream(locked) << "x";
  }
  // The block above has closed the stream, so the file already exists with its content when all
  // permission bits are taken away.
  chmod(locked.c_str(), 0);
  // 300 characters exceed the 255 bytes that common Linux file systems allow for one name, so the
  // open fails on the name's length before the question of whether the file exists matters.
  std::string longName = folder.File(std::string(300, 'n'));
  struct Case {
    const char* name;
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD error;
    bool needsNonRoot;
  } cases[] = {
      {"no permission", locked, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, true},
      {"name too long", longName, GENERIC_READ, OPEN_EXISTING, ERROR_FILENAME_EXCED_RANGE, false},
      {"file used as a folder", locked + "/inside", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the permission case is passed over for root; the other rows fail for every account and
    // still run.
    if (c.needsNonRoot && geteuid() == 0) continue;  // root opens anything
    SetLastError(0);
    HANDLE handle = CreateFileA(c.path.c_str(), c.access, FILE_SHARE_READ, nullptr, c.disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, handle);
    EXPECT_EQ(c.error, GetLastError());
  }
}

TEST(PosixFiles, DiskFullOnWrite) {
  // /dev/full opens like an ordinary device but fails every write with ENOSPC, which gives the
  // disk-full error without filling a disk.
  HANDLE full = CreateFileA("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (full == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no /dev/full";
  // Starting at 99 shows that the failed write itself stores 0 in the count, since an untouched
  // variable would still hold 99.
  DWORD written = 99;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(full, "abc", 3, &written, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), GetLastError());
  EXPECT_EQ(0u, written);
  CloseHandle(full);
}

TEST(PosixFiles, TooManyOpenFiles) {
  TempDir folder;
  std::string path = folder.File("many");
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit lowered = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary account may
  // raise the soft one again afterwards.
  lowered.rlim_cur = 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  std::vector<HANDLE> handles;
  DWORD error = 0;
  // 100 attempts are more than 64 descriptors can serve, so the loop is expected to end through
  // the break. If it ran to its end, `error` would stay 0 and the check below would fail.
  for (int i = 0; i < 100; ++i) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      // The error is fetched at once, because the calls that restore the limit and close the
      // handles could replace it.
      error = GetLastError();
      break;
    }
    handles.push_back(handle);
  }
  // The limit goes back up before the handles are closed: with every
  // descriptor taken, the sanitizers' own checks (which open a pipe to probe
  // memory) fail and UBSan reports a sound object as having no valid vptr.
  setrlimit(RLIMIT_NOFILE, &saved);
  for (HANDLE handle : handles) CloseHandle(handle);
  EXPECT_EQ(static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES), error);
  // Descriptors 0 to 63 are all that the limit allows, and standard input, output and error
  // normally hold some of them, so fewer than 64 handles can have been opened.
  EXPECT_LT(handles.size(), 64u);
}

TEST(PosixFiles, WriteThroughOpensForSynchronousData) {
  TempDir folder;
  for (bool writeThrough : {true, false}) {
    SCOPED_TRACE(writeThrough);
    std::string path = folder.File(writeThrough ? "through" : "buffered");
    DWORD flags = FILE_ATTRIBUTE_ARCHIVE | (writeThrough ? FILE_FLAG_WRITE_THROUGH : 0);
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, flags, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    // The flags are read while the handle is still open, since a closed descriptor is gone from
    // /proc/self/fd.
    long openFlags = OpenFlagsOf(path);
    // This has to stop the test: -1 has all bits set, so the O_DSYNC check below would pass for a
    // write-through file that was not found at all.
    ASSERT_NE(-1, openFlags);
    // On Linux O_SYNC contains the O_DSYNC bit, so an open with either flag counts as
    // write-through here.
    EXPECT_EQ(writeThrough, (openFlags & O_DSYNC) != 0);
    EXPECT_EQ(0, openFlags & O_APPEND) << "positions come from the file pointer only";
    CloseHandle(file);
  }
}

TEST(PosixMutex, BackingFileAccessFollowsTheSecurity) {
  PSID sid = nullptr;
  SID_IDENTIFIER_AUTHORITY world = {SECURITY_WORLD_SID_AUTHORITY};
  ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid));
  // In the Win32 layout an ACL header takes 8 bytes and an access-allowed entry another 8 before
  // its SID, so 16 bytes plus the SID's length hold exactly one entry.
  std::vector<unsigned char> aclBlock(GetLengthSid(sid) + 16);
  PACL acl = reinterpret_cast<PACL>(aclBlock.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBlock.size()), ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid));
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
  SECURITY_ATTRIBUTES everyone = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};

  // A strict mask makes the first case telling: a plain creation with 0666 would come out as 0666
  // & ~077 = 0600, so 0666 is seen only if the mode is set in spite of the mask. The mask belongs
  // to the whole process and is put back at the end.
  mode_t savedMask = umask(077);
  // The process id in the names keeps test runs at the same time from opening each other's
  // mutexes, whose backing files share one folder.
  std::string pid = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string mutexName;
    SECURITY_ATTRIBUTES* attributes;
    mode_t mode;
  } cases[] = {
      {"Everyone, full access", "QVPlatformTest_mode_everyone_" + pid, &everyone, 0666},
      {"default security", "QVPlatformTest_mode_default_" + pid, nullptr, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE mutex = CreateMutexA(c.attributes, FALSE, c.mutexName.c_str());
    ASSERT_NE(nullptr, mutex);
    struct stat info;
    std::string backing = "/dev/shm/qvwin32-lock." + c.mutexName;
    ASSERT_EQ(0, stat(backing.c_str(), &info)) << backing;
    // st_mode also carries the file type, so only the permission bits are compared.
    EXPECT_EQ(c.mode, info.st_mode & 0777);
    CloseHandle(mutex);
    EXPECT_NE(0, stat(backing.c_str(), &info)) << "the last close removes the backing file";
  }
  umask(savedMask);
  FreeSid(sid);
}

// The sink is chosen through the environment, so each test starts this same program again as a
// child with its own QV_DEBUG_OUTPUT and looks at what came out. The checks on the child's start
// and exit code are made in RunChild, which keeps a child that failed from passing as a silent
// one.
class PosixDebugOutput : public ::testing::Test {
 protected:
  // Runs a child that writes one debugger text, with QV_DEBUG_OUTPUT set to
  // `target` (nothing when empty); returns what the child wrote to its
  // standard output and error.
  std::string RunChild(const std::string& target) {
    ChildProcess child;
    std::string output = folder_.File("child-output");
    child.RedirectOutput(output);
    std::vector<std::string> environment = {
        std::string(childrole::kRole) + "=debug", std::string(childrole::kName) + "=unused",
        "QV_DEBUG_OUTPUT=" + target};
    // The filter picks the one test that plays a child's role, and the second flag is needed
    // because GoogleTest skips tests whose names begin with DISABLED_. These checks are EXPECT,
    // not ASSERT, since a fatal assertion can be used only in a function that returns void.
    EXPECT_TRUE(child.Start(CurrentExecutablePath(),
                            {"--gtest_filter=ChildRole.DISABLED_Play", "--gtest_also_run_disabled_tests"},
                            environment));
    int exitCode = -1;
    EXPECT_TRUE(child.Wait(20000, &exitCode));
    EXPECT_EQ(0, exitCode);
    // The output is read after Wait, when the child has ended and can write no more.
    return ReadAll(output);
  }
  // GoogleTest builds a new fixture object for each test, so the captured output and the sink file
  // start in an empty folder every time.
  TempDir folder_;
};

TEST_F(PosixDebugOutput, SilentByDefault) {
  EXPECT_EQ(std::string::npos, RunChild("").find("debug text from the child"));
}

TEST_F(PosixDebugOutput, ToStandardError) {
  EXPECT_NE(std::string::npos, RunChild("stderr").find("debug text from the child\n"));
}

TEST_F(PosixDebugOutput, AppendedToAFile) {
  std::string sink = folder_.File("debug.log");
  {
    std::ofstream(sink) << "earlier\n";
  }
  std::string output = RunChild(sink);
  EXPECT_EQ(std::string::npos, output.find("debug text from the child"));
  // The second child shows that the sink is appended to across processes: truncating at open would
  // lose both the "earlier" line and the first child's text.
  RunChild(sink);
  EXPECT_EQ("earlier\ndebug text from the child\ndebug text from the child\n", ReadAll(sink));
}

TEST(PosixVersion, KernelReleaseAndOwnPlatformId) {
  struct utsname names;
  ASSERT_EQ(0, uname(&names));
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof(info));
  // Win32 requires the caller to fill in the structure's size before the call.
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_POSIX), info.dwPlatformId);
  EXPECT_NE(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), info.dwPlatformId);
  // The zeros stand for parts that the release lacks. "5.15.0-91-generic" scans as 5, 15, 0, with
  // the rest ignored, and "6.1-x" would give 6, 1 and leave build at 0.
  unsigned major = 0, minor = 0, build = 0;
  sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
  EXPECT_EQ(major, info.dwMajorVersion);
  EXPECT_EQ(minor, info.dwMinorVersion);
  EXPECT_EQ(build, info.dwBuildNumber);
  std::string expected = std::string(names.sysname) + " " + names.release;
  // The expected text is cut to 127 characters, which leaves room for the terminator in the
  // 128-character field.
  EXPECT_EQ(expected.substr(0, 127), std::string(info.szCSDVersion));
}

TEST(PosixCodePage, AnsiIsUtf8) {
  // The text takes 3 + 2 + 1 + 4 = 10 bytes, 11 with the terminator, which is the length expected
  // from the conversion back.
  const char* utf8 = "caf\xC3\xA9 \xF0\x9F\x98\x80";
  WideChar wide[16];
  int length = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, utf8, -1, wide, 16);
  ASSERT_EQ(8, length);  // c a f é space, a surrogate pair, NUL
  EXPECT_EQ(0x00E9, wide[3]);
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(0xD83D, wide[5]);
  EXPECT_EQ(0xDE00, wide[6]);
  char back[16];
  ASSERT_EQ(11, WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK, wide, -1, back, 16, nullptr, nullptr));
  EXPECT_STREQ(utf8, back);
  // A lone surrogate has no ANSI form: the default character stands in, and says so.
  const WideChar lone[] = {'a', 0xDC00, 0};
  BOOL usedDefault = FALSE;
  // The count of 3 covers 'a', the substitute and the terminator, because a source length of -1
  // includes the terminator.
  ASSERT_EQ(3, WideCharToMultiByte(CP_ACP, 0, lone, -1, back, 16, "?", &usedDefault));
  EXPECT_STREQ("a?", back);
  EXPECT_TRUE(usedDefault);
}

TEST(PosixFormat, NarrowArgumentsAreUtf8AndExtras) {
  WideChar buffer[64];
  // The result counts UTF-16 units without the terminator: the two bytes of the first character
  // become one unit and the four bytes of the second become a surrogate pair, 3 in all.
  ASSERT_EQ(3, _snwprintf(buffer, 64, QV_W("%hs"), "\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(0x00E9, buffer[0]);
  EXPECT_EQ(0xD83D, buffer[1]);
  // The literal is split because a hexadecimal escape takes in all hex digits that follow, and
  // "\xFFb" would be read as one escape.
  ASSERT_EQ(3, _snwprintf(buffer, 64, QV_W("%hs"), "a\xFF" "b"));
  EXPECT_EQ(0xFFFD, buffer[1]) << "an ill-formed byte becomes U+FFFD";
  ASSERT_EQ(8, _snwprintf(buffer, 64, QV_W("%zu %.2f"), static_cast<size_t>(123), 3.14159));
  const char16_t expected[] = u"123 3.14";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], buffer[i]);
  char narrow[32];
  const WideChar wide[] = {0x00E9, 0};
  // The narrow result is counted in bytes, so the single wide character gives 2.
  ASSERT_EQ(2, _snprintf(narrow, sizeof(narrow), "%ls", wide));
  EXPECT_STREQ("\xC3\xA9", narrow);
}

// Behaviour documented for Win32 that the layer keeps where a lenient
// implementation might not, and the layer's own safe choices.
TEST(PosixStrictness, DocumentedRefusals) {
  TempDir folder;
  std::string present = folder.File("present");
  {
    std::ofstream(present) << "x";
  }
  // Truncation needs write access; without it the content stays.
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileA(present.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ("x", ReadAll(present));
  // UTF-8 conversions take no flags but MB_ERR_INVALID_CHARS.
  WideChar out[4];
  SetLastError(0);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, out, 4));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FLAGS), GetLastError());
  // %n would write through an argument: refused.
  int count = 77;
  EXPECT_EQ(-1, _snwprintf(out, 4, QV_W("ab%n"), &count));
  // The starting value 77 would be replaced by 2, the number of characters before %n, if the
  // conversion were carried out.
  EXPECT_EQ(77, count);
  // A cut module name keeps its terminator.
  char small[4] = {'#', '#', '#', '#'};
  // A return equal to the buffer's size is how a cut name is reported. The buffer was filled with
  // '#' so that the terminator must have been written by the call.
  EXPECT_EQ(4u, GetModuleFileNameA(nullptr, small, sizeof(small)));
  EXPECT_EQ('\0', small[3]);
  // A successful move of the file pointer clears the last error.
  HANDLE file = CreateFileA(present.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Win32 callers tell a failure from a valid position of 0xFFFFFFFF by the last error, so a
  // leftover value must not survive a success. The file holds one byte, hence the position 1.
  SetLastError(12345);
  EXPECT_EQ(1u, SetFilePointer(file, 0, nullptr, FILE_END));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  CloseHandle(file);
}

TEST(PosixStrictness, DeletePendingFileCannotBeOpenedAnew) {
  TempDir folder;
  std::string path = folder.File("temporary");
  // Both handles share everything, delete included, so that sharing rules cannot be what refuses
  // an open; the refusal below then comes from the pending delete.
  const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE owner = CreateFileA(path.c_str(), GENERIC_WRITE, all, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  HANDLE other = CreateFileA(path.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, owner);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  // Closing the delete-on-close handle while `other` is open puts the file in the pending state:
  // its name remains, but new opens are denied until the last handle closes.
  CloseHandle(owner);
  SetLastError(0);
  EXPECT_EQ(INVALID_HANDLE_VALUE,
            CreateFileA(path.c_str(), GENERIC_READ, all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  struct stat info;
  EXPECT_EQ(0, stat(path.c_str(), &info)) << "the name stays while a handle is open";
  CloseHandle(other);
  EXPECT_NE(0, stat(path.c_str(), &info));
}

TEST(PosixStrictness, OnlyMutexesAreWaitable) {
  TempDir folder;
  HANDLE file = CreateFileA(folder.File("plain").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  for (HANDLE handle : {file, INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(handle, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(ReleaseMutex(handle));
  }
  CloseHandle(file);
}

TEST(PosixStrictness, WsprintfTextIsUtf8AndStopsAt1024Bytes) {
  const WideChar wide[] = {'W', 0x00E9, 0};
  // The buffer is longer than the 1024-byte limit so that the byte just past it can be checked for
  // an overrun.
  char buffer[1100];
  EXPECT_EQ(3, wsprintfA(buffer, "%ls", wide));
  EXPECT_STREQ("W\xC3\xA9", buffer);
  std::string longText(2000, 'z');
  memset(buffer, '#', sizeof(buffer));
  // 1023 characters and the terminator make up the 1024 bytes, so index 1023 holds the terminator
  // and index 1024 keeps its '#'.
  EXPECT_EQ(1023, wsprintfA(buffer, "%s", longText.c_str()));
  EXPECT_EQ('\0', buffer[1023]);
  EXPECT_EQ('#', buffer[1024]);
}

TEST(PosixThreads, ThreadIdIsTheKernelThreadId) {
  auto kernelId = [] {
    char link[64];
    // The link reads "<pid>/task/<tid>", so the number after the last slash is the thread's id.
    // One byte of the array is kept back for the terminator, which readlink does not write.
    ssize_t length = readlink("/proc/thread-self", link, sizeof(link) - 1);
    if (length <= 0) return 0ul;
    link[length] = '\0';
    const char* task = strrchr(link, '/');
    return task != nullptr ? strtoul(task + 1, nullptr, 10) : 0ul;
  };
  EXPECT_EQ(kernelId(), static_cast<unsigned long>(GetCurrentThreadId()));
  EXPECT_EQ(static_cast<DWORD>(getpid()), GetCurrentProcessId());
  unsigned long seen = 0, reported = 0;
  // On a process's main thread the thread id equals the process id, so a second thread is needed
  // to tell the two apart. Its results are read after join, which orders the writes before the
  // reads.
  std::thread other([&] {
    seen = kernelId();
    reported = GetCurrentThreadId();
  });
  other.join();
  // kernelId gives 0 when the link cannot be read, and this keeps two zeros from passing as a
  // match.
  EXPECT_NE(0ul, seen);
  EXPECT_EQ(seen, reported);
}

TEST(PosixStrings, BytesAbove127AreNotAlphanumeric) {
  // In the UTF-8 "code page" a byte of a multi-byte character is no letter.
  for (unsigned int c : {0x80u, 0xC3u, 0xE9u, 0xFFu}) EXPECT_EQ(0, _ismbcalnum(c)) << c;
  // Upper-casing leaves them alone, so UTF-8 text stays well-formed.
  char text[] = "caf\xC3\xA9";
  _strupr(text);
  EXPECT_STREQ("CAF\xC3\xA9", text);
}

// The layer never gives a closed handle's value to a new object while the test
// runs, so a closed mutex handle stays invalid for every call.
TEST(PosixMutex, ClosedHandleIsRejected) {
  HANDLE closed = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  SetLastError(0);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(closed, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  // The last error is cleared before each call, so that the code seen afterwards was set by that
  // call and is not left over from the one before.
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(closed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}
