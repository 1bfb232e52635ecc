// Linked into every DLL of the project (see platform/CMakeLists.txt).
//
// A module that links the compiler's run-time statically carries its own
// DWARF-2 unwinder with its own table of registered frames. Its start-up code
// registers the module's frames with the shared run-time (libgcc_s_dw2-1.dll)
// instead whenever another module of the process has already loaded that DLL;
// the module's own unwinder then knows none of its frames, and its first
// exception, even one thrown and caught inside it, ends in std::terminate.
// So when the shared run-time is present at load, the module registers its
// frames with its own unwinder as well. The registration needs no undoing: the
// table it goes into is part of this module and goes with it.
#if defined(__MINGW32__) && !defined(__SEH__) && !defined(__USING_SJLJ_EXCEPTIONS__)

#include <windows.h>

#include <stdint.h>

extern "C" void __register_frame_info(const void* begin, void* object);
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Zero bytes inside the module's frame table section, which holds the frames
// of every object of the module: its address tells which section that is.
__attribute__((section(".eh_frame"), used)) const char kInsideFrameTable[0] = {};

// The unwinder's record of one registered table (larger than it needs).
alignas(16) unsigned char g_registration[64];

const void* FrameTableStart() {
  const unsigned char* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
  const IMAGE_NT_HEADERS* headers =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
  const uintptr_t inside =
      reinterpret_cast<uintptr_t>(kInsideFrameTable) - reinterpret_cast<uintptr_t>(base);
  for (unsigned i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
    if (inside >= section->VirtualAddress &&
        inside < section->VirtualAddress + section->Misc.VirtualSize) {
      return base + section->VirtualAddress;
    }
  }
  return nullptr;
}

__attribute__((constructor)) void RegisterOwnFrameTable() {
  if (GetModuleHandleA("libgcc_s_dw2-1.dll") == nullptr) return;
  const void* start = FrameTableStart();
  if (start != nullptr) __register_frame_info(start, g_registration);
}

}  // namespace

#endif
