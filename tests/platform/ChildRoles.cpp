// The child-process side of the multi-process tests.
#include "ChildRoles.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/Win32.h"

namespace childrole {

const char* const kRole = "QV_PLATFORM_TEST_ROLE";
const char* const kName = "QV_PLATFORM_TEST_MUTEX";
const char* const kFolder = "QV_PLATFORM_TEST_FOLDER";
const char* const kCount = "QV_PLATFORM_TEST_COUNT";
const char* const kEveryone = "QV_PLATFORM_TEST_EVERYONE";

bool StartChild(ChildProcess& child, const std::string& role, const std::string& mutexName,
                const std::string& folder, int count) {
  // The child's own test report goes to a file of its own in the folder.
  static int started = 0;
  child.RedirectOutput(folder + "/child-" + std::to_string(++started) + ".out");
  return child.Start(CurrentExecutablePath(),
                     {"--gtest_filter=ChildRole.DISABLED_Play", "--gtest_also_run_disabled_tests"},
                     {std::string(kRole) + "=" + role, std::string(kName) + "=" + mutexName,
                      std::string(kFolder) + "=" + folder,
                      std::string(kCount) + "=" + std::to_string(count)});
}

#if !defined(_WIN32)
namespace {
const char kSetpriv[] = "/usr/bin/setpriv";
}

bool StartChildAsNobody(ChildProcess& child, const std::string& role, const std::string& mutexName,
                        const std::string& folder, int count) {
  static int started = 0;
  child.RedirectOutput(folder + "/nobody-" + std::to_string(++started) + ".out");
  return child.Start(kSetpriv,
                     {"--reuid=65534", "--regid=65534", "--clear-groups", CurrentExecutablePath(),
                      "--gtest_filter=ChildRole.DISABLED_Play", "--gtest_also_run_disabled_tests"},
                     {std::string(kRole) + "=" + role, std::string(kName) + "=" + mutexName,
                      std::string(kFolder) + "=" + folder,
                      std::string(kCount) + "=" + std::to_string(count),
                      std::string(kEveryone) + "=1"});
}

#endif

void MakeMarker(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

bool MarkerExists(const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool WaitForMarker(const std::string& path, unsigned timeoutMs) {
  DWORD start = GetTickCount();
  while (!MarkerExists(path)) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

}  // namespace childrole

namespace {

std::string Env(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

// Not a test of its own: the body of a child process started by a test.
//   hold    take the mutex, make "<folder>/held", keep it until "<folder>/release"
//           exists (at most 10 s), release it, exit 0
//   exit    take the mutex, make "<folder>/held", exit without releasing it
//   linger  take the mutex, make "<folder>/held", wait to be killed
//   open    open the mutex, make "<folder>/opened", keep the handle until
//           "<folder>/release" exists; exit code 0 when the mutex existed
//   debug   write "debug text from the child\n" to the debugger output, exit 0
//   append  append `count` numbered lines to "<folder>/shared.log" under the mutex
//   file    open "<folder>/shared.dat" with the access and share mode that the
//           name gives ("ACCESS:SHARE", hexadecimal), make "<folder>/held",
//           keep it until "<folder>/release" exists; exit 5 when the open fails
//   writeonly  make "<folder>/writeonly.dat" that its owner may write but not
//           read, then open it twice for writing within this process: with the
//           share modes that the name gives ("SHARE1:SHARE2", hexadecimal); exit
//           0 when the second open succeeds, 6 when it fails with a sharing
//           violation, 7 when the first open or the file fails, 8 for another error
TEST(ChildRole, DISABLED_Play) {
  std::string role = Env(childrole::kRole);
  std::string name = Env(childrole::kName);
  std::string folder = Env(childrole::kFolder);
  ASSERT_FALSE(role.empty());
  if (role == "debug") {
    OutputDebugStringA("debug text from the child\n");
    exit(0);
  }
  if (role == "file") {
    // The name is "ACCESS:SHARE" in hexadecimal; the file is "<folder>/shared.dat".
    unsigned long access = 0;
    unsigned long share = 0;
    ASSERT_EQ(2, sscanf(name.c_str(), "%lx:%lx", &access, &share));
    HANDLE file = CreateFileA((folder + "/shared.dat").c_str(), access, share, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) exit(5);
    childrole::MakeMarker(folder + "/held");
    childrole::WaitForMarker(folder + "/release", 20000);
    CloseHandle(file);
    exit(0);
  }
#if !defined(_WIN32)
  if (role == "writeonly") {
    unsigned long share1 = 0;
    unsigned long share2 = 0;
    ASSERT_EQ(2, sscanf(name.c_str(), "%lx:%lx", &share1, &share2));
    const std::string path = folder + "/writeonly.dat";
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0200);
    if (fd < 0) exit(7);
    close(fd);
    HANDLE first = CreateFileA(path.c_str(), GENERIC_WRITE, share1, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (first == INVALID_HANDLE_VALUE) exit(7);
    HANDLE second = CreateFileA(path.c_str(), GENERIC_WRITE, share2, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    CloseHandle(first);
    if (second != INVALID_HANDLE_VALUE) {
      CloseHandle(second);
      exit(0);
    }
    exit(error == static_cast<DWORD>(ERROR_SHARING_VIOLATION) ? 6 : 8);
  }
#endif
  // Objects meant for other accounts too are made open to Everyone.
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  unsigned char aclBlock[64];
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES open = {sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  SECURITY_ATTRIBUTES* attributes = nullptr;
  if (Env(childrole::kEveryone) == "1" &&
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
    PACL acl = reinterpret_cast<PACL>(aclBlock);
    if (InitializeAcl(acl, sizeof(aclBlock), ACL_REVISION) &&
        AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, everyone) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
      attributes = &open;
  }
  HANDLE mutex = CreateMutexA(attributes, FALSE, name.c_str());
  DWORD created = GetLastError();
  if (everyone != nullptr) FreeSid(everyone);
  ASSERT_NE(nullptr, mutex);
  if (role == "open") {
    childrole::MakeMarker(folder + "/opened");
    childrole::WaitForMarker(folder + "/release", 10000);
    CloseHandle(mutex);
    exit(created == static_cast<DWORD>(ERROR_ALREADY_EXISTS) ? 0 : 3);
  }
  if (role == "append") {
    int count = atoi(Env(childrole::kCount).c_str());
    HANDLE file = CreateFileA((folder + "/shared.log").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    for (int i = 0; i < count; ++i) {
      DWORD wait = WaitForSingleObject(mutex, 10000);
      ASSERT_TRUE(wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED);
      char line[64];
      int length = snprintf(line, sizeof(line), "pid %lu line %04d\n",
                            static_cast<unsigned long>(GetCurrentProcessId()), i);
      SetFilePointer(file, 0, nullptr, FILE_END);
      DWORD written = 0;
      // Two writes per line: a line torn by another writer would show.
      ASSERT_TRUE(WriteFile(file, line, 10, &written, nullptr));
      ASSERT_TRUE(WriteFile(file, line + 10, static_cast<DWORD>(length - 10), &written, nullptr));
      ASSERT_TRUE(ReleaseMutex(mutex));
    }
    CloseHandle(file);
    CloseHandle(mutex);
    exit(0);
  }
  DWORD wait = WaitForSingleObject(mutex, 10000);
  ASSERT_EQ(WAIT_OBJECT_0, wait);
  childrole::MakeMarker(folder + "/held");
  if (role == "exit") exit(0);
  if (role == "linger") {
    Sleep(30000);
    exit(4);
  }
  ASSERT_EQ("hold", role);
  childrole::WaitForMarker(folder + "/release", 10000);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  exit(0);
}
