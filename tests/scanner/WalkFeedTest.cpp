// The walk's way to the scan threads: the feed that holds its entries, the
// walk that leaves file paths to the threads, and the reads in flight that a
// stop lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/ScanSettings.h"
#include "scanner/FolderWalk.h"
#include "scanner/ReadsInFlight.h"
#include "scanner/WalkFeed.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

Work EntryOf(const std::shared_ptr<HeldFolder>& folder, const std::string& name) {
  Work work;
  work.entry.kind = WalkEntry::File;
  work.entry.holder = folder;
  work.entry.name = fs::u8path(name);
  return work;
}

std::shared_ptr<HeldFolder> Folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  std::shared_ptr<HeldFolder> folder = HeldFolder::OpenRoot(path, ec);
  EXPECT_TRUE(folder) << ec.message();
  return folder;
}

}  // namespace

// Far more entries than the ring first holds, taken while others come, with
// entries given back in between: each comes out once, in its order, and the
// ones given back first.
TEST(WalkFeedTest, EntriesComeOutInTheirOrderAcrossGrowthAndGivenBackOnesFirst) {
  TempDir dir;
  std::shared_ptr<HeldFolder> folder = Folder(fs::u8path(dir.Path()));
  WalkFeed feed;
  feed.Reset(100000, size_t(1) << 30, 100000);
  std::vector<std::string> out;
  int next = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 37; ++i) feed.Push(EntryOf(folder, "f" + std::to_string(next++)));
    for (int i = 0; i < 20; ++i) out.push_back(feed.Pop().entry.name.u8string());
    // Two taken and given back, the later one first: they come out again in order.
    Work a = feed.Pop();
    Work b = feed.Pop();
    feed.PushFront(std::move(b));
    feed.PushFront(std::move(a));
  }
  while (!feed.Empty()) out.push_back(feed.Pop().entry.name.u8string());
  ASSERT_EQ(out.size(), size_t(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(out[size_t(i)], "f" + std::to_string(i));
  EXPECT_EQ(feed.Folders(), 0u);
}

// The folders bound counts runs of one folder's entries: a given-back entry of
// another folder at the front is one more run; taking it away is one less.
TEST(WalkFeedTest, TheFolderBoundCountsRunsOfOneFoldersEntriesAtBothEnds) {
  TempDir dir;
  std::shared_ptr<HeldFolder> a = Folder(fs::u8path(dir.Path()) / "a");
  std::shared_ptr<HeldFolder> b = Folder(fs::u8path(dir.Path()) / "b");
  std::shared_ptr<HeldFolder> c = Folder(fs::u8path(dir.Path()) / "c");
  WalkFeed feed;
  feed.Reset(1000, size_t(1) << 30, 3);
  feed.Push(EntryOf(a, "1"));
  feed.Push(EntryOf(a, "2"));
  feed.Push(EntryOf(b, "3"));
  EXPECT_EQ(feed.Folders(), 2u);
  EXPECT_FALSE(feed.Full());
  feed.PushFront(EntryOf(c, "0"));
  EXPECT_EQ(feed.Folders(), 3u);
  EXPECT_TRUE(feed.Full());
  EXPECT_EQ(feed.FrontHolder(), c.get());
  EXPECT_EQ(feed.Pop().entry.name.u8string(), "0");
  EXPECT_EQ(feed.Folders(), 2u);
  feed.PushFront(EntryOf(a, "0a"));  // the same folder as the front: the same run
  EXPECT_EQ(feed.Folders(), 2u);
  EXPECT_EQ(feed.Size(), 4u);
}

// A walk that leaves file paths to its caller hands out the same entries;
// each file's full path is the one the plain walk gives, and what an
// expression has to see still has its path.
TEST(WalkFeedTest, AWalkThatLeavesFilePathsOutHandsOutTheSameFiles) {
  TempDir dir;
  const fs::path root = fs::u8path(dir.Path());
  fs::create_directories(root / "sub" / "deeper");
  for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c-with-a-long-name.bin", "sub/skip.log"}) {
    std::ofstream(root / name) << name;
  }
  auto walk = [&](bool leave, const std::vector<std::string>& excludes) {
    ScanSettings settings;
    settings.flags |= SCAN_FLAG_RECURSE;
    settings.excludes = excludes;
    WalkRules rules;
    std::string error;
    EXPECT_TRUE(MakeWalkRules(settings, rules, error)) << error;
    FolderWalk walker(root, rules);
    walker.LeaveFilePathsOut(leave);
    std::map<std::string, std::string> files;  // full path -> path as handed out
    WalkEntry entry;
    while (walker.Next(entry)) {
      EXPECT_EQ(entry.kind, WalkEntry::File);
      files[entry.FullPath().u8string()] = entry.path.u8string();
    }
    return files;
  };
  const auto plain = walk(false, {});
  const auto left = walk(true, {});
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_EQ(left.size(), plain.size());
  for (const auto& file : plain) {
    EXPECT_EQ(file.second, file.first);
    ASSERT_EQ(left.count(file.first), 1u) << file.first;
    EXPECT_EQ(left.at(file.first), "") << "handed out with its path";
  }
  const auto filtered = walk(true, {"\\.log$"});
  ASSERT_EQ(filtered.size(), 3u);
  for (const auto& file : filtered) EXPECT_EQ(file.second, file.first);
  EXPECT_EQ(filtered.count((root / "sub" / "skip.log").u8string()), 0u);
}

// Each thread marks its reads in its own slot; the list is every read under
// way, oldest first, and a read that has ended or a slot that has gone is
// not in it.
TEST(WalkFeedTest, ReadsInFlightListsTheReadsUnderWayOldestFirst) {
  ReadsInFlight reads;
  ReadsInFlight::Slot first(reads);
  auto second = std::make_unique<ReadsInFlight::Slot>(reads);
  ReadsInFlight::Slot third(reads);
  EXPECT_TRUE(reads.List().empty());
  ReadsInFlight::Read older(third, "/t/older");
  {
    ReadsInFlight::Read ended(first, "/t/ended");
    ended.End();
    ReadsInFlight::Read newer(*second, "/t/newer");
    EXPECT_EQ(reads.List(), (std::vector<std::string>{"/t/older", "/t/newer"}));
  }
  EXPECT_EQ(reads.List(), (std::vector<std::string>{"/t/older"}));
  ReadsInFlight::Read again(first, "/t/again");
  second.reset();
  EXPECT_EQ(reads.List(), (std::vector<std::string>{"/t/older", "/t/again"}));
}
