// Loading libraries: the DLL entry's attach and detach calls, the module
// handle it receives, symbol lookup and the errors of failed loads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "entrydll/EntryDll.h"
#include "tests/support/DllCalls.h"
#include "tests/support/Environment.h"
#include "platform/Win32.h"

namespace {

void PublishRecord(EntryRecord* record) {
  char address[32];
  snprintf(address, sizeof(address), "%llx",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)));
  SetEnvironmentValue("QV_TEST_ENTRY_RECORD", address);
}

}  // namespace

TEST(Modules, EntryIsCalledOnLoadAndUnloadWithTheModuleHandle) {
  EntryRecord record = {0, 0, nullptr, FALSE};
  PublishRecord(&record);
  HMODULE module = LoadLibraryA(QV_TEST_ENTRY_DLL);
  ASSERT_NE(nullptr, module) << GetLastError();
  EXPECT_EQ(1, record.attachCalls);
  EXPECT_EQ(0, record.detachCalls);
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(record.attachModule));
  // Where the call can be seen, it was made once and succeeded. (Windows
  // refuses it for a DLL with thread-local storage, which mingw's have.)
  int disabled = DisableThreadLibraryCallsCount(module);
  if (disabled >= 0) {
    EXPECT_EQ(1, disabled);
    EXPECT_TRUE(record.disableResult);
  }

  FARPROC answer = GetProcAddress(module, "EntryDllAnswer");
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(42, reinterpret_cast<int (*)(void)>(reinterpret_cast<void (*)(void)>(answer))());
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(module, path, sizeof(path));
  ASSERT_GT(length, 0u);
  EXPECT_NE(std::string::npos, std::string(path, length).find("qv_platform_entry_dll"));

  // A second load of the same library is the same module and no new attach.
  HMODULE again = LoadLibraryA(QV_TEST_ENTRY_DLL);
  EXPECT_EQ(module, again);
  EXPECT_EQ(1, record.attachCalls);
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_EQ(0, record.detachCalls);
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(1, record.detachCalls);
  PublishRecord(nullptr);
}

TEST(Modules, FailedLookupsSetTheirErrors) {
  SetLastError(0);
  EXPECT_EQ(nullptr, LoadLibraryA("qv_no_such_library_anywhere.dll"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

  EntryRecord record = {0, 0, nullptr, FALSE};
  PublishRecord(&record);
  HMODULE module = LoadLibraryA(QV_TEST_ENTRY_DLL);
  ASSERT_NE(nullptr, module);
  SetLastError(0);
  EXPECT_EQ(nullptr, GetProcAddress(module, "NoSuchExport"));
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_TRUE(FreeLibrary(module));
  PublishRecord(nullptr);
}

TEST(Modules, ModuleFileNameOfTheProgramAndTruncation) {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  ASSERT_GT(length, 0u);
  EXPECT_NE(std::string::npos, std::string(path, length).find("qv_platform_tests"));
  char small[4] = {'#', '#', '#', '#'};
  SetLastError(0);
  EXPECT_EQ(4u, GetModuleFileNameA(nullptr, small, sizeof(small)));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}
