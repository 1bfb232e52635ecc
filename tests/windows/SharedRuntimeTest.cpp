// The component in a process where another module has already loaded the
// shared compiler run-time (libgcc_s_dw2-1.dll), as a host with a plug-in
// built with the shared run-time has: the component, which carries its own
// run-time, still catches its own exceptions. The allocator it hands the
// client library turns a failed allocation, thrown as the module heap's
// exception inside the component, into a null block.
#include <gtest/gtest.h>

#include <string>

#include "host/RGClientDll.h"
#include "hostsim/RGClientDll/RGCHost.h"
#include "platform/Win32.h"
#include "tests/windows/BinFolder.h"

namespace {

TEST(SharedRuntimeLoadedFirst, TheComponentStillCatchesItsOwnExceptions) {
  ASSERT_EQ(nullptr, GetModuleHandleA("libgcc_s_dw2-1.dll"))
      << "this program should not carry the shared run-time itself";
  ASSERT_EQ(nullptr, GetModuleHandleA("QVOnDem.dll")) << "the component is already loaded";
  std::string shared = BinFolder() + "\\..\\shared-runtime\\libgcc_s_dw2-1.dll";
  HMODULE runtime = LoadLibraryExA(shared.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(nullptr, runtime) << "cannot load " << shared << " (error " << GetLastError() << ")";

  RGCTaskHost host;
  ASSERT_TRUE(host.Load(BinPath("QVOnDem.dll").c_str())) << host.Error();
  RGCTaskInstance* task = host.Init("SharedRuntime");
  ASSERT_NE(nullptr, task);
  RGCAllocFn allocFn = nullptr;
  RGCFreeFn freeFn = nullptr;
  RGCLastAllocator(&allocFn, &freeFn);
  ASSERT_NE(nullptr, allocFn);
  ASSERT_NE(nullptr, freeFn);

  // More than any 32-bit heap holds: the module heap throws, the allocator
  // catches it, all inside the component.
  EXPECT_EQ(nullptr, allocFn(0xFFFFFFF0ul));
  void* block = allocFn(64);
  EXPECT_NE(nullptr, block);
  freeFn(block);

  host.Term(task);
  host.Unload();
  FreeLibrary(runtime);
}

}  // namespace
