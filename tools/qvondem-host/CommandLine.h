// The command line of qvondem-host: its two commands and their options.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "protocol/ScanSettings.h"

struct ScanOptions {
  std::vector<std::string> paths;        // named on the command line; one at least must exist
  std::vector<std::string> listedPaths;  // from --file-list: a missing one is an error of the scan
  std::string fileList;             // -f/--file-list: the file the listed paths were read from
  std::string reportFile;           // chunk 1006; empty: no report
  bool hasReportLevel = false;      // chunk 1008
  uint32_t reportLevel = 0;
  std::vector<uint32_t> forward;    // chunk 1009
  std::string traceFile;            // registry "TraceFile"
  bool hasTraceLevel = false;       // registry "TraceLevel"
  uint32_t traceLevel = 0;
  uint32_t answer = 0;              // SCAN_ACTION_SKIP, _DELETE, _QUARANTINE or _COPY
  std::string quarantineDir;
  std::string copyDir;              // --copy: answer SCAN_ACTION_COPY into this folder
  std::string hostLog;
  std::string component;            // empty: the library beside the tool
  bool recurse = true;
  // Walk filters (regular expressions, ECMAScript, searched in the path).
  std::vector<std::string> excludes;
  std::vector<std::string> excludeFolders;
  std::vector<std::string> includeFolders;
  std::vector<std::string> includes;
  uint64_t maxFileSize = 0;   // bytes; 0: no limit
  uint64_t maxScanSize = 0;   // bytes; 0: no limit
  bool crossFileSystems = true;
  // Symbolic links, as clamscan's levels: 0 never followed, 1 followed when
  // named as a PATH (the default), 2 followed wherever the walk meets them.
  uint32_t followFolderLinks = 1;
  uint32_t followFileLinks = 1;
  bool debug = false;         // --debug: libclamav's debug messages
  // Output.
  bool infectedOnly = false;  // -i: only detections, errors and the summary
  bool quiet = false;         // --quiet: only errors
  bool suppressOk = false;    // -o: no "PATH: OK" lines
  bool verbose = false;       // -v: "Scanning PATH" and a line for each object not processed
  bool noSummary = false;     // --no-summary
  bool bell = false;          // --bell: a bell on standard error for each detection
  bool errorsToStdout = false;  // --stdout: error lines and notes on standard output
  std::string logFile;        // -l: every printed line appended here
  std::string jsonFile;       // --json: the run's results as one JSON document
  std::string sarifFile;      // --sarif: the run's results as SARIF 2.1.0
  // The engine: libclamav with a database, else the built-in one (SCAN_ENGINE_*).
  uint32_t engine = SCAN_ENGINE_AUTO;
  std::vector<std::string> databases;  // signature files or folders, all loaded; none: libclamav's default
  uint32_t threads = SCAN_THREADS_PER_PROCESSOR;  // scan threads (ResolveScanThreads)
  std::string cacheFile;            // --cache: clean verdicts of earlier scans; empty: none
  uint32_t cacheKeepDays = 0;       // --cache-keep-days: 0 only verdicts of the same signatures
  bool allMatch = false;            // every detection of a file
  bool alertEncrypted = false;      // encrypted archives and documents count as found
  // clamscan's other engine options: SCAN_ENGINE_FLAG_* (each bit the opposite
  // of clamscan's default), PUA categories, and the limits given (SCAN_LIMIT_*).
  uint32_t engineFlags = 0;
  std::vector<std::string> puaExcludes;
  std::vector<std::string> puaIncludes;
  std::map<uint32_t, uint64_t> engineLimits;
  uint32_t objectDelayMs = 0;
  uint32_t stopAfterObjects = 0;    // 0: never
  uint32_t pauseAfterObjects = 0;   // 0: never
  uint32_t timeoutSeconds = 0;      // 0: no time-out
  std::string beforeAction;         // test option: a shell command run before the delete question is answered

  bool help = false;                // -h/--help: print the usage, scan nothing
  bool version = false;             // --version: print the version, scan nothing
};

enum class ReportFormat { Table, Json, Csv };

struct ReportOptions {
  std::string file;
  ReportFormat format = ReportFormat::Table;
  bool help = false;
};

// "10", "10K", "3M", "1G" (powers of 1024): false for anything else or a
// size past 64 bits.
bool ParseSize(const std::string& text, uint64_t& bytes);

// Parse the arguments after the command name. False with a one-line reason in
// `error` for anything that is not a valid command line; the reason names the
// option and the value at fault. With help or version asked for, the other
// checks are skipped.
bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions& options,
                      std::string& error);
bool ParseReportOptions(const std::vector<std::string>& args, ReportOptions& options,
                        std::string& error);

// A PATH as the scan names it and everything below it: as given, without the
// separators at its end ("tree/" is "tree", "/" stays "/"), as clamscan does.
std::string PathAsGiven(const std::string& path);

// Whether a "PATH: OK" line is printed for each clean file (as clamscan does
// without -i or -o).
bool PrintsOkLines(const ScanOptions& options);

// Whether the scan reads standard input: "-" as a PATH, or "-f -".
bool ReadsStandardInput(const ScanOptions& options);

// The settings blob for Start: chunk 1005 (the scan's own settings: the paths
// made absolute, the options), then 1006, 1008 and 1009 when given. The
// object-count test options add RG_OM_STARTSCANOBJECT to the forward list,
// as that is how the host counts objects.
std::vector<uint8_t> BuildScanSettingsBlob(const ScanOptions& options);
// The scan's own settings of chunk 1005.
ScanSettings ScanSettingsFor(const ScanOptions& options);

// --help of the scan command (also the tool's own) and of the report command.
std::string UsageText();
std::string ReportUsageText();
// The README's list of the options of one block ("scan", "test", "report")
// as a Markdown table, made from the same rows as the parser and --help.
std::string ReadmeOptionTable(const std::string& block);
// "qvondem-host 1.0.0" and a line end.
std::string VersionText();
// "1.0.0"
std::string ToolVersion();
// The project's home page as the build was told it (the CMake setting
// QV_HOME_PAGE); empty when it was not.
std::string ToolHomePage();
