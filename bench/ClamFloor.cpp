/*
 * Loads a libclamav engine and scans a given list of files with it on several threads, to give the
 * time of libclamav alone. Load comes first: it initialises the library, keeps the database and
 * temporary folder names and compiles one engine as a trial. Scan then builds its own engine from
 * those names, and its threads share that engine, the file list and three atomics, while buffers
 * and scan options belong to each thread.
 */
#include "bench/ClamFloor.h"

#include <clamav.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "protocol/ScanSettings.h"
#include "scanner/engines/clamav/ClamEngine.h"

namespace {

// One read may return fewer bytes than asked, so it repeats until `size` bytes are in. End of file
// before that counts as failure, as when the file shrank after its size was taken.
bool ReadWhole(int fd, char* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = read(fd, into + done, size - done);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

}  // namespace

ClamFloor::~ClamFloor() = default;

cl_engine* ClamFloor::NewEngine(std::string& error) const {
  cl_engine* engine = cl_engine_new();
  if (engine == nullptr) {
    error = "cl_engine_new failed";
    return nullptr;
  }
  cl_engine_set_str(engine, CL_ENGINE_TMPDIR, m_tempFolder.c_str());
  unsigned int signatures = 0;
  cl_error_t result = cl_load(m_database.c_str(), engine, &signatures, ClamOptionsFor(ScanSettings().engineFlags).load);
  if (result == CL_SUCCESS) result = cl_engine_compile(engine);
  // A database that loads without error but holds no signature is refused too, since a scan with
  // it would find nothing.
  if (result != CL_SUCCESS || signatures == 0) {
    error = "the floor's engine refuses " + m_database + ": " + cl_strerror(result);
    cl_engine_free(engine);
    return nullptr;
  }
  return engine;
}

bool ClamFloor::Load(const std::string& database, const std::string& tempFolder, std::string& error) {
  cl_error_t result = cl_init(CL_INIT_DEFAULT);
  if (result != CL_SUCCESS) {
    error = std::string("cl_init: ") + cl_strerror(result);
    return false;
  }
  m_database = database;
  m_tempFolder = tempFolder;
  std::error_code ec;
  std::filesystem::create_directories(tempFolder, ec);
  // The trial engine is freed at once; only the names are kept for Scan.
  cl_engine* engine = NewEngine(error);
  if (engine == nullptr) return false;
  cl_engine_free(engine);
  return true;
}

long ClamFloor::Scan(const std::vector<std::string>& files, int threads) const {
  std::string error;
  cl_engine* const engine = NewEngine(error);
  if (engine == nullptr) return -1;
  const ClamScanOptions wanted = ClamOptionsFor(ScanSettings().engineFlags);
  std::atomic<size_t> next{0};
  std::atomic<long> found{0};
  std::atomic<bool> failed{false};
  auto scanner = [&] {
    struct cl_scan_options options;
    FillClamScanOptions(wanted, options);
    std::vector<char> buffer;
    long mine = 0;
    // The shared counter hands each index to one thread: with three files and two threads, one may
    // take 0 and 2, the other 1. A file that fails marks the run but does not stop it.
    for (size_t i = next.fetch_add(1); i < files.size(); i = next.fetch_add(1)) {
      const char* path = files[i].c_str();
      const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        failed = true;
        continue;
      }
      const char* virname = nullptr;
      unsigned long scanned = 0;
      cl_error_t result = CL_CLEAN;
      // Empty files and those above the limit go through the descriptor instead.
      if (st.st_size > 0 && uint64_t(st.st_size) <= ClamEngine::kMemoryScanMax) {
        // Grows once, straight to the limit, so later files reuse the buffer without allocating.
        if (buffer.size() < size_t(st.st_size)) buffer.resize(size_t(ClamEngine::kMemoryScanMax));
        if (!ReadWhole(fd, buffer.data(), size_t(st.st_size))) {
          failed = true;
        } else if (cl_fmap_t* map = cl_fmap_open_memory(buffer.data(), size_t(st.st_size))) {
          result = cl_scanmap_callback(map, path, &virname, &scanned, engine, &options, nullptr);
          cl_fmap_close(map);
        } else {
          failed = true;
        }
      } else {
        result = cl_scandesc_callback(fd, path, &virname, &scanned, engine, &options, nullptr);
      }
      close(fd);
      if (result == CL_VIRUS) {
        ++mine;
      } else if (result != CL_CLEAN) {
        failed = true;
      }
    }
    found += mine;
  };
  std::vector<std::thread> pool;
  // The calling thread scans as well, so `threads` of 4 starts three more.
  for (int i = 1; i < threads; ++i) pool.emplace_back(scanner);
  scanner();
  // The threads use the engine and this function's locals by reference, so they must end before
  // either goes.
  for (std::thread& thread : pool) thread.join();
  cl_engine_free(engine);
  return failed ? -1 : found.load();
}
