// Task instances as the task manager drives them on 32-bit Windows: through the
// raw 13-slot operation table with member-call (thiscall) function pointers,
// slot 0 the deleting destructor with its flags, and C++ exceptions that travel
// through the client library's frames between modules where the process has
// one unwinder.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "host/RGClientDll.h"
#include "hostsim/RGClientDll/RGCHost.h"
#include "platform/Platform.h"
#include "platform/Win32.h"
#include "tests/windows/BinFolder.h"

namespace {

// The convention and the number of arguments must match the slot's own function. With thiscall on
// 32-bit Windows the object pointer travels in a register and the callee pops the stack arguments,
// so a mismatch would unbalance the stack.
typedef int(QV_MEMBER_CALL* SlotFn)(void* self, RGCArg first, RGCArg second);
typedef void(QV_MEMBER_CALL* DeletingDestructorFn)(void* self, unsigned flags);

// The first word of an instance points to its operation table, so reading the instance as a
// pointer to a table pointer gives the slots.
void** TableOf(void* instance) { return *static_cast<void***>(instance); }

// There is no bounds check: slot must lie within the 13-slot table. Slot 0 takes a single flags
// argument and has to go through CallRawDeletingDestructor instead.
int CallRawSlot(void* instance, unsigned slot, RGCArg first, RGCArg second) {
  return reinterpret_cast<SlotFn>(TableOf(instance)[slot])(instance, first, second);
}

// The instance is destroyed by this call whatever the flags are; they decide only whether its
// block is released as well.
void CallRawDeletingDestructor(void* instance, unsigned flags) {
  reinterpret_cast<DeletingDestructorFn>(TableOf(instance)[0])(instance, flags);
}

// The operations that do nothing but return 1, whatever their arguments.
const unsigned kReturnOneSlots[] = {1, 2, 7, 8, 10, 11, 12};

TEST(TaskHostLoad, MissingLibraryIsAnErrorWithItsPath) {
  RGCTaskHost host;
  std::string path = BinPath("NoSuchComponent.dll");
  EXPECT_FALSE(host.Load(path.c_str()));
  EXPECT_FALSE(host.Loaded());
  EXPECT_NE(host.Error().find("NoSuchComponent.dll"), std::string::npos) << host.Error();
}

// This library is present beside the others but does not export the task entries, so the failure
// comes from looking them up, not from finding the file. The host must then count as not loaded.
TEST(TaskHostLoad, LibraryWithoutTheEntriesIsAnErrorNamingThem) {
  RGCTaskHost host;
  EXPECT_FALSE(host.Load(BinPath("jrn.dll").c_str()));
  EXPECT_FALSE(host.Loaded());
  EXPECT_NE(host.Error().find("RGClientInitInprocDll"), std::string::npos) << host.Error();
}

// The sink is installed before the library is loaded and detached after it is unloaded, so it is
// there for anything the component reports in between.
class ComponentInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    RGCSetHostSink(&sink_);
    // The tests compare with this starting count rather than with zero, so instances alive before
    // the test do not upset them.
    liveBefore_ = RGCLiveInstances();
    ASSERT_TRUE(host_.Load(BinPath("QVOnDem.dll").c_str())) << host_.Error();
  }
  void TearDown() override {
    host_.Unload();
    RGCSetHostSink(nullptr);
  }

  RGCRecordingSink sink_;
  RGCTaskHost host_;
  long liveBefore_ = 0;
};

TEST_F(ComponentInstance, InitGivesAConstructedInstanceAndTermEndsIt) {
  RGCTaskInstance* instance = host_.Init("ServerOne");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(RGCLiveInstances(), liveBefore_ + 1);
  // The base part's first data word, after the table pointer, marks a usable construction.
  EXPECT_NE(reinterpret_cast<const uint32_t*>(instance)[1], 0u);
  host_.Term(instance);
  EXPECT_EQ(RGCLiveInstances(), liveBefore_);
  // Starting and ending an instance must send nothing to the host by itself.
  EXPECT_TRUE(sink_.Events().empty());
}

TEST_F(ComponentInstance, ReturnOneSlotsIgnoreTheirArgumentsThroughTheRawTable) {
  RGCTaskInstance* instance = host_.Init("ServerOne");
  ASSERT_NE(instance, nullptr);
  // Zeros, arbitrary bit patterns and a real object pointer. A slot that used its arguments as
  // addresses would probably fault on the second pair.
  const RGCArg arguments[][2] = {{0, 0}, {0xDEADBEEF, 0x12345678}, {1, reinterpret_cast<RGCArg>(instance)}};
  for (unsigned slot : kReturnOneSlots) {
    for (const auto& args : arguments) {
      EXPECT_EQ(CallRawSlot(instance, slot, args[0], args[1]), 1) << "slot " << slot;
      EXPECT_EQ(RGCTaskHost::CallSlot(instance, slot, args[0], args[1]), 1) << "slot " << slot;
    }
  }
  EXPECT_TRUE(sink_.Events().empty()) << "a return-1 operation reported something to the host";
  host_.Term(instance);
  EXPECT_EQ(RGCLiveInstances(), liveBefore_);
}

// The second instance has a null server name, which Init must accept. The first is ended while the
// second is alive, and the second must still answer through its table.
TEST_F(ComponentInstance, InstancesOfOneHostAreIndependent) {
  RGCTaskInstance* first = host_.Init("ServerOne");
  RGCTaskInstance* second = host_.Init(nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(RGCLiveInstances(), liveBefore_ + 2);
  host_.Term(first);
  EXPECT_EQ(RGCLiveInstances(), liveBefore_ + 1);
  EXPECT_EQ(CallRawSlot(second, 1, 0, 0), 1);
  host_.Term(second);
  EXPECT_EQ(RGCLiveInstances(), liveBefore_);
}

// A block allocator that counts, for the base class's allocator pair.
struct CountingHeap {
  // The counters are static because the base class receives two bare function pointers, with no
  // context to tell one heap from another. They carry over between tests, so a test resets those
  // it checks.
  static int allocations;
  static int frees;
  static void* lastFreed;
  static void* Alloc(unsigned long size) {
    ++allocations;
    return malloc(size);
  }
  static void Free(void* block) {
    ++frees;
    lastFreed = block;
    free(block);
  }
};
int CountingHeap::allocations = 0;
int CountingHeap::frees = 0;
void* CountingHeap::lastFreed = nullptr;

// freed says whether the flags should make the destructor hand the block to CountingHeap::Free.
struct DestructorCase {
  unsigned flags;
  bool freed;
};
void PrintTo(const DestructorCase& c, std::ostream* out) { *out << "flags " << c.flags; }

class BaseTable : public ::testing::TestWithParam<DestructorCase> {};

TEST_P(BaseTable, DeletingDestructorFreesOnlyWithBitZero) {
  CountingHeap::frees = 0;
  CountingHeap::lastFreed = nullptr;
  long liveBefore = RGCLiveInstances();
  // The instance is built in place in a block from the counting heap, so that the block the
  // destructor may release comes from the matching allocator.
  void* block = CountingHeap::Alloc(sizeof(RGCTaskInstance));
  RGCTaskInstance* instance =
      new (block) RGCTaskInstance(21, "Server", reinterpret_cast<void*>(&CountingHeap::Alloc),
                                  reinterpret_cast<void*>(&CountingHeap::Free));
  EXPECT_EQ(RGCLiveInstances(), liveBefore + 1);
  for (unsigned slot : kReturnOneSlots) EXPECT_EQ(CallRawSlot(instance, slot, 7, 9), 1) << slot;

  // The flags are a bit set and bit 0 alone decides the release: 1 and 3 have it, 0 and 2 do not.
  // The live count must drop in all four cases.
  CallRawDeletingDestructor(instance, GetParam().flags);
  EXPECT_EQ(RGCLiveInstances(), liveBefore);
  if (GetParam().freed) {
    EXPECT_EQ(CountingHeap::frees, 1);
    // Only the address is compared; the block is gone and must not be read.
    EXPECT_EQ(CountingHeap::lastFreed, block);
  } else {
    EXPECT_EQ(CountingHeap::frees, 0);
    // The destructor ended the object but left its storage to the caller. Calling free directly
    // matches the malloc in Alloc and leaves the counter alone.
    free(block);
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, BaseTable,
                         ::testing::Values(DestructorCase{0, false}, DestructorCase{1, true},
                                           DestructorCase{2, false}, DestructorCase{3, true}));

// Thrown by an allocator in this program, caught in this program, with the
// client library's frames in between. Only with one unwinder for the whole
// process: each module of the win32 build links the compiler's run-time
// statically and unwinds only its own frames, so an exception cannot cross
// the client library there (the component's allocator never throws).
struct AllocatorFailure {
  unsigned long size;
};

// The requested size travels in the exception, so the catching test can tell which allocation
// failed.
void* ThrowingAlloc(unsigned long size) { throw AllocatorFailure{size}; }

TEST(CrossModuleException, AllocatorExceptionPassesThroughTheClientLibrary) {
#if defined(__MINGW32__)
  GTEST_SKIP() << "each module carries its own unwinder: no exception crosses a module";
#endif
  RGCRecordingSink sink;
  sink.SetResponder([](const uint8_t*, unsigned long, std::vector<uint8_t>& reply) {
    reply.assign(12, 0xAB);
    return true;
  });
  RGCSetHostSink(&sink);
  {
    void* block = malloc(sizeof(RGCTaskInstance));
    RGCTaskInstance* instance = new (block)
        RGCTaskInstance(21, "Server", reinterpret_cast<void*>(&ThrowingAlloc),
                        reinterpret_cast<void*>(&free));
    uint32_t command[2] = {0x100, 0};
    void* reply = nullptr;
    unsigned long replySize = 0;
    bool caught = false;
    try {
      instance->RGClientSendCustomCommandSync(command, sizeof(command), &reply, &replySize);
    } catch (const AllocatorFailure& failure) {
      caught = true;
      EXPECT_EQ(failure.size, 12u);
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(reply, nullptr);
    ASSERT_EQ(sink.Events().size(), 1u);
    EXPECT_EQ(sink.Events()[0].kind, RGCHostEvent::Command);
    CallRawDeletingDestructor(instance, 1);
  }
  RGCSetHostSink(nullptr);
}

}  // namespace
