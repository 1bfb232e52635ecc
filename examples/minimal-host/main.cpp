// A minimal host: loads the scan component, scans one folder, prints the
// task states, the detections it asked to be sent and the final statistics,
// answers the scanner's questions with "skip", and ends the instance. A scan
// that cannot start (TS_FAILED) is told with the framework's reason.
//   minimal-host [--database FILE]... [--threads N] COMPONENT FOLDER
//     --database   a signature database (file or folder) for libclamav; without one
//                  the scan uses the built-in engine (the anti-virus test file only)
//     --threads    scan threads: 0 one per processor (the default), else 1 to 256
//   It exits as qvondem-host and clamscan do: 1 when something was found, else 2
//   when anything failed (a folder that cannot be scanned, an error, a scan not
//   done, an engine that cannot be made), else 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "qvondem/client/RGCHost.h"
#include "qvondem/framework/ScanTaskFailure.h"
#include "qvondem/protocol/ScanMessages.h"
#include "qvondem/protocol/ScanSettings.h"
#include "qvondem/protocol/ScanText.h"
#include "qvondem/protocol/SettingsBlob.h"
#include "qvondem/protocol/ThreatTable.h"

class Sink : public RGCHostSink {
 public:
  void OnStatus(RGCTaskInstance*, unsigned long state) override {
    printf("state %lu\n", state);
    std::lock_guard<std::mutex> hold(lock);
    if (state == 2 || state == 3 || state == 4) last = state;  // done, failed, aborted
    over.notify_all();
  }
  bool OnCustomCommand(RGCTaskInstance*, const uint8_t* buffer, unsigned long size, unsigned long,
                       std::vector<uint8_t>& reply) override {
    ScanByteReader in(buffer, size);
    const uint32_t code = in.U32();
    in.U32();  // the payload's length
    if (code >= 0x1000) {  // a question: the reply is the code, a length and the answer
      std::vector<uint8_t> answer = EncodeScanAnswer(SCAN_ACTION_SKIP);
      ScanByteWriter out;
      out.U32(code);
      out.U32(uint32_t(answer.size()));
      out.Bytes(answer.data(), answer.size());
      reply = out.Result();
      return true;
    }
    ScanEventRecord event;  // a forwarded event: the scanner's buffer unchanged
    if (size >= 8 && DecodeScanEvent(buffer + 8, size - 8, event) && event.items.size() > 2) {
      printf("event %u %s: %s\n", code, Utf16ToUtf8(event.items[0].text).c_str(),
             Utf16ToUtf8(event.items[2].text).c_str());
    }
    return false;
  }
  void OnStatistics(RGCTaskInstance*, const uint8_t* buffer, unsigned long size) override {
    std::lock_guard<std::mutex> hold(lock);
    DecodeScanStatistics(buffer, size, stats);
  }

  std::mutex lock;
  std::condition_variable over;
  unsigned long last = 0;
  ScanStatistics stats;
};

const char kUsage[] = "usage: minimal-host [--database FILE]... [--threads N] COMPONENT FOLDER\n";

int main(int argc, char** argv) {
  ScanSettings scan;  // chunk 1005: what the scan task scans and how
  scan.threads = SCAN_THREADS_PER_PROCESSOR;
  // No report at level 0 and no forwarded RG_OM_ARCHIVE: the members of
  // containers are not wanted, so libclamav need not hold files whole.
  scan.flags |= SCAN_FLAG_NO_MEMBER_EVENTS;
  std::vector<const char*> places;  // the component and the folder
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--database") == 0 && i + 1 < argc) {
      // libclamav with the databases named; a database that cannot be loaded
      // fails the Start (TS_FAILED), and the example exits 2.
      scan.engine = SCAN_ENGINE_CLAMAV;
      scan.databases.push_back(argv[++i]);
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long threads = strtoul(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || threads > SCAN_MAX_THREADS) {
        fprintf(stderr, "--threads: expected 0 to %u, not %s\n", unsigned(SCAN_MAX_THREADS), argv[i]);
        return 2;
      }
      scan.threads = uint32_t(threads);
    } else {
      places.push_back(argv[i]);
    }
  }
  if (places.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  Sink sink;
  RGCSetHostSink(&sink);  // instances made from now on report to it
  RGCTaskHost host;
  if (!host.Load(places[0])) {
    fprintf(stderr, "cannot load %s: %s\n", places[0], host.Error().c_str());
    return 2;
  }
  RGCTaskInstance* task = host.Init("minimal-host");
  if (task == nullptr) return 2;

  scan.roots.push_back(places[1]);
  SettingsBlobBuilder blob;
  blob.Add(SETTINGS_CHUNK_SCAN, EncodeScanSettings(scan));
  // Every detection the threat table names is forwarded to the host.
  std::vector<uint32_t> detections;
  for (const ScanEventClass& row : kScanEventClasses) {
    if (row.kind == ScanEventKind::Detection) detections.push_back(row.code);
  }
  blob.AddU32List(SETTINGS_CHUNK_FORWARD, detections);
  std::vector<uint8_t> settings = blob.Build();

  bool ended = false;
  const bool started = host.Start(task, settings.data()) != 0;
  if (started) {
    std::unique_lock<std::mutex> hold(sink.lock);
    ended = sink.over.wait_for(hold, std::chrono::seconds(60), [&] { return sink.last != 0; });
  }
  if (!started || (ended && sink.last == 3)) {
    // TS_FAILED (or a Start refused): the framework says why, e.g. a
    // database that libclamav cannot load.
    std::string reason(HVLastScanStartFailure(nullptr, 0), '\0');
    HVLastScanStartFailure(&reason[0], reason.size() + 1);
    fprintf(stderr, "the scan could not start: %s\n", reason.empty() ? "no reason given" : reason.c_str());
  }
  if (!ended) host.Stop(task);
  host.Term(task);
  host.Unload();
  RGCSetHostSink(nullptr);
  printf("scanned %u, infected %u, errors %u\n", sink.stats.objects, sink.stats.infected, sink.stats.errors);
  if (sink.stats.infected > 0) return 1;
  if (!ended || sink.last != 2 || sink.stats.errors > 0) return 2;
  return 0;
}
