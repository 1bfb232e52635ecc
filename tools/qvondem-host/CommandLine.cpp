/*
 * Turns the arguments of the scan and report commands into option structures, and a scan's options
 * into the settings blob that describes the scan. One table of rows per command holds the
 * spellings, the help text and an action that checks a value and stores it; parsing, --help and
 * the README tables all read these same rows. ParseScanOptions first applies the options one by
 * one and only then makes the checks that involve several of them. BuildScanSettingsBlob goes
 * through ScanSettingsFor and encodes the result in chunks; it makes no checks of its own, so the
 * options should have passed parsing first. A parser that fails returns false and leaves one line
 * of text in `error`.
 */
#include "tools/qvondem-host/CommandLine.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include <cstring>
#include <fstream>

#include "protocol/ScanMessages.h"
#include "protocol/ScanSettings.h"
#include "tools/qvondem-host/EventNames.h"
#include "tools/qvondem-host/NamedFile.h"
#include "tools/qvondem-host/OptionTable.h"
#include "protocol/SettingsBlob.h"
#include "scanner/PathFilter.h"

namespace fs = std::filesystem;

namespace {

// Reads a whole string as a 32-bit number and leaves `value` alone when it fails. strtoull runs in
// base 0, so "0x68" is 104, and a leading 0 means octal: "010" is 8.
bool ParseNumber(const std::string& text, uint32_t& value) {
  // strtoull itself would take leading blanks and a sign, and turns a negative number into a large
  // positive one; asking for a digit first rules both out.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but never clears it, so an old error would look like a failure
  // of this call.
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = strtoull(text.c_str(), &end, 0);
  // `end` must have reached the end of the text, which refuses "12x" and a bare "0x". 4294967295
  // is the largest number accepted; 4294967296 still fits the 64-bit result and is refused by the
  // last test.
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
  // Both ranges include their ends; the codes between them, 11 to 100, are refused.
  return (code >= 1 && code <= 10) || (code >= 101 && code <= 134);
}

using ScanAction = OptionAction<ScanOptions>;
using ScanRow = OptionRow<ScanOptions>;

// "0 to 5", "0 or 1", "a whole number, 1 or more".
std::string RangeText(uint32_t low, uint32_t high) {
  // UINT32_MAX as the upper end stands for "no upper limit" in the message, though Number still
  // compares against it. Thus 1 to UINT32_MAX reads "a whole number, 1 or more".
  if (high == UINT32_MAX) return "a whole number, " + std::to_string(low) + " or more";
  // Two neighbouring values read better as a choice: 0 and 1 give "0 or 1", while 1 and 256 give
  // "1 to 256".
  return std::to_string(low) + (high == low + 1 ? " or " : " to ") + std::to_string(high);
}

// A number from `low` to `high` (decimal, or hex with 0x); `given`, when set,
// records that the option was given.
ScanAction Number(uint32_t ScanOptions::*member, uint32_t low, uint32_t high,
                  bool ScanOptions::*given = nullptr) {
  // The lambda captures by value because it lives on in the static option table, long after this
  // function's parameters are gone. The same holds for the other action makers below.
  return Custom<ScanOptions>(OptionKind::Value, [=](ScanOptions& options, const std::string& name,
                                                    const std::string& value, std::string& error) {
    uint32_t number = 0;
    // The range is looked at only once ParseNumber has succeeded, as `number` means nothing before
    // that.
    if (!ParseNumber(value, number) || number < low || number > high) {
      error = "option " + name + ": expected " + RangeText(low, high) + ", not " + value;
      return false;
    }
    options.*member = number;
    // Lets later code tell a given 0 from an option left out: BuildScanSettingsBlob writes the
    // report level chunk only when hasReportLevel is set.
    if (given != nullptr) options.*given = true;
    return true;
  });
}

// A size (bytes, or a number with K, M or G after it): a limit of the tool's
// own that is the engine's too (`limit`). Given, even as 0, it reaches the
// engine, where 0 is no limit, as with clamscan.
ScanAction SizeLimit(uint64_t ScanOptions::*member, uint32_t limit) {
  return Custom<ScanOptions>(OptionKind::Value, [=](ScanOptions& options, const std::string& name,
                                                    const std::string& value, std::string& error) {
    // ParseSize writes straight into the option, but only on success, so a bad value leaves the
    // earlier one in place.
    if (!ParseSize(value, options.*member)) {
      error = "option " + name + ": not a size (a number, K, M or G after it): " + value;
      return false;
    }
    // The same number is kept twice: the member is the tool's own limit, and this entry travels
    // with the engine limits. ScanSettingsFor copies both, so a change to one must be made to the
    // other.
    options.engineLimits[limit] = options.*member;
    return true;
  });
}

// A regular expression added to a list: the option may be given many times.
ScanAction Expression(std::vector<std::string> ScanOptions::*member) {
  return Custom<ScanOptions>(OptionKind::Value, [=](ScanOptions& options, const std::string& name,
                                                    const std::string& value, std::string& error) {
    std::string why;
    // The expression is built here only to find out whether it is valid, so that a mistake is
    // reported as a bad argument before the scan starts. What is stored is its text, which
    // ScanSettingsFor passes on.
    if (!PathFilter::Make(value, why)) {
      error = "option " + name + ": not a valid regular expression: " + value + " (" + why + ")";
      return false;
    }
    (options.*member).push_back(value);
    return true;
  });
}

// An option whose value may not be empty: false, with the line that says so.
bool HasValue(const std::string& name, const std::string& value, std::string& error) {
  // Shared by the actions that would otherwise store an empty string, which later code reads as
  // "not given": an empty --move or --copy folder would look like no folder at all.
  if (!value.empty()) return true;
  error = "option " + name + " needs a value";
  return false;
}

// Event codes or names, separated by commas; the lists of several options add up.
bool AddForwardCodes(ScanOptions& options, const std::string& name, const std::string& list,
                     std::string& error) {
  // Walks the list from comma to comma and appends each code to options.forward: "104,0x68" adds
  // 104 twice, as duplicates are kept. Codes ahead of a bad item have already been added when it
  // returns false, so the list is of use only after success.
  if (!HasValue(name, list, error)) return false;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint32_t code = 0;
    // Two separate refusals: text that is neither a number nor a name fails here, while a
    // well-formed number that is no event, such as 50, passes here and fails the next check.
    if (!ParseEventCode(item, code)) {
      error = "option " + name + ": not an event code or name: " + item;
      return false;
    }
    if (!IsKnownEventCode(code)) {
      error = "option " + name + ": unknown event code: " + item;
      return false;
    }
    options.forward.push_back(code);
    // No comma after this item means that it was the last one. After a trailing comma the loop
    // runs once more, with an empty item that goes through ParseEventCode like the others.
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool AddDatabase(ScanOptions& options, const std::string& name, const std::string& path,
                 std::string& error) {
  if (!HasValue(name, path, error)) return false;
  // Kept as typed; ScanSettingsFor makes the path absolute.
  options.databases.push_back(path);
  return true;
}

// One of clamscan's yes/no engine options: `flag` is set when the value is
// the opposite of clamscan's default (`onByDefault`).
ScanAction EngineSwitch(uint32_t flag, bool onByDefault) {
  // An engine flag can stand for "on" or for "off", and onByDefault says which. For --scan-pdf the
  // flag is SCAN_ENGINE_FLAG_NO_PDF and the default is yes: "=no" differs from the default and
  // sets the flag. For --alert-macros the default is no, so the plain option sets its flag.
  return SwitchAction<ScanOptions>([=](ScanOptions& options, bool yes) {
    if (yes != onByDefault) {
      options.engineFlags |= flag;
    } else {
      // Clearing matters when an option is repeated: --scan-pdf=no followed by --scan-pdf must end
      // with the flag off again.
      options.engineFlags &= ~flag;
    }
  });
}

// An engine limit: a count (a plain number, as clamscan takes it) or, with
// `size`, bytes with an optional K, M or G. 0 is a value of its own.
ScanAction EngineLimit(uint32_t limit, bool size, uint64_t most) {
  // `size` chooses the grammar and `most` the largest value accepted. The table passes UINT32_MAX
  // for most counts, and INT64_MAX for the sizes and the two PCRE match counts.
  return Custom<ScanOptions>(OptionKind::Value, [=](ScanOptions& options, const std::string& name,
                                                    const std::string& value, std::string& error) {
    uint64_t number = 0;
    bool ok = !value.empty();
    if (size) {
      // ParseSize has its own overflow check, so a size too large for 64 bits already fails here
      // and not at the comparison with `most`.
      ok = ok && ParseSize(value, number);
    } else {
      // Digits only: "1K" and "0x10" are refused for a count. Since the whole text is known to be
      // digits, strtoull below needs no end pointer, and base 10 makes "010" ten, unlike in
      // ParseNumber.
      for (char c : value) ok = ok && c >= '0' && c <= '9';
      if (ok) {
        errno = 0;
        const unsigned long long parsed = strtoull(value.c_str(), nullptr, 10);
        // A number past 64 bits comes back from strtoull as the largest value with errno set;
        // without this test it would be reported only through the comparison with `most`.
        ok = errno == 0;
        number = parsed;
      }
    }
    // For --max-files the limit is UINT32_MAX, so 4294967295 passes and 4294967296 is refused,
    // although it was parsed without trouble.
    if (!ok || number > most) {
      error = "option " + name + ": expected " +
              (size ? std::string("a size (a number, K, M or G after it)") : std::string("a whole number")) +
              " from 0 to " + std::to_string(most) + ", not " + value;
      return false;
    }
    // Stored even when it is 0, which is a limit in its own right: --max-dir-recursion=0 means
    // that nothing under a PATH is scanned.
    options.engineLimits[limit] = number;
    return true;
  });
}

// A PUA category added to a list; the option may be given many times.
ScanAction PuaCategory(std::vector<std::string> ScanOptions::*member) {
  return Custom<ScanOptions>(OptionKind::Value, [=](ScanOptions& options, const std::string& name,
                                                    const std::string& value, std::string& error) {
    // An empty category is refused along with one that holds a dot, so "Tool" is accepted and
    // "Win.Tool" is not.
    if (value.empty() || value.find('.') != std::string::npos) {
      error = "option " + name + ": expected a PUA category (a name without dots), not " + value;
      return false;
    }
    (options.*member).push_back(value);
    return true;
  });
}

// A link level of clamscan's: 0, 1 or 2; given without a value, 2.
ScanAction LinkLevel(uint32_t ScanOptions::*member) {
  // The "2" handed over at the end is the value used when the option stands without one; it passes
  // through the same check as a typed value.
  return Custom<ScanOptions>(OptionKind::OptionalValue,
                             [=](ScanOptions& options, const std::string& name, const std::string& value,
                                 std::string& error) {
                               if (value != "0" && value != "1" && value != "2") {
                                 error = "option " + name + ": expected 0 (never), 1 (only a PATH that is a "
                                         "link) or 2 (always), not " + value;
                                 return false;
                               }
                               // The check above leaves one digit from 0 to 2, so subtracting '0'
                               // cannot give anything else. ScanSettingsFor turns 0 and 2 into
                               // walk flags; 1 sets none.
                               options.*member = uint32_t(value[0] - '0');
                               return true;
                             },
                             "2");
}

ScanAction Recurse(bool on) {
  // One action serves both spellings by comparing the answer with what the option stands for.
  // --no-recurse has `on` false: a plain yes gives recurse = (true == false), which is false, and
  // "=no" gives (false == false), which turns recursion on.
  return SwitchAction<ScanOptions>([on](ScanOptions& options, bool yes) { options.recurse = yes == on; });
}

// The scan command's options. A row: its spellings, its value's name, the
// --help line, what it does, and the README's fuller text when it has one.
const std::vector<ScanRow>& ScanRows() {
  // Built on the first call and shared from then on, which is why the function returns a
  // reference. Parsing, help and README all walk this table, so a new option needs a row here and,
  // if its value has to reach the scan, a line in ScanSettingsFor or BuildScanSettingsBlob. The
  // order of the rows is also their order within the table the help and README functions receive.
  static const std::vector<ScanRow> rows = {
      OptionHeading<ScanOptions>("scan options:", "scan"),
      {"--report", "FILE", "write the event report journal to FILE", Text(&ScanOptions::reportFile),
       "write the event report journal to FILE (settings chunk 1006)"},
      {"--report-level", "0|1", "report level (0: also objects that are not threats)",
       Number(&ScanOptions::reportLevel, 0, kMaxReportLevel, &ScanOptions::hasReportLevel),
       "report level (chunk 1008). 1: only threats and what became of them. 0: also clean objects, "
       "archives and the like"},
      {"--forward", "CODE[,CODE...]", "events sent to the host (numbers or names, e.g. RG_OM_INFECTED)",
       Custom<ScanOptions>(OptionKind::Value, AddForwardCodes),
       "events sent on to the host (chunk 1009), as numbers (`104`, `0x68`) or names "
       "(`RG_OM_INFECTED`); a code that is no event (task events 1 to 10, object events 101 to 134) "
       "is refused. The tool prints each one. Given several times, the lists add up"},
      {"--trace-file", "FILE", "trace file for this run", Text(&ScanOptions::traceFile),
       "the trace file for this run (registry value \"TraceFile\")"},
      {"--trace-level", "N", "trace level for this run, 0 to 5 (1 lifecycle, 5 every message)",
       Number(&ScanOptions::traceLevel, 0, kMaxTraceLevel, &ScanOptions::hasTraceLevel),
       "the trace level for this run (registry value \"TraceLevel\"), 0 to 5: 1 lifecycle and "
       "failures, 5 also every message (slow: see below)"},
      {"--answer", "skip|delete|quarantine", "answer to the scanner's questions (default skip)",
       Choice<ScanOptions, uint32_t>(&ScanOptions::answer, {{"skip", SCAN_ACTION_SKIP},
                                                            {"delete", SCAN_ACTION_DELETE},
                                                            {"quarantine", SCAN_ACTION_QUARANTINE}}),
       "the answer to every question of the scanner (default `skip`)"},
      {"--quarantine-dir", "DIR", "where quarantined files go (needed by --answer quarantine)",
       Text(&ScanOptions::quarantineDir),
       "where quarantined files go (created when needed); `--answer quarantine` needs it"},
      {"--host-log", "FILE", "JSON Lines record of everything the host received",
       Text(&ScanOptions::hostLog), "JSON Lines record of everything the host received (below)"},
      {"--component", "PATH", "the task component library (default: beside this tool)",
       Text(&ScanOptions::component),
       "the component library (default: `libQVOnDem.so` / `QVOnDem.dll` in the tool's own folder)"},
      {"-i, --infected", "", "print only detections, errors and the summary",
       Flag(&ScanOptions::infectedOnly),
       "print only detections (`PATH: NAME FOUND`), what became of them, errors and the summary"},
      {"--quiet", "", "print only errors", Flag(&ScanOptions::quiet),
       "print only errors (standard error); the exit status still tells what was found"},
      {"-o, --suppress-ok-results", "", "no \"PATH: OK\" line for each clean file", Flag(&ScanOptions::suppressOk),
       "no `PATH: OK` line for each clean file (printed without `-i`, as clamscan does)"},
      {"-v, --verbose", "", "also \"Scanning PATH\" and a line for each object not scanned",
       Flag(&ScanOptions::verbose),
       "also `Scanning PATH` before each file and `PATH: REASON SKIPPED` for each object not "
       "processed (a size limit, a system folder, another file system, a device...). A link met in "
       "the walk is `PATH: Symbolic link` without `-i`, as in clamscan"},
      {"--no-summary", "", "no summary at the end", Flag(&ScanOptions::noSummary)},
      {"--bell", "", "ring the terminal bell (on standard error) for each detection", Flag(&ScanOptions::bell)},
      {"--stdout", "", "error lines and notes on standard output instead of standard error",
       Flag(&ScanOptions::errorsToStdout),
       "error lines and notes on standard output instead of standard error, as clamscan's `--stdout`"},
      {"--remove", "yes|no", "delete each file found (as --answer delete)",
       Custom<ScanOptions>(OptionKind::OptionalValue,
                           [](ScanOptions& options, const std::string& name, const std::string& value,
                              std::string& error) {
                             // Takes only these two words, in lower case. The option without a
                             // value arrives here as "yes", the text given after the lambda.
                             if (value != "yes" && value != "no") {
                               error = "option " + name + ": expected yes or no, not " + value;
                               return false;
                             }
                             // "no" stores the skip answer outright rather than leaving the field
                             // alone, so it also replaces a delete or quarantine answer stored
                             // before it.
                             options.answer = value == "yes" ? uint32_t(SCAN_ACTION_DELETE) : uint32_t(SCAN_ACTION_SKIP);
                             return true;
                           },
                           "yes"),
       "delete each file found, as clamscan's `--remove` (the same as `--answer delete`); `=no`: "
       "leave it (`--answer skip`)"},
      {"--move", "DIR", "move each file found into DIR (as --answer quarantine --quarantine-dir DIR)",
       Custom<ScanOptions>(OptionKind::Value,
                           [](ScanOptions& options, const std::string& name, const std::string& value,
                              std::string& error) {
                             // An empty folder is refused here by the option's own name; otherwise
                             // ParseScanOptions would complain about --answer, which the user
                             // never typed.
                             if (!HasValue(name, value, error)) return false;
                             // Sets the answer and the folder together, so the later check that a
                             // quarantine has a folder is already met.
                             options.answer = SCAN_ACTION_QUARANTINE;
                             options.quarantineDir = value;
                             return true;
                           }),
       "move each file found into DIR, as clamscan's `--move` (the same as `--answer quarantine "
       "--quarantine-dir DIR`, with the quarantine's rules: nothing there is overwritten)"},
      {"--copy", "DIR", "copy each file found into DIR (the file stays)",
       Custom<ScanOptions>(OptionKind::Value,
                           [](ScanOptions& options, const std::string& name, const std::string& value,
                              std::string& error) {
                             if (!HasValue(name, value, error)) return false;
                             // Only the folder is noted here. ParseScanOptions turns it into an
                             // answer once all options are known, because the clash with another
                             // action must be found whichever of the two was given first.
                             options.copyDir = value;
                             return true;
                           }),
       "copy each file found into DIR, as clamscan's `--copy`; the file itself stays. The copy is "
       "made from what the scan read, as a new file (mode 0600, the original's modification time) "
       "named as the file, or `NAME.1`, `NAME.2`... when that name is taken: nothing there is "
       "overwritten and no link there is followed. DIR follows the quarantine folder's rules (below). "
       "One action per detection: not with `--move`, `--remove` or `--answer`"},
      {"-l, --log", "FILE", "append every line printed to FILE", Text(&ScanOptions::logFile),
       "append every line printed (standard output and the error lines; never the progress line) to FILE"},
      {"--json", "FILE", "write the run's results to FILE as JSON (-: standard output)", Text(&ScanOptions::jsonFile),
       "write the run's results to FILE as one JSON document (below). `-`: to standard output, and "
       "the lines it would hold go to standard error (none with `--quiet`); never a file named `-`"},
      {"--sarif", "FILE", "write the run's results to FILE as SARIF 2.1.0 (-: standard output)",
       Text(&ScanOptions::sarifFile),
       "write the run's results to FILE as SARIF 2.1.0 (below). `-`: to standard output, as for "
       "`--json`; only one of the two may be `-`"},
      {"-r, --recursive", "", "descend into subfolders (the default)", Recurse(true)},
      {"--no-recurse", "", "do not descend into subfolders", Recurse(false),
       "do not descend into subfolders (of the two, the last one given counts)"},
      {"-f, --file-list", "FILE", "also scan the paths in FILE, one a line (-: standard input)",
       Text(&ScanOptions::fileList),
       "also scan the paths in FILE, one a line (`\\r\\n` line ends are fine); `-f -` reads them from "
       "standard input. A path there that does "
       "not exist is an error line of the scan, which goes on; a FILE that cannot be opened or holds "
       "an empty line or a NUL byte is a bad argument"},
      {"--exclude", "REGEX", "leave out files whose path REGEX finds (repeatable)",
       Expression(&ScanOptions::excludes),
       "leave out every file (link, device...) whose path REGEX finds: it is not scanned, and is "
       "`PATH: Excluded` without `-i` (as clamscan), never counted nor in the JSON. May be given many times"},
      {"--exclude-dir", "REGEX", "do not enter folders whose path REGEX finds (repeatable)",
       Expression(&ScanOptions::excludeFolders),
       "do not enter the folders met in the walk whose path REGEX finds; the folder is `PATH: "
       "Excluded` without `-i`, nothing in it is scanned or named"},
      {"--include-dir", "REGEX", "list only folders whose path REGEX finds, a PATH's own too (repeatable)",
       Expression(&ScanOptions::includeFolders),
       "list only the folders whose path one of the `--include-dir` expressions finds, a folder named "
       "as a PATH too (as clamscan's: `scan tree --include-dir '^tree(/a)?$'` scans the files of "
       "`tree` and `tree/a` only); each other is `PATH: Excluded` without `-i`. Files named as a PATH are "
       "scanned whatever it says"},
      {"--include", "REGEX", "scan only files whose path REGEX finds (repeatable)",
       Expression(&ScanOptions::includes),
       "scan only the files whose path one of the `--include` expressions finds (an `--exclude` still "
       "wins); the others are `PATH: Excluded` without `-i`"},
      {"--max-filesize", "SIZE", "skip larger files (SIZE: bytes, or with K, M, G; 0 no limit)",
       SizeLimit(&ScanOptions::maxFileSize, SCAN_LIMIT_MAX_FILESIZE),
       "files larger than SIZE are not scanned: each gives `RG_OM_NOTPROCESSED` (115) \"larger than "
       "the file size limit (N bytes)\". SIZE is bytes, or a number with `K`, `M` or `G` (1024, "
       "1024², 1024³); 0: no limit, libclamav's included (as clamscan's `--max-filesize=0`). "
       "Not given, libclamav keeps its own limit: 100 MB a file, so a larger file "
       "gives `RG_OM_SKIPPED_BY_MINSIZE` (125) `Heuristics.Limits.Exceeded.MaxFileSize`, counted as "
       "not processed; give a larger SIZE or 0 to scan it. A file past 2 GiB - 1 is read whole with 0 "
       "(clamscan calls it OK without reading it) and not processed with a SIZE past it. "
       "With `--alert-exceeds-max` a larger file is found as `Heuristics.Limits.Exceeded.MaxFileSize`, "
       "as in clamscan"},
      {"--max-scansize", "SIZE", "scan at most SIZE bytes of a file (0 no limit)",
       SizeLimit(&ScanOptions::maxScanSize, SCAN_LIMIT_MAX_SCANSIZE),
       "read at most SIZE bytes of a file. A longer file in which nothing was found is not called "
       "clean: it gives `RG_OM_NOTPROCESSED` \"scanned only the first N bytes (the scan size limit)\". "
       "0: no limit, libclamav's included (as clamscan's `--max-scansize=0`); not given, libclamav "
       "reads at most 400 MB of a file and what it holds"},
      {"-d, --database", "PATH",
       "libclamav signatures: a file or a folder of them;\n"
       "given again, all are loaded (default: libclamav's\n"
       "folder when it holds any, else the built-in engine)",
       Custom<ScanOptions>(OptionKind::Value, AddDatabase),
       "scan with libclamav and the signatures in PATH, a signature file or a folder of them (as "
       "clamscan's `-d`); given several times, every one is loaded into the one engine. Made "
       "absolute before it goes to the scan task. The engine line, `--version` and the JSON/SARIF "
       "results give the signature count and, when the database has them (signed `.cvd`/`.cld` "
       "files), its version and build time"},
      {"--engine", "auto|libclamav|built-in", "the engine (default auto: libclamav when it has signatures)",
       Choice<ScanOptions, uint32_t>(&ScanOptions::engine, {{"auto", SCAN_ENGINE_AUTO},
                                                            {"libclamav", SCAN_ENGINE_CLAMAV},
                                                            {"built-in", SCAN_ENGINE_BUILT_IN}}),
       "`auto` (the default): libclamav with `--database`, else with libclamav's own folder when it "
       "holds a database, else the built-in engine. `libclamav`: no fallback. `built-in`: the one "
       "test signature (the Windows build has only this one)"},
      {"--threads", "N", "scan threads (default: one per processor)",
       Number(&ScanOptions::threads, 1, SCAN_MAX_THREADS),
       "scan threads, 1 to 256 (default: one per processor). One walk feeds them; each object's "
       "events stay in order, objects interleave (the object lines printed and the result files "
       "are put in walk order: see Machine-readable results)"},
      {"--cache", "FILE", "keep clean verdicts in FILE; a rescan reads only what changed",
       Text(&ScanOptions::cacheFile),
       "keep the clean verdicts of this scan in FILE (an SQLite database, made when missing; several "
       "runs may share it) and count a file as scanned, without reading it, when FILE holds a clean "
       "verdict for it under the same signatures and options and nothing of it has changed since: "
       "the same file system, device, inode, size, and modification and change times to the "
       "nanosecond. See \"The cache of clean verdicts\" below. Not in the Windows build"},
      {"--cache-keep-days", "N",
       "serve clean verdicts of older signatures for N days\n(default 0: a new database rescans everything)",
       Number(&ScanOptions::cacheKeepDays, 0, 3650),
       "with `--cache`: a clean verdict given under other signatures (an older database) is still "
       "served for N days after it was given. **A file that a newer database would find is then not "
       "found until the file changes or N days have passed.** Default 0: a new database rescans "
       "everything"},
      {"-z, --all-match, --allmatch", "", "every detection of a file, not only the first",
       Flag(&ScanOptions::allMatch),
       "every detection of a file, each an event and a `FOUND` line (as clamscan's `--allmatch`); "
       "without it the first, as clamscan does"},
      {"--alert-encrypted", "", "encrypted archives and documents count as found",
       Flag(&ScanOptions::alertEncrypted),
       "encrypted archives and documents count as found (as clamscan's `--alert-encrypted`); without "
       "it they are scanned as far as they can be and not flagged"},
      {"--cross-fs", "yes|no",
       "no: do not enter folders on another file system\n"
       "(/proc, /sys and /dev are walked only when named as a PATH)",
       Choice<ScanOptions, bool>(&ScanOptions::crossFileSystems, {{"yes", true}, {"no", false}}),
       "`no`: folders on another file system than the PATH they were met under are not entered, each "
       "gives `RG_OM_NOTPROCESSED` \"on another file system\""},
      {"--follow-dir-symlinks", "0|1|2", "links to folders: 0 never, 1 only a PATH (default), 2 always",
       LinkLevel(&ScanOptions::followFolderLinks),
       "links to folders, as clamscan's levels: `0` never followed (a PATH that is one is `PATH: Symbolic "
       "link`), `1` followed only when named as a PATH (the default), `2` followed wherever the walk meets "
       "them (without a value: `2`). A followed link is opened once and its folder held like any other; "
       "a link to a folder the walk is already in is not followed (`a link to a folder the walk is in (a "
       "loop): not followed`). What is reached through a link in the tree is only copied, never deleted "
       "or moved (see the security section). The Windows build follows no link inside the tree"},
      {"--follow-file-symlinks", "0|1|2", "links to files: 0 never, 1 only a PATH (default), 2 always",
       LinkLevel(&ScanOptions::followFileLinks),
       "links to files, the same levels: `2` scans the file a link in the tree leads to, under the link's "
       "name; such a file is only copied (`--copy`), never deleted or moved: `not deleted: reached "
       "through a symbolic link: ...`"},
      {"--debug", "", "libclamav's debug messages on standard error",
       Flag(&ScanOptions::debug),
       "libclamav's debug messages (`LibClamAV debug: ...`) on standard error, as clamscan's `--debug` "
       "(whatever `--stdout` says), with the names in them escaped as in every line for people (a line "
       "break in a name still ends its line). The built-in engine has none: with it the tool says so once"},
      {"--timeout", "SECONDS", "stop the scan after this long, status 2 (default: no time-out)",
       Number(&ScanOptions::timeoutSeconds, 1, UINT32_MAX),
       "stop the scan after this long: the status is 2 (default: no time-out)"},
      {"-h, --help", "", "print this help", AloneFlag(&ScanOptions::help)},
      {"-V, --version", "", "print the tool's version", AloneFlag(&ScanOptions::version)},
      OptionHeading<ScanOptions>("engine options (as clamscan's; a yes/no one also takes =yes or =no):", "scan"),
      {"--detect-pua", "", "detect possibly unwanted applications (default no)", EngineSwitch(SCAN_ENGINE_FLAG_DETECT_PUA, false), "detect Possibly Unwanted Applications: load the PUA signatures of the official databases (default no, as clamscan). PUA-named signatures of a database of one's own load either way"},
      {"--heuristic-alerts", "", "=no: no heuristic alert (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_HEURISTIC_ALERTS, true)},
      {"--heuristic-scan-precedence", "", "stop at the first heuristic match (default no)", EngineSwitch(SCAN_ENGINE_FLAG_HEURISTIC_PRECEDENCE, false)},
      {"--scan-archive", "", "=no: do not look inside archives (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_ARCHIVE, true)},
      {"--scan-pdf", "", "=no: do not parse PDF files (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_PDF, true)},
      {"--scan-ole2", "", "=no: do not parse OLE2 containers (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_OLE2, true)},
      {"--scan-mail", "", "=no: do not parse mail files (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_MAIL, true)},
      {"--scan-html", "", "=no: do not parse HTML (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_HTML, true)},
      {"--scan-pe", "", "=no: do not parse PE executables (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_PE, true)},
      {"--scan-elf", "", "=no: do not parse ELF executables (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_ELF, true)},
      {"--scan-swf", "", "=no: do not parse SWF files (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_SWF, true)},
      {"--scan-xmldocs", "", "=no: do not parse XML-based documents (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_XMLDOCS, true)},
      {"--scan-hwp3", "", "=no: do not parse HWP3 files (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_HWP3, true)},
      {"--scan-onenote", "", "=no: do not parse OneNote files (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_ONENOTE, true)},
      {"--scan-image", "", "=no: do not parse images (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_IMAGE, true)},
      {"--scan-image-fuzzy-hash", "", "=no: no fuzzy hashes of images (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_IMAGE_FUZZY_HASH, true)},
      {"--alert-broken", "", "broken PE and ELF files count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_BROKEN, false)},
      {"--alert-broken-media", "", "broken JPEG, TIFF, PNG, GIF files count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_BROKEN_MEDIA, false)},
      {"--alert-encrypted-archive", "", "encrypted archives count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_ARCHIVE, false)},
      {"--alert-encrypted-doc", "", "encrypted documents count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_ENCRYPTED_DOC, false)},
      {"--alert-macros", "", "OLE2 files with VBA macros count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_MACROS, false)},
      {"--alert-exceeds-max", "", "a file over a limit counts as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_EXCEEDS_MAX, false), "a file that meets a size, recursion, file-count or time limit counts as found, `Heuristics.Limits.Exceeded.*` (default no, as clamscan: the limit is then only named in its `RG_OM_NOTPROCESSED` or `RG_OM_SKIPPED_BY_MINSIZE` event)"},
      {"--alert-phishing-ssl", "", "mails with SSL mismatches in URLs count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_PHISHING_SSL, false)},
      {"--alert-phishing-cloak", "", "mails with cloaked URLs count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_PHISHING_CLOAK, false)},
      {"--alert-partition-intersection", "", "disk images with intersecting partitions count as found (default no)", EngineSwitch(SCAN_ENGINE_FLAG_ALERT_PARTITION_INTERSECTION, false)},
      {"--bytecode", "", "=no: do not load bytecode signatures (default yes)", EngineSwitch(SCAN_ENGINE_FLAG_NO_BYTECODE, true)},
      {"--bytecode-unsigned", "", "load unsigned bytecode (default no; never from a source you do not trust)", EngineSwitch(SCAN_ENGINE_FLAG_BYTECODE_UNSIGNED, false)},
      {"--official-db-only", "", "load only the official signatures (default no)", EngineSwitch(SCAN_ENGINE_FLAG_OFFICIAL_DB_ONLY, false)},
      {"--exclude-pua", "CAT", "skip PUA signatures of category CAT (repeatable)", PuaCategory(&ScanOptions::puaExcludes),
       "leave out the PUA signatures of category CAT (as clamscan's; implies `--detect-pua`); may be given many times"},
      {"--include-pua", "CAT", "load only PUA signatures of category CAT (repeatable)", PuaCategory(&ScanOptions::puaIncludes),
       "load the PUA signatures of category CAT only (as clamscan's; implies `--detect-pua`); may be given many times"},
      {"--max-files", "N", "most files scanned in one container (libclamav: 10000)", EngineLimit(SCAN_LIMIT_MAX_FILES, false, UINT32_MAX)},
      {"--max-recursion", "N", "most container nesting levels (libclamav: 17)", EngineLimit(SCAN_LIMIT_MAX_RECURSION, false, UINT32_MAX)},
      {"--max-scantime", "MS", "most milliseconds for one file (libclamav: 120000)", EngineLimit(SCAN_LIMIT_MAX_SCANTIME, false, UINT32_MAX)},
      {"--max-embeddedpe", "SIZE", "largest file searched for embedded PE (libclamav: 40M)", EngineLimit(SCAN_LIMIT_MAX_EMBEDDEDPE, true, uint64_t(INT64_MAX))},
      {"--max-htmlnormalize", "SIZE", "largest HTML file normalised (libclamav: 40M)", EngineLimit(SCAN_LIMIT_MAX_HTMLNORMALIZE, true, uint64_t(INT64_MAX))},
      {"--max-htmlnotags", "SIZE", "largest normalised HTML file scanned (libclamav: 8M)", EngineLimit(SCAN_LIMIT_MAX_HTMLNOTAGS, true, uint64_t(INT64_MAX))},
      {"--max-scriptnormalize", "SIZE", "largest script file normalised (libclamav: 20M)", EngineLimit(SCAN_LIMIT_MAX_SCRIPTNORMALIZE, true, uint64_t(INT64_MAX))},
      {"--max-ziptypercg", "SIZE", "largest zip whose type is looked at again (libclamav: 1M)", EngineLimit(SCAN_LIMIT_MAX_ZIPTYPERCG, true, uint64_t(INT64_MAX))},
      {"--max-partitions", "N", "most partitions of a disk image scanned (libclamav: 50)", EngineLimit(SCAN_LIMIT_MAX_PARTITIONS, false, UINT32_MAX)},
      {"--max-iconspe", "N", "most icons of a PE file scanned (libclamav: 100)", EngineLimit(SCAN_LIMIT_MAX_ICONSPE, false, UINT32_MAX)},
      {"--max-rechwp3", "N", "most recursive calls of the HWP3 parser (libclamav: 16)", EngineLimit(SCAN_LIMIT_MAX_RECHWP3, false, UINT32_MAX)},
      {"--pcre-match-limit", "N", "most calls of the PCRE match function (libclamav: 100000)", EngineLimit(SCAN_LIMIT_PCRE_MATCH_LIMIT, false, uint64_t(INT64_MAX))},
      {"--pcre-recmatch-limit", "N", "most recursive calls of the PCRE match function (libclamav: 2000)", EngineLimit(SCAN_LIMIT_PCRE_RECMATCH_LIMIT, false, uint64_t(INT64_MAX))},
      {"--pcre-max-filesize", "SIZE", "largest file PCRE subsignatures run on (libclamav: 100M)", EngineLimit(SCAN_LIMIT_PCRE_MAX_FILESIZE, true, uint64_t(INT64_MAX))},
      {"--max-dir-recursion", "N", "most folder levels walked, the PATH's the first",
       EngineLimit(SCAN_LIMIT_MAX_DIR_RECURSION, false, UINT32_MAX),
       "most folder levels walked, a PATH's own the first, as clamscan's (`1`: only the files of the "
       "PATH itself; `0`: nothing under it). Deeper folders are left out unreported. Without it no "
       "level is left out (clamscan leaves out those past 15)"},
      OptionHeading<ScanOptions>("test options (they scan with one thread unless --threads is given):", "test"),
      {"--object-delay-ms", "N", "the scanner waits N ms after each object",
       Number(&ScanOptions::objectDelayMs, 0, UINT32_MAX)},
      {"--stop-after-objects", "N", "stop the scan once N objects have begun",
       Number(&ScanOptions::stopAfterObjects, 0, UINT32_MAX),
       "once N objects have begun, the host calls Stop: the states end with TS_STOPING, TS_ABORTED"},
      {"--pause-after-objects", "N", "pause once N objects have begun, resume when paused",
       Number(&ScanOptions::pauseAfterObjects, 0, UINT32_MAX),
       "once N objects have begun, the host calls Pause, and Resume as soon as TS_PAUSED arrives"},
      {"--before-action", "COMMAND", "run COMMAND (a shell command) before answering each delete question",
       Text(&ScanOptions::beforeAction),
       "before answering each delete question (the read is done, the action not yet), run COMMAND "
       "through the shell; tests use it to change the tree at that moment"},
  };
  return rows;
}

using ReportRow = OptionRow<ReportOptions>;

ReportRow ReportFormatRow(const char* names, ReportFormat format, const char* help) {
  // The empty string is the name of the option's value: these options take none to show in the
  // help.
  return {names, "", help,
          SwitchAction<ReportOptions>([format](ReportOptions& options, bool on) {
            // Saying no to a format leaves the current choice alone, as there is no opposite
            // format to fall back to: after --csv, "--json=no" still prints CSV.
            if (on) options.format = format;
          })};
}

const std::vector<ReportRow>& ReportRows() {
  // Built once on the first call, like the scan table, and used in the same three ways: parsing,
  // help and README.
  static const std::vector<ReportRow> rows = {
      OptionHeading<ReportOptions>("report options:", "report"),
      ReportFormatRow("--table", ReportFormat::Table, "a table, a record a line (the default)"),
      ReportFormatRow("--json", ReportFormat::Json, "one JSON array, a record a line"),
      ReportFormatRow("--csv", ReportFormat::Csv, "CSV with a header line"),
      {"-h, --help", "", "print this help", AloneFlag(&ReportOptions::help)},
  };
  return rows;
}

// One path a line; a line end may be "\r\n". A last line without its end
// counts; an empty line is refused, as it names nothing, and so is a line
// holding a NUL byte, which no path can hold (the system would see only the
// part before it, a path the list does not name). The list is read from the
// file NamedFile opened and checked, never by its name again.
bool ReadFileList(const std::string& file, std::vector<std::string>& paths, std::string& error) {
  // Reads the whole list into memory, then cuts it into lines. Lines ahead of a bad one have
  // already been added to `paths` when it returns false, so the result counts only on success. An
  // empty file is no error here; ParseScanOptions complains if no other PATH was given.
  std::string reason;
  // Dash::StandardStream makes "-" mean standard input here, which is why the message below names
  // that instead of the dash.
  FILE* in = OpenInputFile(file, Dash::StandardStream, reason);
  if (in == nullptr) {
    error = "option --file-list: cannot open " + (file == "-" ? std::string("standard input") : file) + ": " + reason;
    return false;
  }
  std::string text;
  char buffer[65536];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, in)) != 0) text.append(buffer, got);
  // fread returns 0 both at the end of the file and on an error, and only ferror tells the two
  // apart. It has to be asked before fclose; without it, a list cut short by a read error would be
  // scanned as if it were complete.
  const bool bad = ferror(in) != 0;
  fclose(in);
  if (bad) {
    error = "option --file-list: cannot read " + file;
    return false;
  }
  size_t number = 0;
  // `start` moves to just past each line end. For "a\n" it becomes 2, the size of the text, and
  // the loop ends without an extra empty line. For "a" the end is taken as the size, 1, and
  // `start` becomes 2, which also ends the loop.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Takes off one carriage return at most, and does so before the test for an empty line, so a
    // line holding nothing but "\r\n" is refused as empty too.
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
  return true;
}

}  // namespace

// Reads decimal digits and at most one suffix letter, in either case, as a multiple of 1024: "10K"
// is 10 << 10, or 10240. Empty text, a sign, a blank, "K" alone and "10KB" are refused. `bytes` is
// written only on success, which SizeLimit relies on when it passes the option itself.
bool ParseSize(const std::string& text, uint64_t& bytes) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Tests for overflow before multiplying, as an unsigned product would wrap around unnoticed.
    // With value 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; with a digit
    // 6 the bound drops to 1844674407370955160 and the number is refused.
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
    // Steps over the suffix, which must be the last character.
    if (++i != text.size()) return false;
  }
  // The shift would drop high bits without a sign. For G the bound is UINT64_MAX >> 30, so
  // 17179869183G is the largest size accepted with that suffix.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

// Takes trailing separators off and changes nothing else, so "tree//" becomes "tree" and "./a/"
// becomes "./a". A path made only of slashes shrinks to "/", never to nothing, and an empty path
// stays empty.
std::string PathAsGiven(const std::string& path) {
  // A backslash separates folders only on Windows; elsewhere it is an ordinary character of a name
  // and has to stay.
  auto separator = [](char c) { return c == '/' || (fs::path::preferred_separator == '\\' && c == '\\'); };
  std::string given = path;
  // "C:\" keeps its separator, as "/" does.
  const size_t keep = given.size() >= 3 && given[1] == ':' && fs::path::preferred_separator == '\\' ? 3 : 1;
  while (given.size() > keep && separator(given.back())) given.pop_back();
  return given;
}

// Each of the three options is enough to silence these lines, whatever the other two say.
bool PrintsOkLines(const ScanOptions& options) {
  return !options.infectedOnly && !options.suppressOk && !options.quiet;
}

// True for "-f -" and for a PATH of "-". Paths read from a list file are not looked at, since a
// line "-" there does not mean standard input; ScanSettingsFor makes the same distinction.
bool ReadsStandardInput(const ScanOptions& options) {
  return options.fileList == "-" ||
         std::find(options.paths.begin(), options.paths.end(), "-") != options.paths.end();
}

bool ParseScanOptions(const std::vector<std::string>& args, ScanOptions& options,
                      std::string& error) {
  // Starts from the defaults, so nothing of an earlier parse into the same object survives,
  // neither list entries nor flags.
  options = ScanOptions();
  std::vector<GivenOption> given;
  bool answered = false;
  if (!ReadOptionArguments(ScanRows(), args, given, options.paths, error) ||
      !ApplyGivenOptions(ScanRows(), given, options, answered, error)) {
    return false;
  }
  // Leaves before the check for a PATH, so that "scan --help" on its own is no error.
  if (answered) return true;
  // "-" as a PATH is standard input, scanned once; "-f -" reads the list from it.
  const size_t dashes = size_t(std::count(options.paths.begin(), options.paths.end(), "-"));
  // Standard input can be read to its end only once; a second "-" would find nothing.
  if (dashes > 1) {
    error = "scan: PATH - (standard input) given more than once";
    return false;
  }
  // The list and the scanned object would both have to come from the same stream. This is settled
  // before ReadFileList runs, so that nothing has been read from standard input when the arguments
  // are refused.
  if (dashes == 1 && options.fileList == "-") {
    error = "option --file-list: standard input is a PATH (-) already; give the list as a FILE";
    return false;
  }
  // Comes before the check for a missing PATH because the paths in the list count there: "scan -f
  // list" needs no PATH of its own.
  if (!options.fileList.empty() && !ReadFileList(options.fileList, options.listedPaths, error)) {
    return false;
  }
  // Only an explicit --engine built-in clashes with a database. With the default, auto, --database
  // is accepted and selects libclamav.
  if (options.engine == SCAN_ENGINE_BUILT_IN && !options.databases.empty()) {
    error = "option --database: the built-in engine takes no signature database";
    return false;
  }
  // Either source is enough. A list file with no lines adds no path, so it ends here when no PATH
  // was given beside it.
  if (options.paths.empty() && options.listedPaths.empty()) {
    error = "scan: no PATH given";
    return false;
  }
  // Two documents one after the other on standard output could not be read back as either format.
  if (options.jsonFile == "-" && options.sarifFile == "-") {
    error = "option --sarif: standard output already holds the JSON results (--json -); give a FILE";
    return false;
  }
  // Error lines mixed into the document would spoil it for a program that reads it, so --stdout is
  // refused when either document goes there.
  if (options.errorsToStdout && (options.jsonFile == "-" || options.sarifFile == "-")) {
    error = "option --stdout: standard output holds the results document (--json - or --sarif -)";
    return false;
  }
  if (!options.copyDir.empty()) {
    // clamscan takes one of them silently; here the choice is the user's.
    if (options.answer != SCAN_ACTION_SKIP || !options.quarantineDir.empty()) {
      error = "option --copy: one action per detection: --copy cannot be given with --move, --remove, "
              "--answer or --quarantine-dir";
      return false;
    }
    // From here on a copy travels in the same two fields as a quarantine, answer and folder, with
    // an answer code of its own. That is why this comes after the clash check, which needs to see
    // the quarantineDir the user gave, and why ScanSettingsFor has no separate step for copyDir.
    options.answer = SCAN_ACTION_COPY;
    options.quarantineDir = options.copyDir;
  }
  // Catches "--answer quarantine" given alone. --move has set its folder already, and a copy
  // carries a different answer, so neither ends here.
  if (options.answer == SCAN_ACTION_QUARANTINE && options.quarantineDir.empty()) {
    error = "option --answer: quarantine needs --quarantine-dir DIR";
    return false;
  }
  return true;
}

// The same steps as for a scan, with the paths collected in a local list, because a report takes
// exactly one FILE.
bool ParseReportOptions(const std::vector<std::string>& args, ReportOptions& options,
                        std::string& error) {
  options = ReportOptions();
  std::vector<GivenOption> given;
  std::vector<std::string> files;
  bool answered = false;
  if (!ReadOptionArguments(ReportRows(), args, given, files, error) ||
      !ApplyGivenOptions(ReportRows(), given, options, answered, error)) {
    return false;
  }
  // As for a scan, help is answered without asking for a FILE.
  if (answered) return true;
  if (files.size() > 1) {
    error = "report: more than one FILE given";
    return false;
  }
  // An argument that is an empty string, as an unset shell variable in quotes gives, counts as no
  // FILE.
  if (files.empty() || files[0].empty()) {
    error = "report: no FILE given";
    return false;
  }
  options.file = files[0];
  return true;
}

// Translates parsed options into the structure that gets encoded. Several options can meet in one
// field, so the flag words are assigned first and later lines only add bits to them. Paths for
// databases, the cache and the quarantine are made absolute, while the scan roots stay as typed.
// The answer itself is not part of the result; only the folder that goes with it is.
ScanSettings ScanSettingsFor(const ScanOptions& options) {
  ScanSettings scan;
  scan.flags = options.recurse ? uint32_t(SCAN_FLAG_RECURSE) : 0u;
  scan.objectDelayMs = options.objectDelayMs;
  // The roots as the user gave them, so that every output names an object as
  // clamscan does (the path given and the part below it) and the filters match
  // that same text; the scan runs in this process, in this working folder.
  for (const std::vector<std::string>* list : {&options.paths, &options.listedPaths}) {
    // PATHs from the command line come first, then those of the list, each in the order given.
    for (const std::string& path : *list) {
      // Only a PATH of "-" is standard input. The address of the list tells the two sources apart,
      // so a line "-" in a list file stays an ordinary name.
      if (list == &options.paths && path == "-") {
        scan.roots.push_back(SCAN_ROOT_STANDARD_INPUT);
        continue;
      }
      std::string root = PathAsGiven(path);
      // "link/" names the folder the link leads to, as the system (and
      // clamscan) reads it: followed even when links to folders are not.
      std::error_code ec;
      // A root shorter than the path shows that PathAsGiven took a separator off. With level 0,
      // "link/" becomes "link", is seen to be a link and gets its slash back, while "folder/"
      // stays "folder". symlink_status looks at the link itself, and with `ec` a path that does
      // not exist raises no exception and simply counts as no link.
      if (options.followFolderLinks == 0 && root.size() < path.size() && root != "/" &&
          fs::is_symlink(fs::symlink_status(fs::u8path(root), ec))) {
        root += "/";
      }
      scan.roots.push_back(root);
    }
  }
  scan.excludes = options.excludes;
  scan.excludeFolders = options.excludeFolders;
  scan.includeFolders = options.includeFolders;
  scan.includes = options.includes;
  // The tool's own limits. When they were given on the command line, the same numbers are also in
  // engineLimits, copied further down.
  scan.maxFileSize = options.maxFileSize;
  scan.maxScanSize = options.maxScanSize;
  // A plain assignment, so it has to stay ahead of the lines below that add further walk flags.
  scan.walkFlags = SCAN_WALK_SKIP_SYSTEM_FOLDERS;
  scan.engine = options.engine;
  scan.threads = options.threads;
  // The test options act on objects in the order they are begun: they scan
  // with one thread unless --threads says otherwise.
  if (options.threads == SCAN_THREADS_PER_PROCESSOR &&
      (options.objectDelayMs != 0 || options.stopAfterObjects != 0 || options.pauseAfterObjects != 0)) {
    // --threads accepts 1 or more, and the default value shows that it was not given. Thus
    // --object-delay-ms 50 alone scans with one thread, and together with --threads 4 it keeps the
    // four.
    scan.threads = 1;
  }
  // "db/../sigs" given in /home/u becomes /home/u/sigs. lexically_normal works on the text alone:
  // it does not look at the disk and resolves no links. If the working folder cannot be found out,
  // the path goes on as it was typed.
  for (const std::string& database : options.databases) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(database), ec);
    scan.databases.push_back(ec ? database : absolute.lexically_normal().u8string());
  }
  // Most engine flags were set by EngineSwitch while parsing; --all-match and --alert-encrypted
  // are kept as separate yes/no options and join the others here.
  scan.engineFlags = options.engineFlags |
                     (options.allMatch ? uint32_t(SCAN_ENGINE_FLAG_ALL_MATCH) : 0u) |
                     (options.alertEncrypted ? uint32_t(SCAN_ENGINE_FLAG_ALERT_ENCRYPTED) : 0u);
  scan.puaExcludes = options.puaExcludes;
  scan.puaIncludes = options.puaIncludes;
  scan.engineLimits = options.engineLimits;
  // Without --cache the number of days is not passed on either, so --cache-keep-days on its own
  // has no effect.
  if (!options.cacheFile.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(options.cacheFile), ec);
    scan.cacheFile = ec ? options.cacheFile : absolute.lexically_normal().u8string();
    scan.cacheKeepDays = options.cacheKeepDays;
  }
  // Adds to the flags set above, so system folders are still skipped when the walk is kept to one
  // file system.
  if (!options.crossFileSystems) scan.walkFlags |= SCAN_WALK_ONE_FILE_SYSTEM;
  // Members of containers go only to a report at level 0 and to the host
  // when they are forwarded; with neither, none are asked of the engine, so
  // that it need not hold each layer of a file in memory whole.
  const bool membersReported = !options.reportFile.empty() && options.hasReportLevel &&
                               options.reportLevel == 0;
  const bool membersForwarded = std::find(options.forward.begin(), options.forward.end(),
                                          uint32_t(SCAN_EV_ARCHIVE)) != options.forward.end();
  // "--report r --report-level 0" leaves this flag off, and so does forwarding SCAN_EV_ARCHIVE to
  // the host. "--report r" alone sets it, because level 0 counts only when it was asked for by
  // option.
  if (!membersReported && !membersForwarded) scan.flags |= SCAN_FLAG_NO_MEMBER_EVENTS;
  // The tool names what the expressions leave out ("PATH: Excluded").
  scan.walkFlags |= SCAN_WALK_NAME_EXCLUDED;
  // Folder links and file links have separate levels, handled alike: 0 adds the flag that keeps
  // even a PATH from being followed, 2 adds the one that follows links inside the tree, and 1, the
  // middle way, adds neither.
  if (options.followFolderLinks == 0) scan.walkFlags |= SCAN_WALK_ROOT_FOLDER_LINK_NOT_FOLLOWED;
  if (options.followFileLinks == 0) scan.walkFlags |= SCAN_WALK_ROOT_FILE_LINK_NOT_FOLLOWED;
  if (options.followFolderLinks == 2) scan.walkFlags |= SCAN_WALK_FOLLOW_FOLDER_LINKS;
  if (options.followFileLinks == 2) scan.walkFlags |= SCAN_WALK_FOLLOW_FILE_LINKS;
  if (options.debug) scan.engineFlags |= SCAN_ENGINE_FLAG_DEBUG;
  // The folder may come from --quarantine-dir, --move or --copy; by now all three have put it in
  // this one field.
  if (!options.quarantineDir.empty()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(options.quarantineDir), ec);
    scan.quarantineDir = ec ? options.quarantineDir : absolute.lexically_normal().u8string();
  }
  return scan;
}

// The first chunk holds the encoded scan settings; the report file, report level and forward list
// go in chunks of their own, and each is left out when it was not asked for. The trace options,
// the answer and --timeout are not part of the blob.
std::vector<uint8_t> BuildScanSettingsBlob(const ScanOptions& options) {
  const ScanSettings scan = ScanSettingsFor(options);
  SettingsBlobBuilder blob;
  blob.Add(SETTINGS_CHUNK_SCAN, EncodeScanSettings(scan));
  if (!options.reportFile.empty()) blob.AddString(SETTINGS_CHUNK_REPORT_FILE, options.reportFile);
  // Written when the option was given, not when the level differs from 0, since 0 is a level the
  // user can ask for.
  if (options.hasReportLevel) blob.AddU32(SETTINGS_CHUNK_REPORT_LEVEL, options.reportLevel);
  // A copy, because the event added below is needed by the host alone: options.forward goes on
  // showing just what the user asked for.
  std::vector<uint32_t> forward = options.forward;
  // Stopping or pausing after N objects means counting the objects begun, and the host learns of
  // those through this event. Without it in the list the count could not advance. It is added only
  // when missing, so a user who forwards it already does not get it listed twice.
  if ((options.stopAfterObjects != 0 || options.pauseAfterObjects != 0) &&
      std::find(forward.begin(), forward.end(), uint32_t(SCAN_EV_START_SCAN_OBJECT)) ==
          forward.end()) {
    forward.push_back(SCAN_EV_START_SCAN_OBJECT);
  }
  // With nothing to forward the chunk is left out altogether rather than written empty.
  if (!forward.empty()) blob.AddU32List(SETTINGS_CHUNK_FORWARD, forward);
  return blob.Build();
}

std::string ToolVersion() { return QV_TOOL_VERSION; }
std::string ToolHomePage() { return QV_TOOL_HOME_PAGE; }

std::string VersionText() { return "qvondem-host " + ToolVersion() + "\n"; }

// The option part is made from the same rows that the parser uses, so it follows a change to the
// table by itself. The usage lines, the output format and the exit statuses around it are plain
// text and have to be kept in step by hand.
std::string UsageText() {
  return "usage: qvondem-host scan [options] PATH...   (PATH -: standard input, as one object named stdin)\n"
         "       qvondem-host report FILE [--json|--csv]\n"
         "       qvondem-host --version\n" +
         OptionHelpText(ScanRows()) +
         "output: one line \"PATH: NAME FOUND\" per detection on standard output, one line\n"
         "  \"PATH: REASON ERROR\" per object that could not be scanned on standard error, then a summary;\n"
         "  control characters and bytes that are not UTF-8 in names are shown as escapes (\\x1b, \\xff)\n"
         "exit status: 1 when anything was found (even if something also failed), else 2 when\n"
         "  anything failed (an object not scanned, an action or an output that failed, a scan not\n"
         "  completed: q key, --timeout, --stop-after-objects; bad arguments), else 0; 128 + N when\n"
         "  signal N stopped the scan (130 Ctrl-C, 143 SIGTERM; a second signal ends the tool at once)\n";
}

// Put together like UsageText, from the report rows; here too the exit statuses are fixed text.
std::string ReportUsageText() {
  return "usage: qvondem-host report FILE [--table|--json|--csv]\n"
         "prints the records of a report journal written by scan --report, in their order\n" +
         OptionHelpText(ReportRows()) +
         "exit status: 0 the records were printed (a torn end is noted on standard error),\n"
         "  2 the file cannot be read, is not a report journal, or is damaged before its end\n";
}

// `block` is one of the names given in the table headings: "report" has a table of its own, and
// any other name is looked up among the scan rows, where the headings use "scan" and "test". The
// engine options carry "scan" as well, so they belong to that block.
std::string ReadmeOptionTable(const std::string& block) {
  return block == "report" ? OptionReadmeTable(ReportRows(), block) : OptionReadmeTable(ScanRows(), block);
}
