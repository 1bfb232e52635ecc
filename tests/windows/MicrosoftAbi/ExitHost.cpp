// A host program of the Microsoft C++ ABI (built like ProofHost.cpp, beside
// the same Microsoft-ABI client library, and linked with lld-link against
// QVOnDem.lib, the component's import library for Microsoft's linker) that
// ends its process with ExitProcess while a task of QVOnDem.dll is in one of
// the states a real host can leave it in, without ending the instance or
// unloading the DLL:
//
//   running   the scan goes on (it has met the test file and answered for it)
//   finished  the scanner reported TS_DONE
//   stopped   Stop, and the scanner reported TS_ABORTED
//   paused    Pause, and the scanner reported TS_PAUSED
//   question  the scanner's question about the test file waits in the
//             client library's command call for an answer that never comes
//
// Usage: ExitHost.exe MODE, run from a fresh work folder, with the build's
// bin/ on the DLL search path (the component and the stand-in framework and
// report library are there; the client library is the one beside this
// program). Every mode scans the anti-virus test file first, then a folder of
// clean files, into the report report.jrn of the work folder (the stand-in
// jrn.dll of bin/ writes it). The process exits with 40 + the mode's index in
// the list above once the mode is reached, and with 2 when it cannot reach
// it; a process that does not end at all is what the caller watches for.
#include "host/RGClientDll.h"
#include "tests/windows/MicrosoftAbi/HostSupport.h"
#include "tests/windows/MicrosoftAbi/MicrosoftHostLibrary.h"
#include "tests/windows/MicrosoftAbi/NoRuntime.h"

extern "C" {
__declspec(dllimport) RGCTaskInstance* __cdecl RGClientInitInprocDll(const char* serverName);
}

namespace {

const char* const kModes[] = {"running", "finished", "stopped", "paused", "question"};
enum Mode { kRunning, kFinished, kStopped, kPaused, kQuestion, kModeCount };
const unsigned kExitBase = 40;

void Fail(const char* what) {
  PrintLine("exit host: %s", what);
  ExitProcess(2);
}

// The latest status the client library received for `instance`, 0 for none.
unsigned long LatestState(RGCTaskInstance* instance) {
  unsigned long state = 0;
  for (int i = 0; i < MsHostStatusCount(); ++i) {
    MsHostStatus status = MsHostStatusAt(i);
    if (status.instance == instance) state = status.state;
  }
  return state;
}

void WaitForLatest(RGCTaskInstance* instance, unsigned long state, const char* what) {
  for (int waited = 0; waited < 30000; waited += 10) {
    if (LatestState(instance) == state) return;
    Sleep(10);
  }
  Fail(what);
}

void WaitForCommand() {
  for (int waited = 0; waited < 30000; waited += 10) {
    if (MsHostCommands() > 0) return;
    Sleep(10);
  }
  Fail("the scanner asked nothing about the test file");
}

void WriteScanFile(const char* path, const char* text) {
  if (!WriteSmallFile(path, text)) Fail("cannot write a file to scan");
}

}  // namespace

extern "C" void __cdecl ExitHostMain() {
  static char work[512], folder[512], file[512], report[512];
  const char* argument = LastArgument();
  int mode = 0;
  while (mode < kModeCount && !SameText(argument, kModes[mode])) ++mode;
  if (mode == kModeCount) Fail("usage: ExitHost.exe running|finished|stopped|paused|question");

  unsigned long length = GetCurrentDirectoryA(sizeof(work), work);
  if (length == 0 || length >= sizeof(work)) Fail("no work folder");

  // Two roots: the test file, then a folder of enough clean files at a
  // quarter of a second each that the scan outlasts every mode but the one
  // that waits for its end.
  Join(file, work, "\\eicar.com");
  WriteScanFile(file, AntivirusTestText());
  Join(folder, work, "\\clean");
  CreateDirectoryA(folder, nullptr);
  const bool slow = mode != kFinished;
  for (int i = 0; i < (slow ? 100 : 2); ++i) {
    static char name[32], cleanFile[512];
    Format(name, "\\clean-%03d.txt", i);
    Join(cleanFile, folder, name);
    WriteScanFile(cleanFile, "clean text\r\n");
  }
  Join(report, work, "\\report.jrn");
  static unsigned char scan[600];
  const char* const roots[2] = {file, folder};
  unsigned long scanSize = ScanSettings(scan, roots, 2, slow ? 250 : 0);
  const unsigned char level[4] = {1, 0, 0, 0};
  static Blob settings;
  settings.Chunk(1005, scan, scanSize);
  settings.Chunk(1006, reinterpret_cast<const unsigned char*>(report), Length(report) + 1);
  settings.Chunk(1008, level, 4);

  RGCTaskInstance* task = RGClientInitInprocDll("ExitHost");
  if (task == nullptr) Fail("no instance");

  MsHostSetReplySize(64);  // an answer of zeros: leave the object as it is
  if (mode == kQuestion) MsHostHoldCommands(1);
  if (task->Start(0, reinterpret_cast<RGCArg>(settings.Finish())) != 1) Fail("Start failed");
  WaitForLatest(task, mode == kFinished ? TS_DONE : TS_RUNNING, "the scan did not get going");
  if (mode != kFinished) WaitForCommand();
  if (mode == kStopped) {
    if (task->Stop(0, 0) != 1) Fail("Stop failed");
    WaitForLatest(task, TS_ABORTED, "no TS_ABORTED after Stop");
  } else if (mode == kPaused) {
    if (task->Pause(0, 0) != 1) Fail("Pause failed");
    WaitForLatest(task, TS_PAUSED, "no TS_PAUSED after Pause");
  }
  PrintLine("exit host: %s, calling ExitProcess(%u)", kModes[mode], kExitBase + mode);
  ExitProcess(kExitBase + mode);
}
