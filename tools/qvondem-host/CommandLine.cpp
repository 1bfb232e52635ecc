#include "tools/qvondem-host/CommandLine.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "hostsim/hv_remote/ScanMessages.h"
#include "hostsim/hv_remote/ScanSettings.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/SettingsBlob.h"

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

// Takes the value of option `name`: from "--name=value" or from the next argument.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, bool& matched, std::string& error) {
  const std::string& arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    if (i + 1 >= args.size()) {
      error = "option " + name + " needs a value";
      return false;
    }
    value = args[++i];
    return true;
  }
  if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    matched = true;
    value = arg.substr(name.size() + 1);
    return true;
  }
  return true;
}

}  // namespace

bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions& options,
                      std::string& error) {
  options = ScanOptions();
  bool onlyPaths = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
      options.paths.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPaths = true;
      continue;
    }
    if (arg == "--no-recurse") {
      options.recurse = false;
      continue;
    }
    struct Option {
      const char* name;
      std::string* text;
      uint32_t* number;
      bool* flag;
    };
    std::string answer, forward;
    const Option table[] = {
        {"--report", &options.reportFile, nullptr, nullptr},
        {"--report-level", nullptr, &options.reportLevel, &options.hasReportLevel},
        {"--forward", &forward, nullptr, nullptr},
        {"--trace-file", &options.traceFile, nullptr, nullptr},
        {"--trace-level", nullptr, &options.traceLevel, &options.hasTraceLevel},
        {"--answer", &answer, nullptr, nullptr},
        {"--quarantine-dir", &options.quarantineDir, nullptr, nullptr},
        {"--host-log", &options.hostLog, nullptr, nullptr},
        {"--component", &options.component, nullptr, nullptr},
        {"--object-delay-ms", nullptr, &options.objectDelayMs, nullptr},
        {"--stop-after-objects", nullptr, &options.stopAfterObjects, nullptr},
        {"--pause-after-objects", nullptr, &options.pauseAfterObjects, nullptr},
        {"--timeout", nullptr, &options.timeoutSeconds, nullptr},
    };
    bool known = false;
    for (const Option& option : table) {
      std::string value;
      bool matched = false;
      if (!TakeValue(args, i, option.name, value, matched, error)) return false;
      if (!matched) continue;
      known = true;
      if (option.text != nullptr) {
        if (value.empty()) {
          error = std::string("option ") + option.name + " needs a value";
          return false;
        }
        *option.text = value;
      } else {
        if (!ParseNumber(value, *option.number)) {
          error = std::string("option ") + option.name + ": not a number: " + value;
          return false;
        }
        if (option.flag != nullptr) *option.flag = true;
      }
      break;
    }
    if (!known) {
      error = "unknown option " + arg;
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
    if (!forward.empty()) {
      size_t start = 0;
      for (;;) {
        size_t comma = forward.find(',', start);
        std::string item = forward.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start);
        uint32_t code = 0;
        if (!ParseEventCode(item, code)) {
          error = "option --forward: not an event code or name: " + item;
          return false;
        }
        options.forward.push_back(code);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  if (options.paths.empty()) {
    error = "scan: no PATH given";
    return false;
  }
  if (options.timeoutSeconds == 0) {
    error = "option --timeout: must be at least 1 second";
    return false;
  }
  return true;
}

bool ParseReportOptions(const std::vector<std::string>& args, ReportOptions& options,
                        std::string& error) {
  options = ReportOptions();
  for (const std::string& arg : args) {
    if (arg == "--json") {
      options.format = ReportFormat::Json;
    } else if (arg == "--csv") {
      options.format = ReportFormat::Csv;
    } else if (arg == "--table") {
      options.format = ReportFormat::Table;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      error = "report: more than one FILE given";
      return false;
    }
  }
  if (options.file.empty()) {
    error = "report: no FILE given";
    return false;
  }
  return true;
}

std::vector<uint8_t> BuildScanSettingsBlob(const ScanOptions& options) {
  ScanSettings scan;
  scan.flags = options.recurse ? uint32_t(SCAN_FLAG_RECURSE) : 0u;
  scan.objectDelayMs = options.objectDelayMs;
  for (const std::string& path : options.paths) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(path), ec);
    scan.roots.push_back(ec ? path : absolute.lexically_normal().u8string());
  }
  if (!options.quarantineDir.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(options.quarantineDir), ec);
    scan.quarantineDir = ec ? options.quarantineDir : absolute.lexically_normal().u8string();
  }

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

const char* UsageText() {
  return "usage: qvondem-host scan [options] PATH...\n"
         "       qvondem-host report FILE [--json|--csv]\n"
         "scan options:\n"
         "  --report FILE             write the event report journal to FILE\n"
         "  --report-level N          report level (0: also objects that are not threats)\n"
         "  --forward CODE[,CODE...]  events sent to the host (numbers or names, e.g. RG_OM_INFECTED)\n"
         "  --trace-file FILE         trace file for this run\n"
         "  --trace-level N           trace level for this run (1 lifecycle, 5 every message)\n"
         "  --answer skip|delete|quarantine   answer to the scanner's questions (default skip)\n"
         "  --quarantine-dir DIR      where quarantined files go\n"
         "  --host-log FILE           JSON Lines record of everything the host received\n"
         "  --component PATH          the task component library (default: beside this tool)\n"
         "  --no-recurse              do not descend into subfolders\n"
         "  --timeout SECONDS         give up after this long (default 600), status 2\n"
         "test options:\n"
         "  --object-delay-ms N       the scanner waits N ms after each object\n"
         "  --stop-after-objects N    stop the scan once N objects have begun\n"
         "  --pause-after-objects N   pause once N objects have begun, resume when paused\n"
         "exit status: 0 nothing found, 1 threats found, 2 failure or bad arguments\n";
}
