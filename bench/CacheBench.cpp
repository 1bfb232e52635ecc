// Rescans with --cache on a real tree: a copy of this machine's /usr/include
// and /usr/share (in a quick run /usr/include/linux only; QV_BENCH_TREES
// names others), with two test files put in it, scanned by qvondem-host with
// libclamav and the benchmark's own database on N scan threads (the cores, at
// most 8). Each round runs, in turn:
//  - the first scan: a new, empty cache file, so every file is read and kept;
//  - the rescan of the unchanged tree with the cache the setup filled;
//  - clamdscan --multiscan against a clamd of the run's own with N threads,
//    its clean-file cache warm (it has scanned the tree before).
// Every side must find the two test files and no other, and the rescan must
// have read nothing but them (its summary's "From the cache" says so).
//
// After the rounds, 1% of the files are changed in the ways the tests use
// (content with its modification time put back, a rename, a replacement at
// the same name, a hard link, a chmod), and one more rescan must read exactly
// those files and the two test files, and serve every other.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/ClamPeers.h"
#include "bench/PairedTimer.h"
#include "bench/PhysicalBaseline.h"
#include "bench/RealTrees.h"
#include "scanner/engines/Signatures.h"

namespace fs = std::filesystem;

namespace {

const long kTestFiles = 2;

// "From the cache: N" of a summary, -1 when it has none.
long FromCacheLine(const std::string& output) {
  const std::string key = "From the cache: ";
  const size_t at = output.find(key);
  if (at == std::string::npos) return -1;
  return atol(output.c_str() + at + key.size());
}

struct Setup {
  BenchDir dir{"cache"};
  std::string root;
  long files = 0;
  std::vector<std::string> plainFiles;  // regular files with plain names, the test files left out
  std::string databaseFolder;
  std::string database;
  std::string cache;
  ClamDaemon daemon;
  std::string daemonError;
  int threads = std::min(8, BenchCores());
  std::string error;
  bool ok = false;
  int firsts = 0;
  int changeRound = 0;
  std::set<std::string> unkept;  // clean files read again by a rescan of the unchanged tree

  Setup() {
    root = dir.File("trees");
    std::error_code ec;
    std::vector<std::string> sources = {"/usr/include"};
    if (BenchQuick()) sources = {"/usr/include/linux"};
    if (!BenchQuick()) sources.push_back("/usr/share");
    if (!CopyRealTrees(root, sources, error)) return;
    // Links, devices and pipes are left out; every regular file is read once,
    // so that the tree is warm.
    std::vector<fs::path> others;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::file_status status = it->symlink_status(ec);
      if (fs::is_regular_file(status)) {
        ++files;
        const std::string name = it->path().string();
        if (name.find_first_of(" \\'\"\n\t:") == std::string::npos) plainFiles.push_back(name);
        std::ifstream in(it->path(), std::ios::binary);
        char block[65536];
        while (in.read(block, sizeof block) || in.gcount() > 0) {
        }
      } else if (!fs::is_directory(status)) {
        others.push_back(it->path());
      }
    }
    for (const fs::path& other : others) fs::remove(other, ec);
    std::sort(plainFiles.begin(), plainFiles.end());
    for (long i = 0; i < kTestFiles; ++i) {
      std::ofstream(root + "/test-file-" + std::to_string(i) + ".com", std::ios::binary) << TestVirusString();
      ++files;
    }
    databaseFolder = dir.File("db");
    fs::create_directories(databaseFolder, ec);
    database = WriteClamDatabase(databaseFolder);
    if (database.empty()) {
      error = "cannot write the signature database";
      return;
    }
    cache = dir.File("cache.db");
    // Files changed within 2 s before a scan are neither served nor kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const std::string first = Scan(cache, 0);
    if (!first.empty()) {
      error = "the scan that fills the cache: " + first;
      return;
    }
    // The clean files the engine gives no plain clean verdict (a limit met,
    // say) are read every time: they are named here, once.
    long served = 0;
    const std::string settle = Recorded(unkept, served);
    if (!settle.empty()) {
      error = "the scan after the one that fills the cache: " + settle;
      return;
    }
    // clamd is the peer of one row only: without it that row is not judged.
    if (!daemon.Start(dir.Path(), databaseFolder, threads)) {
      daemonError = daemon.Error();
    } else if (!Clamdscan().empty()) {
      daemonError = "clamdscan did not find exactly the test files";
    }
    ok = true;
  }

  std::vector<std::string> ToolArgs(const std::string& cacheFile) const {
    return {QV_BENCH_TOOL_PATH, "scan", "--engine", "libclamav", "--database", database, "--threads",
            std::to_string(threads), "--cache", cacheFile, "-i", root};
  }

  // A scan with `cacheFile` that must have served `served` files (at least
  // that many with `atLeast`).
  std::string Scan(const std::string& cacheFile, long served, bool atLeast = false) {
    ProgramRun run = RunProgram(ToolArgs(cacheFile), dir.Path());
    if (!run.started) return "cannot run qvondem-host";
    if (run.status != 1 || run.foundLines != kTestFiles) {
      return "qvondem-host did not find exactly the test files (status " + std::to_string(run.status) + ", " +
             std::to_string(run.foundLines) + " found)";
    }
    const long fromCache = FromCacheLine(run.output);
    if (atLeast ? fromCache < served : fromCache != served) {
      return "the scan served " + std::to_string(fromCache) + " files from the cache, not " + std::to_string(served);
    }
    if (run.output.find("warning") != std::string::npos) return "the cache gave a warning";
    return std::string();
  }

  std::string First() {
    const std::string fresh = dir.File(("first-" + std::to_string(++firsts) + ".db").c_str());
    const std::string problem = Scan(fresh, 0);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fresh + suffix, ec);
    return problem;
  }

  std::string Rescan() { return Scan(cache, files - kTestFiles - long(unkept.size()), true); }

  std::string Clamdscan() {
    ProgramRun run = RunProgram({"clamdscan", "--config-file=" + daemon.ConfigFile(), "--multiscan", "-i",
                                 "--no-summary", root},
                                dir.Path());
    if (!run.started) return "cannot run clamdscan";
    if (run.foundLines != kTestFiles || run.status != 1) return "clamdscan did not find exactly the test files";
    return std::string();
  }

  // 1% of the files changed in five ways; the paths that must be read again.
  std::set<std::string> ChangeOnePercent() {
    std::set<std::string> changed;
    const size_t count = std::max<size_t>(5, plainFiles.size() / 100);
    const size_t step = std::max<size_t>(1, plainFiles.size() / count);
    std::vector<std::string> kept;
    size_t picked = 0;
    for (size_t i = 0; i < plainFiles.size(); ++i) {
      const std::string path = plainFiles[i];
      if (i % step != size_t(changeRound % step) || picked >= count) {
        kept.push_back(path);
        continue;
      }
      struct stat before;
      if (stat(path.c_str(), &before) != 0) continue;
      // A file with another name: a change to it changes both, so it is not picked.
      if (before.st_nlink > 1) {
        kept.push_back(path);
        continue;
      }
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      switch (picked++ % 5) {
        case 0: {  // content changed, size and modification time put back
          std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
          char first = 0;
          file.get(first);
          file.seekp(0);
          file.put(char(first ^ 0x20));
          file.close();
          utimensat(AT_FDCWD, path.c_str(), times, 0);
          changed.insert(path);
          kept.push_back(path);
          break;
        }
        case 1: {  // renamed
          const std::string renamed = path + ".renamed";
          rename(path.c_str(), renamed.c_str());
          changed.insert(renamed);
          kept.push_back(renamed);
          break;
        }
        case 2: {  // replaced at the same name by a copy with the same times
          const std::string made = path + ".new";
          fs::copy_file(path, made);
          utimensat(AT_FDCWD, made.c_str(), times, 0);
          rename(made.c_str(), path.c_str());
          changed.insert(path);
          kept.push_back(path);
          break;
        }
        case 3: {  // a hard link more: both names are read
          const std::string link = path + ".link";
          if (::link(path.c_str(), link.c_str()) == 0) {
            ++files;
            changed.insert(link);
          }
          changed.insert(path);
          kept.push_back(path);
          break;
        }
        default:  // chmod
          chmod(path.c_str(), (before.st_mode & 07777) ^ 0040);
          changed.insert(path);
          kept.push_back(path);
          break;
      }
    }
    std::sort(kept.begin(), kept.end());
    plainFiles = kept;
    ++changeRound;
    return changed;
  }

  // A rescan that names every clean file it read (in `read`) and counts
  // those it served. Empty when it found exactly the test files and its
  // summary counts what it served.
  std::string Recorded(std::set<std::string>& read, long& served) {
    // Every clean file's event, each served one with its "from the cache".
    std::vector<std::string> args = ToolArgs(cache);
    std::replace(args.begin(), args.end(), std::string("-i"), std::string("-o"));
    args.insert(args.end() - 1, {"--forward", "103"});
    ProgramRun run = RunProgram(args, dir.Path());
    if (!run.started) return "cannot run qvondem-host";
    if (run.status != 1 || run.foundLines != kTestFiles) return "the rescan did not find exactly the test files";
    read.clear();
    served = 0;
    std::istringstream lines(run.output);
    std::string line;
    const std::string prefix = "event RG_OM_OK (103) ";
    const std::string fromCache = ": from the cache";
    while (std::getline(lines, line)) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      if (line.size() > fromCache.size() &&
          line.compare(line.size() - fromCache.size(), fromCache.size(), fromCache) == 0) {
        ++served;
      } else {
        read.insert(line.substr(prefix.size()));
      }
    }
    if (FromCacheLine(run.output) != served) return "the summary does not count what the events say was served";
    return std::string();
  }

  // After ChangeOnePercent: one rescan that must read every file changed and
  // none but those and the ones named at the start as never kept. Empty when
  // it did.
  std::string RescanReadsExactly(const std::set<std::string>& changed) {
    std::set<std::string> read;
    long served = 0;
    const std::string problem = Recorded(read, served);
    if (!problem.empty()) return problem;
    for (const std::string& path : changed) {
      if (read.count(path) == 0) return "the rescan did not read the changed file " + path;
    }
    for (const std::string& path : read) {
      if (changed.count(path) == 0 && unkept.count(path) == 0) return "the rescan read the unchanged file " + path;
    }
    if (served + long(read.size()) != files - kTestFiles) {
      return "the rescan served " + std::to_string(served) + " and read " + std::to_string(read.size()) +
             " clean files, not " + std::to_string(files - kTestFiles);
    }
    return std::string();
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

void Rescans(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.ok) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  std::string problem;
  auto keep = [&problem](std::string result) {
    if (problem.empty()) problem = std::move(result);
  };
  std::vector<TimedSide> sides = {{"first", [&] { keep(setup.First()); }},
                                  {"rescan", [&] { keep(setup.Rescan()); }}};
  if (setup.daemonError.empty()) sides.push_back({"clamdscan", [&] { keep(setup.Clamdscan()); }});
  RunRotated(state, setup.files, sides);
  state.counters["scan_threads"] = setup.threads;
  state.counters["files"] = static_cast<double>(setup.files);
  state.counters["clamd"] = setup.daemonError.empty() ? 1 : 0;
  state.counters["never_kept"] = static_cast<double>(setup.unkept.size());
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  // The 1% row: changed, then older than the 2 s window, then rescanned.
  const std::set<std::string> changed = setup.ChangeOnePercent();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto t0 = std::chrono::steady_clock::now();
  const std::string exact = setup.RescanReadsExactly(changed);
  const auto t1 = std::chrono::steady_clock::now();
  state.counters["changed_files"] = static_cast<double>(changed.size());
  state.counters["changed_rescan_ns"] =
      std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(setup.files);
  if (!exact.empty()) state.SkipWithError(exact.c_str());
}

}  // namespace

void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("cache/rotated_rescans", Rescans)
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}
