// The program itself and the modules built beside it are 32-bit Windows images.
#include <gtest/gtest.h>

#include "platform/Win32.h"

namespace {

TEST(WindowsProcess, RunsAsA32BitWindowsProcess) {
  EXPECT_EQ(sizeof(void*), 4u);
  EXPECT_EQ(sizeof(wchar_t), 2u);

  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof(path));
  ASSERT_GT(length, 0u);
  std::string name(path, length);
  EXPECT_NE(name.find("qv_windows_tests.exe"), std::string::npos) << name;
}

}  // namespace
