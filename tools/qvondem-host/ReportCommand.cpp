/*
 * Streams a report journal through a ReportWriter to standard output and tells of damage and a
 * torn tail on standard error. JrnStream yields one item at a time, and the loop turns run starts
 * and records into text until kEnd. A failed write does not end the loop; it is remembered and
 * makes the status 2 once the tail has been looked at.
 */
#include "tools/qvondem-host/ReportCommand.h"

#include <stdio.h>

#include <string>

#include "journal/JrnReader.h"
#include "tools/qvondem-host/ReportFormat.h"
#include "tools/qvondem-host/SafeText.h"
#include "tools/qvondem-host/Terminal.h"

namespace {

bool Print(const std::string& text) {
  return text.empty() || fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

}  // namespace

// The journal is read and printed one record at a time, so memory stays near
// one record whatever the size of the file.
int RunReportCommand(const ReportOptions& options) {
  // The file is opened by its name as given and named in messages escaped.
  const std::string shown = SafeText(options.file);
  // Points into `shown`, which must stay unchanged while messages use it.
  const char* path = shown.c_str();
  JrnStream stream;
  if (!stream.Open(options.file.c_str())) {
    fprintf(stderr, "qvondem-host: cannot read the report %s: %s\n", path,
            stream.Error().empty() ? "not a report journal" : stream.Error().c_str());
    return 2;
  }
  if (options.format != ReportFormat::Table) StdoutBinary();
  ReportWriter writer(options.format);
  bool written = Print(writer.Begin());
  size_t count = 0;
  JrnRecord record;
  JrnDamage damage;
  for (;;) {
    JrnStream::Item item = stream.Next(record, damage);
    if (item == JrnStream::kEnd) break;
    if (item == JrnStream::kRunStart) {
      // Print stands left of && so that it still runs after an earlier write failed.
      written = Print(writer.RunStart()) && written;
      continue;
    }
    if (item == JrnStream::kRecord) {
      written = Print(writer.Record(record)) && written;
      ++count;
      continue;
    }
    // Flushed first, so that the records before the damage precede its message when both streams
    // share a terminal.
    fflush(stdout);
    unsigned long long offset = damage.offset;
    unsigned long long length = damage.length;
    if (damage.resumed) {
      // Offset 4096 and length 100 give 4196 as the place where reading resumes.
      fprintf(stderr,
              "qvondem-host: %s: %llu damaged bytes at offset %llu; reading resumes at offset "
              "%llu\n",
              path, length, offset, offset + length);
    } else {
      fprintf(stderr,
              "qvondem-host: %s: damaged bytes from offset %llu to the end; no valid record "
              "could be found after them\n",
              path, offset);
    }
  }
  written = Print(writer.End()) && written;
  // Output is buffered, so a write error may show only at this flush.
  written = fflush(stdout) == 0 && written;
  if (stream.Tail() == JrnTail::Torn) {
    fprintf(stderr,
            "qvondem-host: note: the last %llu bytes of %s are a record that was never finished "
            "(torn)\n",
            static_cast<unsigned long long>(stream.FileBytes() - stream.ValidBytes()), path);
  }
  if (!written) {
    fprintf(stderr, "qvondem-host: cannot write the report to standard output\n");
    return 2;
  }
  return stream.DamageFound() ? 2 : 0;
}
