// Reading a report journal as `qvondem-host report` does: one record at a
// time through JrnStream, against reading the whole file into memory first
// (JrnReader). Counters: records per second, file megabytes per second, and
// how much the resident memory grew while reading (the streaming reader is to
// stay near one record whatever the file's size).
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/BenchMain.h"
#include "bench/ProcessStats.h"
#include "host/jrn.h"
#include "journal/JrnReader.h"

namespace {

// In the order of the `data` and `sizes` arrays in MakeJournal: fields 3 and 5 take the text, the
// other four take 4-byte integers. Change the two together.
const TJrnField kFields[6] = {{{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}}, {{4, 0, 0x11, 0}},
                              {{0, 0, 2, 0}},    {{4, 0, 0x11, 0}}, {{0, 0, 2, 0}}};
const TJrnIndex kIndexes[3] = {{{2, 0, 0, 4, 1, 4, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
                               {{1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}}};

// A journal of `records` records of about 1.7 KB (two 800-byte texts).
std::string MakeJournal(long records) {
  char name[64];
  // The process id keeps benchmark programs running at once apart. Both benchmarks of one process
  // share the name, so each deletes its journal when done and a leftover is removed here.
  snprintf(name, sizeof(name), "/tmp/qv-bench-report-%d.jrn", static_cast<int>(getpid()));
  unlink(name);
  CJrnDB db;
  // The empty name is the failure signal both callers test before they start timing.
  if (!db.Create(name, 6, kFields, 3, kIndexes, 2, 4)) return std::string();
  std::vector<uint8_t> text(800, 'a');
  // With these two bytes a text is 802 bytes, so a record carries 2 * 802 + 4 * 4 = 1620 bytes of
  // field data.
  text.push_back(0);
  text.push_back(0);
  for (uint32_t i = 0; i < uint32_t(records); ++i) {
    uint32_t code = 104;
    const void* data[6] = {&i, &code, &i, text.data(), &i, text.data()};
    uint32_t sizes[6] = {4, 4, 4, uint32_t(text.size()), 4, uint32_t(text.size())};
    db.Insert(data, sizes, 1);
  }
  return name;
}

long Records() { return BenchQuick() ? 1000 : 60000; }  // about 1.7 MB or 100 MB

// `records` and `fileBytes` are those of one pass, hence the factor of iterations; kIsRate then
// divides by the elapsed time. 60000 records read 3 times in 2 seconds give 90000 records/s.
// `growth` is the largest of any pass, not a sum.
void Finish(benchmark::State& state, long records, long long fileBytes, long long growth) {
  state.counters["records/s"] =
      benchmark::Counter(double(records) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["file_MB/s"] = benchmark::Counter(
      double(fileBytes) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["file_MB"] = double(fileBytes) / 1e6;
  state.counters["rss_growth_MB"] = double(growth) / 1e6;
}

void StreamRead(benchmark::State& state) {
  std::string path = MakeJournal(Records());
  if (path.empty()) {
    state.SkipWithError("cannot make the journal");
    return;
  }
  long long growth = 0;
  long long fileBytes = 0;
  long records = 0;
  for (auto _ : state) {
    // Taken before the stream exists, so whatever opening it allocates counts as growth.
    long long before = ResidentBytes();
    long long peak = before;
    JrnStream stream;
    if (!stream.Open(path.c_str())) {
      state.SkipWithError("cannot read the journal");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    JrnRecord record;
    JrnDamage damage;
    records = 0;
    while (stream.Next(record, damage) == JrnStream::kRecord) {
      // Reading the resident size falls inside the timed loop, so it is sampled sparsely: 14 times
      // over 60000 records.
      if (++records % 4096 == 0) {
        long long now = ResidentBytes();
        if (now > peak) peak = now;
      }
    }
    fileBytes = static_cast<long long>(stream.FileBytes());
    if (peak - before > growth) growth = peak - before;
  }
  Finish(state, records, fileBytes, growth);
  unlink(path.c_str());
}

void WholeFileRead(benchmark::State& state) {
  std::string path = MakeJournal(Records());
  if (path.empty()) {
    state.SkipWithError("cannot make the journal");
    return;
  }
  long long growth = 0;
  long long fileBytes = 0;
  long records = 0;
  for (auto _ : state) {
    long long before = ResidentBytes();
    JrnReader reader;
    if (!reader.Open(path.c_str())) {
      state.SkipWithError("cannot read the journal");
      break;
    }
    // One reading is enough here, but it must come while `reader` is alive and still holds its
    // records.
    long long peak = ResidentBytes();
    records = long(reader.Records().size());
    fileBytes = static_cast<long long>(reader.FileBytes());
    if (peak - before > growth) growth = peak - before;
  }
  Finish(state, records, fileBytes, growth);
  unlink(path.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  // Real time makes the wall clock, waits for the disk included, the divisor of the rate counters
  // too.
  benchmark::RegisterBenchmark("report_read/stream_one_record_at_a_time", StreamRead)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("report_read/ref_whole_file_in_memory", WholeFileRead)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
