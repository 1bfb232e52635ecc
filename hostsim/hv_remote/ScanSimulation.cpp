/*
 * Runs one simulated scan at a time on its own thread. Control calls only change requests,
 * settings and the root queue under m_lock, then wake the thread, which takes them in Checkpoint.
 * Run takes roots from the queue, ScanRoot walks each one, and ScanFile reads a file, matches its
 * first bytes against the signatures and passes a match to HandleDetection, which asks the user
 * and acts. A false return from these steps means a stop and unwinds the scan to Run. Messages are
 * posted and questions asked with m_lock released, so control calls can still get in meanwhile.
 */
#include "hostsim/hv_remote/ScanSimulation.h"

#include <errno.h>

#include <system_error>

#include "hostsim/hv_remote/FolderWalk.h"
#include "hostsim/hv_remote/ObjectActions.h"
#include "hostsim/hv_remote/ScanFileOpen.h"
#include "hostsim/hv_remote/ScanText.h"
#include "hostsim/hv_remote/ThreadEnd.h"
#include "hostsim/hv_remote/Signatures.h"

namespace fs = std::filesystem;

namespace {

// Also the most that is read between two checkpoints, so it bounds how long a stop or pause waits
// inside a large file.
const size_t kReadBlock = 64 * 1024;

// A path as the events carry it: its exact bytes (POSIX, see NameBytesToUtf16)
// or its UTF-16 units (Windows), whatever they hold.
[[maybe_unused]] std::u16string NativeText(const std::string& native) { return NameBytesToUtf16(native); }
[[maybe_unused]] std::u16string NativeText(const std::wstring& native) {
  return std::u16string(native.begin(), native.end());
}
// The type of path.native() picks the overload, so one of the two is unused on each platform.
std::u16string PathText(const fs::path& path) { return NativeText(path.native()); }

std::u16string ReasonText(const char* what, const std::error_code& ec) {
  return Utf8ToUtf16(std::string(what) + ": " + ec.message());
}

// True when `path` is `folder` or lies inside it (links resolved).
bool InsideFolder(const fs::path& path, const fs::path& folder) {
  // An empty folder means that no quarantine is set, and nothing lies inside it.
  if (folder.empty()) return false;
  std::error_code ec;
  // The weak form also resolves a path whose last parts do not exist yet, such as a quarantine
  // folder not created so far.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path quarantine = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto a = real.begin();
  // Compares whole components, not characters: /data/q2 is not inside /data/q, because "q2"
  // differs from "q", while /data/q/x is, because the folder's components run out first.
  for (auto b = quarantine.begin(); b != quarantine.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (a == real.end() || *a != *b) return false;
  }
  return true;
}

// A trial run whose rules are thrown away. It lets Start and Reload refuse a bad filter to their
// caller before any state changes; ScanRoot builds the rules that are used.
bool WalkRulesValid(const ScanSettings& settings) {
  WalkRules rules;
  std::string error;
  return MakeWalkRules(settings, rules, error);
}

}  // namespace

ScanSimulation::ScanSimulation(ScanMessagePoster& poster) : m_poster(poster) {}

// Setting m_abandon makes Send drop later messages and HandleDetection ask no further question; a
// message already being delivered is still completed. The stop request ends a pause or delay, so
// that Join does not wait for a resume.
ScanSimulation::~ScanSimulation() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_abandon = true;
    m_stopRequested = true;
  }
  m_wake.notify_all();
  Join();
}

int32_t ScanSimulation::Start(const void* data, uint32_t size) {
  ScanSettings settings;
  if (!DecodeScanSettings(data, size, settings) || !WalkRulesValid(settings)) return SCAN_E_BAD_SETTINGS;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // m_running falls only after the last event is posted, so a Start made while "finished" is
    // being delivered still gets SCAN_E_BUSY.
    if (m_running) return SCAN_E_BUSY;
  }
  // Called without m_lock, which Join takes itself. Assigning to m_thread while it still held a
  // joinable thread would terminate the program.
  Join();  // a scan that has ended: its thread is gone or about to be
  std::unique_lock<std::mutex> hold(m_lock);
  m_settings = settings;
  // Duplicates are kept: a root listed twice is scanned twice.
  m_rootQueue.assign(settings.roots.begin(), settings.roots.end());
  m_rootsBegun.clear();
  m_running = true;
  m_stopRequested = false;
  m_pauseRequested = false;
  m_reloadPending = false;
  m_threadStarted = false;
  m_threadDone = false;
  m_thread = std::thread(&ScanSimulation::Run, this);
  // Until the new thread runs, it may be waiting for the Windows loader lock;
  // see Join.
  m_threadState.wait(hold, [&] { return m_threadStarted; });
  return SCAN_OK;
}

// A repeated Stop succeeds until the scan has ended. The pause request may stay set, since the
// waits end on a stop as well.
int32_t ScanSimulation::Stop() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running) return SCAN_E_NOT_RUNNING;
    m_stopRequested = true;
  }
  m_wake.notify_all();
  return SCAN_OK;
}

int32_t ScanSimulation::Pause() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // Once a stop is asked the scan cannot be paused or resumed, even though its thread is still
    // running.
    if (!m_running || m_stopRequested) return SCAN_E_NOT_RUNNING;
    m_pauseRequested = true;
  }
  m_wake.notify_all();
  return SCAN_OK;
}

int32_t ScanSimulation::Resume() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_running || m_stopRequested) return SCAN_E_NOT_RUNNING;
    m_pauseRequested = false;
  }
  m_wake.notify_all();
  return SCAN_OK;
}

int32_t ScanSimulation::Reload(const void* data, uint32_t size) {
  ScanSettings settings;
  if (!DecodeScanSettings(data, size, settings) || !WalkRulesValid(settings)) return SCAN_E_BAD_SETTINGS;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_settings = settings;
    if (m_running) {
      m_pendingSettings = settings;
      m_reloadPending = true;
      // The new list replaces what is left of the old one. With A begun and B and C waiting, a
      // reload listing A and D leaves only D in the queue; A is neither cut short nor scanned
      // again. Roots are compared as exact text.
      m_rootQueue.clear();
      for (const std::string& root : settings.roots) {
        if (m_rootsBegun.count(root) == 0) m_rootQueue.push_back(root);
      }
    }
  }
  m_wake.notify_all();
  return SCAN_OK;
}

bool ScanSimulation::Running() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_running;
}

// Waits for Run to return, then ends the thread (see ThreadEnd.h): a Windows
// thread ends only after telling the DLLs under the loader lock, and the
// destructor may run under that lock (a DLL's unload closing the scan task it
// holds).
void ScanSimulation::Join() {
  // On the scan thread itself the wait below would never end, as m_threadDone is set only when Run
  // returns.
  if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    m_threadState.wait(hold, [&] { return m_threadDone; });
  }
  hvsim::EndFinishedThread(m_thread);
}

bool ScanSimulation::StopAsked() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_stopRequested;
}

// The lock is released before Post, which returns only after delivery: a receiver that calls Stop
// or Pause meanwhile needs the same lock.
void ScanSimulation::Send(uint32_t msgId, const std::vector<uint8_t>& buffer) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_abandon) return;
  }
  m_poster.Post(msgId, buffer);
}

// Order of messages: "started", the events of the roots, the final statistics, then "stopped" or
// "finished" as the last one.
void ScanSimulation::Run() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_threadStarted = true;
    // The thread works on its own copy, which it can read without the lock; later changes reach it
    // only through Checkpoint.
    m_options = m_settings;
  }
  m_threadState.notify_all();
  m_stats = ScanStatistics();
  m_begun = 0;
  m_paused = false;
  m_startTime = std::chrono::steady_clock::now();
  m_nextStatistics = m_startTime + std::chrono::milliseconds(m_options.statisticsIntervalMs);

  PostTaskEvent(SCAN_EV_TASK_STARTED);
  std::string root;
  while (Checkpoint() && NextRoot(root)) ScanRoot(root);

  bool stopped = StopAsked();
  PostStatistics(SCAN_STAT_FINAL);
  PostTaskEvent(stopped ? SCAN_EV_TASK_STOPPED : SCAN_EV_TASK_FINISHED);
  std::lock_guard<std::mutex> hold(m_lock);
  // Both flags change under one lock, so a Start that finds m_running false never waits long in
  // Join. Notifying with the lock held keeps a waiter from going on before the call is done.
  m_running = false;
  m_threadDone = true;
  m_threadState.notify_all();
}

// Leaving the queue and entering m_rootsBegun happen under one lock, so a Reload in between cannot
// miss the root and queue it again.
bool ScanSimulation::NextRoot(std::string& root) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_rootQueue.empty()) return false;
  root = m_rootQueue.front();
  m_rootQueue.pop_front();
  m_rootsBegun.insert(root);
  return true;
}

void ScanSimulation::ScanRoot(const std::string& root) {
  m_root = fs::u8path(root);
  fs::path exclude;
  if (!m_options.quarantineDir.empty()) exclude = fs::u8path(m_options.quarantineDir);
  if (InsideFolder(m_root, exclude)) {
    // The quarantine holds what earlier scans found: it is never scanned.
    ++m_stats.notProcessed;
    PostObjectEvent(SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_FOLDER, PathText(m_root), true, 0,
                    u"the quarantine folder is not scanned");
    return;
  }
  // Built once for each root from the options of that moment, so filters changed by a reload apply
  // from the next root on.
  WalkRules rules;
  std::string error;
  if (!MakeWalkRules(m_options, rules, error)) {
    // Start and Reload refuse such settings; should one slip through, the
    // root is reported rather than walked without its filters.
    ++m_stats.errors;
    PostObjectEvent(SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FOLDER, PathText(m_root), true, 0,
                    Utf8ToUtf16("bad filter expression " + error));
    return;
  }
  FolderWalk walk(m_root, rules);
  WalkEntry entry;
  while (walk.Next(entry)) {
    if (!ScanEntry(entry)) return;
    if (!Checkpoint()) return;
  }
}

// False when a stop was asked while the entry was being scanned.
bool ScanSimulation::ScanEntry(const WalkEntry& entry) {
  // Entries that are not files get a single event and leave m_begun as it is, so that event
  // carries the number of the last file begun.
  const std::u16string text = PathText(entry.path);
  switch (entry.kind) {
    case WalkEntry::File:
      return ScanFile(entry.path);
    case WalkEntry::Link:
      ++m_stats.notProcessed;
      PostObjectEvent(SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_LINK, text, true, 0,
                      u"symbolic link not followed");
      return true;
    case WalkEntry::Other:
      ++m_stats.notProcessed;
      PostObjectEvent(SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_OTHER, text, true, 0,
                      u"not a regular file");
      return true;
    case WalkEntry::FolderError:
      ++m_stats.errors;
      PostObjectEvent(SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FOLDER, text, true,
                      uint32_t(entry.error.value()), ReasonText("cannot list folder", entry.error));
      return true;
    case WalkEntry::Missing:
      ++m_stats.errors;
      PostObjectEvent(SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FILE, text, true,
                      uint32_t(entry.error.value()), ReasonText("cannot examine", entry.error));
      return true;
    case WalkEntry::Skipped:
      ++m_stats.notProcessed;
      PostObjectEvent(SCAN_EV_NOT_PROCESSED, entry.folder ? SCAN_OBJECT_FOLDER : SCAN_OBJECT_FILE,
                      text, true, 0, Utf8ToUtf16(entry.reason));
      return true;
  }
  // Reached only by a kind not listed above, which passes without an event.
  return true;
}

// Reads the file in blocks and posts one start event, then one outcome, unless a stop comes in
// between. Returns true after errors too, so that the walk goes on; false means only that a stop
// was asked.
bool ScanSimulation::ScanFile(const fs::path& path) {
  const std::u16string text = PathText(path);
  ++m_begun;
  PostObjectEvent(SCAN_EV_START_SCAN_OBJECT, SCAN_OBJECT_FILE, text);
  if (!Checkpoint()) return false;

  errno = 0;
  FILE* file = OpenFileForScan(path);
  if (file == nullptr) {
    // Saved at once, since the file system calls below may change errno.
    int err = errno;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) err = ENOENT;
    // Keeps a failed open from being reported with error code 0.
    if (err == 0) err = EACCES;
    std::error_code reason(err, std::generic_category());
    ++m_stats.errors;
    PostObjectEvent(SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FILE, text, true, uint32_t(err),
                    ReasonText("cannot open file", reason));
    return true;
  }

  uint8_t head[SIGNATURE_HEAD_SIZE];
  // Counts the valid bytes of head, which is not initialised: a file shorter than the array fills
  // only part of it.
  size_t headSize = 0;
  uint64_t size = 0;
  int readError = 0;
  bool cut = false;  // the scan size limit stopped the reading before the end
  // Taken once for the whole file. A reload at the checkpoint inside the loop could otherwise
  // lower the limit below size, and the unsigned limit - size would wrap round.
  const uint64_t limit = m_options.maxScanSize;
  std::vector<uint8_t> block(kReadBlock);
  for (;;) {
    size_t want = block.size();
    // With a limit of 100000 the reads ask for 65536 and then 34464 bytes, after which want is 0.
    if (limit != 0 && limit - size < want) want = size_t(limit - size);
    if (want == 0) {
      // Tries one byte past the limit, so a file of exactly the limit's length counts as read
      // whole.
      cut = fgetc(file) != EOF;
      break;
    }
    errno = 0;
    const size_t got = fread(block.data(), 1, want, file);
    for (size_t i = 0; i < got && headSize < sizeof head; ++i) head[headSize++] = block[i];
    size += got;
    // Added block by block, so statistics posted during a large file show progress; the bytes stay
    // counted if a later read fails.
    m_stats.bytes += got;
    if (ferror(file)) {
      readError = errno != 0 ? errno : EIO;
      break;
    }
    // A short read without an error is the end of the file. A file of exactly 65536 bytes takes a
    // second read, which returns 0.
    if (got < want) break;
    if (!Checkpoint()) {
      fclose(file);
      return false;
    }
  }
  // Which file was read: an action later acts on this one only.
  const FileIdentity identity = IdentifyOpenFile(file);
  fclose(file);
  if (readError != 0) {
    std::error_code reason(readError, std::generic_category());
    ++m_stats.errors;
    PostObjectEvent(SCAN_EV_PROCESSING_ERROR, SCAN_OBJECT_FILE, text, true, uint32_t(readError),
                    ReasonText("cannot read file", reason));
    return true;
  }
  // A match counts even when the reading was cut short; size is then the number of bytes read, not
  // the file's length.
  const ScanSignature* found = MatchSignature(head, headSize, size);
  if (found == nullptr && cut) {
    // Only a part was scanned: the file is not called clean.
    ++m_stats.notProcessed;
    PostObjectEvent(SCAN_EV_NOT_PROCESSED, SCAN_OBJECT_FILE, text, true, 0,
                    Utf8ToUtf16("scanned only the first " + std::to_string(limit) +
                                " bytes (the scan size limit)"));
    Delay(m_options.objectDelayMs);
    return true;
  }
  ++m_stats.objects;
  if (found == nullptr) {
    PostObjectEvent(SCAN_EV_OK, SCAN_OBJECT_FILE, text);
  } else {
    ++m_stats.infected;
    PostObjectEvent(SCAN_EV_INFECTED, SCAN_OBJECT_FILE, text, true, found->id,
                    Utf8ToUtf16(found->name));
    ScannedFile place = PlaceOfScannedFile(m_root, path);
    place.identity = identity;
    if (!HandleDetection(place, text, found->id, found->name)) return false;
  }
  Delay(m_options.objectDelayMs);
  return true;
}

// Asks what to do with a detection and does it. False when a stop was asked.
bool ScanSimulation::HandleDetection(const ScannedFile& place, const std::u16string& text,
                                     uint32_t signatureId, const char* name) {
  ScanQuestion question;
  question.question = SCAN_QUESTION_DISINFECT;
  question.objectNumber = m_begun;
  question.path = text;
  question.detection = Utf8ToUtf16(name);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_abandon) return false;
  }
  // Blocks until the user has answered. The lock is not held, so a stop can arrive meanwhile and
  // is looked for afterwards.
  std::vector<uint8_t> content = m_poster.Ask(SCAN_MSG_ASK_DISINFECT, EncodeScanQuestion(question));
  uint32_t action = DecodeScanAnswer(content.data(), content.size());
  // Skip ends the matter here. Any other answer leads on to the delete question, and "disinfect"
  // first posts that it was not done.
  if (action == SCAN_ACTION_SKIP) return !StopAsked();
  if (action == SCAN_ACTION_DISINFECT) {
    PostObjectEvent(SCAN_EV_NOT_DISINFECTED, SCAN_OBJECT_FILE, text, true, signatureId,
                    question.detection);
  }
  if (StopAsked()) return false;

  // The test file cannot be disinfected: ask whether to delete it instead.
  question.question = SCAN_QUESTION_DELETE;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_abandon) return false;
  }
  content = m_poster.Ask(SCAN_MSG_ASK_DELETE, EncodeScanQuestion(question));
  action = DecodeScanAnswer(content.data(), content.size());
  // An action chosen here is carried out even if a stop came while the question was open; the stop
  // takes effect after it. Other answers leave the file alone.
  if (action == SCAN_ACTION_DELETE) Delete(place, text);
  if (action == SCAN_ACTION_QUARANTINE) Quarantine(place, text);
  return !StopAsked();
}

// The summary and the events say "deleted" or "quarantined" only when the
// file that was read is gone from its place (see ObjectActions.h).
void ScanSimulation::Delete(const ScannedFile& place, const std::u16string& text) {
  const ActionResult result = DeleteScannedFile(place);
  if (result.done) {
    ++m_stats.deleted;
    PostObjectEvent(SCAN_EV_DELETED, SCAN_OBJECT_FILE, text);
    return;
  }
  PostObjectEvent(SCAN_EV_CANT_BE_DELETED, SCAN_OBJECT_FILE, text, true, uint32_t(result.error),
                  Utf8ToUtf16(result.reason));
}

void ScanSimulation::Quarantine(const ScannedFile& place, const std::u16string& text) {
  const ActionResult result = QuarantineScannedFile(place, fs::u8path(m_options.quarantineDir));
  if (result.done) {
    ++m_stats.quarantined;
    // The detail text is the file's new place, not a reason as in the failure event.
    PostObjectEvent(SCAN_EV_QUARANTINED, SCAN_OBJECT_FILE, text, true, 0, PathText(result.movedTo));
    return;
  }
  PostObjectEvent(SCAN_EV_NOT_QUARANTINED, SCAN_OBJECT_FILE, text, true, uint32_t(result.error),
                  Utf8ToUtf16(result.reason));
}

// Called by the scan thread without m_lock, because the posting done here takes that lock in Send.
bool ScanSimulation::Checkpoint() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_reloadPending) {
      // Everything but the roots is copied, as Reload has already put those in the queue. A reload
      // made during a pause waits for the first checkpoint after it.
      m_reloadPending = false;
      m_options.flags = m_pendingSettings.flags;
      m_options.objectDelayMs = m_pendingSettings.objectDelayMs;
      m_options.statisticsIntervalMs = m_pendingSettings.statisticsIntervalMs;
      m_options.quarantineDir = m_pendingSettings.quarantineDir;
      m_options.excludes = m_pendingSettings.excludes;
      m_options.excludeFolders = m_pendingSettings.excludeFolders;
      m_options.includes = m_pendingSettings.includes;
      m_options.maxFileSize = m_pendingSettings.maxFileSize;
      m_options.maxScanSize = m_pendingSettings.maxScanSize;
      m_options.walkFlags = m_pendingSettings.walkFlags;
    }
  }
  PostStatisticsIfDue();
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_stopRequested) return false;
  // A pause withdrawn before the thread gets here leaves no trace: neither "paused" nor "resumed"
  // is posted.
  if (!m_pauseRequested) return true;

  m_paused = true;
  hold.unlock();
  PostTaskEvent(SCAN_EV_TASK_PAUSED);
  hold.lock();
  while (m_pauseRequested && !m_stopRequested) {
    // Wakes for the next statistics as well as for a request, so statistics go on during a pause,
    // marked by m_paused. The loop tests the requests again after each wake.
    m_wake.wait_until(hold, m_nextStatistics);
    hold.unlock();
    PostStatisticsIfDue();
    hold.lock();
  }
  m_paused = false;
  // A stop during a pause posts no "resumed"; the next task event is "stopped".
  if (m_stopRequested) return false;
  hold.unlock();
  PostTaskEvent(SCAN_EV_TASK_RESUMED);
  return !StopAsked();
}

void ScanSimulation::Delay(uint32_t ms) {
  if (ms == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> hold(m_lock);
  // A pause request ends the delay early, and the rest is not made up after the resume. The
  // caller's next Checkpoint then takes the pause or stop.
  while (!m_stopRequested && !m_pauseRequested && std::chrono::steady_clock::now() < until) {
    // With a delay of 250 ms, an interval of 100 and the next statistics due in 40, it wakes at
    // about 40, 140, 240 and 250 ms.
    m_wake.wait_until(hold, std::min(until, m_nextStatistics));
    hold.unlock();
    PostStatisticsIfDue();
    hold.lock();
  }
}

void ScanSimulation::PostStatisticsIfDue() {
  if (std::chrono::steady_clock::now() < m_nextStatistics) return;
  PostStatistics(0);
}

void ScanSimulation::PostStatistics(uint32_t extraFlags) {
  const auto now = std::chrono::steady_clock::now();
  // Counted from now rather than from the missed time, so a slow receiver causes no burst of
  // overdue statistics. Decoding turns an interval of 0 into 100; with 0 the wait in a pause would
  // post without a break.
  m_nextStatistics = now + std::chrono::milliseconds(m_options.statisticsIntervalMs);
  ScanStatistics stats = m_stats;
  // Includes time spent paused or waiting for answers, and wraps after about 49.7 days, at 2^32
  // ms.
  stats.elapsedMs =
      uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_startTime).count());
  stats.flags = (m_paused ? uint32_t(SCAN_STAT_PAUSED) : 0u) | extraFlags;
  Send(SCAN_MSG_STATISTICS, EncodeScanStatistics(stats));
}

void ScanSimulation::PostTaskEvent(uint32_t code) {
  ScanEventRecord event;
  event.code = code;
  event.param1 = m_begun;
  event.param2 = m_stats.infected;
  Send(SCAN_MSG_EVENT, EncodeScanEvent(event));
}

// Builds the items in a fixed order: the object, the event code again, then the detail if asked
// for. An infected file gives its path, SCAN_EV_INFECTED, and the signature's id with its name.
// The counters are read at the call, so callers raise them first.
void ScanSimulation::PostObjectEvent(uint32_t code, uint32_t kind, const std::u16string& path,
                                     bool detail, uint32_t detailValue,
                                     const std::u16string& detailText) {
  ScanEventRecord event;
  event.code = code;
  event.param1 = m_begun;
  event.param2 = m_stats.infected;
  ScanEventItem object;
  object.tag = SCAN_ITEM_OBJECT;
  object.value = kind;
  object.hasText = true;
  object.text = path;
  event.items.push_back(object);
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
