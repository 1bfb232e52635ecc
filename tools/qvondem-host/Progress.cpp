#include "tools/qvondem-host/Progress.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include "scanner/FolderWalk.h"
#include "protocol/ScanSettings.h"

namespace fs = std::filesystem;

namespace {

// The byte length of the UTF-8 sequence that starts with `lead`.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation or invalid byte counts as one character, so the loop in Characters always
  // moves on.
  return 1;
}

// The characters of a UTF-8 text, each as its bytes.
std::vector<std::string> Characters(const std::string& utf8) {
  std::vector<std::string> out;
  for (size_t i = 0; i < utf8.size();) {
    size_t n = SequenceLength(static_cast<unsigned char>(utf8[i]));
    // A sequence cut off by the end of the text is taken as far as it goes.
    if (i + n > utf8.size()) n = utf8.size() - i;
    out.push_back(utf8.substr(i, n));
    i += n;
  }
  return out;
}

// An estimate on the wide side: any multi-byte character counts as two columns, even a narrow one
// such as an accented letter, so a line is rather cut too short than wrapped.
size_t Columns(const std::string& character) { return character.size() == 1 ? 1 : 2; }

std::string Duration(double seconds) {
  if (seconds < 0) seconds = 0;
  // Rounded to the nearest second: 59.6 gives "1:00", and 3725 gives "1:02:05".
  const unsigned long long s = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  } else {
    snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
  }
  return text;
}

std::string Rate(double value, const char* unit) {
  char text[48];
  snprintf(text, sizeof text, value >= 100 ? "%.0f %s" : "%.1f %s", value, unit);
  return text;
}

}  // namespace

size_t TextColumns(const std::string& utf8) {
  size_t columns = 0;
  for (const std::string& c : Characters(utf8)) columns += Columns(c);
  return columns;
}

std::string ShortenMiddle(const std::string& utf8, size_t columns) {
  if (TextColumns(utf8) <= columns) return utf8;
  // Five columns are the least that leave one for each end beside the dots.
  if (columns < 5) return std::string();
  const std::vector<std::string> chars = Characters(utf8);
  const size_t room = columns - 3;  // "..."
  const size_t headRoom = room / 2;
  // The tail gets the odd column. "/data/archive.zip" in 11 columns leaves 8 for text, 4 at each
  // end: "/dat" + "..." + ".zip". A two-column character that does not fit ends its side early.
  const size_t tailRoom = room - headRoom;
  std::string head, tail;
  size_t used = 0;
  for (size_t i = 0; i < chars.size() && used + Columns(chars[i]) <= headRoom; ++i) {
    head += chars[i];
    used += Columns(chars[i]);
  }
  used = 0;
  for (size_t i = chars.size(); i > 0 && used + Columns(chars[i - 1]) <= tailRoom; --i) {
    tail.insert(0, chars[i - 1]);
    used += Columns(chars[i - 1]);
  }
  return head + "..." + tail;
}

std::string FormatProgress(const ProgressView& view, size_t width) {
  if (width < 2) return std::string();
  const size_t room = width - 1;  // the last column is never written: no wrap
  // The parts, most important first; parts that do not fit are left out
  // from the end, and the path takes what is left.
  std::vector<std::string> parts;
  if (view.totalKnown) {
    const uint64_t total = view.total < view.done ? view.done : view.total;
    const unsigned percent = total == 0 ? 100u : unsigned(view.done * 100 / total);
    char text[64];
    snprintf(text, sizeof text, "[%3u%%] %llu/%llu", percent, static_cast<unsigned long long>(view.done),
             static_cast<unsigned long long>(total));
    parts.push_back(text);
  } else {
    parts.push_back(std::to_string(view.done) + " objects");
  }
  if (view.paused) {
    parts.push_back(view.pausedSeconds >= 1 ? "paused (r resumes) for " + Duration(view.pausedSeconds)
                                            : std::string("paused (r resumes)"));
  } else if (view.totalKnown && view.seconds > 0 && view.done > 0) {
    // By bytes when the sizes are known, else by objects; over the smoothed
    // rate when there is one, else over the average so far.
    const double bytesPerSecond = view.rateKnown ? view.bytesPerSecond : double(view.bytes) / view.seconds;
    const double objectsPerSecond = view.rateKnown ? view.objectsPerSecond : double(view.done) / view.seconds;
    const uint64_t bytesLeft = view.totalBytes > view.bytes ? view.totalBytes - view.bytes : 0;
    const uint64_t objectsLeft = view.total > view.done ? view.total - view.done : 0;
    double left = -1;
    if (view.totalBytes > 0 && view.bytes > 0 && bytesPerSecond > 0) {
      left = double(bytesLeft) / bytesPerSecond;
    } else if (objectsPerSecond > 0) {
      left = double(objectsLeft) / objectsPerSecond;
    }
    if (left >= 0) parts.push_back("ETA " + Duration(left));
  }
  if (view.seconds > 0) {
    parts.push_back(Rate(double(view.done) / view.seconds, "files/s"));
    parts.push_back(Rate(double(view.bytes) / view.seconds / 1e6, "MB/s"));
  }
  // The time left out of the rates, once there was a pause.
  if (!view.paused && view.pausedSeconds >= 1) parts.push_back("paused " + Duration(view.pausedSeconds));
  std::string line;
  for (const std::string& part : parts) {
    const std::string next = line.empty() ? part : line + "  " + part;
    if (TextColumns(next) > room) break;
    line = next;
  }
  if (!view.path.empty() && TextColumns(line) + 2 + 8 <= room) {
    line += "  " + ShortenMiddle(view.path, room - TextColumns(line) - 2);
  }
  return line;
}

CountingWalk::CountingWalk(const ScanSettings& settings) {
  // The thread gets its own copy, since the caller's settings may be gone while it still runs.
  auto copy = std::make_shared<ScanSettings>(settings);
  m_thread = std::thread([this, copy] { Run(copy->roots, copy.get()); });
}

CountingWalk::~CountingWalk() {
  // Set before the join, which would otherwise wait for the whole walk; Run looks at it before
  // each entry.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

bool CountingWalk::Totals(uint64_t& objects, uint64_t& bytes) const {
  if (!m_done) return false;
  objects = m_objects;
  bytes = m_bytes;
  return true;
}

void CountingWalk::Run(std::vector<std::string> roots, const ScanSettings* settings) {
  WalkRules rules;
  std::string error;
  if (!MakeWalkRules(*settings, rules, error)) return;  // the scan refuses such settings too
  rules.nameExcluded = false;  // what the filters leave out is no object to wait for
  for (const std::string& root : roots) {
    if (root == SCAN_ROOT_STANDARD_INPUT) {
      ++m_objects;  // one object of a size not known ahead
      continue;
    }
    FolderWalk walk(fs::u8path(root), rules);
    WalkEntry entry;
    while (!m_stop && walk.Next(entry)) {
      ++m_objects;
      if (entry.kind == WalkEntry::File) {
        std::error_code ec;
        const uint64_t size = fs::file_size(entry.path, ec);
        if (!ec) {
          const uint64_t limit = settings->maxScanSize;
          m_bytes += limit != 0 && size > limit ? limit : size;
        }
      }
    }
    if (m_stop) return;
  }
  m_done = true;
}

void ScanningTime::Add(uint32_t elapsedMs, bool paused) {
  if (elapsedMs < m_last) elapsedMs = m_last;  // never back in time
  m_last = elapsedMs;
  if (paused && !m_inPause) {
    m_inPause = true;
    m_pauseStart = elapsedMs;
  } else if (!paused && m_inPause) {
    m_inPause = false;
    m_pausedMs += elapsedMs - m_pauseStart;
  }
}

double ScanningTime::PauseSeconds() const {
  return m_inPause ? double(m_last - m_pauseStart) / 1000.0 : 0.0;
}

double ScanningTime::PausedSeconds() const {
  return double(m_pausedMs + (m_inPause ? m_last - m_pauseStart : 0)) / 1000.0;
}

void ScanRate::Add(double seconds, uint64_t done, uint64_t bytes) {
  const double step = seconds - m_seconds;
  if (step <= 0) {
    // Paused, or the same moment again: what was done in no scanning time
    // (between a pause's last statistics and the first after it) is not a
    // rate, and is not carried into the next one either.
    m_done = std::max(m_done, done);
    m_read = std::max(m_read, bytes);
    return;
  }
  // Early on, the average so far weighs more (the step's share of all the
  // time so far): the first rate is the average itself.
  const double weight = std::max(1.0 - std::exp(-step / kRateSeconds), step / seconds);
  const double doneNow = done > m_done ? double(done - m_done) : 0.0;
  const double readNow = bytes > m_read ? double(bytes - m_read) : 0.0;
  m_objects += weight * (doneNow / step - m_objects);
  m_bytes += weight * (readNow / step - m_bytes);
  m_known = true;
  m_seconds = seconds;
  m_done = done;
  m_read = bytes;
}

double ScanningTime::Seconds() const {
  const uint64_t paused = m_pausedMs + (m_inPause ? m_last - m_pauseStart : 0);
  return double(m_last - std::min<uint64_t>(paused, m_last)) / 1000.0;
}
