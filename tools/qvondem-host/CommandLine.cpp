#include "tools/qvondem-host/CommandLine.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <cstring>
#include <fstream>
#include <regex>

#include <CLI/CLI.hpp>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "tools/qvondem-host/EventNames.h"
#include "protocol/SettingsBlob.h"

namespace fs = std::filesystem;

namespace {

bool ParseNumber(const std::string& text, uint32_t& value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  value = uint32_t(parsed);
  return true;
}

// Trace levels in use: 1 lifecycle and failures, 5 every message; 0 is off.
const uint32_t kMaxTraceLevel = 5;
// The component tells only zero from non-zero; the tool takes 0 and 1.
const uint32_t kMaxReportLevel = 1;

// Task events 1 to 10 and object events 101 to 134: the codes the scanner
// sends (134 has no name but is an event of the report's filter table).
bool IsKnownEventCode(uint32_t code) {
  return (code >= 1 && code <= 10) || (code >= 101 && code <= 134);
}

// A command line parsed with CLI11, with every value taken as text so that
// the tool's own checks give their own messages. Its errors are turned into
// the tool's one-line reasons.
class Parser {
 public:
  Parser() {
    m_app.set_help_flag();
    m_app.allow_extras();
    // Options begin with "-" on every platform: CLI11 would take a Windows
    // "/name" for an option there, and with it every absolute path of Wine.
    m_app.allow_windows_style_options(false);
    // An option given twice: the last one counts, as it always has.
    m_app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  CLI::Option* Text(const std::string& names, std::string& target) {
    return m_app.add_option(names, target);
  }
  // An option that may be given many times, one value each time.
  CLI::Option* List(const std::string& names, std::vector<std::string>& target) {
    return m_app.add_option(names, target)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  CLI::Option* Flag(const std::string& names, bool& target) { return m_app.add_flag(names, target); }
  void Positionals(const std::string& name, std::vector<std::string>& target) {
    m_app.add_option(name, target);
  }

  bool Parse(const std::vector<std::string>& args, std::string& error) {
    // "--name=" with nothing after it: CLI11 would take the next argument as
    // the value.
    for (const std::string& arg : args) {
      if (arg == "--") break;
      if (arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
          arg.find('=') == arg.size() - 1) {
        error = "option " + arg.substr(0, arg.size() - 1) + " needs a value";
        return false;
      }
    }
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
      m_app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
      // "--report: 1 required TEXT missing"
      std::string what = e.what();
      error = "option " + what.substr(0, what.find(':')) + " needs a value";
      return false;
    } catch (const CLI::ParseError& e) {
      error = e.what();
      return false;
    }
    for (const std::string& extra : m_app.remaining()) {
      if (extra == "--") continue;
      error = "unknown option " + extra;
      return false;
    }
    return true;
  }

 private:
  CLI::App m_app;
};

bool TakeNumber(const CLI::Option* option, const std::string& name, const std::string& text,
                uint32_t& value, std::string& error) {
  if (option->count() == 0) return true;
  if (!ParseNumber(text, value)) {
    error = "option " + name + ": not a number: " + text;
    return false;
  }
  return true;
}

// "--log" of "-l,--log": the name the messages use.
std::string LongName(const std::string& names) {
  const size_t comma = names.rfind(',');
  return comma == std::string::npos ? names : names.substr(comma + 1);
}

bool TakeText(const CLI::Option* option, const std::string& names, const std::string& text,
              std::string& error) {
  const std::string name = LongName(names);
  if (option->count() != 0 && text.empty()) {
    error = "option " + name + " needs a value";
    return false;
  }
  return true;
}

bool CheckExpressions(const char* name, const std::vector<std::string>& texts, std::string& error) {
  for (const std::string& text : texts) {
    try {
      std::regex expression(text, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      error = std::string("option ") + name + ": not a valid regular expression: " + text + " (" +
              e.what() + ")";
      return false;
    }
  }
  return true;
}

// One path a line; a line end may be "\r\n". A last line without its end
// counts; an empty line is refused, as it names nothing, and so is a line
// holding a NUL byte, which no path can hold (the system would see only the
// part before it, a path the list does not name).
bool ReadFileList(const std::string& file, std::vector<std::string>& paths, std::string& error) {
  std::ifstream in(fs::u8path(file), std::ios::binary);
  if (!in) {
    error = "option --file-list: cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      error = "option --file-list: empty line " + std::to_string(number) + " in " + file;
      return false;
    }
    if (line.find('\0') != std::string::npos) {
      error = "option --file-list: line " + std::to_string(number) + " in " + file + " holds a NUL byte";
      return false;
    }
    paths.push_back(line);
  }
  if (in.bad()) {
    error = "option --file-list: cannot read " + file;
    return false;
  }
  return true;
}

}  // namespace

bool ParseSize(const std::string& text, uint64_t& bytes) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  unsigned shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return false;
    }
    if (++i != text.size()) return false;
  }
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions& options,
                      std::string& error) {
  options = ScanOptions();
  Parser parser;
  std::string reportLevel, traceLevel, answer, objectDelay, stopAfter, pauseAfter, timeout;
  std::vector<std::string> forward;
  bool noRecurse = false, recursive = false;
  std::string maxFileSize, maxScanSize, crossFs, fileList;
  parser.Flag("-h,--help", options.help);
  parser.Flag("--version", options.version);
  struct Text {
    const char* name;
    std::string* value;
    CLI::Option* option;
  };
  Text texts[] = {
      {"--report", &options.reportFile, nullptr},
      {"--trace-file", &options.traceFile, nullptr},
      {"--answer", &answer, nullptr},
      {"--quarantine-dir", &options.quarantineDir, nullptr},
      {"--host-log", &options.hostLog, nullptr},
      {"--component", &options.component, nullptr},
      {"-l,--log", &options.logFile, nullptr},
      {"--json", &options.jsonFile, nullptr},
      {"--sarif", &options.sarifFile, nullptr},
      {"--before-action", &options.beforeAction, nullptr},
  };
  for (Text& text : texts) text.option = parser.Text(text.name, *text.value);
  struct Number {
    const char* name;
    std::string text;
    uint32_t* value;
    bool* given;
    CLI::Option* option;
  };
  Number numbers[] = {
      {"--report-level", {}, &options.reportLevel, &options.hasReportLevel, nullptr},
      {"--trace-level", {}, &options.traceLevel, &options.hasTraceLevel, nullptr},
      {"--object-delay-ms", {}, &options.objectDelayMs, nullptr, nullptr},
      {"--stop-after-objects", {}, &options.stopAfterObjects, nullptr, nullptr},
      {"--pause-after-objects", {}, &options.pauseAfterObjects, nullptr, nullptr},
      {"--timeout", {}, &options.timeoutSeconds, nullptr, nullptr},
  };
  for (Number& number : numbers) number.option = parser.Text(number.name, number.text);
  parser.List("--forward", forward);
  parser.Flag("--no-recurse", noRecurse);
  parser.Flag("-r,--recursive", recursive);
  parser.Flag("-i,--infected", options.infectedOnly);
  parser.Flag("--quiet", options.quiet);
  parser.List("--exclude", options.excludes);
  parser.List("--exclude-dir", options.excludeFolders);
  parser.List("--include", options.includes);
  CLI::Option* maxFileSizeOption = parser.Text("--max-filesize", maxFileSize);
  CLI::Option* maxScanSizeOption = parser.Text("--max-scansize", maxScanSize);
  CLI::Option* crossFsOption = parser.Text("--cross-fs", crossFs);
  CLI::Option* fileListOption = parser.Text("-f,--file-list", fileList);
  std::string engine, threads;
  CLI::Option* databaseOption = parser.Text("-d,--database", options.database);
  CLI::Option* engineOption = parser.Text("--engine", engine);
  CLI::Option* threadsOption = parser.Text("--threads", threads);
  parser.Flag("-z,--all-match,--allmatch", options.allMatch);
  parser.Flag("--alert-encrypted", options.alertEncrypted);
  parser.Positionals("PATH", options.paths);

  if (!parser.Parse(args, error)) return false;
  if (options.help || options.version) return true;

  for (const Text& text : texts) {
    if (!TakeText(text.option, text.name, *text.value, error)) return false;
  }
  for (Number& number : numbers) {
    if (!TakeNumber(number.option, number.name, number.text, *number.value, error)) return false;
    if (number.given != nullptr && number.option->count() != 0) *number.given = true;
  }
  // Of --recursive and --no-recurse the last one counts.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--no-recurse") options.recurse = false;
    if (arg == "-r" || arg == "--recursive") options.recurse = true;
  }
  struct Size {
    const char* name;
    const std::string& text;
    uint64_t& bytes;
    const CLI::Option* option;
  };
  const Size sizes[] = {{"--max-filesize", maxFileSize, options.maxFileSize, maxFileSizeOption},
                        {"--max-scansize", maxScanSize, options.maxScanSize, maxScanSizeOption}};
  for (const Size& size : sizes) {
    if (size.option->count() != 0 && !ParseSize(size.text, size.bytes)) {
      error = std::string("option ") + size.name + ": not a size (a number, K, M or G after it): " + size.text;
      return false;
    }
  }
  if (crossFsOption->count() != 0) {
    if (crossFs == "yes") {
      options.crossFileSystems = true;
    } else if (crossFs == "no") {
      options.crossFileSystems = false;
    } else {
      error = "option --cross-fs: expected yes or no, not " + crossFs;
      return false;
    }
  }
  if (!CheckExpressions("--exclude", options.excludes, error) ||
      !CheckExpressions("--exclude-dir", options.excludeFolders, error) ||
      !CheckExpressions("--include", options.includes, error)) {
    return false;
  }
  if (fileListOption->count() != 0) {
    if (fileList.empty()) {
      error = "option --file-list needs a value";
      return false;
    }
    if (!ReadFileList(fileList, options.listedPaths, error)) return false;
  }

  if (!TakeText(databaseOption, "--database", options.database, error)) return false;
  if (engineOption->count() != 0) {
    if (engine == "auto") {
      options.engine = SCAN_ENGINE_AUTO;
    } else if (engine == "libclamav") {
      options.engine = SCAN_ENGINE_CLAMAV;
    } else if (engine == "built-in") {
      options.engine = SCAN_ENGINE_BUILT_IN;
    } else {
      error = "option --engine: expected auto, libclamav or built-in, not " + engine;
      return false;
    }
  }
  if (options.engine == SCAN_ENGINE_BUILT_IN && !options.database.empty()) {
    error = "option --database: the built-in engine takes no signature database";
    return false;
  }
  if (threadsOption->count() != 0 &&
      (!ParseNumber(threads, options.threads) || options.threads == 0 ||
       options.threads > SCAN_MAX_THREADS)) {
    error = "option --threads: expected 1 to " + std::to_string(SCAN_MAX_THREADS) + ", not " + threads;
    return false;
  }

  if (!answer.empty()) {
    if (answer == "skip") {
      options.answer = SCAN_ACTION_SKIP;
    } else if (answer == "delete") {
      options.answer = SCAN_ACTION_DELETE;
    } else if (answer == "quarantine") {
      options.answer = SCAN_ACTION_QUARANTINE;
    } else {
      error = "option --answer: expected skip, delete or quarantine, not " + answer;
      return false;
    }
  }
  for (const std::string& list : forward) {
    if (list.empty()) {
      error = "option --forward needs a value";
      return false;
    }
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      std::string item =
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      uint32_t code = 0;
      if (!ParseEventCode(item, code)) {
        error = "option --forward: not an event code or name: " + item;
        return false;
      }
      if (!IsKnownEventCode(code)) {
        error = "option --forward: unknown event code: " + item;
        return false;
      }
      options.forward.push_back(code);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  if (options.paths.empty() && options.listedPaths.empty()) {
    error = "scan: no PATH given";
    return false;
  }
  for (const Number& number : numbers) {
    if (std::string(number.name) == "--timeout" && number.option->count() != 0 &&
        options.timeoutSeconds == 0) {
      error = "option --timeout: must be at least 1 second";
      return false;
    }
  }
  if (options.hasTraceLevel && options.traceLevel > kMaxTraceLevel) {
    error = "option --trace-level: must be 0 to 5, not " + std::to_string(options.traceLevel);
    return false;
  }
  if (options.hasReportLevel && options.reportLevel > kMaxReportLevel) {
    error = "option --report-level: must be 0 or 1, not " + std::to_string(options.reportLevel);
    return false;
  }
  if (options.answer == SCAN_ACTION_QUARANTINE && options.quarantineDir.empty()) {
    error = "option --answer: quarantine needs --quarantine-dir DIR";
    return false;
  }
  return true;
}

bool ParseReportOptions(const std::vector<std::string>& args, ReportOptions& options,
                        std::string& error) {
  options = ReportOptions();
  Parser parser;
  bool json = false, csv = false, table = false;
  std::vector<std::string> files;
  parser.Flag("-h,--help", options.help);
  parser.Flag("--json", json);
  parser.Flag("--csv", csv);
  parser.Flag("--table", table);
  parser.Positionals("FILE", files);
  if (!parser.Parse(args, error)) return false;
  if (options.help) return true;
  // Of several format options the last one counts.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--json") options.format = ReportFormat::Json;
    if (arg == "--csv") options.format = ReportFormat::Csv;
    if (arg == "--table") options.format = ReportFormat::Table;
  }
  if (files.size() > 1) {
    error = "report: more than one FILE given";
    return false;
  }
  if (files.empty() || files[0].empty()) {
    error = "report: no FILE given";
    return false;
  }
  options.file = files[0];
  return true;
}

ScanSettings ScanSettingsFor(const ScanOptions& options) {
  ScanSettings scan;
  scan.flags = options.recurse ? uint32_t(SCAN_FLAG_RECURSE) : 0u;
  scan.objectDelayMs = options.objectDelayMs;
  for (const std::vector<std::string>* list : {&options.paths, &options.listedPaths}) {
    for (const std::string& path : *list) {
      std::error_code ec;
      fs::path absolute = fs::absolute(fs::u8path(path), ec);
      scan.roots.push_back(ec ? path : absolute.lexically_normal().u8string());
    }
  }
  scan.excludes = options.excludes;
  scan.excludeFolders = options.excludeFolders;
  scan.includes = options.includes;
  scan.maxFileSize = options.maxFileSize;
  scan.maxScanSize = options.maxScanSize;
  scan.walkFlags = SCAN_WALK_SKIP_SYSTEM_FOLDERS;
  scan.engine = options.engine;
  scan.threads = options.threads;
  // The test options act on objects in the order they are begun: they scan
  // with one thread unless --threads says otherwise.
  if (options.threads == 0 &&
      (options.objectDelayMs != 0 || options.stopAfterObjects != 0 || options.pauseAfterObjects != 0)) {
    scan.threads = 1;
  }
  if (!options.database.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(options.database), ec);
    scan.database = ec ? options.database : absolute.lexically_normal().u8string();
  }
  scan.engineFlags = (options.allMatch ? uint32_t(SCAN_ENGINE_FLAG_ALL_MATCH) : 0u) |
                     (options.alertEncrypted ? uint32_t(SCAN_ENGINE_FLAG_ALERT_ENCRYPTED) : 0u);
  if (!options.crossFileSystems) scan.walkFlags |= SCAN_WALK_ONE_FILE_SYSTEM;
  if (!options.quarantineDir.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(options.quarantineDir), ec);
    scan.quarantineDir = ec ? options.quarantineDir : absolute.lexically_normal().u8string();
  }
  return scan;
}

std::vector<uint8_t> BuildScanSettingsBlob(const ScanOptions& options) {
  const ScanSettings scan = ScanSettingsFor(options);
  SettingsBlobBuilder blob;
  blob.Add(SETTINGS_CHUNK_SCAN, EncodeScanSettings(scan));
  if (!options.reportFile.empty()) blob.AddString(SETTINGS_CHUNK_REPORT_FILE, options.reportFile);
  if (options.hasReportLevel) blob.AddU32(SETTINGS_CHUNK_REPORT_LEVEL, options.reportLevel);
  std::vector<uint32_t> forward = options.forward;
  if ((options.stopAfterObjects != 0 || options.pauseAfterObjects != 0) &&
      std::find(forward.begin(), forward.end(), uint32_t(SCAN_EV_START_SCAN_OBJECT)) ==
          forward.end()) {
    forward.push_back(SCAN_EV_START_SCAN_OBJECT);
  }
  if (!forward.empty()) blob.AddU32List(SETTINGS_CHUNK_FORWARD, forward);
  return blob.Build();
}

std::string ToolVersion() { return QV_TOOL_VERSION; }

std::string VersionText() { return "qvondem-host " + ToolVersion() + "\n"; }

const char* UsageText() {
  return "usage: qvondem-host scan [options] PATH...\n"
         "       qvondem-host report FILE [--json|--csv]\n"
         "       qvondem-host --version\n"
         "scan options:\n"
         "  --report FILE             write the event report journal to FILE\n"
         "  --report-level 0|1        report level (0: also objects that are not threats)\n"
         "  --forward CODE[,CODE...]  events sent to the host (numbers or names, e.g. RG_OM_INFECTED)\n"
         "  --trace-file FILE         trace file for this run\n"
         "  --trace-level N           trace level for this run, 0 to 5 (1 lifecycle, 5 every message)\n"
         "  --answer skip|delete|quarantine   answer to the scanner's questions (default skip)\n"
         "  --quarantine-dir DIR      where quarantined files go (needed by --answer quarantine)\n"
         "  --host-log FILE           JSON Lines record of everything the host received\n"
         "  --component PATH          the task component library (default: beside this tool)\n"
         "  -i, --infected            print only detections, errors and the summary\n"
         "  --quiet                   print only errors\n"
         "  -l, --log FILE            append every line printed to FILE\n"
         "  --json FILE               write the run's results to FILE as JSON\n"
         "  --sarif FILE              write the run's results to FILE as SARIF 2.1.0\n"
         "  -r, --recursive           descend into subfolders (the default)\n"
         "  --no-recurse              do not descend into subfolders\n"
         "  -f, --file-list FILE      also scan the paths in FILE, one a line\n"
         "  --exclude REGEX           leave out files whose path REGEX finds (repeatable)\n"
         "  --exclude-dir REGEX       do not enter folders whose path REGEX finds (repeatable)\n"
         "  --include REGEX           scan only files whose path REGEX finds (repeatable)\n"
         "  --max-filesize SIZE       skip larger files (SIZE: bytes, or with K, M, G; 0 no limit)\n"
         "  --max-scansize SIZE       scan at most SIZE bytes of a file (0 no limit)\n"
         "  -d, --database PATH       libclamav signatures: a file or a folder of them\n"
         "                            (default: libclamav's folder when it holds any,\n"
         "                            else the built-in engine)\n"
         "  --engine NAME             auto (default), libclamav or built-in\n"
         "  --threads N               scan threads (default: one per processor)\n"
         "  -z, --all-match           every detection of a file, not only the first\n"
         "  --alert-encrypted         encrypted archives and documents count as found\n"
         "  --cross-fs yes|no         no: do not enter folders on another file system\n"
         "                            (/proc, /sys and /dev are walked only when named as a PATH)\n"
         "  --timeout SECONDS         stop the scan after this long, status 2 (default: no time-out)\n"
         "  -h, --help                this text\n"
         "  --version                 the tool's version\n"
         "test options (they scan with one thread unless --threads is given):\n"
         "  --object-delay-ms N       the scanner waits N ms after each object\n"
         "  --stop-after-objects N    stop the scan once N objects have begun\n"
         "  --pause-after-objects N   pause once N objects have begun, resume when paused\n"
         "  --before-action COMMAND   run COMMAND (a shell command) before answering each delete question\n"
         "output: one line \"PATH: NAME FOUND\" per detection on standard output, one line\n"
         "  \"PATH: REASON ERROR\" per object that could not be scanned on standard error, then a summary;\n"
         "  control characters and bytes that are not UTF-8 in names are shown as escapes (\\x1b, \\xff)\n"
         "exit status:\n"
         "  0    every object was scanned and nothing was found\n"
         "  1    something was found, and nothing failed\n"
         "  2    an object could not be scanned, an action failed, an output could not be written,\n"
         "       the scan did not complete (q key, --timeout, --stop-after-objects) or bad arguments\n"
         "  130  interrupted by SIGINT (Ctrl-C), 143 by SIGTERM: the scan was stopped cleanly and\n"
         "       the summary printed (a second signal ends the tool at once)\n";
}
