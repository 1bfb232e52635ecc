// The last error belongs to the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Win32.h"

TEST(LastError, IsKeptPerThread) {
  // Both threads set their value, then both read it back while the other's
  // value is in place; nothing else runs in between that could touch it.
  std::atomic<int> set{0};
  std::atomic<int> read{0};
  DWORD seenByOther = 0;
  std::thread other([&] {
    SetLastError(ERROR_DISK_FULL);
    set.fetch_add(1);
    while (set.load() < 2) {
    }
    seenByOther = GetLastError();
    read.fetch_add(1);
  });
  SetLastError(ERROR_ACCESS_DENIED);
  set.fetch_add(1);
  while (set.load() < 2) {
  }
  DWORD seenHere = GetLastError();
  while (read.load() < 1) {
  }
  other.join();
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), seenHere);
  EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), seenByOther);
}

TEST(LastError, NewThreadStartsWithNoError) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seenByNew = 12345;
  std::thread fresh([&] { seenByNew = GetLastError(); });
  fresh.join();
  EXPECT_EQ(0u, seenByNew);
}
