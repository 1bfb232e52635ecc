// A host program built with clang for the Microsoft C++ ABI, beside the client
// library HostLibrary.cpp built the same way: it loads the win32 build's
// modules and drives task instances through virtual calls that this compiler
// makes (__thiscall, this in ECX, the callee pops), as the host's own task
// manager would.
//
//   1. The test component (hostsim_test_component.dll): each of the 13 slots
//      reaches its operation with both arguments and returns its result, and
//      that operation's call of the base's own operation by name reaches the
//      member of the same slot in this library (two Microsoft names swapped
//      in the import table would send it to the other); the deleting
//      destructor of slot 0 is reached through `delete`.
//   2. QVOnDem.dll, with the Microsoft-ABI jrn.dll of JournalLibrary.cpp: the
//      "return 1" slots; Start with settings that lack the
//      scan task's chunk (TS_STARTING, TS_FAILED, 0); Start with a scan of a
//      folder (TS_STARTING, then TS_RUNNING from the scanner), Pause, Resume,
//      ReloadSettings (TS_RESTARTING, TS_RUNNING) and Stop (TS_STOPING, then
//      the scanner's TS_ABORTED); a forwarded event whose reply block the
//      component's allocator cannot give (a failure inside this library's
//      command call, which the component sees as no reply); a base
//      construction that leaves its word at 0 (no instance); every instance
//      ended through RGClientTermInprocDll and the DLL unloaded.
//
// Run from a work folder (scan files and the report are made there); the
// modules are in ../bin beside this program's folder. Prints one line per
// check and exits 0 when all hold, 1 otherwise.
#include "host/RGClientDll.h"
#include "tests/windows/MicrosoftAbi/HostSupport.h"
#include "tests/windows/MicrosoftAbi/MicrosoftHostLibrary.h"
#include "tests/windows/MicrosoftAbi/MicrosoftJournalLibrary.h"
#include "tests/windows/MicrosoftAbi/NoRuntime.h"

extern "C" {
__declspec(dllimport) void* __stdcall LoadLibraryExA(const char* name, void* file, unsigned long flags);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(void* module, char* path, unsigned long size);
__declspec(dllimport) unsigned long __stdcall GetFileAttributesA(const char* path);
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
}

namespace {

const unsigned long kLoadWithAlteredSearchPath = 0x00000008;
const unsigned long kNoFile = 0xFFFFFFFF;

int g_failures = 0;

void Check(bool holds, const char* what) {
  PrintLine("%s: %s", holds ? "ok" : "FAILED", what);
  if (!holds) ++g_failures;
}

// The statuses that the library received for one instance, from the first on.
int StatesOf(RGCTaskInstance* instance, unsigned long* states, int max) {
  int n = 0;
  for (int i = 0; i < MsHostStatusCount() && n < max; ++i) {
    MsHostStatus status = MsHostStatusAt(i);
    if (status.instance == instance) states[n++] = status.state;
  }
  return n;
}

bool StatesAre(RGCTaskInstance* instance, const unsigned long* expected, int count) {
  unsigned long states[64];
  int n = StatesOf(instance, states, 64);
  if (n != count) return false;
  for (int i = 0; i < n; ++i) if (states[i] != expected[i]) return false;
  return true;
}

// Waits up to 30 s for the instance's latest status to be `state`.
bool WaitForLatest(RGCTaskInstance* instance, unsigned long state) {
  for (int waited = 0; waited < 30000; waited += 20) {
    unsigned long states[64];
    int n = StatesOf(instance, states, 64);
    if (n > 0 && states[n - 1] == state) return true;
    Sleep(20);
  }
  return false;
}

void PrintStates(RGCTaskInstance* instance) {
  unsigned long states[64];
  int n = StatesOf(instance, states, 64);
  static char text[1024];
  int length = 0;
  text[0] = '\0';
  for (int i = 0; i < n && length < 900; ++i) length += Format(text + length, " %lu", states[i]);
  PrintLine("  statuses of %08lx:%s", reinterpret_cast<unsigned long>(instance), text);
}

typedef RGCTaskInstance* (__cdecl* InitFn)(const char* serverName);
typedef void (__cdecl* TermFn)(RGCTaskInstance* instance);

struct Component {
  void* module = nullptr;
  InitFn init = nullptr;
  TermFn term = nullptr;
};

bool LoadComponent(const char* path, Component& component) {
  component.module = LoadLibraryExA(path, nullptr, kLoadWithAlteredSearchPath);
  if (component.module == nullptr) {
    PrintLine("cannot load %s (error %lu)", path, GetLastError());
    return false;
  }
  component.init = reinterpret_cast<InitFn>(GetProcAddress(component.module, "RGClientInitInprocDll"));
  component.term = reinterpret_cast<TermFn>(GetProcAddress(component.module, "RGClientTermInprocDll"));
  return component.init != nullptr && component.term != nullptr;
}

unsigned long BaseWord(RGCTaskInstance* instance) {
  return reinterpret_cast<const unsigned long*>(instance)[1];
}

// Calls slot k (1..12) through this compiler's own virtual call.
int CallSlot(RGCTaskInstance* t, unsigned slot, RGCArg a, RGCArg b) {
  switch (slot) {
    case 1: return t->Operation1(a, b);
    case 2: return t->Operation2(a, b);
    case 3: return t->Start(a, b);
    case 4: return t->Stop(a, b);
    case 5: return t->Pause(a, b);
    case 6: return t->Resume(a, b);
    case 7: return t->Operation7(a, b);
    case 8: return t->Operation8(a, b);
    case 9: return t->ReloadSettings(a, b);
    case 10: return t->Operation10(a, b);
    case 11: return t->Operation11(a, b);
    case 12: return t->Operation12(a, b);
  }
  return -1;
}

// 1. Every slot of a GCC-built instance, called from here.
void DriveTestComponent(const char* bin) {
  char path[512];
  Join(path, bin, "hostsim_test_component.dll");
  Component component;
  Check(LoadComponent(path, component), "the test component loads with its two exports");
  if (component.init == nullptr) return;
  long liveBefore = MsHostLiveInstances();
  RGCTaskInstance* task = component.init("ProofServer");
  Check(task != nullptr && BaseWord(task) == 1,
        "the test component's instance carries the base's word 1 right after its table pointer");
  if (task == nullptr) return;
  Check(MsHostLiveInstances() == liveBefore + 1, "its base was constructed in this library");
  Check(SameText(MsHostLastServerName(), "ProofServer"), "the base received the server name");
  bool allSlots = true;
  for (int round = 0; round < 1000; ++round) {
    for (unsigned slot = 1; slot <= 12; ++slot) {
      RGCArg a = 0xA0000000u + slot * 16 + round, b = 0x0B000000u + slot;
      long before = MsHostStatisticsCalls();
      long baseBefore = MsHostBaseOperations();
      int result = CallSlot(task, slot, a, b);
      // The operation the slot reached calls the base's operation of the same
      // slot by its name: the name must reach that member of this library.
      unsigned long base = MsHostLastBaseOperation();
      bool baseOk = MsHostBaseOperations() == baseBefore + 1 && base == slot;
      unsigned long words[4] = {0, 0, 0, 0};
      unsigned long size = MsHostLastStatistics(words, 3);
      MsHostStatus last = MsHostLastStatus();
      bool ok = result == static_cast<int>(100 + slot) && MsHostStatisticsCalls() == before + 1 &&
                size == 12 && words[0] == slot && words[1] == a && words[2] == b &&
                last.instance == task && last.state == 1000 + slot && baseOk;
      if (!ok && allSlots) {
        PrintLine("  slot %u: result %d, statistics %lu bytes {%lu, %lx, %lx}, base operation %lu", slot,
                  result, size, words[0], words[1], words[2], base);
      }
      allSlots = allSlots && ok;
    }
  }
  Check(allSlots,
        "slots 1 to 12, 1000 times each: both arguments arrive, the result comes back, the "
        "instance reports through this library, and its call of the base's operation by name "
        "reaches that slot's member here");
  delete task;
  MsHostStatus last = MsHostLastStatus();
  Check(last.instance == task && last.state == 2001,
        "delete reaches slot 0, the deleting destructor, with flags 1");
  MsHostClearStatuses();
  Check(MsHostLiveInstances() == liveBefore, "the deleting destructor ran the base's destructor");
  FreeLibrary(component.module);
}

// 2. The component.
void DriveComponent(const char* bin, const char* work) {
  static char path[512], scanFolder[512], file[512], report[512];
  Join(path, bin, "QVOnDem.dll");
  Component component;
  Check(LoadComponent(path, component), "QVOnDem.dll loads with its two exports");
  if (component.init == nullptr) return;
  long liveBefore = MsHostLiveInstances();
  long journalsBefore = MsJrnLiveObjects();

  // The return-1 slots and a Start that finds no scan task settings.
  RGCTaskInstance* first = component.init("ProofServer");
  Check(first != nullptr && BaseWord(first) == 1,
        "RGClientInitInprocDll gives an instance whose base word, after the table pointer, is 1");
  Check(SameText(MsHostLastServerName(), "ProofServer"),
        "the base received the server name passed to RGClientInitInprocDll (and version 21, or "
        "its word would be 0)");
  if (first == nullptr) return;
  const unsigned returnOne[] = {1, 2, 7, 8, 10, 11, 12};
  bool allOne = true;
  for (unsigned slot : returnOne) allOne = allOne && CallSlot(first, slot, 0xDEADBEEF, 0x12345678) == 1;
  Check(allOne, "slots 1, 2, 7, 8, 10, 11 and 12 return 1");
  Check(first->Pause(0, 0) == 0 && first->Resume(0, 0) == 0 && first->Stop(0, 0) == 0,
        "Pause, Resume and Stop before any Start return 0");
  static Blob empty;  // static: no frame of this program needs a stack probe
  const unsigned char level[4] = {1, 0, 0, 0};
  empty.Chunk(1008, level, 4);
  Check(first->Start(0, reinterpret_cast<RGCArg>(empty.Finish())) == 0,
        "Start with settings that lack the scan task's chunk returns 0");
  const unsigned long failedStart[] = {TS_STARTING, TS_FAILED};
  Check(StatesAre(first, failedStart, 2), "its statuses: TS_STARTING, TS_FAILED");
  PrintStates(first);
  component.term(first);
  Check(MsHostLiveInstances() == liveBefore, "RGClientTermInprocDll ends it, base destructor included");
  MsHostClearStatuses();  // the next instance may get the same address

  // A scan of a folder, driven through all five operations.
  Join(scanFolder, work, "\\scan");
  CreateDirectoryA(scanFolder, nullptr);
  // Twelve files and half a second after each: the scan outlasts the
  // operations below by several seconds.
  const char* names[] = {"\\a.txt", "\\b.txt", "\\c.txt", "\\d.txt", "\\e.txt", "\\f.txt",
                         "\\g.txt", "\\h.txt", "\\i.txt", "\\j.txt", "\\k.txt", "\\l.txt"};
  for (const char* name : names) {
    Join(file, scanFolder, name);
    WriteSmallFile(file, "clean text\r\n");
  }
  Join(report, work, "\\report.jrn");
  static unsigned char scan[600];
  const char* const roots[1] = {scanFolder};
  unsigned long scanSize = ScanSettings(scan, roots, 1, 500);
  const unsigned long forward[2] = {1, 10};  // task started, task stopped
  static Blob settings;
  settings.Chunk(1005, scan, scanSize);
  settings.Chunk(1006, reinterpret_cast<const unsigned char*>(report), Length(report) + 1);
  settings.Chunk(1008, level, 4);
  settings.Chunk(1009, reinterpret_cast<const unsigned char*>(forward), sizeof(forward));
  const void* blob = settings.Finish();

  RGCTaskInstance* task = component.init("ProofServer");
  Check(task != nullptr, "a second instance");
  if (task == nullptr) return;
  // The forwarded task-started event asks for a reply block larger than any
  // heap; the other commands get 64 bytes.
  MsHostSetReplySize(64);
  MsHostFailNextReplies(1);
  long commandsBefore = MsHostCommands();
  Check(MsJrnLiveObjects() == journalsBefore + 1,
        "the instance holds one report object, constructed in the Microsoft-ABI jrn.dll");
  Check(task->Start(0, reinterpret_cast<RGCArg>(blob)) == 1, "Start with a folder to scan returns 1");
  Check(WaitForLatest(task, TS_RUNNING), "TS_RUNNING follows from the scanner");
  const unsigned long started[] = {TS_STARTING, TS_RUNNING};
  Check(StatesAre(task, started, 2), "its statuses so far: TS_STARTING, TS_RUNNING");
  Check(MsHostImpersonations() >= 1, "Start impersonated the client through this library");
  Check(MsJrnGoodCreates() == 1 && GetFileAttributesA(report) != kNoFile,
        "the report database was created through the Microsoft-ABI jrn.dll, with the report's "
        "six field and three index descriptors");
  for (int waited = 0; waited < 5000 && MsHostFailedReplies() == 0; waited += 20) Sleep(20);
  Check(MsHostCommands() > commandsBefore && MsHostFailedReplies() == 1,
        "the forwarded event's reply block was refused by the component's allocator, "
        "inside this library's command call, without an exception");

  Check(task->Pause(0, 0) == 1, "Pause returns 1");
  Check(WaitForLatest(task, TS_PAUSED), "TS_PAUSED follows from the scanner");
  Check(task->Resume(0, 0) == 1, "Resume returns 1");
  Check(WaitForLatest(task, TS_RUNNING), "TS_RUNNING follows from the scanner");
  Check(task->ReloadSettings(0, reinterpret_cast<RGCArg>(blob)) == 1, "ReloadSettings returns 1");
  Check(WaitForLatest(task, TS_RUNNING), "ReloadSettings reports TS_RESTARTING, then TS_RUNNING");
  long commandsBeforeStop = MsHostCommands();
  Check(task->Stop(0, 0) == 1, "Stop returns 1");
  Check(WaitForLatest(task, TS_ABORTED), "TS_ABORTED follows from the scanner");
  unsigned long states[64];
  int n = StatesOf(task, states, 64);
  const unsigned long tail[] = {TS_RUNNING, TS_PAUSED, TS_RUNNING, TS_RESTARTING, TS_RUNNING,
                                TS_STOPING, TS_ABORTED};
  bool sequence = n == 8 && states[0] == TS_STARTING;
  for (int i = 0; sequence && i < 7; ++i) sequence = states[i + 1] == tail[i];
  Check(sequence, "its statuses: TS_STARTING, TS_RUNNING, TS_PAUSED, TS_RUNNING, TS_RESTARTING, "
                  "TS_RUNNING, TS_STOPING, TS_ABORTED");
  PrintStates(task);
  for (int waited = 0; waited < 5000 && MsHostCommands() == commandsBeforeStop; waited += 20) Sleep(20);
  Check(MsHostCommands() > commandsBeforeStop && MsHostFailedReplies() == 1,
        "the forwarded task-stopped event got its reply block, which the component gives back");
  component.term(task);
  Check(MsHostLiveInstances() == liveBefore, "RGClientTermInprocDll ends the scanning instance");
  Check(MsJrnLiveObjects() == journalsBefore && MsJrnCloses() == 1,
        "its report object was destroyed, which closed the open database");
  MsHostClearStatuses();

  // A scan that finds the anti-virus test file: one record in the report.
  Join(scanFolder, work, "\\threat");
  CreateDirectoryA(scanFolder, nullptr);
  Join(file, scanFolder, "\\eicar.com");
  WriteSmallFile(file, AntivirusTestText());
  static Blob threatSettings;
  scanSize = ScanSettings(scan, roots, 1, 0);
  threatSettings.Chunk(1005, scan, scanSize);
  threatSettings.Chunk(1006, reinterpret_cast<const unsigned char*>(report), Length(report) + 1);
  threatSettings.Chunk(1008, level, 4);
  RGCTaskInstance* third = component.init("ProofServer");
  Check(third != nullptr, "a third instance");
  if (third == nullptr) return;
  long inserts = MsJrnInserts();
  Check(third->Start(0, reinterpret_cast<RGCArg>(threatSettings.Finish())) == 1,
        "Start with the test file to scan returns 1");
  Check(WaitForLatest(third, TS_DONE), "TS_DONE follows from the scanner");
  const unsigned long done[] = {TS_STARTING, TS_RUNNING, TS_DONE};
  Check(StatesAre(third, done, 3), "its statuses: TS_STARTING, TS_RUNNING, TS_DONE");
  PrintStates(third);
  MsJrnRecord record = MsJrnLastRecord();
  Check(MsJrnInserts() == inserts + 1 && record.recordType == 1 && record.sizes[0] == 4 &&
            record.sizes[1] == 4,
        "the infected object was inserted into the report as one record of type 1");
  component.term(third);
  Check(MsHostLiveInstances() == liveBefore && MsJrnLiveObjects() == journalsBefore,
        "RGClientTermInprocDll ends it with its report object");

  // A base construction that leaves its word at 0.
  MsHostFailNextConstruction();
  RGCTaskInstance* refused = component.init("ProofServer");
  Check(refused == nullptr && MsHostLiveInstances() == liveBefore,
        "a base word of 0 after construction: no instance, and the object was destroyed");
  component.term(refused);

  Check(FreeLibrary(component.module) != 0, "QVOnDem.dll unloads");
}

}  // namespace

extern "C" void __cdecl ProofHostMain() {
  static char exe[512], bin[512], work[512];
  unsigned long length = GetModuleFileNameA(nullptr, exe, sizeof(exe) - 1);
  exe[length < sizeof(exe) ? length : 0] = '\0';
  for (unsigned long i = length; i > 0; --i) {
    if (exe[i - 1] == '\\' || exe[i - 1] == '/') {
      exe[i] = '\0';
      break;
    }
  }
  Join(bin, exe, "..\\bin\\");
  length = GetCurrentDirectoryA(sizeof(work), work);
  if (length == 0 || length >= sizeof(work)) work[0] = '\0';
  PrintLine("modules from %s, work folder %s", bin, work);

  DriveTestComponent(bin);
  DriveComponent(bin, work);

  PrintLine(g_failures == 0 ? "all checks hold" : "%d check(s) failed", g_failures);
  ExitProcess(g_failures == 0 ? 0 : 1);
}
