// The child-process roles of the multi-process tests.
//
//   trace-writer   QV_PROOF_TRACE file, QV_PROOF_ID n, QV_PROOF_LINES count:
//                  opens a trace session and traces "writer n line i" count times.
//   mutex-holder   QV_PROOF_TRACE file, QV_PROOF_MARKER file: opens the trace
//                  file's named mutex, takes it, creates the marker file and
//                  waits, owning it, until it is killed.
//                  With QV_PROOF_READY, makes that file once the session is
//                  open and waits for QV_PROOF_GO before tracing; with
//                  QV_PROOF_SLOW, lists there the lines whose call took 900 ms
//                  or more (waited out the mutex).
//   lock-attacker  QV_PROOF_LOCK file, QV_PROOF_STOP file, QV_PROOF_REPLACE 0/1:
//                  what another local account can do to a mutex's lock file.
//   journal-writer QV_PROOF_JOURNAL file, QV_PROOF_FIRST n, QV_PROOF_PROGRESS file:
//                  inserts records n, n+1, ... for ever, appending each number
//                  to the progress file once its Insert has returned.
#include "tests/proof/ProofChildRoles.h"

#include <stdio.h>
#include <stdlib.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <string>

#include "host/jrn.h"
#include "hostsim/hv_remote/HVControl.h"
#include "platform/Win32.h"
#include "runtime/ModuleHeap.h"
#include "runtime/Strings.h"
#include "runtime/Trace.h"
#include "runtime/TraceSession.h"
#include "tests/proof/ProofRuntime.h"
#include "tests/proof/ProofSupport.h"

namespace {

std::string Parameter(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

int TraceWriter() {
  std::string file = Parameter("QV_PROOF_TRACE");
  int id = atoi(Parameter("QV_PROOF_ID").c_str());
  int lines = atoi(Parameter("QV_PROOF_LINES").c_str());
  std::string ready = Parameter("QV_PROOF_READY");
  std::string go = Parameter("QV_PROOF_GO");
  std::string slow = Parameter("QV_PROOF_SLOW");
  if (file.empty() || lines <= 0) return 3;
  ConfigureTraceRegistry(file);
  ProofRuntimeSetUp();
  try {
    TraceSessionOpen(257);
    if (!ready.empty()) { std::ofstream(ready) << "ready\n"; }
    if (!go.empty()) {
      for (int i = 0; i < 20000 && !Exists(go); ++i) Sleep(1);
    }
    std::ofstream slowCalls;
    if (!slow.empty()) slowCalls.open(slow);
    for (int i = 0; i < lines; ++i) {
      if (!TraceEnabled(1)) continue;
      DWORD start = GetTickCount();
      Trace(1, QV_W("PROOF"), QV_W("writer %d line %d\n"), id, i);
      // A call that waited out the mutex's 1000 ms may have dropped its line.
      if (slowCalls.is_open() && GetTickCount() - start >= 900) slowCalls << i << "\n";
    }
    TraceSessionClose();
  } catch (...) {
    return 4;
  }
  return 0;
}

int MutexHolder() {
  std::string file = Parameter("QV_PROOF_TRACE");
  std::string marker = Parameter("QV_PROOF_MARKER");
  if (file.empty() || marker.empty()) return 3;
  ProofRuntimeSetUp();
  hOBJECT root = nullptr;
  if (HVGetRoot(&root) < 0) return 5;
  HeapAcquire(root);
  NarrowString name;
  BuildMutexNameFor(file.c_str(), name);
  // Open to every account, as the trace session makes it.
  SecurityRecord* record = SecurityRecord::Create(SECURITY_WORLD_RID, GENERIC_ALL);
  HANDLE mutex = CreateMutexA(SecurityRecord::Attributes(record), FALSE, name.c_str());
  SecurityRecord::Destroy(record);
  if (mutex == nullptr) return 5;
  DWORD wait = WaitForSingleObject(mutex, 10000);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return 6;
  { std::ofstream(marker) << "owned\n"; }
  for (;;) Sleep(1000);
}

#if !defined(_WIN32)
// What another local account can do to a named mutex's lock file at
// QV_PROOF_LOCK, over and over until QV_PROOF_STOP exists: truncate it, write
// junk into it, hold its bytes for a few milliseconds, and, when it owns the
// file, replace it with a FIFO for a while (QV_PROOF_REPLACE=1).
int LockAttacker() {
  std::string path = Parameter("QV_PROOF_LOCK");
  std::string stop = Parameter("QV_PROOF_STOP");
  bool replace = Parameter("QV_PROOF_REPLACE") == "1";
  std::string counts = Parameter("QV_PROOF_COUNTS");
  if (path.empty() || stop.empty()) return 3;
  unsigned seed = 12345;
  long overwritten = 0, held = 0, replaced = 0;
  for (int i = 0; !Exists(stop); ++i) {
    int ignored = truncate(path.c_str(), 0);
    (void)ignored;
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info;
      if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        unsigned char junk[64];
        for (unsigned char& b : junk) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
        if (pwrite(fd, junk, sizeof(junk), 0) == ssize_t(sizeof(junk))) ++overwritten;
        for (off_t byte : {off_t(0), off_t(1), off_t(2)}) {
          struct flock lock = {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          lock.l_start = byte;
          lock.l_len = 1;
          if (fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            ++held;
            Sleep(2);
            lock.l_type = F_UNLCK;
            fcntl(fd, F_OFD_SETLK, &lock);
          }
        }
      }
      close(fd);
    }
    struct stat info;
    if (replace && lstat(path.c_str(), &info) == 0 && info.st_uid == geteuid()) {
      if (i % 10 == 4 && S_ISREG(info.st_mode)) {
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0666) == 0) ++replaced;
      } else if (i % 10 == 8 && S_ISFIFO(info.st_mode)) {
        unlink(path.c_str());
      }
    }
    Sleep(1);
  }
  if (!counts.empty()) {
    std::ofstream(counts) << overwritten << " " << held << " " << replaced << "\n";
  }
  return 0;
}
#endif

const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

int JournalWriter() {
  std::string journal = Parameter("QV_PROOF_JOURNAL");
  std::string progress = Parameter("QV_PROOF_PROGRESS");
  uint32_t first = uint32_t(strtoul(Parameter("QV_PROOF_FIRST").c_str(), nullptr, 10));
  if (journal.empty() || progress.empty()) return 3;
  CJrnDB db;
  if (!db.Create(journal.c_str(), 6, kFields, 3, kIndexes, 2, 4)) return 5;
  std::ofstream report(progress, std::ios::app);
  for (uint32_t sequence = first;; ++sequence) {
    std::vector<std::vector<uint8_t>> fields = JournalRecordFields(sequence);
    const void* data[6];
    uint32_t sizes[6];
    for (int i = 0; i < 6; ++i) {
      data[i] = fields[i].empty() ? nullptr : fields[i].data();
      sizes[i] = uint32_t(fields[i].size());
    }
    if (db.Insert(data, sizes, JournalRecordType(sequence)) < 0) return 6;
    report << sequence << "\n";
    report.flush();
  }
}

}  // namespace

void ConfigureTraceRegistry(const std::string& traceFile) {
  HVControlRegistryUseMemory();
  HVControlRegistrySetDWord(kTraceKey, "TraceLevel", 1);
  HVControlRegistrySetString(kTraceKey, "TraceFile", traceFile.c_str());
}

std::vector<std::vector<uint8_t>> JournalRecordFields(uint32_t sequence) {
  std::vector<std::vector<uint8_t>> fields(6);
  fields[0] = U32Bytes({sequence});
  fields[1] = U32Bytes({104 + sequence % 30});
  fields[2] = U32Bytes({sequence * 7});
  // A text of 0 to 40 characters, with its NUL, so that record sizes vary.
  for (uint32_t i = 0; i < sequence % 41; ++i) {
    fields[3].push_back(uint8_t('a' + (sequence + i) % 26));
    fields[3].push_back(0);
  }
  fields[3].push_back(0);
  fields[3].push_back(0);
  fields[4] = U32Bytes({~sequence});
  if (sequence % 3 == 0) fields[5] = std::vector<uint8_t>(2 * (sequence % 200), uint8_t(sequence));
  return fields;
}

int JournalRecordType(uint32_t sequence) { return sequence % 2 == 0 ? 1 : 3; }

std::vector<std::string> ProofRoleEnvironment(const std::string& role,
                                              const std::vector<std::string>& parameters) {
  std::vector<std::string> environment = {"QV_PROOF_ROLE=" + role};
  environment.insert(environment.end(), parameters.begin(), parameters.end());
  return environment;
}

int RunProofChildRole(const std::string& role) {
  if (role == "trace-writer") return TraceWriter();
  if (role == "mutex-holder") return MutexHolder();
  if (role == "journal-writer") return JournalWriter();
#if !defined(_WIN32)
  if (role == "lock-attacker") return LockAttacker();
#endif
  fprintf(stderr, "unknown proof role %s\n", role.c_str());
  return 2;
}
