// Many threads on one named mutex through handles of their own: waits that
// time out, recursion, threads that end while owning it and handles closed
// while owned. The mutex keeps the threads apart (a plain counter changed
// only under it stays exact, and the ThreadSanitizer leg sees no race), and
// each abandonment reaches exactly one next owner.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Win32.h"

namespace {

std::string StressName() {
  return "QVProofMutexStress_" + std::to_string(GetCurrentProcessId());
}

TEST(ConcurrencyStressMutex, ThreadsTimeOutEndOwningItAndCloseOwnedHandles) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  const std::string name = StressName();
  HANDLE keeper = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(keeper, nullptr);

  long counter = 0;  // changed only by the owner of the mutex
  std::atomic<long> acquired{0};
  std::atomic<long> abandonedSeen{0};
  std::atomic<long> abandonings{0};
  std::atomic<long> failures{0};
  auto takeAndCount = [&](HANDLE mutex, DWORD wait) -> bool {
    DWORD result = WaitForSingleObject(mutex, wait);
    if (result == WAIT_TIMEOUT) return false;
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
      ++failures;
      return false;
    }
    if (result == WAIT_ABANDONED) ++abandonedSeen;
    ++acquired;
    long before = counter;
    counter = before + 1;
    return true;
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HANDLE mine = CreateMutexA(nullptr, FALSE, name.c_str());
      if (mine == nullptr) {
        ++failures;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        switch ((round + t) % 6) {
          case 0: {
            // A helper thread takes it and ends owning it.
            std::thread ending([&] {
              HANDLE own = CreateMutexA(nullptr, FALSE, name.c_str());
              if (own != nullptr && takeAndCount(own, 200)) ++abandonings;
              // The handle stays open: the thread's end abandons the mutex.
              if (own != nullptr) {
                std::thread([own] { Sleep(1); CloseHandle(own); }).join();
              }
            });
            ending.join();
            break;
          }
          case 1: {
            // A handle closed while owned.
            HANDLE own = CreateMutexA(nullptr, FALSE, name.c_str());
            if (own != nullptr && takeAndCount(own, 200)) ++abandonings;
            if (own != nullptr) CloseHandle(own);
            break;
          }
          case 2:
            // Recursion: taken twice, released twice.
            if (takeAndCount(mine, 200)) {
              if (WaitForSingleObject(mine, 0) != WAIT_OBJECT_0) ++failures;
              ReleaseMutex(mine);
              if (!ReleaseMutex(mine)) ++failures;
            }
            break;
          case 3:
            // A wait that may well time out.
            if (takeAndCount(mine, 0) && !ReleaseMutex(mine)) ++failures;
            break;
          default:
            if (takeAndCount(mine, 200) && !ReleaseMutex(mine)) ++failures;
            break;
        }
      }
      CloseHandle(mine);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Whatever was abandoned last reaches the next owner.
  DWORD last = WaitForSingleObject(keeper, 5000);
  ASSERT_TRUE(last == WAIT_OBJECT_0 || last == WAIT_ABANDONED) << last;
  if (last == WAIT_ABANDONED) ++abandonedSeen;
  EXPECT_TRUE(ReleaseMutex(keeper));
  CloseHandle(keeper);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counter, acquired.load());
  EXPECT_GT(abandonings.load(), 0);
  // Every abandonment is reported once, to the owner that came next.
  EXPECT_EQ(abandonedSeen.load(), abandonings.load());
}

}  // namespace
