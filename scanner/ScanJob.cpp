#include "scanner/ScanJob.h"

#include <errno.h>

#include <algorithm>
#include <system_error>

#include "scanner/ObjectActions.h"
#include "scanner/ScanFileOpen.h"
#include "protocol/ScanText.h"
#include "scanner/ThreadEnd.h"
#include "scanner/engines/OutcomeEvents.h"
#include "scanner/engines/ScanEngine.h"

namespace fs = std::filesystem;

namespace {

thread_local bool t_onScanThread = false;
// The entries a scan thread has taken and not yet begun (ScanControl::Taken).
thread_local ScanControl::Taken* t_taken = nullptr;
// The reads of this thread, as the job lists them (ReadsInFlight).
thread_local ReadsInFlight::Slot* t_reads = nullptr;

// Every set of live options of any job gets a version of its own; a thread
// of the job keeps the last it was given (in a LiveOptions of its own
// function, so that nothing thread-local needs a destructor: a Windows thread
// let go may end after its module is gone), and an object takes the options
// in force without a lock unless a reload changed them.
std::atomic<uint64_t> g_optionsVersions{0};
thread_local ScanJob::LiveOptions* t_options = nullptr;

// A path as the events carry it: its exact bytes (POSIX, see NameBytesToUtf16)
// or its UTF-16 units (Windows), whatever they hold.
[[maybe_unused]] std::u16string NativeText(const std::string& native) { return NameBytesToUtf16(native); }
[[maybe_unused]] std::u16string NativeText(const std::wstring& native) {
  return std::u16string(native.begin(), native.end());
}
std::u16string PathText(const fs::path& path) { return NativeText(path.native()); }

std::u16string ReasonText(const char* what, const std::error_code& ec) {
  return Utf8ToUtf16(std::string(what) + ": " + ec.message());
}

// True when `path` is `folder` or lies inside it (links resolved).
// Standard input read to its end into an unnamed temporary file, rewound:
// an engine reads a file it can size and seek, whatever the input is (a
// pipe, a terminal). Null with errno set.
FILE* CopyOfStandardInput() {
  FILE* in = StandardInputForScan();
  FILE* copy = tmpfile();
  if (copy == nullptr) return nullptr;
  std::vector<char> block(1 << 16);
  for (;;) {
    const size_t got = fread(block.data(), 1, block.size(), in);
    if (got != 0 && fwrite(block.data(), 1, got, copy) != got) break;
    if (got < block.size()) {
      if (ferror(in) || fflush(copy) != 0) break;
      rewind(copy);
      return copy;
    }
  }
  const int err = errno != 0 ? errno : EIO;
  fclose(copy);
  errno = err;
  return nullptr;
}

// Delete, quarantine and copy of what was read from a stream: it has no place.
ActionResult NotPossibleOnAStream() {
  ActionResult result;
  result.error = EINVAL;
  result.reason = "not possible: standard input is not a file";
  return result;
}

bool InsideFolder(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path quarantine = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto a = real.begin();
  for (auto b = quarantine.begin(); b != quarantine.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (a == real.end() || *a != *b) return false;
  }
  return true;
}

// Only a plain clean verdict is kept: nothing found, nothing left unscanned,
// nothing to report but the members read.
bool KeepableVerdict(const EngineVerdict& verdict) {
  bool clean = false;
  for (const EngineFinding& finding : verdict.findings) {
    if (finding.outcome == EngineOutcome::Clean) {
      clean = true;
    } else if (finding.outcome != EngineOutcome::ArchiveMember) {
      return false;
    }
  }
  return clean;
}

bool WalkRulesValid(const ScanSettings& settings) {
  WalkRules rules;
  std::string error;
  return MakeWalkRules(settings, rules, error);
}

// The options a running scan goes on with after a reload: the reloaded ones,
// except what was fixed when it started (the roots, which Reload queues
// itself, the engine with its databases, flags, categories and limits, and
// the scan threads).
ScanSettings RunningWith(const ScanSettings& running, const ScanSettings& reloaded) {
  ScanSettings next = reloaded;
  next.roots = running.roots;
  CopyEngineChoice(running, next);
  next.threads = running.threads;
  return next;
}

}  // namespace

// What an engine reports while it reads a file: bytes into the statistics, and
// the scan thread's own checkpoint.
class ScanJob::Progress : public ScanProgress {
 public:
  Progress(ScanJob& scan, uint64_t scanSizeLimit)
      : m_scan(scan), m_scanSizeLimit(scanSizeLimit) {}
  uint64_t ScanSizeLimit() const override { return m_scanSizeLimit; }
  bool Checkpoint(uint64_t bytesJustRead) override {
    if (bytesJustRead != 0) {
      std::lock_guard<std::mutex> hold(m_scan.m_statsLock);
      m_scan.m_stats.bytes += bytesJustRead;
      m_counted += bytesJustRead;
    }
    return m_scan.ScanCheckpoint();
  }
  // The bytes of `total` not yet counted.
  void Settle(uint64_t total) {
    if (total <= m_counted) return;
    std::lock_guard<std::mutex> hold(m_scan.m_statsLock);
    m_scan.m_stats.bytes += total - m_counted;
    m_counted = total;
  }

 private:
  ScanJob& m_scan;
  uint64_t m_scanSizeLimit;
  uint64_t m_counted = 0;
};

ScanJob::ScanJob(ScanMessagePoster& poster) : m_poster(poster) {}

ScanJob::~ScanJob() {
  m_control.Abandon();
  Join();
}

bool ScanJob::OnScanThread() { return t_onScanThread; }

int32_t ScanJob::Start(const void* data, uint32_t size) {
  ScanSettings settings;
  if (!DecodeScanSettings(data, size, settings) || !WalkRulesValid(settings)) return SCAN_E_BAD_SETTINGS;
  if (m_control.Running()) return SCAN_E_BUSY;
  Join();  // a scan that has ended: its threads are gone or about to be
  // The engine is made before anything is posted: a database it refuses
  // fails the Start, and nothing is scanned.
  if (!m_engine.Make(settings)) return SCAN_E_ENGINE;
  m_began = std::chrono::system_clock::now();
  {
    std::lock_guard<std::mutex> hold(m_optionsLock);
    m_settings = settings;
    m_rootQueue.assign(settings.roots.begin(), settings.roots.end());
    m_rootsBegun.clear();
    m_reloadPending = false;
  }
  m_control.BeginRun();
  m_thread = std::thread(&ScanJob::Run, this);
  // Until the new thread runs, it may be waiting for the Windows loader lock;
  // see Join.
  m_control.WaitRunStarted();
  return SCAN_OK;
}

std::string ScanJob::EngineText() const { return m_engine.Text(); }

bool ScanJob::EngineParts(std::string& name, std::string& version, uint32_t& signatures) const {
  return m_engine.Parts(name, version, signatures);
}

std::string ScanJob::EngineError() const { return m_engine.Error(); }

DatabaseInfo ScanJob::EngineDatabase() const { return m_engine.Database(); }

EngineReport ScanJob::EngineDescription() const {
  EngineReport report = m_engine.Report();
  report.scanThreads = ScanThreads();
  report.fromCache = m_cache.Served();
  report.cacheWarning = m_cache.Warning();
  return report;
}

void ScanJob::OpenCache() {
  m_cacheMaxFileSize = m_options.maxFileSize;
  m_cacheMaxScanSize = m_options.maxScanSize;
  if (m_options.cacheFile.empty()) {
    m_cache.Open(std::string(), SignatureSet(), 0, m_began);
    return;
  }
  const SignatureSet set = SignatureSetFor(m_options, m_engine.Report(), DatabasesLoadedFor(m_options));
  m_cache.Open(m_options.cacheFile, set, m_options.cacheKeepDays, m_began);
}

bool ScanJob::CacheFits(const ScanSettings& options) const {
  return m_cache.Active() && options.maxFileSize == m_cacheMaxFileSize &&
         options.maxScanSize == m_cacheMaxScanSize;
}

int32_t ScanJob::Stop() { return m_control.RequestStop() ? SCAN_OK : SCAN_E_NOT_RUNNING; }

int32_t ScanJob::Pause() { return m_control.RequestPause() ? SCAN_OK : SCAN_E_NOT_RUNNING; }

int32_t ScanJob::Resume() { return m_control.RequestResume() ? SCAN_OK : SCAN_E_NOT_RUNNING; }

int32_t ScanJob::Reload(const void* data, uint32_t size) {
  ScanSettings settings;
  if (!DecodeScanSettings(data, size, settings) || !WalkRulesValid(settings)) return SCAN_E_BAD_SETTINGS;
  const bool running = m_control.Running();
  std::lock_guard<std::mutex> hold(m_optionsLock);
  m_settings = settings;
  if (running) {
    m_pendingSettings = settings;
    m_reloadPending = true;
    m_rootQueue.clear();
    for (const std::string& root : settings.roots) {
      if (m_rootsBegun.count(root) == 0) m_rootQueue.push_back(root);
    }
  }
  return SCAN_OK;
}

bool ScanJob::Running() const { return m_control.Running(); }

// Waits for Run to return, then ends the thread (see ThreadEnd.h): a Windows
// thread ends only after telling the DLLs under the loader lock, and the
// destructor may run under that lock (a DLL's unload closing the scan task it
// holds). The scan threads have returned before Run returns, and are ended
// here too.
void ScanJob::Join() {
  if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
  m_control.WaitRunEnded();
  hvsim::EndFinishedThread(m_thread);
  hvsim::EndFinishedThreads(m_threads);
  m_threads.clear();
}

bool ScanJob::StopAsked() { return m_control.StopAsked(); }

bool ScanJob::Abandoned() { return m_control.Abandoned(); }

void ScanJob::Send(uint32_t msgId, const std::vector<uint8_t>& buffer) {
  if (Abandoned()) return;
  m_poster.Post(msgId, buffer);
}

void ScanJob::Run() {
  LiveOptions options;
  t_options = &options;
  size_t scanThreads = 1;
  {
    std::lock_guard<std::mutex> hold(m_optionsLock);
    m_options = m_settings;
    m_live = std::make_shared<const ScanSettings>(m_settings);
    m_liveVersion.store(++g_optionsVersions, std::memory_order_release);
    scanThreads = ResolveScanThreads(m_settings.threads, std::thread::hardware_concurrency());
  }
  m_inline = scanThreads == 1;
  m_scanThreadsRan = uint32_t(scanThreads);
  m_control.PrepareRun(m_inline ? 0 : scanThreads);
  m_control.RunStarted();
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    m_stats = ScanStatistics();
    m_begun = 0;
    m_infected = 0;
  }
  m_paused = false;
  OpenCache();
  m_startTime = std::chrono::steady_clock::now();
  m_nextStatistics = m_startTime + std::chrono::milliseconds(m_options.statisticsIntervalMs);

  PostTaskEvent(SCAN_EV_TASK_STARTED);
  m_threads.clear();
  if (!m_inline && !StartScanThreads(scanThreads)) m_inline = true;
  m_scanThreadsRan = uint32_t(m_inline ? 1 : m_threads.size());

  // A root is taken once every entry of the one before has begun, so that a
  // reload meanwhile still decides which roots come next.
  std::string root;
  while (Checkpoint() && (m_inline || m_control.WaitAllBegun(*this)) && NextRoot(root)) {
    if (!WalkRoot(root)) break;
  }
  if (!m_inline) {
    m_control.FeedEnded();
    // The scan threads finish what they hold (or end at a stop); pauses and
    // statistics are still served meanwhile.
    // Their threads are ended by Join (see there).
    m_control.WaitScanThreadsEnded(*this);
  }

  bool stopped = StopAsked();
  // What is still to be kept is written before the host hears the end.
  m_cache.Finish();
  PostStatistics(SCAN_STAT_FINAL);
  PostTaskEvent(stopped ? SCAN_EV_TASK_STOPPED : SCAN_EV_TASK_FINISHED);
  t_options = nullptr;
  m_control.RunEnded();
}

// A system that refuses more threads gets the scan on those it gave, or on
// the control thread alone (false).
bool ScanJob::StartScanThreads(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    try {
      m_threads.emplace_back(&ScanJob::ScanThread, this);
    } catch (const std::system_error&) {
      break;
    }
  }
  m_control.ScanThreadsStarted(m_threads.size());
  return !m_threads.empty();
}

bool ScanJob::NextRoot(std::string& root) {
  std::lock_guard<std::mutex> hold(m_optionsLock);
  if (m_rootQueue.empty()) return false;
  root = m_rootQueue.front();
  m_rootQueue.pop_front();
  m_rootsBegun.insert(root);
  return true;
}

// False when a stop was asked.
bool ScanJob::WalkRoot(const std::string& root) {
  if (root == SCAN_ROOT_STANDARD_INPUT) {
    Work work;
    work.root = std::make_shared<const std::string>(root);
    work.standardInput = true;
    work.entry.kind = WalkEntry::File;
    work.entry.path = fs::u8path(SCAN_STANDARD_INPUT_NAME);
    return m_inline ? ScanEntry(work) : m_control.Hand(std::move(work), *this);
  }
  fs::path exclude;
  if (!m_options.quarantineDir.empty()) exclude = fs::u8path(m_options.quarantineDir);
  const fs::path rootPath = fs::u8path(root);
  if (InsideFolder(rootPath, exclude)) {
    // The quarantine holds what earlier scans found: it is never scanned.
    // Every handed entry has begun (see Run), so this event follows them.
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.notProcessed;
    }
    PostObjectEvent(UnbegunObject(), SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_FOLDER, PathText(rootPath),
                    true, 0, u"the quarantine folder is not scanned");
    return true;
  }
  WalkRules rules;
  std::string error;
  if (!MakeWalkRules(m_options, rules, error)) {
    // Start and Reload refuse such settings; should one slip through, the
    // root is reported rather than walked without its filters.
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.errors;
    }
    PostObjectEvent(UnbegunObject(), SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FOLDER,
                    PathText(rootPath), true, 0, Utf8ToUtf16("bad filter expression " + error));
    return true;
  }
  FolderWalk walk(rootPath, rules);
  walk.SetGoOn([this] { return !StopAsked(); });
  // The scan threads build the paths of the files they scan.
  walk.LeaveFilePathsOut(!m_inline);
  const auto sharedRoot = std::make_shared<const std::string>(root);
  for (;;) {
    Work work;
    work.root = sharedRoot;
    if (!walk.Next(work.entry)) break;
    if (m_inline ? !ScanEntry(work) : !m_control.Hand(std::move(work), *this)) return false;
    if (!Checkpoint()) return false;
  }
  return true;
}

void ScanJob::ScanThread() {
  t_onScanThread = true;
  {
    // Gone before the thread says it has ended: the job may go right after.
    ReadsInFlight::Slot reads(m_reading);
    t_reads = &reads;
    LiveOptions options;
    t_options = &options;
    ScanControl::Taken taken;
    t_taken = &taken;
    Work work;
    bool finished = false;
    while (m_control.TakeNext(taken, work, finished)) {
      if (work.entry.path.empty()) work.entry.path = work.entry.FullPath();
      ScanEntry(work);
      finished = true;
    }
    t_taken = nullptr;
    t_reads = nullptr;
    t_options = nullptr;
  }
  m_control.ScanThreadEnded();
  t_onScanThread = false;
}

// An object for an event that begins none (a root that is not walked): the
// live options and the count of objects begun so far.
ScanJob::Object ScanJob::UnbegunObject() {
  Object object;
  object.options = LiveOptionsOfThisThread();
  object.number = m_begun.load(std::memory_order_relaxed);
  return object;
}

const ScanSettings* ScanJob::LiveOptionsOfThisThread() {
  LiveOptions& mine = *t_options;  // set by the job's every thread (Run, ScanThread)
  if (mine.options == nullptr || mine.version != m_liveVersion.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(m_optionsLock);
    mine.version = m_liveVersion.load(std::memory_order_relaxed);
    mine.options = m_live;
  }
  return mine.options.get();
}

// Posts the first event of an object: the object is begun, and the walk may
// hand on another entry.
void ScanJob::BeginObject(Object& object, uint32_t code, uint32_t kind,
                                 const std::u16string& path, bool detail, uint32_t detailValue,
                                 const std::u16string& detailText) {
  object.options = LiveOptionsOfThisThread();
  // Only files that are scanned count as objects begun; any other entry
  // carries the count so far.
  object.number = code == SCAN_EV_START_SCAN_OBJECT ? m_begun.fetch_add(1, std::memory_order_relaxed) + 1
                                                    : m_begun.load(std::memory_order_relaxed);
  PostObjectEvent(object, code, kind, path, detail, detailValue, detailText);
  if (m_inline) return;
  m_control.Begun();
}

// False when a stop was asked while the entry was being scanned.
bool ScanJob::ScanEntry(const Work& work) {
  const WalkEntry& entry = work.entry;
  Object object;
  if (entry.kind == WalkEntry::File) return ScanFile(work, object);
  const std::u16string text = PathText(entry.path);
  switch (entry.kind) {
    case WalkEntry::File:
      return ScanFile(work, object);
    case WalkEntry::Link:
      {
        std::lock_guard<std::mutex> hold(m_statsLock);
        ++m_stats.notProcessed;
      }
      BeginObject(object, SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_LINK, text, true, 0,
                  u"symbolic link not followed");
      return true;
    case WalkEntry::Other:
      {
        std::lock_guard<std::mutex> hold(m_statsLock);
        ++m_stats.notProcessed;
      }
      BeginObject(object, SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_OTHER, text, true, 0,
                  u"not a regular file");
      return true;
    case WalkEntry::FolderError:
      {
        std::lock_guard<std::mutex> hold(m_statsLock);
        ++m_stats.errors;
      }
      BeginObject(object, SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FOLDER, text, true,
                  uint32_t(entry.error.value()),
                  entry.reason.empty() ? ReasonText("cannot list folder", entry.error)
                                       : Utf8ToUtf16(entry.reason));
      return true;
    case WalkEntry::Unsupported:
      {
        std::lock_guard<std::mutex> hold(m_statsLock);
        ++m_stats.errors;
      }
      BeginObject(object, SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_OTHER, text, true, 0,
                  Utf8ToUtf16(entry.reason));
      return true;
    case WalkEntry::Missing:
      {
        std::lock_guard<std::mutex> hold(m_statsLock);
        ++m_stats.errors;
      }
      BeginObject(object, SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FILE, text, true,
                  uint32_t(entry.error.value()), ReasonText("cannot examine", entry.error));
      return true;
    case WalkEntry::Skipped:
      {
        std::lock_guard<std::mutex> hold(m_statsLock);
        ++m_stats.notProcessed;
      }
      BeginObject(object, SCAN_EV_NOT_PROCESSED, entry.folder ? SCAN_OBJECT_FOLDER : SCAN_OBJECT_FILE,
                  text, true, 0, Utf8ToUtf16(entry.reason));
      return true;
    case WalkEntry::Excluded:
      // Left out as the user asked: named, never counted.
      BeginObject(object, SCAN_EV_NOT_PROCESSED, entry.folder ? SCAN_OBJECT_FOLDER : SCAN_OBJECT_FILE,
                  text, true, SCAN_DETAIL_EXCLUDED, Utf8ToUtf16(entry.reason));
      return true;
  }
  return true;
}

bool ScanJob::ScanFile(const Work& work, Object& object) {
  const fs::path& path = work.entry.path;
  const std::u16string text = PathText(path);
  BeginObject(object, SCAN_EV_START_SCAN_OBJECT, SCAN_OBJECT_FILE, text);
  if (!ScanCheckpoint()) return false;

  // From the open to the verdict: a read a stop could not end shows here.
  // A scan thread has its slot; the control thread scanning alone takes one
  // for the file.
  std::unique_ptr<ReadsInFlight::Slot> ownSlot;
  if (t_reads == nullptr) ownSlot.reset(new ReadsInFlight::Slot(m_reading));
  ReadsInFlight::Read reading(t_reads != nullptr ? *t_reads : *ownSlot, path.u8string());
  errno = 0;
  OpenRefusal refusal = OpenRefusal::None;
  const WalkEntry& entry = work.entry;
  FILE* file = work.standardInput ? CopyOfStandardInput()
               : entry.holder      ? OpenFileForScan(*entry.holder, entry.name, entry.listed, refusal, entry.linkToFile)
                                   : nullptr;
  if (file == nullptr && refusal == OpenRefusal::SystemState) {
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.notProcessed;
    }
    PostObjectEvent(object, SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_FILE, text, true, 0,
                    Utf8ToUtf16(kSystemStateNotRead));
    return true;
  }
  if (file == nullptr) {
    int err = entry.holder || work.standardInput ? errno : entry.error.value();
    if (err == 0) err = EACCES;
    std::error_code reason(err, std::generic_category());
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.errors;
    }
    std::u16string detail = ReasonText(work.standardInput ? "cannot read standard input" : "cannot open file", reason);
    if (refusal == OpenRefusal::NotRegular) detail = u"cannot open file: not a regular file";
    if (refusal == OpenRefusal::Changed) detail = Utf8ToUtf16(kChangedWhileScanned);
    PostObjectEvent(object, SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FILE, text, true, uint32_t(err), detail);
    return true;
  }

  // A clean verdict of this very file, unchanged since: it is not read.
  const bool cached = !work.standardInput && CacheFits(*object.options);
  const ScanCache::Look look = cached ? m_cache.Consult(file) : ScanCache::Look();
  if (look.served) {
    fclose(file);
    reading.End();
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.objects;
    }
    PostObjectEvent(object, SCAN_EV_OK, SCAN_OBJECT_FILE, text, true, 0, Utf8ToUtf16(kServedFromCache));
    if (StopAsked()) return false;
    Delay(object.options->objectDelayMs);
    return true;
  }

  Progress progress(*this, object.options->maxScanSize);
  const EngineVerdict verdict = m_engine.Engine().ScanFile(file, path, progress);
  progress.Settle(verdict.bytes);
  if (look.keepable && !verdict.stopped && KeepableVerdict(verdict)) m_cache.Remember(look, file);
  // Which file was read and where it lies: an action on a threat acts on this
  // one only. A file without a threat needs neither, and each costs calls to
  // the system (the place resolves the root's links).
  bool threat = false;
  for (const EngineFinding& finding : verdict.findings) {
    if (EventForOutcome(finding.outcome).count == OutcomeCount::Found) threat = true;
  }
  const FileIdentity identity = threat ? IdentifyOpenFile(file) : FileIdentity();
  reading.End();
  // A detection keeps the stream open while it is handled: a copy is made
  // from the very descriptor that was read.
  std::shared_ptr<FILE> held(file, fclose);
  if (!threat) held.reset();
  if (verdict.stopped) return false;
  ScannedFile place;
  if (threat && work.standardInput) {
    place.stream = true;
  } else if (threat) {
    place = PlaceOfWalkedFile(fs::u8path(*work.root), work.entry);
    place.identity = identity;
    place.throughLink = work.entry.throughLink;
    place.read = std::move(held);
  }
  held.reset();
  if (!Report(object, place, text, verdict)) return false;
  Delay(object.options->objectDelayMs);
  return true;
}

// Posts the events of an engine's verdict (OutcomeEvents.h), counts them, and
// asks what to do with a threat. False when a stop was asked.
bool ScanJob::Report(const Object& object, ScannedFile& place,
                            const std::u16string& text, const EngineVerdict& verdict) {
  // A file is counted scanned when the engine looked at some of it: not
  // after a read failure, nor when a limit left the whole of it unscanned.
  bool error = false;
  bool notProcessed = false;
  bool scanned = false;
  const EngineFinding* threat = nullptr;
  for (const EngineFinding& finding : verdict.findings) {
    const OutcomeEvent& row = EventForOutcome(finding.outcome);
    if (row.count == OutcomeCount::Error) error = true;
    if (row.count == OutcomeCount::NotProcessed) notProcessed = true;
    if (row.count == OutcomeCount::Clean || row.count == OutcomeCount::Found) scanned = true;
    if (row.count == OutcomeCount::Found && threat == nullptr) threat = &finding;
  }
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    if (error) {
      ++m_stats.errors;
    } else if (scanned) {
      ++m_stats.objects;
    }
    if (notProcessed) ++m_stats.notProcessed;
    if (threat != nullptr) m_infected.store(++m_stats.infected, std::memory_order_relaxed);
  }
  for (const EngineFinding& finding : verdict.findings) {
    const OutcomeEvent& row = EventForOutcome(finding.outcome);
    if (finding.outcome == EngineOutcome::Clean) {
      PostObjectEvent(object, row.eventCode, SCAN_OBJECT_FILE, text);
    } else {
      PostObjectEvent(object, row.eventCode, SCAN_OBJECT_FILE, text, true, finding.value,
                      Utf8ToUtf16(finding.text));
    }
  }
  if (threat == nullptr) return !StopAsked();
  return HandleDetection(object, place, text, threat->value, threat->text);
}

// Asks what to do with a detection and does it. An engine that cannot
// disinfect is asked about deletion (or the host's quarantine) only. False
// when a stop was asked.
bool ScanJob::HandleDetection(const Object& object, ScannedFile& place,
                                     const std::u16string& text, uint32_t signatureId,
                                     const std::string& name) {
  ScanQuestion question;
  question.question = SCAN_QUESTION_DISINFECT;
  question.objectNumber = object.number;
  question.path = text;
  question.detection = Utf8ToUtf16(name);
  std::vector<uint8_t> content;
  uint32_t action = SCAN_ACTION_SKIP;
  if (m_engine.Engine().CanDisinfect()) {
    if (Abandoned()) return false;
    BeforeWaiting();
    content = m_poster.Ask(SCAN_MSG_ASK_DISINFECT, EncodeScanQuestion(question));
    action = DecodeScanAnswer(content.data(), content.size());
    if (action == SCAN_ACTION_SKIP) return !StopAsked();
    if (action == SCAN_ACTION_DISINFECT) {
      PostObjectEvent(object, SCAN_EV_NOT_DISINFECTED, SCAN_OBJECT_FILE, text, true, signatureId,
                      question.detection);
    }
    if (StopAsked()) return false;
  }

  // The detection cannot be disinfected: ask whether to delete it instead.
  question.question = SCAN_QUESTION_DELETE;
  if (Abandoned()) return false;
  BeforeWaiting();
  content = m_poster.Ask(SCAN_MSG_ASK_DELETE, EncodeScanQuestion(question));
  action = DecodeScanAnswer(content.data(), content.size());
  if (action != SCAN_ACTION_COPY) place.read.reset();
  if (action == SCAN_ACTION_DELETE) Delete(object, place, text);
  if (action == SCAN_ACTION_QUARANTINE) Quarantine(object, place, text);
  if (action == SCAN_ACTION_COPY) Copy(object, place, text);
  return !StopAsked();
}

// The summary and the events say "deleted" or "quarantined" only when the
// file that was read is gone from its place (see ObjectActions.h).
void ScanJob::Delete(const Object& object, const ScannedFile& place,
                            const std::u16string& text) {
  const ActionResult result = place.stream ? NotPossibleOnAStream() : DeleteScannedFile(place);
  if (result.done) {
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.deleted;
    }
    PostObjectEvent(object, SCAN_EV_DELETED, SCAN_OBJECT_FILE, text);
    return;
  }
  PostObjectEvent(object, SCAN_EV_CANT_BE_DELETED, SCAN_OBJECT_FILE, text, true, uint32_t(result.error),
                  Utf8ToUtf16(result.reason));
}

void ScanJob::Quarantine(const Object& object, const ScannedFile& place,
                                const std::u16string& text) {
  const ActionResult result = place.stream ? NotPossibleOnAStream()
                                           : QuarantineScannedFile(place, fs::u8path(object.options->quarantineDir));
  if (result.done) {
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.quarantined;
    }
    PostObjectEvent(object, SCAN_EV_QUARANTINED, SCAN_OBJECT_FILE, text, true, 0, PathText(result.movedTo));
    return;
  }
  PostObjectEvent(object, SCAN_EV_NOT_QUARANTINED, SCAN_OBJECT_FILE, text, true, uint32_t(result.error),
                  Utf8ToUtf16(result.reason));
}

// The file stays where it is; the event names the copy.
void ScanJob::Copy(const Object& object, const ScannedFile& place, const std::u16string& text) {
  const ActionResult result = place.stream ? NotPossibleOnAStream()
                                           : CopyScannedFile(place, fs::u8path(object.options->quarantineDir));
  if (result.done) {
    PostObjectEvent(object, SCAN_EV_BACKUPPED, SCAN_OBJECT_FILE, text, true, 0, PathText(result.movedTo));
    return;
  }
  PostObjectEvent(object, SCAN_EV_NOT_BACKUPPED, SCAN_OBJECT_FILE, text, true, uint32_t(result.error),
                  Utf8ToUtf16(result.reason));
}

bool ScanJob::Checkpoint() {
  if (m_reloadPending.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(m_optionsLock);
    if (m_reloadPending) {
      m_reloadPending = false;
      m_options = RunningWith(m_options, m_pendingSettings);
      m_live = std::make_shared<const ScanSettings>(m_options);
      m_liveVersion.store(++g_optionsVersions, std::memory_order_release);
    }
  }
  PostStatisticsIfDue();
  return m_control.Checkpoint(*this);
}

bool ScanJob::ScanCheckpoint() {
  if (m_inline) return Checkpoint();
  return m_control.ScanCheckpoint();
}

void ScanJob::BeforeWaiting() {
  if (!m_inline && t_taken != nullptr) m_control.GiveBack(*t_taken);
}

void ScanJob::Delay(uint32_t ms) {
  if (ms == 0) return;
  BeforeWaiting();
  if (m_inline) {
    // The control thread itself: statistics still go out when due.
    m_control.ControlDelay(ms, *this);
  } else {
    m_control.ScanDelay(ms);
  }
}

std::chrono::steady_clock::time_point ScanJob::NextStatistics() const { return m_nextStatistics; }

void ScanJob::Paused() {
  m_paused = true;
  PostTaskEvent(SCAN_EV_TASK_PAUSED);
}

void ScanJob::PauseOver(bool resumed) {
  m_paused = false;
  if (resumed) PostTaskEvent(SCAN_EV_TASK_RESUMED);
}

void ScanJob::PostStatisticsIfDue() {
  if (std::chrono::steady_clock::now() < m_nextStatistics) return;
  PostStatistics(0);
}

void ScanJob::PostStatistics(uint32_t extraFlags) {
  const auto now = std::chrono::steady_clock::now();
  m_nextStatistics = now + std::chrono::milliseconds(m_options.statisticsIntervalMs);
  ScanStatistics stats;
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    stats = m_stats;
  }
  stats.elapsedMs =
      uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_startTime).count());
  stats.flags = (m_paused ? uint32_t(SCAN_STAT_PAUSED) : 0u) | extraFlags;
  Send(SCAN_MSG_STATISTICS, EncodeScanStatistics(stats));
}

void ScanJob::PostTaskEvent(uint32_t code) {
  ScanEventRecord event;
  event.code = code;
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    event.param1 = m_begun.load(std::memory_order_relaxed);
    event.param2 = m_stats.infected;
  }
  Send(SCAN_MSG_EVENT, EncodeScanEvent(event));
}

void ScanJob::PostObjectEvent(const Object& object, uint32_t code, uint32_t kind,
                                     const std::u16string& path, bool detail,
                                     uint32_t detailValue, const std::u16string& detailText) {
  ScanEventRecord event;
  event.code = code;
  event.param1 = object.number;
  event.param2 = m_infected.load(std::memory_order_relaxed);
  ScanEventItem item;
  item.tag = SCAN_ITEM_OBJECT;
  item.value = kind;
  item.hasText = true;
  item.text = path;
  event.items.push_back(item);
  ScanEventItem repeat;
  repeat.tag = SCAN_ITEM_EVENT;
  repeat.value = code;
  event.items.push_back(repeat);
  if (detail) {
    ScanEventItem extra;
    extra.tag = SCAN_ITEM_DETAIL;
    extra.value = detailValue;
    extra.hasText = true;
    extra.text = detailText;
    event.items.push_back(extra);
  }
  Send(SCAN_MSG_EVENT, EncodeScanEvent(event));
}
