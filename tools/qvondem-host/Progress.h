// The progress line on a terminal: objects done and, once the counting walk
// ahead of the scan has finished, the total with a percentage and an
// estimate of the time left; files and megabytes per second; the object
// being scanned, shortened in the middle. It always fits the width given.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScanSettings;

struct ProgressView {
  uint64_t done = 0;        // objects the scan has dealt with
  uint64_t bytes = 0;       // bytes it has read
  double seconds = 0;       // since the scan began
  bool totalKnown = false;  // the counting walk has finished
  uint64_t total = 0;       // objects the walk found
  uint64_t totalBytes = 0;  // bytes of the files it found
  bool paused = false;
  // Seconds of the pause in progress when paused, else of every pause so far.
  double pausedSeconds = 0;
  // The smoothed rate (ScanRate) the time left is taken from; without it,
  // the average over `seconds`.
  bool rateKnown = false;
  double objectsPerSecond = 0;
  double bytesPerSecond = 0;
  std::string path;         // the object being scanned, as SafeText shows it
};

// The columns a text takes: one per character, two for any character
// outside ASCII (wide characters take two; over-counting keeps the line short).
size_t TextColumns(const std::string& utf8);
// `utf8` in at most `columns` columns: the middle replaced by "..." when it
// is longer. Empty when even that cannot fit.
std::string ShortenMiddle(const std::string& utf8, size_t columns);

// The scan's time without its pauses, from its statistics in the order they
// come (the scan's clock runs on while it is paused): the rate and the time
// left are over scanning time only.
class ScanningTime {
 public:
  // One statistics message: the scan's elapsed milliseconds and whether it
  // was paused then. A pause is counted from the first paused message to the
  // first one after it that is not.
  void Add(uint32_t elapsedMs, bool paused);
  // Seconds of scanning up to the last message added.
  double Seconds() const;
  // Seconds paused: of the pause in progress, or of every pause so far.
  bool InPause() const { return m_inPause; }
  double PauseSeconds() const;
  double PausedSeconds() const;

 private:
  uint32_t m_last = 0;
  uint64_t m_pausedMs = 0;
  bool m_inPause = false;
  uint32_t m_pauseStart = 0;
};

// The scan's rate, smoothed so that the time left does not jump: each
// statistics message adds what was done since the one before over the
// scanning time it took, weighted as an exponential moving average with a
// time constant of kRateSeconds (a step from one rate to another is two
// thirds of the way there after that long), and at first the average so far.
// Time that is not scanning time (a pause) adds nothing.
class ScanRate {
 public:
  static constexpr double kRateSeconds = 5.0;
  // The scanning seconds so far (ScanningTime), the objects done and the
  // bytes read.
  void Add(double seconds, uint64_t done, uint64_t bytes);
  bool Known() const { return m_known; }
  double ObjectsPerSecond() const { return m_objects; }
  double BytesPerSecond() const { return m_bytes; }

 private:
  bool m_known = false;
  double m_seconds = 0;
  uint64_t m_done = 0;
  uint64_t m_read = 0;
  double m_objects = 0;
  double m_bytes = 0;
};

// The line for a terminal `width` columns wide; it takes fewer than `width`
// columns, so that the terminal never wraps it.
std::string FormatProgress(const ProgressView& view, size_t width);

// Walks the scan's roots on a thread of its own with the scan's own rules and
// counts what the scan will meet: objects (files, links, devices, skipped
// entries, folders that cannot be listed) and the bytes of the files.
class CountingWalk {
 public:
  CountingWalk(const ScanSettings& settings);
  ~CountingWalk();  // stops the walk and waits for its thread
  CountingWalk(const CountingWalk&) = delete;
  CountingWalk& operator=(const CountingWalk&) = delete;

  // True, with the totals, once the walk is over.
  bool Totals(uint64_t& objects, uint64_t& bytes) const;

 private:
  void Run(std::vector<std::string> roots, const ScanSettings* settings);

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  std::atomic<uint64_t> m_objects{0};
  std::atomic<uint64_t> m_bytes{0};
  std::thread m_thread;
};
