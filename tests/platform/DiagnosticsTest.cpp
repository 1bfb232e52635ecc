// The debugger output capture and the reported system version.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/DebugOutput.h"
#include "tests/support/SystemVersion.h"
#include "platform/Win32.h"

TEST(DebugOutput, CaptureCollectsEveryTextInOrder) {
  DebugOutputCapture capture;
  OutputDebugStringA("first\n");
  // An empty text adds nothing to the capture, not even a separator, so the expected result is
  // just the two lines run together.
  OutputDebugStringA("");
  OutputDebugStringA("second\n");
  EXPECT_EQ("first\nsecond\n", capture.Text());
  capture.Clear();
  EXPECT_EQ("", capture.Text());
  // Clear only empties the text; the capture goes on collecting. This text has no newline, which
  // shows that none is added.
  OutputDebugStringA("third");
  EXPECT_EQ("third", capture.Text());
}

TEST(DebugOutput, CapturesSeeTextsOnlyWhileAlive) {
  OutputDebugStringA("before\n");
  DebugOutputCapture outer;
  {
    // Captures nest: a text reaches both while both live, and the end of the inner one leaves the
    // outer one collecting.
    DebugOutputCapture inner;
    OutputDebugStringA("both\n");
    EXPECT_EQ("both\n", inner.Text());
  }
  OutputDebugStringA("outer only\n");
  EXPECT_EQ("both\nouter only\n", outer.Text());
}

TEST(DebugOutput, TextsFromOtherThreadsArriveWhole) {
  DebugOutputCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) OutputDebugStringA("0123456789\n");
    });
  }
  // Join before reading, so that all 400 calls have returned.
  for (std::thread& thread : threads) thread.join();
  std::string text = capture.Text();
  EXPECT_EQ(400u * 11u, text.size());
  size_t lines = 0;
  // Checks each 11-byte slot, since the total size alone would not show two texts mixed together:
  // the bytes would still add up to 4400.
  for (size_t at = 0; at < text.size(); at += 11) lines += text.compare(at, 11, "0123456789\n") == 0;
  EXPECT_EQ(400u, lines);
}

TEST(SystemVersion, WrongStructureSizeFails) {
  // With the 148-byte structure these are 0, 147 and 152: nothing set, one byte short, and more
  // than the buffer holds.
  for (DWORD size : {DWORD(0), DWORD(sizeof(OSVERSIONINFOA) - 1), DWORD(sizeof(OSVERSIONINFOA) + 4)}) {
    SCOPED_TRACE(size);
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = size;
    // Cleared so that the code checked below must come from this call.
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  }
}

TEST(SystemVersion, ReportsTheRunningSystem) {
  // Five 4-byte DWORDs and 128 characters: 20 + 128 = 148.
  EXPECT_EQ(148u, sizeof(OSVERSIONINFOA));
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(sizeof(info), info.dwOSVersionInfoSize);
  EXPECT_GT(info.dwMajorVersion, 0u);
  EXPECT_LT(strlen(info.szCSDVersion), sizeof(info.szCSDVersion));
}

TEST(SystemVersion, OverrideAndFailure) {
  OSVERSIONINFOA pretend;
  // The size field of the override stays 0; the check of info's size further down shows that the
  // caller's own value survives.
  memset(&pretend, 0, sizeof(pretend));
  pretend.dwMajorVersion = 5;
  pretend.dwMinorVersion = 1;
  pretend.dwBuildNumber = 2600;
  pretend.dwPlatformId = VER_PLATFORM_WIN32_NT;
  strcpy(pretend.szCSDVersion, "Service Pack 3");
  if (!SetSystemVersionOverride(&pretend)) GTEST_SKIP() << "the system version cannot be overridden here";
  OSVERSIONINFOA info;
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_EQ(5u, info.dwMajorVersion);
  EXPECT_EQ(1u, info.dwMinorVersion);
  EXPECT_EQ(2600u, info.dwBuildNumber);
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), info.dwPlatformId);
  EXPECT_STREQ("Service Pack 3", info.szCSDVersion);
  EXPECT_EQ(sizeof(info), info.dwOSVersionInfoSize);

  // The override is still set here, so the failure takes precedence over it.
  ASSERT_TRUE(SetSystemVersionFailure(true));
  SetLastError(0);
  EXPECT_FALSE(GetVersionExA(&info));
  EXPECT_NE(0u, GetLastError());
  ASSERT_TRUE(SetSystemVersionFailure(false));
  EXPECT_TRUE(GetVersionExA(&info));

  // Null removes the override, so later calls no longer report the pretend version.
  ASSERT_TRUE(SetSystemVersionOverride(nullptr));
  ASSERT_TRUE(GetVersionExA(&info));
  EXPECT_STRNE("Service Pack 3", info.szCSDVersion);
}
