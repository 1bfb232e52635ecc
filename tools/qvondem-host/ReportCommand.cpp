#include "tools/qvondem-host/ReportCommand.h"

#include <stdio.h>

#include "hostsim/jrn/JrnReader.h"
#include "tools/qvondem-host/ReportFormat.h"
#include "tools/qvondem-host/Terminal.h"

int RunReportCommand(const ReportOptions& options) {
  JrnReader reader;
  if (!reader.Open(options.file.c_str())) {
    fprintf(stderr, "qvondem-host: cannot read the report %s: %s\n", options.file.c_str(),
            reader.Error().empty() ? "not a report journal" : reader.Error().c_str());
    return 2;
  }
  std::string text = FormatReport(reader.Records(), options.format);
  if (options.format != ReportFormat::Table) StdoutBinary();
  fwrite(text.data(), 1, text.size(), stdout);
  if (reader.Tail() != JrnTail::Clean) {
    fprintf(stderr, "qvondem-host: note: %llu bytes at the end of %s are no whole record (%s)\n",
            static_cast<unsigned long long>(reader.FileBytes() - reader.ValidBytes()),
            options.file.c_str(), reader.Tail() == JrnTail::Torn ? "torn" : "corrupt");
  }
  return 0;
}
