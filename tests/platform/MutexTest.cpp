// Named and unnamed mutexes: creation and opening, ownership and re-entrancy,
// time-outs, abandonment by threads and processes, and the object's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ChildRoles.h"
#include "tests/support/TempDir.h"
#include "platform/Win32.h"

namespace {

// A name no other test or test run uses.
std::string UniqueName(const char* what) {
  // The process id keeps names of test programs running at the same time apart, and the counter
  // keeps names within one process apart, even for equal `what` or calls from several threads. The
  // first name asked for with "create" ends in the process id and "_0".
  static std::atomic<int> counter{0};
  return std::string("QVPlatformTest_") + what + "_" + std::to_string(GetCurrentProcessId()) +
         "_" + std::to_string(counter++);
}

// Create notes its handles in handles_ and TearDown closes those still listed, also after a failed
// ASSERT. A test that closes a listed handle itself must call Forget for it. Ownership belongs to
// a thread, so tests look at a held mutex through OnOtherThread; on the owning thread a wait would
// simply succeed again.
class MutexTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
  }
  HANDLE Create(const std::string& name, BOOL initialOwner = FALSE) {
    HANDLE handle = CreateMutexA(nullptr, initialOwner, name.c_str());
    // Read before push_back can disturb it. A handle comes back in both cases, so this value alone
    // tells a new mutex (ERROR_SUCCESS) from an existing one (ERROR_ALREADY_EXISTS).
    lastError_ = GetLastError();
    if (handle != nullptr) handles_.push_back(handle);
    return handle;
  }
  // Takes the handle off the list without closing it. If it stayed there, TearDown would close it
  // again, and by then its value may stand for another object.
  void Forget(HANDLE handle) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it == handle) {
        handles_.erase(it);
        return;
      }
    }
  }
  DWORD lastError_ = 0;
  std::vector<HANDLE> handles_;
};

// Runs `body` on another thread and waits for it.
template <typename Body>
void OnOtherThread(Body body) {
  // The join makes results that the body stored through references ready to read. It also means
  // the thread has ended on return, so a mutex it still owned is abandoned by then.
  std::thread other(body);
  other.join();
}

}  // namespace

TEST_F(MutexTest, CreateReportsNewThenExisting) {
  std::string name = UniqueName("create");
  HANDLE first = Create(name);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), lastError_);
  HANDLE second = Create(name);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), lastError_);
  EXPECT_NE(first, second);
  // Both handles name one object: owning through one excludes other threads through the other.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));
  DWORD seen = 0;
  // The zero time-out makes this a plain test of whether the mutex is free.
  OnOtherThread([&] { seen = WaitForSingleObject(second, 0); });
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), seen);
  EXPECT_TRUE(ReleaseMutex(first));
}

TEST_F(MutexTest, InitialOwnerOnlyForTheCreator) {
  std::string name = UniqueName("initial");
  HANDLE created = Create(name, TRUE);
  ASSERT_NE(nullptr, created);
  DWORD seen = 0;
  OnOtherThread([&] {
    // Opening an existing mutex with initial ownership does not take it.
    HANDLE opened = CreateMutexA(nullptr, TRUE, name.c_str());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    seen = WaitForSingleObject(opened, 0);
    CloseHandle(opened);
  });
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), seen);
  EXPECT_TRUE(ReleaseMutex(created));
  // One release undid the single initial ownership. Had the other open added to the count, this
  // second release would succeed.
  EXPECT_FALSE(ReleaseMutex(created));
}

TEST_F(MutexTest, OwnerReentersAndReleasesAsOftenAsObtained) {
  HANDLE mutex = Create(UniqueName("reenter"), TRUE);
  ASSERT_NE(nullptr, mutex);
  // The count is 1 from the creation, 2 after this wait and 3 after the next. Neither wait blocks,
  // not even the INFINITE one, because the caller already owns the mutex.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 1000));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, INFINITE));
  // Obtained three times: two releases still leave it owned.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  DWORD whileOwned = 0;
  OnOtherThread([&] { whileOwned = WaitForSingleObject(mutex, 0); });
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), whileOwned);
  EXPECT_TRUE(ReleaseMutex(mutex));
  DWORD afterRelease = 0;
  OnOtherThread([&] {
    afterRelease = WaitForSingleObject(mutex, 0);
    // Without this release the thread would end as owner and abandon the mutex.
    ReleaseMutex(mutex);
  });
  EXPECT_EQ(WAIT_OBJECT_0, afterRelease);
  SetLastError(0);
  // The fourth release has nothing left to undo. The failure is ERROR_NOT_OWNER even though the
  // mutex is free and nobody else holds it.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), GetLastError());
}

TEST_F(MutexTest, ReleaseByNonOwnerFails) {
  HANDLE mutex = Create(UniqueName("nonowner"), TRUE);
  ASSERT_NE(nullptr, mutex);
  BOOL released = TRUE;
  DWORD error = 0;
  OnOtherThread([&] {
    released = ReleaseMutex(mutex);
    // The last error is kept per thread, so it has to be copied here; the main thread could not
    // see it after the join.
    error = GetLastError();
  });
  EXPECT_FALSE(released);
  EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_OWNER), error);
  // Still succeeds, so the refused release did not take the ownership away.
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(MutexTest, WaitTimesOutWhileAnotherThreadHoldsIt) {
  HANDLE mutex = Create(UniqueName("timeout"), TRUE);
  ASSERT_NE(nullptr, mutex);
  DWORD result = 0;
  DWORD elapsed = 0;
  OnOtherThread([&] {
    DWORD start = GetTickCount();
    result = WaitForSingleObject(mutex, 1000);
    // Unsigned subtraction gives the right span even if the tick counter wraps to 0 during the
    // wait.
    elapsed = GetTickCount() - start;
  });
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), result);
  // The lower bound is under the 1000 asked for because the tick counter moves in coarse steps: a
  // measured 984 passes. The upper bound leaves room for a busy machine.
  EXPECT_GE(elapsed, 900u);
  EXPECT_LT(elapsed, 5000u);
  EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(MutexTest, WaiterGetsItWhenReleased) {
  HANDLE mutex = Create(UniqueName("handover"), TRUE);
  ASSERT_NE(nullptr, mutex);
  // A value that no wait returns, so it means the waiter has not come back yet.
  std::atomic<DWORD> result{0xDEAD};
  std::thread waiter([&] {
    result = WaitForSingleObject(mutex, 10000);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
  });
  // Gives the waiter time to reach its wait. If it is slower than that the check below still
  // holds, since the result cannot change while this thread owns the mutex.
  Sleep(50);
  EXPECT_EQ(0xDEADu, result.load());
  EXPECT_TRUE(ReleaseMutex(mutex));
  waiter.join();
  EXPECT_EQ(WAIT_OBJECT_0, result.load());
}

TEST_F(MutexTest, ThreadEndingWhileOwningAbandonsIt) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // Create passes a name in any case, so the unnamed mutex is made directly and put on the list
    // by hand.
    HANDLE mutex = named ? Create(UniqueName("threadend")) : CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, mutex);
    if (!named) handles_.push_back(mutex);
    // The thread takes the mutex and ends without releasing it.
    OnOtherThread([&] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); });
    // The abandoned mutex is handed over with ownership, once.
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 1000));
    // WAIT_ABANDONED gives ownership just as WAIT_OBJECT_0 does, so it needs its release. The
    // second wait then shows that the abandoned state was used up by the first.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 1000));
    EXPECT_TRUE(ReleaseMutex(mutex));
  }
}

TEST_F(MutexTest, ClosingTheHandleWhileOwningAbandonsIt) {
  std::string name = UniqueName("closeowned");
  // This handle keeps the object alive after the other thread closes its own. Without it the
  // object would go, and its abandoned state with it.
  HANDLE keeper = Create(name);
  ASSERT_NE(nullptr, keeper);
  OnOtherThread([&] {
    HANDLE own = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(own, 0));
    EXPECT_TRUE(CloseHandle(own));
    // The thread lives on but no longer owns it.
    Sleep(1);
  });
  EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(keeper, 1000));
  EXPECT_TRUE(ReleaseMutex(keeper));
}

TEST_F(MutexTest, ObjectLivesWhileAHandleIsOpenAndIsNewAfterTheLastClose) {
  std::string name = UniqueName("lifetime");
  HANDLE first = Create(name);
  HANDLE second = Create(name);
  ASSERT_NE(nullptr, second);
  // The second handle still holds the object, so the name must lead the third Create to the same
  // mutex although its first handle is gone.
  EXPECT_TRUE(CloseHandle(first));
  Forget(first);
  HANDLE third = Create(name);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), lastError_);
  CloseHandle(second);
  CloseHandle(third);
  Forget(second);
  Forget(third);
  // The same name on purpose: with all three handles closed, it must start over as a new mutex.
  HANDLE fresh = Create(name);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), lastError_);
}

TEST_F(MutexTest, AbandonedStateDoesNotOutliveTheObject) {
  std::string name = UniqueName("abandonlife");
  HANDLE mutex = Create(name);
  // Ends as owner, which leaves the mutex abandoned. Closing the single handle next must drop that
  // state together with the object.
  OnOtherThread([&] { WaitForSingleObject(mutex, 0); });
  CloseHandle(mutex);
  Forget(mutex);
  HANDLE fresh = Create(name);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), lastError_);
  // WAIT_ABANDONED here would mean that the new mutex had inherited the old one's state.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(fresh, 0));
  EXPECT_TRUE(ReleaseMutex(fresh));
}

TEST_F(MutexTest, NamesDifferingOnlyInPunctuationAreDistinct) {
  std::string base = UniqueName("punct");
  // All three handles stay open until TearDown, so two names treated as one would show up as
  // ERROR_ALREADY_EXISTS. The last two would meet if a slash were stored as "%2F" and a percent
  // sign left as it is.
  HANDLE a = Create(base + "_a.b");
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), lastError_);
  HANDLE b = Create(base + "_a/b");
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), lastError_);
  HANDLE c = Create(base + "_a%2Fb");
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), lastError_);
  EXPECT_NE(nullptr, a);
  EXPECT_NE(nullptr, b);
  EXPECT_NE(nullptr, c);
}

// A closed handle is not among the cases: Windows reuses handle values at
// once, so a closed one may already name another object of the process (the
// POSIX layer's own check of closed handles is in posix/).
TEST(MutexHandles, WaitAndReleaseRejectWhatIsNoHandle) {
  struct Case {
    const char* what;
    HANDLE handle;
  } cases[] = {
      {"null", nullptr},
      {"never issued", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFFFFF0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(c.handle, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    // The same error is expected twice, so without this reset the value left by the wait could
    // pass for that of the release.
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(c.handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  }
}

// --- several processes -----------------------------------------------------

class MutexProcessTest : public ::testing::Test {
 protected:
  std::string Marker(const char* name) const { return folder_.File(name); }
  TempDir folder_;
  // The framework builds a new fixture for each test, so each gets a fresh name and folder. Both
  // are handed to the child, which is how the two processes meet at one mutex and one set of
  // marker files.
  std::string name_ = UniqueName("process");
};

TEST_F(MutexProcessTest, AnotherProcessOpensTheSameObject) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name_.c_str());
  ASSERT_NE(nullptr, mutex);
  ChildProcess child;
  ASSERT_TRUE(childrole::StartChild(child, "open", name_, folder_.Path()));
  int exitCode = -1;
  // The parent keeps its handle until the child has ended, so the child has an existing mutex to
  // find. The marker comes first, then the release, then the exit code.
  ASSERT_TRUE(childrole::WaitForMarker(Marker("opened"), 10000));
  childrole::MakeMarker(Marker("release"));
  ASSERT_TRUE(child.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode) << "the child found no existing mutex";
  CloseHandle(mutex);
}

TEST_F(MutexProcessTest, ObjectOutlivesItsCreatorWhileAnotherProcessHoldsAHandle) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name_.c_str());
  ChildProcess child;
  ASSERT_TRUE(childrole::StartChild(child, "hold", name_, folder_.Path()));
  // The creator's handle may be closed after this point and not before; until the child has the
  // mutex, that handle is what keeps the object alive.
  ASSERT_TRUE(childrole::WaitForMarker(Marker("held"), 10000));
  CloseHandle(mutex);
  // The child still has it open: this is the same object, and it is held.
  HANDLE again = CreateMutexA(nullptr, FALSE, name_.c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(again, 50));
  childrole::MakeMarker(Marker("release"));
  int exitCode = -1;
  ASSERT_TRUE(child.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode);
  // WAIT_OBJECT_0 and not WAIT_ABANDONED: the child gave the mutex back before it ended.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(again, 1000));
  ReleaseMutex(again);
  CloseHandle(again);
  // Now every handle of every process is closed: a new object.
  HANDLE fresh = CreateMutexA(nullptr, FALSE, name_.c_str());
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  CloseHandle(fresh);
}

TEST_F(MutexProcessTest, WaitTimesOutWhileAnotherProcessHoldsIt) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name_.c_str());
  ChildProcess child;
  ASSERT_TRUE(childrole::StartChild(child, "hold", name_, folder_.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(Marker("held"), 10000));
  EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(mutex, 1000));
  childrole::MakeMarker(Marker("release"));
  // Waits for the mutex before waiting for the child, so the hand-over between processes is what
  // ends the wait.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 10000));
  EXPECT_TRUE(ReleaseMutex(mutex));
  int exitCode = -1;
  EXPECT_TRUE(child.Wait(10000, &exitCode));
  EXPECT_EQ(0, exitCode);
  CloseHandle(mutex);
}

TEST_F(MutexProcessTest, ProcessEndingWhileOwningAbandonsIt) {
  for (const char* role : {"exit", "linger"}) {
    SCOPED_TRACE(role);
    // Both roles report through a marker named "held". In a shared folder the one left by the
    // first child would end the second wait too early.
    TempDir folder;
    std::string name = UniqueName(role);
    // The parent's handle carries the object past the child's end, so there is still a mutex left
    // to report as abandoned.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ChildProcess child;
    ASSERT_TRUE(childrole::StartChild(child, role, name, folder.Path()));
    ASSERT_TRUE(childrole::WaitForMarker(folder.File("held"), 10000));
    // "linger" is killed while it holds the mutex; "exit" leaves on its own.
    if (std::string(role) == "linger") child.Kill();
    int exitCode = -1;
    // The child must be gone before the mutex is tried, so that its end and not a release is what
    // frees it.
    ASSERT_TRUE(child.Wait(10000, &exitCode));
    EXPECT_EQ(WAIT_ABANDONED, WaitForSingleObject(mutex, 1000));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
  }
}

TEST_F(MutexProcessTest, ObjectOfAKilledLastHolderIsGone) {
  ChildProcess child;
  ASSERT_TRUE(childrole::StartChild(child, "linger", name_, folder_.Path()));
  ASSERT_TRUE(childrole::WaitForMarker(Marker("held"), 10000));
  child.Kill();
  int exitCode = -1;
  // Until the killed process has ended, its handle may still keep the old mutex alive, and the
  // create below would find that one.
  ASSERT_TRUE(child.Wait(10000, &exitCode));
  // The killed child had the only handle: this is a new, free object.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name_.c_str());
  ASSERT_NE(nullptr, mutex);
  EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  EXPECT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST_F(MutexProcessTest, AppendsUnderTheMutexFromSeveralProcessesKeepEveryLine) {
  const int kChildren = 4;
  const int kLines = 200;
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name_.c_str());
  ChildProcess children[kChildren];
  for (ChildProcess& child : children) {
    // All children are started before any is waited for, so their appends can overlap and the
    // mutex has work to do.
    ASSERT_TRUE(childrole::StartChild(child, "append", name_, folder_.Path(), kLines));
  }
  for (ChildProcess& child : children) {
    int exitCode = -1;
    ASSERT_TRUE(child.Wait(60000, &exitCode));
    EXPECT_EQ(0, exitCode);
  }
  CloseHandle(mutex);
  HANDLE file = CreateFileA(folder_.File("shared.log").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  std::string content(GetFileSize(file, nullptr), '\0');
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, &content[0], static_cast<DWORD>(content.size()), &read, nullptr));
  CloseHandle(file);
  // Every line is whole, and each child's lines are all there, in its order.
  std::map<std::string, int> nextLine;
  size_t start = 0;
  int lines = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    // A last line without its line break counts as torn and fails here.
    ASSERT_NE(std::string::npos, end);
    std::string line = content.substr(start, end - start);
    start = end + 1;
    ++lines;
    unsigned long pid = 0;
    int number = -1;
    ASSERT_EQ(2, sscanf(line.c_str(), "pid %lu line %d", &pid, &number)) << line;
    EXPECT_EQ(nextLine[std::to_string(pid)]++, number) << line;
  }
  // 4 children with 200 lines make 800. This catches lines lost at the end of a child's run, which
  // leave no gap for the check above to notice.
  EXPECT_EQ(kChildren * kLines, lines);
  EXPECT_EQ(static_cast<size_t>(kChildren), nextLine.size());
}
