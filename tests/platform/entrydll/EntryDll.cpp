// A library whose DLL entry turns off thread notifications and records its
// calls into a record the loading program supplies through the environment.
#include <stdio.h>
#include <stdlib.h>

#include "entrydll/EntryDll.h"
#include "platform/DllEntry.h"

namespace {

// The program that loads this library names the address of its record in
// QV_TEST_ENTRY_RECORD before loading, so the attach call is seen too.
EntryRecord* Record() {
  const char* address = getenv("QV_TEST_ENTRY_RECORD");
  if (address == nullptr) return nullptr;
  unsigned long long value = strtoull(address, nullptr, 16);
  return reinterpret_cast<EntryRecord*>(static_cast<uintptr_t>(value));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  EntryRecord* record = Record();
  if (reason == DLL_PROCESS_ATTACH) {
    BOOL disabled = DisableThreadLibraryCalls(instance);
    if (record != nullptr) {
      ++record->attachCalls;
      record->attachModule = instance;
      record->disableResult = disabled;
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    if (record != nullptr) ++record->detachCalls;
  }
  return TRUE;
}

QV_DEFINE_DLL_ENTRY(DllMain)

extern "C" QV_DLL_EXPORT int EntryDllAnswer(void) { return 42; }
