/*
 * Writes a reproducible tree of files and counts files, bytes and test files as each is written,
 * so that a scan's totals can be compared with them. One generator with a fixed seed supplies
 * sizes and contents in file order, so one draw more or less changes the files after it.
 * MakeScanTree first deletes a tree left in the folder; when a write fails it sets the error and
 * leaves what was written so far. WarmScanTree comes after it and needs the root it stored.
 */
#include "bench/ScanTree.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "bench/PhysicalBaseline.h"
#include "scanner/engines/Signatures.h"

namespace fs = std::filesystem;

namespace {

constexpr long kFilesPerLeaf = 100;
constexpr long kLeavesPerTop = 10;
constexpr long kTestFiles = 4;

// xorshift64*: the same bytes on every run and machine.
struct Generator {
  // Must not start at 0: the shifts and xors would then keep it 0.
  uint64_t state;
  explicit Generator(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
};

std::string Numbered(const char* prefix, long n) {
  char name[32];
  snprintf(name, sizeof name, "%s%04ld", prefix, n);
  return name;
}

// The data is buffered, so a full disk may show only at fclose; both results count.
bool WriteAll(const fs::path& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = fwrite(data, 1, size, file) == size;
  return fclose(file) == 0 && ok;
}

}  // namespace

bool MakeScanTree(const std::string& folder, long files, ScanTree& tree, std::string& error) {
  tree = ScanTree();
  fs::path root = fs::path(folder) / "tree";
  std::error_code ec;
  fs::remove_all(root, ec);
  tree.root = root.string();
  const std::string testFile = TestVirusString();
  Generator random(0x51564F4E44454Dull);  // fixed seed
  std::vector<uint64_t> block(64 * 1024 / 8);
  // The test files stand at fixed places spread over the tree; the first lies
  // in the first leaf.
  std::vector<long> testAt;
  // Ascending order is needed, as the loop below compares only the next place: 20000 files give 7,
  // 5007, 10007 and 15007.
  for (long k = 0; k < kTestFiles && k < files; ++k) testAt.push_back(7 + k * (files / kTestFiles));
  size_t nextTest = 0;
  for (long i = 0; i < files; ++i) {
    long leaf = i / kFilesPerLeaf;
    // File 1234 lies in leaf 12 and becomes top0001/leaf0002/file0034.dat.
    fs::path dir = root / Numbered("top", leaf / kLeavesPerTop) / Numbered("leaf", leaf % kLeavesPerTop);
    if (i % kFilesPerLeaf == 0) {
      fs::create_directories(dir, ec);
      if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
      }
      if (i == 0) tree.leafRoot = dir.string();
    }
    uint64_t size = 1024 + random.Next() % (64 * 1024 - 1024 + 1);
    bool isTest = nextTest < testAt.size() && testAt[nextTest] == i;
    fs::path path = dir / (Numbered("file", i % kFilesPerLeaf) + (isTest ? ".com" : ".dat"));
    bool ok;
    if (isTest) {
      ++nextTest;
      size = testFile.size();
      ok = WriteAll(path, testFile.data(), testFile.size());
      ++tree.infected;
      if (leaf == 0) ++tree.leafInfected;
    } else {
      // Whole words are drawn and the write is cut to size: 1025 bytes take 129 words. The largest
      // size, 65536, fills the block's 8192 words exactly.
      for (size_t w = 0; w < (size + 7) / 8; ++w) block[w] = random.Next();
      ok = WriteAll(path, block.data(), size);
    }
    if (!ok) {
      error = "cannot write " + path.string();
      return false;
    }
    ++tree.files;
    tree.bytes += size;
    if (leaf == 0) ++tree.leafFiles;
  }
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
  return true;
}

void WarmScanTree(const ScanTree& tree) {
  ReadFloorResult result;
  ReadFloor(tree.root.c_str(), nullptr, 0, result);
}
