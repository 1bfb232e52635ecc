// A program of the Microsoft C++ ABI (clang, lld-link, no run-time library)
// linked against the import libraries for Microsoft's linker that the win32
// build makes for the stand-ins (RGClientDll.lib, hv_remote.lib, jrn.lib), as a
// host built with a Microsoft toolchain links them in its own tests. Every call
// below goes through an import that lld-link resolved from those libraries:
//
//   - HVGetRoot gives the framework root;
//   - an RGCTaskInstance derived here is constructed by the stand-in's
//     constructor (its word after the table pointer: 1 for version 21, 0 for
//     another version) and destroyed by its destructor;
//   - a CJrnDB creates the report file of its argument with the report's six
//     fields and three indexes, takes one record with the test file's
//     detection, and is closed and destroyed.
//
// Usage: StandInLinkHost.exe REPORT-FILE. Prints one line per check; exits 0
// when all hold, 1 otherwise. The caller reads the report back.
#include "host/Halvic.h"
#include "host/RGClientDll.h"
#include "host/jrn.h"
#include "tests/windows/MicrosoftAbi/HostSupport.h"
#include "tests/windows/MicrosoftAbi/NoRuntime.h"

namespace {

int g_failures = 0;

void Check(bool holds, const char* what) {
  PrintLine("%s: %s", holds ? "ok" : "FAILED", what);
  if (!holds) ++g_failures;
}

void* __cdecl NoAlloc(unsigned long) { return nullptr; }
void __cdecl NoFree(void*) {}

class LinkedTask : public RGCTaskInstance {
 public:
  explicit LinkedTask(unsigned long version)
      : RGCTaskInstance(version, "StandInLinkHost", reinterpret_cast<void*>(&NoAlloc),
                        reinterpret_cast<void*>(&NoFree)) {}
  unsigned long BaseWord() const { return reinterpret_cast<const unsigned long*>(this)[1]; }
};

const TJrnField kFields[6] = {
    {{0x04, 0x00, 0x11, 0x00}}, {{0x04, 0x00, 0x11, 0x00}}, {{0x04, 0x00, 0x11, 0x00}},
    {{0x00, 0x00, 0x02, 0x00}}, {{0x04, 0x00, 0x11, 0x00}}, {{0x00, 0x00, 0x02, 0x00}},
};
const TJrnIndex kIndexes[3] = {
    {{0x02, 0x00, 0x00, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
};

void Framework() {
  hOBJECT root = nullptr;
  HVResult result = HVGetRoot(&root);
  Check(!HVFailed(result) && root != nullptr, "HVGetRoot through hv_remote.lib gives the root");
}

void ClientLibrary() {
  {
    LinkedTask task(21);
    Check(task.BaseWord() == 1,
          "the stand-in's RGCTaskInstance constructor, through RGClientDll.lib, marks version 21 "
          "constructed");
  }
  {
    LinkedTask task(20);
    Check(task.BaseWord() == 0, "and leaves version 20 unconstructed");
  }
}

void Journal(const char* file) {
  CJrnDB report;
  Check(report.Create(file, 6, kFields, 3, kIndexes, 2, 4),
        "CJrnDB::Create through jrn.lib opens the report with six fields and three indexes");
  const unsigned long object = 1, event = 104, kind = 1, value = 1;
  static const wchar_t path[] = L"C:\\scan\\eicar.com";
  static const wchar_t detail[] = L"EICAR-Test-File";
  const void* data[6] = {&object, &event, &kind, path, &value, detail};
  const uint32_t sizes[6] = {4, 4, 4, sizeof(path), 4, sizeof(detail)};
  Check(report.Insert(data, sizes, 1) == 0, "CJrnDB::Insert takes one record");
  report.Close();
}

}  // namespace

extern "C" void __cdecl StandInLinkHostMain() {
  Framework();
  ClientLibrary();
  Journal(LastArgument());
  PrintLine(g_failures == 0 ? "all checks hold" : "%d check(s) failed", g_failures);
  ExitProcess(g_failures == 0 ? 0 : 1);
}
