// What a scan found, kept for the machine-readable outputs: every detection
// with what became of it, every object that could not be scanned, and the
// run around them. ResultsJson gives the tool's own JSON document (--json),
// ResultsSarif a SARIF 2.1.0 log (--sarif).
#pragma once

#include <stdint.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct ScanEventRecord;

struct Detection {
  std::u16string path;
  std::u16string name;
  uint32_t event = 0;          // the detection's event code (RG_OM_INFECTED, ...)
  uint32_t object = 0;         // the object's number in the scan (the event's first parameter)
  std::string action = "none";  // none, deleted, quarantined, delete failed, quarantine failed
  // The file's size when the detection came (SARIF's whole-file region);
  // not known for standard input, or a name that was no regular file then.
  bool sizeKnown = false;
  uint64_t size = 0;
};

struct ScanError {
  std::u16string path;
  std::u16string reason;
};

// Collects from the events the host receives; safe to call from the
// framework's threads.
class ScanResults {
 public:
  void Event(uint32_t code, const ScanEventRecord& event);
  std::vector<Detection> Detections() const;
  std::vector<ScanError> Errors() const;
  // The objects not processed (links in the tree, limits, devices...), each
  // with its reason.
  std::vector<ScanError> Skipped() const;

 private:
  mutable std::mutex m_lock;
  std::vector<Detection> m_detections;
  std::vector<ScanError> m_errors;
  std::vector<ScanError> m_skipped;
};

struct RunInfo {
  std::string toolVersion;
  std::string homePage;  // an absolute URI, or empty (ToolHomePage)
  // The folder the scan was started in (absolute, UTF-8): relative names are
  // below it. Whether the scan read standard input (its object is "stdin").
  std::string workingFolder;
  bool standardInput = false;
  // The roots as the scan named them, in the order given: the result files
  // list objects root by root, and within a root by their path's names, so
  // that they come in the same order whatever the scan threads did.
  std::vector<std::u16string> roots;
  // The engine as the scan task named it; empty name / count 0 unknown.
  std::string engineName;
  std::string engineVersion;
  bool signaturesKnown = false;
  uint32_t signatures = 0;
  uint32_t databaseVersion = 0;  // 0: the database has none
  uint32_t scanThreads = 0;      // the scan threads that ran; 0: not known
  int64_t databaseTime = 0;      // seconds since 1970 (UTC); 0: not known
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::string status;  // "complete", "aborted" or "failed"
  std::string abortReason;
  int exitCode = 0;
  // Something failed (an object, an action, an output, the scan itself),
  // whatever the exit status says: a detection wins there.
  bool failed = false;
  // The summary's counts.
  uint32_t scanned = 0;
  uint32_t found = 0;
  uint32_t errors = 0;
  uint32_t notProcessed = 0;
  uint32_t deleted = 0;
  uint32_t quarantined = 0;
  uint32_t actionsFailed = 0;
  uint64_t fromCache = 0;  // of `scanned`: counted from the cache, not read
  uint64_t bytes = 0;
  double seconds = 0;
};

// "2026-12-24T12:34:56.789Z"
std::string IsoTime(std::chrono::system_clock::time_point time);
// A path as the path of a URI: its exact bytes, every byte outside RFC 3986's
// unreserved set (letters, digits, "-._~") percent-encoded, "/" kept as the
// separator. On Windows "\" is a separator too (written "/") and a drive's
// ":" stays; on POSIX "\" is part of a name and is encoded, so the URI,
// decoded, names exactly the file. Used for absolute and relative URIs alike.
std::string UriPath(const std::u16string& path);
// A file URI for an absolute path ("file:///C:/x" on Windows).
std::string FileUri(const std::u16string& path);

nlohmann::json ResultsJson(const RunInfo& run, const ScanResults& results);
nlohmann::json ResultsSarif(const RunInfo& run, const ScanResults& results);
