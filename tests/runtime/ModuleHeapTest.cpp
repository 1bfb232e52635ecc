// The module heap: which backing heap a first reference creates, counting,
// release and destruction, allocation failures, and the lines it traces.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "hostsim/hv_remote/HVControl.h"
#include "runtime/ModuleHeap.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

// Has to give the same text as the heap's own trace line. The handle is cut to unsigned, so on a
// 64-bit build only its low 32 bits appear; 0x1a2b3c gives "0x1a2b3c".
std::string HandleText(const void* handle) {
  char text[32];
  snprintf(text, sizeof text, "%#x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  return text;
}

// The heap's lines as the debugger output got them, without the date/time and
// thread prefix.
std::vector<std::string> HeapLines(const DebugLog& log) {
  std::vector<std::string> lines;
  // The newline is put on so that the lines compare equal to the expected texts, which all end in
  // one.
  for (const std::string& text : log.Lines()) lines.push_back(AfterPrefix(text) + "\n");
  return lines;
}

// 0 means the block was allocated and freed again, so a successful call leaves no live block
// behind. MemFree is inside the try as well, and its code would be returned the same way.
int CodeOfMemAlloc(unsigned long size) {
  try {
    void* block = MemAlloc(size);
    MemFree(block);
  } catch (const CLMemoryException& e) {
    return e.code;
  }
  return 0;
}

class ModuleHeapTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A fatal assertion in the base only returns from the base's SetUp, so this one has to ask
    // before going on.
    if (HasFatalFailure()) return;
    UseTraceLevel(1);
    HVControlReset();  // count only the calls of the test itself
  }
};

TEST_F(ModuleHeapTest, NullRootCreatesAWin32Heap) {
  DebugLog log;
  HeapAcquire(nullptr);
  // Taken while the heap is held, because the expected creation line needs the handle after the
  // heap is gone.
  const ModuleHeapState state = ModuleHeapSnapshot();
  EXPECT_NE(nullptr, state.win32Heap);
  EXPECT_EQ(nullptr, state.frameworkHeap);
  EXPECT_EQ(1, state.refCount);
  EXPECT_EQ(0ul, HVControlCallCount(HVOp::ObjectCreateQuick));

  void* block = MemAlloc(100);
  EXPECT_NE(nullptr, block);
  MemFree(block);
  HeapRelease();

  // The order matters: the release line, with the count already lowered, comes before the line
  // about the destruction.
  EXPECT_EQ((std::vector<std::string>{
                " COMMON : Standard heap created. Handle=" + HandleText(state.win32Heap) + "\n",
                " COMMON : Heap release. RefCount=0\n",
                " COMMON : Standard heap destroyed\n",
            }),
            HeapLines(log));
  const ModuleHeapState after = ModuleHeapSnapshot();
  EXPECT_EQ(nullptr, after.win32Heap);
  EXPECT_EQ(nullptr, after.frameworkHeap);
  EXPECT_EQ(0, after.refCount);
}

TEST_F(ModuleHeapTest, RootCreatesAFrameworkHeapThatServesTheBlocks) {
  // Object and block counts are compared with values taken beforehand, so whatever is already open
  // does not matter.
  const long objectsBefore = HVControlHeapObjectsOpen();
  DebugLog log;
  HeapAcquire(TestRoot());
  const ModuleHeapState state = ModuleHeapSnapshot();
  ASSERT_NE(nullptr, state.frameworkHeap);
  // Only one of the two heap handles is set at a time.
  EXPECT_EQ(nullptr, state.win32Heap);
  EXPECT_EQ(objectsBefore + 1, HVControlHeapObjectsOpen());

  // The rise and fall of the live block count shows that MemAlloc and MemFree went to the
  // framework heap.
  const long liveBefore = HVControlHeapLiveBlocks();
  void* block = MemAlloc(64);
  EXPECT_EQ(liveBefore + 1, HVControlHeapLiveBlocks());
  MemFree(block);
  EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks());

  HeapRelease();
  EXPECT_EQ(objectsBefore, HVControlHeapObjectsOpen());
  EXPECT_EQ((std::vector<std::string>{
                " COMMON : Halvic heap created. Handle=" + HandleText(state.frameworkHeap) + "\n",
                " COMMON : Heap release. RefCount=0\n",
                " COMMON : Halvic heap destroyed\n",
            }),
            HeapLines(log));
  EXPECT_EQ(nullptr, ModuleHeapSnapshot().frameworkHeap);
}

TEST_F(ModuleHeapTest, FailedFrameworkHeapFallsBackToWin32WithoutTracingTheFailure) {
  HVControlFail(HVOp::ObjectCreateQuick, -1);
  DebugLog log;
  HeapAcquire(TestRoot());
  const ModuleHeapState state = ModuleHeapSnapshot();
  // One call means that creation is tried once and not repeated before the fallback.
  EXPECT_EQ(1ul, HVControlCallCount(HVOp::ObjectCreateQuick));
  EXPECT_EQ(nullptr, state.frameworkHeap);
  EXPECT_NE(nullptr, state.win32Heap);
  // The only line is the one for the Win32 heap; nothing tells of the failed attempt.
  EXPECT_EQ((std::vector<std::string>{
                " COMMON : Standard heap created. Handle=" + HandleText(state.win32Heap) + "\n",
            }),
            HeapLines(log));
  HeapRelease();
}

TEST_F(ModuleHeapTest, LaterAcquisitionsOnlyCount) {
  HeapAcquire(nullptr);
  const ModuleHeapState first = ModuleHeapSnapshot();
  // The log starts after the first acquisition, so its creation line is left out and the log can
  // be expected to stay empty.
  DebugLog log;
  HeapAcquire(TestRoot());  // the root is ignored while a heap exists
  HeapAcquire(nullptr);
  const ModuleHeapState state = ModuleHeapSnapshot();
  EXPECT_EQ(3, state.refCount);
  EXPECT_EQ(first.win32Heap, state.win32Heap);
  EXPECT_EQ(nullptr, state.frameworkHeap);
  EXPECT_EQ(0ul, HVControlCallCount(HVOp::ObjectCreateQuick));
  EXPECT_TRUE(log.Text().empty());
  // Three releases balance the three acquisitions, so no heap is left over for the next test.
  HeapRelease();
  HeapRelease();
  HeapRelease();
}

TEST_F(ModuleHeapTest, ReleasesCountDownThenDestroyTheHeapInUse) {
  struct Case {
    const char* what;
    bool withRoot;
    const char* destroyLine;
  };
  const Case cases[] = {
      {"Win32 heap", false, " COMMON : Standard heap destroyed\n"},
      {"framework heap", true, " COMMON : Halvic heap destroyed\n"},
  };
  for (const Case& c : cases) {
    HeapAcquire(c.withRoot ? TestRoot() : nullptr);
    HeapAcquire(c.withRoot ? TestRoot() : nullptr);
    // Starting the log here leaves out the creation line and keeps only what the two releases
    // write.
    DebugLog log;
    HeapRelease();
    EXPECT_EQ(1, ModuleHeapSnapshot().refCount) << c.what;
    HeapRelease();
    EXPECT_EQ((std::vector<std::string>{
                  " COMMON : Heap release. RefCount=1\n",
                  " COMMON : Heap release. RefCount=0\n",
                  c.destroyLine,
              }),
              HeapLines(log))
        << c.what;
    const ModuleHeapState state = ModuleHeapSnapshot();
    EXPECT_EQ(nullptr, state.win32Heap) << c.what;
    EXPECT_EQ(nullptr, state.frameworkHeap) << c.what;
  }
}

TEST_F(ModuleHeapTest, ReleaseWithoutAReferenceDoesNothing) {
  DebugLog log;
  HeapRelease();
  // The count stays at 0 and does not become -1, which would upset the next acquisition.
  EXPECT_EQ(0, ModuleHeapSnapshot().refCount);
  EXPECT_TRUE(log.Text().empty());
}

// The kind belongs to one lifetime of the heap: once the count is back at 0, the root given to the
// next first acquisition decides again.
TEST_F(ModuleHeapTest, EachNewHeapChoosesItsKindAfresh) {
  HeapAcquire(nullptr);
  HeapRelease();
  HeapAcquire(TestRoot());
  EXPECT_NE(nullptr, ModuleHeapSnapshot().frameworkHeap);
  EXPECT_EQ(nullptr, ModuleHeapSnapshot().win32Heap);
  HeapRelease();
}

TEST_F(ModuleHeapTest, MemFreeOfNullDoesNothing) {
  DebugLog log;
  MemFree(nullptr);  // no heap at all
  HeapAcquire(nullptr);
  MemFree(nullptr);
  HeapRelease();
  // Creation and release lines are allowed here; only a line with "error" in it would show that
  // the null pointer was treated as a failure.
  for (const std::string& line : HeapLines(log)) {
    EXPECT_EQ(std::string::npos, line.find("error")) << line;
  }
}

// A first allocation does not create a heap by itself; there has to be a HeapAcquire before it.
// The error line still comes out although there is no heap at all.
TEST_F(ModuleHeapTest, MemAllocWithoutAReferenceThrowsCode1AfterTracingIt) {
  DebugLog log;
  EXPECT_EQ(1, CodeOfMemAlloc(16));
  EXPECT_EQ((std::vector<std::string>{
                " COMMON : Memory allocation error - given pointer = NULL\n",
            }),
            HeapLines(log));
}

TEST_F(ModuleHeapTest, ExhaustedFrameworkHeapThrowsCode1ForThatAllocationOnly) {
  HeapAcquire(TestRoot());
  const long liveBefore = HVControlHeapLiveBlocks();
  // Makes a single allocation fail. MemAlloc's own request uses it up, so the error line and the
  // second allocation below get their blocks.
  HVControlHeapFailAlloc(0, 1);
  DebugLog log;
  EXPECT_EQ(1, CodeOfMemAlloc(32));
  EXPECT_EQ((std::vector<std::string>{
                " COMMON : Memory allocation error - given pointer = NULL\n",
            }),
            HeapLines(log));
  EXPECT_EQ(0, CodeOfMemAlloc(32));
  // Nothing came from the failed request, and the successful one was freed by CodeOfMemAlloc.
  EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks());
  HeapRelease();
}

TEST_F(ModuleHeapTest, RequestBeyondTheFrameworkHeapsSizeRangeGetsNoBlock) {
  // The framework heap takes a 32-bit size, as FakeAlloc below shows. A larger request can only be
  // expressed where unsigned long has 64 bits.
  if (sizeof(unsigned long) <= 4) GTEST_SKIP() << "unsigned long holds only 32-bit sizes here";
  HeapAcquire(TestRoot());
  const long liveBefore = HVControlHeapLiveBlocks();
  DebugLog log;
  // 4 GiB + 16 must not become a 16-byte block.
  EXPECT_EQ(1, CodeOfMemAlloc(static_cast<unsigned long>((1ull << 32) + 16)));
  EXPECT_EQ((std::vector<std::string>{
                " COMMON : Memory allocation error - given pointer = NULL\n",
            }),
            HeapLines(log));
  EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks());
  HeapRelease();
}

// Tracing decides only about the line: the exception with code 1 is thrown all the same.
TEST_F(ModuleHeapTest, AllocationFailuresAreNotTracedWhenTracingIsOff) {
  UseTraceLevel(0);
  DebugLog log;
  EXPECT_EQ(1, CodeOfMemAlloc(16));
  EXPECT_TRUE(log.Text().empty());
}

TEST_F(ModuleHeapTest, HeapWhoseCreationLineCannotBeAllocatedIsUndone) {
  // The framework heap is created but gives no block, so its own "created" line
  // fails: the acquisition ends with code 5 and nothing stays behind.
  const long objectsBefore = HVControlHeapObjectsOpen();
  // -1 keeps every allocation failing until the call with 0 below. Creating the heap object is not
  // an allocation, so it still succeeds.
  HVControlHeapFailAlloc(0, -1);
  DebugLog log;
  int code = 0;
  try {
    HeapAcquire(TestRoot());
  } catch (const CLMemoryException& e) {
    code = e.code;
  }
  // Lifted before the checks, so that a failed assertion cannot carry the fault on, and the new
  // acquisition at the end can work.
  HVControlHeapFailAlloc(0, 0);
  // The failed line by itself would give code 1; the acquisition reports it as 5, its own failure.
  EXPECT_EQ(5, code);
  const ModuleHeapState state = ModuleHeapSnapshot();
  EXPECT_EQ(0, state.refCount);
  EXPECT_EQ(nullptr, state.frameworkHeap);
  EXPECT_EQ(nullptr, state.win32Heap);
  EXPECT_EQ(objectsBefore, HVControlHeapObjectsOpen());
  const std::vector<std::string> lines = HeapLines(log);
  // The assertion must be fatal because back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, since lines about the failed allocations may come before it.
  EXPECT_EQ(" COMMON : Heap create error\n", lines.back());

  // The next acquisition starts afresh.
  HeapAcquire(TestRoot());
  EXPECT_NE(nullptr, ModuleHeapSnapshot().frameworkHeap);
  HeapRelease();
}

TEST_F(ModuleHeapTest, ReleaseWhoseLinesCannotBeAllocatedStillDestroysTheHeap) {
  // The last release traces while the heap gives no block: the release ends with
  // code 4, and the heap is destroyed all the same.
  const long objectsBefore = HVControlHeapObjectsOpen();
  HeapAcquire(TestRoot());
  // Set after the acquisition, so the heap exists normally and only the release runs into the
  // failures.
  HVControlHeapFailAlloc(0, -1);
  DebugLog log;
  int code = 0;
  try {
    HeapRelease();
  } catch (const CLMemoryException& e) {
    code = e.code;
  }
  HVControlHeapFailAlloc(0, 0);
  // With every allocation failing the release ends with 4. When just one fails, as in the next
  // test, code 1 passes through.
  EXPECT_EQ(4, code);
  const ModuleHeapState state = ModuleHeapSnapshot();
  EXPECT_EQ(0, state.refCount);
  EXPECT_EQ(nullptr, state.frameworkHeap);
  EXPECT_EQ(objectsBefore, HVControlHeapObjectsOpen());
  const std::vector<std::string> lines = HeapLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(" COMMON : Heap release error\n", lines.back());
}

// The count line of a release cannot be allocated, once: its code 1 passes out
// as it is. A release that is not the last leaves the heap in use; the last
// one destroys the heap first.
TEST_F(ModuleHeapTest, ReleaseWhoseCountLineCannotBeAllocatedPassesCode1Out) {
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "last release" : "not the last release");
    const long objectsBefore = HVControlHeapObjectsOpen();
    HeapAcquire(TestRoot());
    // The second reference makes the release under test bring the count from 2 to 1 instead of
    // from 1 to 0.
    if (!last) HeapAcquire(TestRoot());
    DebugLog log;
    // The single failure hits the count line, the first thing the release allocates. Later lines
    // get their blocks again.
    HVControlHeapFailAlloc(0, 1);
    int code = 0;
    try {
      HeapRelease();
    } catch (const CLMemoryException& e) {
      code = e.code;
    }
    HVControlHeapFailAlloc(0, 0);
    EXPECT_EQ(1, code);
    const ModuleHeapState state = ModuleHeapSnapshot();
    const std::vector<std::string> lines = HeapLines(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(" COMMON : Memory allocation error - given pointer = NULL\n", lines.front());
    // Code 1 passes out unchanged, so the release must not add its own error line.
    for (const std::string& line : lines) EXPECT_NE(" COMMON : Heap release error\n", line);
    if (last) {
      EXPECT_EQ(0, state.refCount);
      EXPECT_EQ(nullptr, state.frameworkHeap);
      EXPECT_EQ(objectsBefore, HVControlHeapObjectsOpen());
      EXPECT_EQ(" COMMON : Halvic heap destroyed\n", lines.back());
    } else {
      EXPECT_EQ(1, state.refCount);
      EXPECT_NE(nullptr, state.frameworkHeap);
      // The one line is the allocation error; the count line was lost and nothing was destroyed.
      EXPECT_EQ(1u, lines.size());
      // Gives back the remaining reference so that the next turn starts without a heap.
      HeapRelease();
      EXPECT_EQ(objectsBefore, HVControlHeapObjectsOpen());
    }
  }
}

// Four threads make 2000 allocations each, and a block lost to a race would leave the live count
// above its start. An exception in a thread would end the process, since nothing catches it there.
TEST_F(ModuleHeapTest, ConcurrentAllocationsAllComeBack) {
  HeapAcquire(TestRoot());
  const long liveBefore = HVControlHeapLiveBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 8 to 207, so the write to the first byte below always stays inside the
        // block.
        void* block = MemAlloc(static_cast<unsigned long>(8 + (i % 200)));
        static_cast<char*>(block)[0] = 1;
        MemFree(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(liveBefore, HVControlHeapLiveBlocks());
  HeapRelease();
}

// ---------------------------------------------------------------------------
// Exceptions raised inside the backing heap's calls

// A framework root whose heap object serves blocks from the C heap and raises an
// exception from whichever call the test names.
enum class Raise { None, Create, Alloc, Free, Close };
// Read by each fake call before it does its work. Tests set it only around the call they examine.
Raise g_raise = Raise::None;

// Deliberately not a CLMemoryException. The tests catch only that type, so a HeapFault that the
// module heap did not translate would escape and fail the test.
struct HeapFault {};

// Declared early because the system table needs its address, while its body needs g_fakeHeap,
// which in turn points to that table.
HVResult FakeCreateQuick(hOBJECT, hOBJECT* out, uint32_t, uint32_t, uint32_t);
HVResult FakeClose(hOBJECT) {
  if (g_raise == Raise::Close) throw HeapFault();
  return 0;
}
HVResult FakeAlloc(hOBJECT, void** out, uint32_t size) {
  // Raised before malloc, so a failing allocation leaves nothing to free.
  if (g_raise == Raise::Alloc) throw HeapFault();
  *out = malloc(size);
  return 0;
}
HVResult FakeFree(hOBJECT, void* block) {
  // Raised before free, so the block stays valid and the test can free it again later.
  if (g_raise == Raise::Free) throw HeapFault();
  free(block);
  return 0;
}

// Only closing and quick creation are filled in, so these tests hold as long as the module heap
// uses nothing else from this table.
const HVSystemTable kFakeSystem = {nullptr, nullptr, nullptr, FakeClose,
                                   nullptr, FakeCreateQuick, nullptr, nullptr};
const HVHeapIface kFakeHeapIface = {FakeAlloc, nullptr, FakeFree};
HVObject g_fakeHeap = {&kFakeHeapIface, &kFakeSystem};
// The root has no heap interface; it only leads to the system table that creates g_fakeHeap.
HVObject g_fakeRoot = {nullptr, &kFakeSystem};

// When set, creation fails but still writes a handle to its output.
bool g_failCreateLeavingHandle = false;

HVResult FakeCreateQuick(hOBJECT, hOBJECT* out, uint32_t, uint32_t, uint32_t) {
  if (g_raise == Raise::Create) throw HeapFault();
  *out = &g_fakeHeap;
  return g_failCreateLeavingHandle ? -1 : 0;
}

class RaisingHeapTest : public ModuleHeapTest {
 protected:
  void TearDown() override {
    // A failed assertion can leave a test with these set, so they are cleared before the base
    // tears down and before the next test.
    g_raise = Raise::None;
    g_failCreateLeavingHandle = false;
    ModuleHeapTest::TearDown();
  }
};

TEST_F(RaisingHeapTest, AFailedCreationThatLeavesAHandleStillGivesOnlyTheWin32Heap) {
  g_failCreateLeavingHandle = true;
  HeapAcquire(&g_fakeRoot);
  const ModuleHeapState state = ModuleHeapSnapshot();
  // The call wrote &g_fakeHeap but returned -1. The result decides, so the handle must be dropped
  // rather than kept beside the Win32 heap.
  EXPECT_EQ(nullptr, state.frameworkHeap);
  EXPECT_NE(nullptr, state.win32Heap);
  void* block = MemAlloc(32);  // from the Win32 heap alone
  MemFree(block);
  HeapRelease();
  EXPECT_EQ(nullptr, ModuleHeapSnapshot().frameworkHeap);
}

TEST_F(RaisingHeapTest, EachHeapCallThatRaisesGivesItsLineAndCode) {
  struct Case {
    const char* what;
    Raise raise;
    int code;
    const char* line;
    long refCountAfter;  // -1: the call does not change the count
  };
  const Case cases[] = {
      {"creating the heap", Raise::Create, 5, " COMMON : Heap create error\n", 0},
      {"allocating", Raise::Alloc, 1, " COMMON : Memory allocation error\n", -1},
      {"freeing", Raise::Free, 2, " COMMON : Memory deallocation error\n", -1},
      {"destroying the heap", Raise::Close, 4, " COMMON : Heap release error\n", 0},
  };
  for (const Case& c : cases) {
    void* block = nullptr;
    // The creation case needs a first acquisition, so it alone starts without a heap.
    if (c.raise != Raise::Create) {
      HeapAcquire(&g_fakeRoot);
      ASSERT_EQ(&g_fakeHeap, ModuleHeapSnapshot().frameworkHeap) << c.what;
      block = MemAlloc(16);
    }
    // 0 for the creation case and 1 for the others; a failed allocation or free must leave the 1
    // as it is.
    const long refCountBefore = ModuleHeapSnapshot().refCount;
    g_raise = c.raise;
    DebugLog log;
    int code = 0;
    try {
      switch (c.raise) {
        case Raise::Create: HeapAcquire(&g_fakeRoot); break;
        case Raise::Alloc: MemAlloc(16); break;
        case Raise::Free: MemFree(block); break;
        // The block is freed first because closing the fake heap does not free it. The null
        // pointer then keeps it from being freed twice.
        case Raise::Close: MemFree(block); block = nullptr; HeapRelease(); break;
        case Raise::None: break;
      }
    } catch (const CLMemoryException& e) {
      code = e.code;
    }
    // Reset before the clean-up below, whose own MemFree and HeapRelease have to work.
    g_raise = Raise::None;
    EXPECT_EQ(c.code, code) << c.what;
    const std::vector<std::string> lines = HeapLines(log);
    ASSERT_FALSE(lines.empty()) << c.what;
    // A call that raises gives a shorter text than one that returns no block: here the allocation
    // line lacks "given pointer = NULL".
    EXPECT_EQ(c.line, lines.back()) << c.what;
    const ModuleHeapState state = ModuleHeapSnapshot();
    EXPECT_EQ(c.refCountAfter < 0 ? refCountBefore : c.refCountAfter, state.refCount) << c.what;
    // Creating and destroying end here with no block left: the first never allocated one, the
    // second has freed it.
    if (state.refCount == 0) {
      EXPECT_EQ(nullptr, state.frameworkHeap) << c.what;
      EXPECT_EQ(nullptr, state.win32Heap) << c.what;
    } else {
      // In the freeing case this is the second attempt with the same block, which the fake did not
      // touch when it raised.
      MemFree(block);
      HeapRelease();
    }
  }
}

// Codes 1 to 5 have a text. 0 and 6 lie just outside on either side, and -1 checks that a negative
// code is not used as an index.
TEST(CLMemoryException, MessageTextFollowsTheCodeTable) {
  struct Case {
    int code;
    std::u16string text;
  };
  const Case cases[] = {
      {1, u"Not enough memory"},  {2, u"Memory deallocation error"},
      {3, u"Memory compact error"}, {4, u"Heap release error"},
      {5, u"Heap create error"},  {0, u"<Unknown>"},
      {6, u"<Unknown>"},          {-1, u"<Unknown>"},
  };
  for (const Case& c : cases) {
    // The exception is a temporary that ends with this statement, so the text it returns must not
    // belong to it.
    const WideChar* text = CLMemoryException(c.code).MessageText();
    std::u16string got;
    // Copied unit by unit up to the terminator, because WideChar need not be the same type as
    // char16_t.
    for (; *text; ++text) got.push_back(static_cast<char16_t>(*text));
    EXPECT_EQ(c.text, got) << "code " << c.code;
  }
}

}  // namespace
