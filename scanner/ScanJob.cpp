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
  next.engine = running.engine;
  next.databases = running.databases;
  next.engineFlags = running.engineFlags;
  next.puaExcludes = running.puaExcludes;
  next.puaIncludes = running.puaIncludes;
  next.engineLimits = running.engineLimits;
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
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_abandon = true;
    m_stopRequested = true;
  }
  m_wake.notify_all();
  Join();
}

bool ScanJob::OnScanThread() { return t_onScanThread; }

int32_t ScanJob::Start(const void* data, uint32_t size) {
  ScanSettings settings;
  if (!DecodeScanSettings(data, size, settings) || !WalkRulesValid(settings)) return SCAN_E_BAD_SETTINGS;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_running) return SCAN_E_BUSY;
  }
  Join();  // a scan that has ended: its threads are gone or about to be
  // The engine is made before anything is posted: a database it refuses
  // fails the Start, and nothing is scanned.
  std::string error;
  std::unique_ptr<ScanEngine> engine = MakeScanEngine(settings, error);
  std::unique_lock<std::mutex> hold(m_lock);
  if (!engine) {
    m_engineText.clear();
    m_engineName.clear();
    m_engineVersion.clear();
    m_engineSignatures = 0;
    m_engineDatabase = DatabaseInfo();
    m_engineError = error.empty() ? std::string("the scan engine cannot be made") : error;
    return SCAN_E_ENGINE;
  }
  m_engineError.clear();
  m_engineDatabase = engine->Database();
  m_engineText = engine->Name() + ", " + std::to_string(engine->SignatureCount()) +
                 (engine->SignatureCount() == 1 ? " signature" : " signatures");
  const std::string databaseVersion = DatabaseVersionText(m_engineDatabase);
  if (!databaseVersion.empty()) m_engineText += ", database " + databaseVersion;
  // "libclamav 1.0.7": the name, then the version.
  const std::string named = engine->Name();
  const size_t space = named.find(' ');
  m_engineName = named.substr(0, space);
  m_engineVersion = space == std::string::npos ? std::string() : named.substr(space + 1);
  m_engineSignatures = engine->SignatureCount();
  m_engine = std::move(engine);
  m_settings = settings;
  m_rootQueue.assign(settings.roots.begin(), settings.roots.end());
  m_rootsBegun.clear();
  m_running = true;
  m_stopRequested = false;
  m_pauseRequested = false;
  m_reloadPending = false;
  m_threadStarted = false;
  m_threadDone = false;
  m_thread = std::thread(&ScanJob::Run, this);
  // Until the new thread runs, it may be waiting for the Windows loader lock;
  // see Join.
  m_threadState.wait(hold, [&] { return m_threadStarted; });
  return SCAN_OK;
}

std::string ScanJob::EngineText() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_engineText;
}

bool ScanJob::EngineParts(std::string& name, std::string& version, uint32_t& signatures) const {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_engineName.empty()) return false;
  name = m_engineName;
  version = m_engineVersion;
  signatures = m_engineSignatures;
  return true;
}

DatabaseInfo ScanJob::EngineDatabase() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_engineDatabase;
}

std::string ScanJob::EngineError() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_engineError;
}

int32_t ScanJob::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running) return SCAN_E_NOT_RUNNING;
    m_stopRequested = true;
  }
  m_wake.notify_all();
  return SCAN_OK;
}

int32_t ScanJob::Pause() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running || m_stopRequested) return SCAN_E_NOT_RUNNING;
    m_pauseRequested = true;
  }
  m_wake.notify_all();
  return SCAN_OK;
}

int32_t ScanJob::Resume() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running || m_stopRequested) return SCAN_E_NOT_RUNNING;
    m_pauseRequested = false;
  }
  m_wake.notify_all();
  return SCAN_OK;
}

int32_t ScanJob::Reload(const void* data, uint32_t size) {
  ScanSettings settings;
  if (!DecodeScanSettings(data, size, settings) || !WalkRulesValid(settings)) return SCAN_E_BAD_SETTINGS;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_settings = settings;
    if (m_running) {
      m_pendingSettings = settings;
      m_reloadPending = true;
      m_rootQueue.clear();
      for (const std::string& root : settings.roots) {
        if (m_rootsBegun.count(root) == 0) m_rootQueue.push_back(root);
      }
    }
  }
  m_wake.notify_all();
  return SCAN_OK;
}

bool ScanJob::Running() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

// Waits for Run to return, then ends the thread (see ThreadEnd.h): a Windows
// thread ends only after telling the DLLs under the loader lock, and the
// destructor may run under that lock (a DLL's unload closing the scan task it
// holds). The scan threads have returned before Run returns, and are ended
// here too.
void ScanJob::Join() {
  if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_threadState.wait(hold, [&] { return m_threadDone; });
  }
  hvsim::EndFinishedThread(m_thread);
  hvsim::EndFinishedThreads(m_threads);
  m_threads.clear();
}

bool ScanJob::StopAsked() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_stopRequested;
}

bool ScanJob::Abandoned() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_abandon;
}

void ScanJob::Send(uint32_t msgId, const std::vector<uint8_t>& buffer) {
  if (Abandoned()) return;
  m_poster.Post(msgId, buffer);
}

void ScanJob::Run() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_threadStarted = true;
    m_options = m_settings;
    m_live = std::make_shared<const ScanSettings>(m_settings);
    m_work.clear();
    m_unbegun = 0;
    m_scanning = 0;
    m_halted = 0;
    m_walkDone = false;
    m_pauseGate = false;
    m_scanThreads = ResolveScanThreads(m_settings.threads, std::thread::hardware_concurrency());
    m_inline = m_scanThreads == 1;
    m_liveThreads = m_inline ? 0 : m_scanThreads;
  }
  m_threadState.notify_all();
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    m_stats = ScanStatistics();
    m_begun = 0;
  }
  m_paused = false;
  m_startTime = std::chrono::steady_clock::now();
  m_nextStatistics = m_startTime + std::chrono::milliseconds(m_options.statisticsIntervalMs);

  PostTaskEvent(SCAN_EV_TASK_STARTED);
  m_threads.clear();
  if (!m_inline) {
    // A system that refuses more threads gets the scan on those it gave, or
    // on this thread alone.
    for (size_t i = 0; i < m_scanThreads; ++i) {
      try {
        m_threads.emplace_back(&ScanJob::ScanThread, this);
      } catch (const std::system_error&) {
        break;
      }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_liveThreads -= m_scanThreads - m_threads.size();
    m_scanThreads = m_threads.size();
    if (m_threads.empty()) {
      m_inline = true;  // no scan thread reads it: none was started
      m_scanThreads = 1;
    }
  }

  // A root is taken once every entry of the one before has begun, so that a
  // reload meanwhile still decides which roots come next.
  std::string root;
  while (Checkpoint() && ControlWait([&] { return m_unbegun == 0; }, true) && NextRoot(root)) {
    if (!WalkRoot(root)) break;
  }
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_walkDone = true;
  }
  m_wake.notify_all();
  // The scan threads finish what they hold (or end at a stop); pauses and
  // statistics are still served meanwhile.
  // Their threads are ended by Join (see there).
  ControlWait([&] { return m_liveThreads == 0; }, false);

  bool stopped = StopAsked();
  PostStatistics(SCAN_STAT_FINAL);
  PostTaskEvent(stopped ? SCAN_EV_TASK_STOPPED : SCAN_EV_TASK_FINISHED);
  std::lock_guard<std::mutex> hold(m_lock);
  m_running = false;
  m_threadDone = true;
  m_threadState.notify_all();
}

bool ScanJob::NextRoot(std::string& root) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_rootQueue.empty()) return false;
  root = m_rootQueue.front();
  m_rootQueue.pop_front();
  m_rootsBegun.insert(root);
  return true;
}

// False when a stop was asked.
bool ScanJob::WalkRoot(const std::string& root) {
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
  Work work;
  work.root = root;
  while (walk.Next(work.entry)) {
    if (m_inline ? !ScanEntry(work) : !Hand(work)) return false;
    if (!Checkpoint()) return false;
  }
  return true;
}

// Queues one entry once fewer than N wait for their first event. False when
// a stop was asked first.
bool ScanJob::Hand(Work work) {
  if (!ControlWait([&] { return m_unbegun < m_scanThreads; }, true)) return false;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_work.push_back(std::move(work));
    ++m_unbegun;
  }
  m_wake.notify_all();
  return true;
}

template <class Ready>
bool ScanJob::ControlWait(Ready ready, bool untilStop) {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    if (untilStop && m_stopRequested) return false;
    if (ready()) return true;
    if (m_pauseRequested && !m_stopRequested) {
      if (!PauseHandshake(hold) && untilStop) return false;
      continue;
    }
    m_wake.wait_until(hold, m_nextStatistics);
    hold.unlock();
    PostStatisticsIfDue();
    hold.lock();
  }
}

// Called with m_lock held and a pause asked: halts the scan threads, posts
// "paused", waits for the resume, posts "resumed" and lets them go on. False
// when a stop ended the pause.
bool ScanJob::PauseHandshake(std::unique_lock<std::mutex>& hold) {
  m_pauseGate = true;
  while (m_halted < m_scanning && m_pauseRequested && !m_stopRequested) {
    m_wake.wait_until(hold, m_nextStatistics);
    hold.unlock();
    PostStatisticsIfDue();
    hold.lock();
  }
  if (!m_pauseRequested || m_stopRequested) {
    // Resumed (or stopped) before every thread had halted: no pause to report.
    m_pauseGate = false;
    hold.unlock();
    m_wake.notify_all();
    hold.lock();
    return !m_stopRequested;
  }
  m_paused = true;
  hold.unlock();
  PostTaskEvent(SCAN_EV_TASK_PAUSED);
  hold.lock();
  while (m_pauseRequested && !m_stopRequested) {
    m_wake.wait_until(hold, m_nextStatistics);
    hold.unlock();
    PostStatisticsIfDue();
    hold.lock();
  }
  m_paused = false;
  if (m_stopRequested) {
    m_pauseGate = false;
    hold.unlock();
    m_wake.notify_all();
    hold.lock();
    return false;
  }
  hold.unlock();
  PostTaskEvent(SCAN_EV_TASK_RESUMED);
  hold.lock();
  m_pauseGate = false;
  hold.unlock();
  m_wake.notify_all();
  hold.lock();
  return !m_stopRequested;
}

void ScanJob::ScanThread() {
  t_onScanThread = true;
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    m_wake.wait(hold, [&] {
      return m_stopRequested || (!m_work.empty() && !m_pauseGate && !m_pauseRequested) ||
             (m_walkDone && m_work.empty());
    });
    if (m_stopRequested || m_work.empty()) break;
    Work work = std::move(m_work.front());
    m_work.pop_front();
    ++m_scanning;
    hold.unlock();
    ScanEntry(work);
    hold.lock();
    --m_scanning;
    m_wake.notify_all();
  }
  --m_liveThreads;
  hold.unlock();
  m_wake.notify_all();
  t_onScanThread = false;
}

// An object for an event that begins none (a root that is not walked): the
// live options and the count of objects begun so far.
ScanJob::Object ScanJob::UnbegunObject() {
  Object object;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    object.options = m_live;
  }
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    object.number = m_begun;
  }
  return object;
}

// Posts the first event of an object: the object is begun, and the walk may
// hand on another entry.
void ScanJob::BeginObject(Object& object, uint32_t code, uint32_t kind,
                                 const std::u16string& path, bool detail, uint32_t detailValue,
                                 const std::u16string& detailText) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    object.options = m_live;
  }
  {
    // Only files that are scanned count as objects begun; any other entry
    // carries the count so far.
    std::lock_guard<std::mutex> hold(m_statsLock);
    object.number = code == SCAN_EV_START_SCAN_OBJECT ? ++m_begun : m_begun;
  }
  PostObjectEvent(object, code, kind, path, detail, detailValue, detailText);
  if (m_inline) return;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    --m_unbegun;
  }
  m_wake.notify_all();
}

// False when a stop was asked while the entry was being scanned.
bool ScanJob::ScanEntry(const Work& work) {
  const WalkEntry& entry = work.entry;
  const std::u16string text = PathText(entry.path);
  Object object;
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
  }
  return true;
}

bool ScanJob::ScanFile(const Work& work, Object& object) {
  const fs::path& path = work.entry.path;
  const std::u16string text = PathText(path);
  BeginObject(object, SCAN_EV_START_SCAN_OBJECT, SCAN_OBJECT_FILE, text);
  if (!ScanCheckpoint()) return false;

  errno = 0;
  OpenRefusal refusal = OpenRefusal::None;
  const WalkEntry& entry = work.entry;
  FILE* file = entry.holder ? OpenFileForScan(*entry.holder, entry.name, entry.listed, refusal) : nullptr;
  if (file == nullptr) {
    int err = entry.holder ? errno : entry.error.value();
    if (err == 0) err = EACCES;
    std::error_code reason(err, std::generic_category());
    {
      std::lock_guard<std::mutex> hold(m_statsLock);
      ++m_stats.errors;
    }
    std::u16string detail = ReasonText("cannot open file", reason);
    if (refusal == OpenRefusal::NotRegular) detail = u"cannot open file: not a regular file";
    if (refusal == OpenRefusal::Changed) detail = Utf8ToUtf16(kChangedWhileScanned);
    PostObjectEvent(object, SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FILE, text, true, uint32_t(err), detail);
    return true;
  }

  Progress progress(*this, object.options->maxScanSize);
  const EngineVerdict verdict = m_engine->ScanFile(file, path, progress);
  progress.Settle(verdict.bytes);
  // Which file was read and where it lies: an action on a threat acts on this
  // one only. A file without a threat needs neither, and each costs calls to
  // the system (the place resolves the root's links).
  bool threat = false;
  for (const EngineFinding& finding : verdict.findings) {
    if (EventForOutcome(finding.outcome).count == OutcomeCount::Found) threat = true;
  }
  const FileIdentity identity = threat ? IdentifyOpenFile(file) : FileIdentity();
  fclose(file);
  if (verdict.stopped) return false;
  ScannedFile place;
  if (threat) {
    place = PlaceOfWalkedFile(fs::u8path(work.root), work.entry);
    place.identity = identity;
  }
  if (!Report(object, place, text, verdict)) return false;
  Delay(object.options->objectDelayMs);
  return true;
}

// Posts the events of an engine's verdict (OutcomeEvents.h), counts them, and
// asks what to do with a threat. False when a stop was asked.
bool ScanJob::Report(const Object& object, const ScannedFile& place,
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
    if (threat != nullptr) ++m_stats.infected;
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
bool ScanJob::HandleDetection(const Object& object, const ScannedFile& place,
                                     const std::u16string& text, uint32_t signatureId,
                                     const std::string& name) {
  ScanQuestion question;
  question.question = SCAN_QUESTION_DISINFECT;
  question.objectNumber = object.number;
  question.path = text;
  question.detection = Utf8ToUtf16(name);
  std::vector<uint8_t> content;
  uint32_t action = SCAN_ACTION_SKIP;
  if (m_engine->CanDisinfect()) {
    if (Abandoned()) return false;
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
  content = m_poster.Ask(SCAN_MSG_ASK_DELETE, EncodeScanQuestion(question));
  action = DecodeScanAnswer(content.data(), content.size());
  if (action == SCAN_ACTION_DELETE) Delete(object, place, text);
  if (action == SCAN_ACTION_QUARANTINE) Quarantine(object, place, text);
  return !StopAsked();
}

// The summary and the events say "deleted" or "quarantined" only when the
// file that was read is gone from its place (see ObjectActions.h).
void ScanJob::Delete(const Object& object, const ScannedFile& place,
                            const std::u16string& text) {
  const ActionResult result = DeleteScannedFile(place);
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
  const ActionResult result = QuarantineScannedFile(place, fs::u8path(object.options->quarantineDir));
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

bool ScanJob::Checkpoint() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_reloadPending) {
      m_reloadPending = false;
      m_options = RunningWith(m_options, m_pendingSettings);
      m_live = std::make_shared<const ScanSettings>(m_options);
    }
  }
  PostStatisticsIfDue();
  std::unique_lock<std::mutex> hold(m_lock);
  while (m_pauseRequested && !m_stopRequested) PauseHandshake(hold);
  return !m_stopRequested;
}

bool ScanJob::ScanCheckpoint() {
  if (m_inline) return Checkpoint();
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_stopRequested) return false;
  if (!m_pauseRequested && !m_pauseGate) return true;
  ++m_halted;
  m_wake.notify_all();
  m_wake.wait(hold, [&] { return m_stopRequested || (!m_pauseRequested && !m_pauseGate); });
  --m_halted;
  return !m_stopRequested;
}

void ScanJob::Delay(uint32_t ms) {
  if (ms == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> hold(m_lock);
  if (!m_inline) {
    m_wake.wait_until(hold, until, [&] { return m_stopRequested || m_pauseRequested; });
    return;
  }
  // The control thread itself: statistics still go out when due.
  while (!m_stopRequested && !m_pauseRequested && std::chrono::steady_clock::now() < until) {
    m_wake.wait_until(hold, std::min(until, m_nextStatistics));
    hold.unlock();
    PostStatisticsIfDue();
    hold.lock();
  }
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
    event.param1 = m_begun;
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
  {
    std::lock_guard<std::mutex> hold(m_statsLock);
    event.param2 = m_stats.infected;
  }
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
