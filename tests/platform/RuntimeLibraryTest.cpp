// The run-time library's string functions, _ftime, critical sections,
// interlocked operations and thread identity.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Win32.h"

// Each test stands alone: it calls the platform functions directly and checks return values and
// memory, with no fixture or state shared between tests. The string tests check the returned
// destination pointer as well as the text, since the copying functions hand back the buffer they
// were given. The threaded tests start plain std::thread workers that work on locals of the test
// by reference, so each joins its workers before those locals go away and before it reads the
// final results.
TEST(Strings, CaseBlindCompareAndUpperCase) {
  struct Case {
    const char* left;
    const char* right;
    int sign;
  } cases[] = {
      {"C:\\LOGS\\Trace.log", "c:\\logs\\trace.LOG", 0},
      {"abc", "abd", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},
      {"", "", 0},
      {"[", "a", -1},  // compared in lower case: '[' (0x5B) before 'a'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    int result = _strcmpi(c.left, c.right);
    // Only the sign of a comparison is specified, so any positive result is reduced to 1 and any
    // negative one to -1 before comparing.
    EXPECT_EQ(c.sign, (result > 0) - (result < 0));
    result = _stricmp(c.left, c.right);
    EXPECT_EQ(c.sign, (result > 0) - (result < 0));
  }
  // An array and not a pointer to a literal, because _strupr changes the text in place.
  char text[] = "c:\\logs\\trace-1.log";
  EXPECT_EQ(text, _strupr(text));
  EXPECT_STREQ("C:\\LOGS\\TRACE-1.LOG", text);
}

TEST(Strings, MultiByteAlphanumerics) {
  struct Case {
    unsigned int c;
    bool alnum;
  } cases[] = {{'a', true}, {'Z', true}, {'0', true}, {'9', true}, {'_', false}, {':', false},
               {'\\', false}, {' ', false}, {'.', false}, {0, false}};
  for (const Case& c : cases) EXPECT_EQ(c.alnum, _ismbcalnum(c.c) != 0) << c.c;
}

TEST(Strings, MultiByteCopyAndConcatenate) {
  unsigned char buffer[32];
  EXPECT_EQ(buffer, _mbscpy(buffer, reinterpret_cast<const unsigned char*>("C__LOGS")));
  // The last two bytes lie above 0x7F and must pass through unchanged: 7 + 6 + 2 bytes and the
  // terminator take 16 of the 32.
  EXPECT_EQ(buffer, _mbscat(buffer, reinterpret_cast<const unsigned char*>("_TRACE\xC3\xA9")));
  EXPECT_STREQ("C__LOGS_TRACE\xC3\xA9", reinterpret_cast<const char*>(buffer));
}

TEST(Strings, SixteenBitFunctions) {
  const WideChar* text = QV_W("QVONDEMAND");
  EXPECT_EQ(10u, wcslen(text));
  EXPECT_EQ(0u, wcslen(QV_W("")));
  WideChar copy[16];
  EXPECT_EQ(copy, wcscpy(copy, text));
  EXPECT_EQ(0, wcscmp(copy, text));
  EXPECT_LT(wcscmp(QV_W("COMMON"), QV_W("QVONDEMAND")), 0);
  EXPECT_GT(wcscmp(QV_W("b"), QV_W("a")), 0);
  EXPECT_LT(wcscmp(QV_W("a"), QV_W("ab")), 0);
  // wcsncpy pads with zeros and does not terminate a cut copy.
  WideChar padded[6];
  // The filler shows which units a call left alone.
  for (WideChar& unit : padded) unit = '#';
  // Count 5 writes 'a', 'b' and three zeros, so index 5 keeps its '#'.
  wcsncpy(padded, QV_W("ab"), 5);
  EXPECT_EQ('a', padded[0]);
  EXPECT_EQ(0, padded[2]);
  EXPECT_EQ(0, padded[4]);
  EXPECT_EQ('#', padded[5]);
  // Writes just 'a', 'b' and 'c'. The zero at index 3 is left from the padding of the call before,
  // so the order of the two calls matters.
  wcsncpy(padded, QV_W("abcdefgh"), 3);
  EXPECT_EQ('c', padded[2]);
  EXPECT_EQ(0, padded[3]);
}

TEST(Clock, FtimeAgreesWithTime) {
  struct _timeb now;
  // The two time calls bracket _ftime, so the check holds even if the second changes in between.
  time_t before = time(nullptr);
  _ftime(&now);
  time_t after = time(nullptr);
  EXPECT_GE(now.time, before);
  EXPECT_LE(now.time, after);
  EXPECT_LT(now.millitm, 1000);
  // Minutes west of UTC, so zones to the east are negative: UTC+14 gives -840 and UTC-12 gives
  // 720.
  EXPECT_GE(now.timezone, -14 * 60);
  EXPECT_LE(now.timezone, 12 * 60);
}

TEST(Sync, CriticalSectionIsRecursiveAndExcludes) {
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);  // the owner enters again
  LeaveCriticalSection(&section);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(&section);
    entered = true;
    LeaveCriticalSection(&section);
  });
  Sleep(30);
  EXPECT_FALSE(entered.load()) << "still held once by the owner";
  // This second leave must come before the join; otherwise the other thread would wait for the
  // section and the join would never return.
  LeaveCriticalSection(&section);
  other.join();
  EXPECT_TRUE(entered.load());
  DeleteCriticalSection(&section);
}

TEST(Sync, InterlockedOperationsFromManyThreads) {
  LONG volatile counter = 0;
  LONG volatile exchanges = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Two increments and one decrement add one net per pass: 8 threads * 10000 passes = 80000.
        InterlockedIncrement(&counter);
        InterlockedIncrement(&counter);
        InterlockedDecrement(&counter);
        LONG seen;
        // Retries when another thread changed the value between the read and the exchange, so each
        // pass adds exactly one.
        do {
          seen = InterlockedCompareExchange(&exchanges, 0, 0);  // an atomic read
        } while (InterlockedCompareExchange(&exchanges, seen + 1, seen) != seen);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(80000, counter);
  EXPECT_EQ(80000, exchanges);
  // Returns the old value, unlike the increment and decrement calls, which return the new one.
  EXPECT_EQ(80000, InterlockedExchange(&counter, 5));
  EXPECT_EQ(5, counter);
  EXPECT_EQ(5, InterlockedCompareExchange(&counter, 9, 4)) << "no exchange when the comparand differs";
  EXPECT_EQ(5, counter);
  EXPECT_EQ(79999, InterlockedDecrement(&exchanges)) << "the new value is returned";
}

TEST(Sync, ThreadIdsAreDistinctAndStable) {
  DWORD mine = GetCurrentThreadId();
  EXPECT_EQ(mine, GetCurrentThreadId());
  EXPECT_NE(0u, mine);
  std::set<DWORD> ids;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // std::set does not allow concurrent inserts, so the threads take turns.
      std::lock_guard<std::mutex> guard(lock);
      ids.insert(GetCurrentThreadId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  ids.insert(mine);
  EXPECT_EQ(5u, ids.size());
  EXPECT_NE(0u, GetCurrentProcessId());
}
