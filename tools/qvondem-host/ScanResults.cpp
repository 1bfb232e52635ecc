#include "tools/qvondem-host/ScanResults.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <utility>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "protocol/ScanText.h"
#include "protocol/ThreatTable.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/Json.h"
#include "tools/qvondem-host/SafeText.h"
#include "tools/qvondem-host/WalkOrder.h"

namespace {

// An item that is absent or has no text gives an empty string, so callers need not check how many
// items an event carries.
std::u16string ItemText(const ScanEventRecord& event, size_t index) {
  return event.items.size() > index && event.items[index].hasText ? event.items[index].text
                                                                  : std::u16string();
}

const char* ActionOf(uint32_t code) {
  switch (code) {
    case SCAN_EV_DELETED: return "deleted";
    case SCAN_EV_QUARANTINED: return "quarantined";
    case SCAN_EV_CANT_BE_DELETED: return "delete failed";
    case SCAN_EV_NOT_QUARANTINED: return "quarantine failed";
    case SCAN_EV_BACKUPPED: return "copied";
    case SCAN_EV_NOT_BACKUPPED: return "copy failed";
    default: return nullptr;
  }
}

// The size of the regular file a name given as UTF-16 names, not following a
// link; false when it is none (gone, a link, a device) or cannot be read.
bool RegularFileSize(const std::u16string& name, uint64_t& size) {
  if (name.empty()) return false;
#ifdef _WIN32
  const std::filesystem::path path(std::wstring(name.begin(), name.end()));
#else
  const std::filesystem::path path(NameBytes(name));
#endif
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const uintmax_t bytes = std::filesystem::file_size(path, ec);
  if (ec) return false;
  size = uint64_t(bytes);
  return true;
}

}  // namespace

void ScanResults::Event(uint32_t code, const ScanEventRecord& event) {
  const std::u16string path = ItemText(event, 0);
  const ScanEventKind kind = ScanEventKindOf(code);
  // A detection's file is where the scan found it while its event is handled
  // (an action on it comes after): its size now is the size scanned.
  uint64_t size = 0;
  const bool sizeKnown = kind == ScanEventKind::Detection && event.items.size() > 0 &&
                         event.items[0].value == SCAN_OBJECT_FILE && RegularFileSize(path, size);
  std::lock_guard<std::mutex> hold(m_lock);
  if (kind == ScanEventKind::Detection) {
    Detection detection;
    detection.path = path;
    detection.sizeKnown = sizeKnown;
    detection.size = size;
    detection.name = ItemText(event, 2);
    detection.event = code;
    detection.object = event.param1;
    m_detections.push_back(detection);
  } else if (kind == ScanEventKind::Error) {
    m_errors.push_back(ScanError{path, ItemText(event, 2)});
  } else if (kind == ScanEventKind::NotProcessed) {
    // What the user's expressions left out is no object the scan failed to
    // process: it is named on the console only.
    if (!IsExcludedEvent(code, event)) m_skipped.push_back(ScanError{path, ItemText(event, 2)});
  } else if (const char* action = ActionOf(code)) {
    // What became of the object: of each of its detections (several with
    // --all-match), not of another scan of the same path.
    for (Detection& detection : m_detections) {
      if (detection.path == path && detection.object == event.param1) detection.action = action;
    }
  }
}

std::vector<ScanError> ScanResults::Skipped() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_skipped;
}

std::vector<Detection> ScanResults::Detections() const {
  std::lock_guard<std::mutex> hold(m_lock);
  // The copy is made before the lock is released, so the caller can iterate while Event goes on
  // adding.
  return m_detections;
}

std::vector<ScanError> ScanResults::Errors() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_errors;
}

std::string IsoTime(std::chrono::system_clock::time_point time) {
  // The count since the epoch is split into whole seconds for the calendar fields and a remainder
  // for the fraction: 1500 ms gives 1 s and 500, printed as 1970-01-01T00:00:01.500Z.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const time_t seconds = time_t(ms / 1000);
  struct tm utc;
#ifdef _WIN32
  // The two platform calls take their arguments in opposite order. Both fill the caller's struct
  // instead of a shared static one.
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  // Seven ints of at most 11 characters plus seven separators make 84, so even odd field values
  // fit.
  char text[96];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
  return text;
}

std::string UriPath(const std::u16string& path) {
  std::string bytes = NameBytes(path);
#ifdef _WIN32
  // A separator on Windows, as '/' is; a drive's ':' ("C:") stays as it is.
  for (char& c : bytes) {
    if (c == '\\') c = '/';
  }
  const size_t drive = bytes.size() >= 2 && bytes[1] == ':' ? 1 : std::string::npos;
#else
  // On POSIX '\' is a byte of a name like any other, and ':' could read as a scheme.
  const size_t drive = std::string::npos;
#endif
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri;
  uri.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || c == '/' || i == drive) {
      uri += char(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::string FileUri(const std::u16string& path) {
  const std::string encoded = UriPath(path);
  // "C:/x" becomes "file:///C:/x"
  return (encoded.empty() || encoded[0] != '/' ? "file:///" : "file://") + encoded;
}

// The database's version and build time, null where it has none.
nlohmann::json DatabaseVersionJson(const RunInfo& run) {
  using nlohmann::json;
  return run.databaseVersion != 0 ? json(run.databaseVersion) : json();
}
nlohmann::json DatabaseTimeJson(const RunInfo& run) {
  using nlohmann::json;
  if (run.databaseTime <= 0) return json();
  return json(IsoTime(std::chrono::system_clock::time_point(std::chrono::seconds(run.databaseTime))));
}

namespace {

bool IsStandardInput(const RunInfo& run, const std::u16string& path) {
  return run.standardInput && path == u"" SCAN_STANDARD_INPUT_NAME;
}

// Names are handled as UTF-16 text here, never converted to a system path:
// a name may carry bytes that are not UTF-8 (as lone surrogates).
const bool kWindowsNames = std::filesystem::path::preferred_separator == '\\';

bool IsSeparator(char16_t c) { return c == u'/' || (kWindowsNames && c == u'\\'); }

bool IsAbsoluteName(const std::u16string& path) {
  if (!path.empty() && IsSeparator(path[0])) return true;
  return kWindowsNames && path.size() >= 2 && path[1] == u':';
}

// "a/./b/../c" is "a/c"; ".." above a relative start stays.
std::u16string LexicallyNormal(const std::u16string& path) {
  std::u16string prefix;
  size_t at = 0;
  if (kWindowsNames && path.size() >= 2 && path[1] == u':') {
    prefix = path.substr(0, 2);
    at = 2;
  }
  if (at < path.size() && IsSeparator(path[at])) prefix += char16_t(std::filesystem::path::preferred_separator);
  std::vector<std::u16string> parts;
  while (at <= path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::u16string part = path.substr(at, end - at);
    if (part == u"..") {
      if (!parts.empty() && parts.back() != u"..") {
        parts.pop_back();
      } else if (prefix.empty()) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::u16string normal = prefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) normal += char16_t(std::filesystem::path::preferred_separator);
    normal += parts[i];
  }
  return normal.empty() ? u"." : normal;
}

// The absolute form of a name as given, lexically normal; empty for stdin.
std::u16string AbsoluteOf(const RunInfo& run, const std::u16string& path) {
  if (IsStandardInput(run, path)) return std::u16string();
  if (IsAbsoluteName(path) || run.workingFolder.empty()) return LexicallyNormal(path);
  return LexicallyNormal(NameBytesToUtf16(run.workingFolder) + u"/" + path);
}

template <class Item>
std::vector<Item> InWalkOrder(const RunInfo& run, std::vector<Item> items) {
  // A stable sort keeps the arrival order of equal keys (several detections
  // of one file).
  const WalkOrder order(run.roots, run.standardInput);
  std::vector<std::pair<WalkKey, Item>> keyed;
  keyed.reserve(items.size());
  for (Item& item : items) keyed.emplace_back(order.KeyOf(item.path), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Item> sorted;
  sorted.reserve(keyed.size());
  for (auto& k : keyed) sorted.push_back(std::move(k.second));
  return sorted;
}

nlohmann::json AbsoluteJson(const RunInfo& run, const std::u16string& path) {
  if (IsStandardInput(run, path)) return nlohmann::json();
  return NameJson(AbsoluteOf(run, path));
}

// A SARIF artifact location: a name below the folder the scan was started in
// is a URI relative to SRCROOT; any other is an absolute file URI; stdin has
// none.
nlohmann::json ArtifactLocation(const RunInfo& run, const std::u16string& path) {
  using nlohmann::json;
  const std::u16string normal = LexicallyNormal(path);
  const bool below = !IsAbsoluteName(path) && !run.workingFolder.empty() && normal != u"." &&
                     normal.compare(0, 2, u"..") != 0;
  if (below) return {{"uri", UriPath(normal)}, {"uriBaseId", "SRCROOT"}};
  return {{"uri", FileUri(AbsoluteOf(run, path))}};
}

nlohmann::json Locations(const RunInfo& run, const std::u16string& path) {
  using nlohmann::json;
  if (IsStandardInput(run, path)) return json::array();
  return json::array({{{"physicalLocation", {{"artifactLocation", ArtifactLocation(run, path)}}}}});
}

// A detection is in the file as a whole: its location is the file, with the
// region a binary file's whole content is in SARIF, byte 0 for the file's
// length. A file whose size is not known (gone when the detection came)
// keeps a location without a region, which also means the whole file.
nlohmann::json DetectionLocations(const RunInfo& run, const Detection& d) {
  nlohmann::json locations = Locations(run, d.path);
  if (d.sizeKnown && !locations.empty()) {
    locations[0]["physicalLocation"]["region"] = {{"byteOffset", 0}, {"byteLength", d.size}};
  }
  return locations;
}

}  // namespace

nlohmann::json ResultsJson(const RunInfo& run, const ScanResults& results) {
  using nlohmann::json;
  json engine = {{"name", run.engineName.empty() ? json() : json(run.engineName)},
                 {"version", run.engineVersion.empty() ? json() : json(run.engineVersion)},
                 {"signatures", run.signaturesKnown ? json(run.signatures) : json()},
                 {"databaseVersion", DatabaseVersionJson(run)},
                 {"databaseBuilt", DatabaseTimeJson(run)},
                 {"scanThreads", run.scanThreads != 0 ? json(run.scanThreads) : json()}};
  json detections = json::array();
  for (const Detection& d : InWalkOrder(run, results.Detections())) {
    detections.push_back({{"path", NameJson(d.path)},
                          {"absolutePath", AbsoluteJson(run, d.path)},
                          {"name", NameJson(d.name)},
                          {"event", EventCodeName(d.event)},
                          {"action", d.action}});
  }
  json errors = json::array();
  for (const ScanError& e : InWalkOrder(run, results.Errors())) {
    errors.push_back({{"path", NameJson(e.path)},
                      {"absolutePath", AbsoluteJson(run, e.path)},
                      {"reason", NameJson(e.reason)}});
  }
  json skipped = json::array();
  for (const ScanError& s : InWalkOrder(run, results.Skipped())) {
    skipped.push_back({{"path", NameJson(s.path)},
                       {"absolutePath", AbsoluteJson(run, s.path)},
                       {"reason", NameJson(s.reason)}});
  }
  json document = {
      {"tool", {{"name", "qvondem-host"}, {"version", run.toolVersion}}},
      {"engine", engine},
      {"start", IsoTime(run.start)},
      {"end", IsoTime(run.end)},
      {"status", run.status},
      {"exitCode", run.exitCode},
      {"summary",
       {{"scanned", run.scanned},
        {"fromCache", run.fromCache},
        {"found", run.found},
        {"errors", run.errors},
        {"notProcessed", run.notProcessed},
        {"deleted", run.deleted},
        {"quarantined", run.quarantined},
        {"actionsFailed", run.actionsFailed},
        {"bytes", run.bytes},
        {"seconds", run.seconds}}},
      {"detections", detections},
      {"errors", errors},
      {"skipped", skipped},
  };
  if (!run.abortReason.empty()) document["abortReason"] = run.abortReason;
  return document;
}

nlohmann::json ResultsSarif(const RunInfo& run, const ScanResults& results) {
  using nlohmann::json;
  // One rule per detection name, in the order the names were first met.
  std::vector<Detection> detections = InWalkOrder(run, results.Detections());
  std::map<std::string, size_t> ruleIndex;
  json rules = json::array();
  json sarifResults = json::array();
  for (const Detection& d : detections) {
    const std::string name = SafeText(d.name).empty() ? "unnamed detection" : SafeText(d.name);
    auto found = ruleIndex.find(name);
    if (found == ruleIndex.end()) {
      found = ruleIndex.emplace(name, rules.size()).first;
      rules.push_back(
          {{"id", name},
           {"shortDescription", {{"text", "Detection " + name}}},
           {"fullDescription",
            {{"text", "The scan engine's signature " + name + " matched the content of the file."}}},
           {"help",
            {{"text", "The file holds what the signature " + name +
                          " names: malware, or a test file made to be found. Check where the file came "
                          "from; remove it (qvondem-host scan --remove) or move it aside (--move=DIR) "
                          "unless it is there on purpose."}}},
           {"defaultConfiguration", {{"level", "error"}}}});
    }
    std::string message = SafeText(d.path) + ": " + name + " found";
    if (d.action != "none") message += " (" + d.action + ")";
    sarifResults.push_back(
        {{"ruleId", name},
         {"ruleIndex", found->second},
         {"level", "error"},
         {"kind", "fail"},
         {"message", {{"text", message}}},
         {"locations", DetectionLocations(run, d)},
         {"properties", {{"event", EventCodeName(d.event)}, {"action", d.action}}}});
  }
  json notifications = json::array();
  for (const ScanError& e : InWalkOrder(run, results.Errors())) {
    notifications.push_back(
        {{"level", "error"},
         {"message", {{"text", SafeText(e.path) + ": " + SafeText(e.reason)}}},
         {"locations", Locations(run, e.path)}});
  }
  json invocation = {{"executionSuccessful", run.status == "complete" && !run.failed},
                     {"startTimeUtc", IsoTime(run.start)},
                     {"endTimeUtc", IsoTime(run.end)},
                     {"exitCode", run.exitCode},
                     {"toolExecutionNotifications", notifications}};
  if (!run.abortReason.empty()) invocation["exitCodeDescription"] = run.abortReason;
  json driver = {{"name", "qvondem-host"}, {"version", run.toolVersion}, {"rules", rules}};
  if (!run.homePage.empty()) driver["informationUri"] = run.homePage;
  json tool = {{"driver", driver}};
  // The engine that scanned, with its signature database.
  if (!run.engineName.empty()) {
    json engine = {{"name", run.engineName},
                   {"properties",
                    {{"signatures", run.signaturesKnown ? json(run.signatures) : json()},
                     {"databaseVersion", DatabaseVersionJson(run)},
                     {"databaseBuilt", DatabaseTimeJson(run)}}}};
    if (!run.engineVersion.empty()) engine["version"] = run.engineVersion;
    tool["extensions"] = json::array({engine});
  }
  json runJson = {{"tool", tool},
                  {"originalUriBaseIds",
                   {{"SRCROOT", {{"uri", FileUri(NameBytesToUtf16(run.workingFolder)) + "/"}}}}},
                  {"invocations", json::array({invocation})},
                  {"results", sarifResults}};
  return {{"$schema", "https://json.schemastore.org/sarif-2.1.0.json"},
          {"version", "2.1.0"},
          {"runs", json::array({runJson})}};
}
