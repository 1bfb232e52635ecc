// qvondem-host: runs the on-demand scan component the way the task manager
// does, and reads its event report back.
#include <stdio.h>

#include <string>
#include <vector>

#include "protocol/ScanSettings.h"
#include "tools/qvondem-host/CommandLine.h"
#include "tools/qvondem-host/EngineVersion.h"
#include "tools/qvondem-host/ReportCommand.h"
#include "tools/qvondem-host/SafeText.h"
#include "tools/qvondem-host/ScanCommand.h"
#include "tools/qvondem-host/StandInHost.h"
#include "tools/qvondem-host/Terminal.h"

int main(int argc, char** argv) {
  KeepStandardStreamsOpen();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    fputs(UsageText().c_str(), stderr);
    return 2;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  std::string error;
  if (command == "scan") {
    ScanOptions options;
    if (!ParseScanOptions(args, options, error)) {
      fprintf(stderr, "qvondem-host: %s (see qvondem-host --help)\n", SafeText(error).c_str());
      return 2;
    }
    if (options.help) {
      fputs(UsageText().c_str(), stdout);
      return 0;
    }
    if (options.version) {
      // --version answers alone, but the engine it describes is the one the
      // rest of the line asks for (-d, --engine): those are read again
      // without it (and with a PATH, should none be given).
      std::vector<std::string> rest;
      for (const std::string& arg : args) {
        if (arg != "--version") rest.push_back(arg);
      }
      rest.push_back(".");
      ScanOptions asked;
      std::string ignored;
      if (!ParseScanOptions(rest, asked, ignored) || asked.help) asked = ScanOptions();
      fputs((VersionText() + EngineVersionText(ScanSettingsFor(asked))).c_str(), stdout);
      return 0;
    }
    // The engine is loaded now, while this is the process's only thread (but
    // for the filter of standard error with --debug): the
    // C library reads the database without locking its streams for each
    // character. The scan takes the engine loaded here; when it cannot be
    // made, the scan's start fails with the reason, as it would have.
    std::string ignored;
    if (options.debug) StartEscapingStandardError();
    PreloadScanEngine(EncodeScanSettings(ScanSettingsFor(options)), ignored);
    const int status = RunScanCommand(options);
    // Every engine is freed before the process ends, as clamscan frees its own.
    ReleasePreloadedScanEngine();
    StopEscapingStandardError();
    return status;
  }
  if (command == "report") {
    ReportOptions options;
    if (!ParseReportOptions(args, options, error)) {
      fprintf(stderr, "qvondem-host: %s (see qvondem-host --help)\n", SafeText(error).c_str());
      return 2;
    }
    if (options.help) {
      fputs(ReportUsageText().c_str(), stdout);
      return 0;
    }
    return RunReportCommand(options);
  }
  if (command == "--help" || command == "-h" || command == "help") {
    fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (command == "--version") {
    fputs((VersionText() + EngineVersionText(ScanSettingsFor(ScanOptions()))).c_str(), stdout);
    return 0;
  }
  fprintf(stderr, "qvondem-host: unknown command %s (see qvondem-host --help)\n",
          SafeText(command).c_str());
  return 2;
}
