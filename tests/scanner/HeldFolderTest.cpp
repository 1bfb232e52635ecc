// Held folders: what a folder held by the walk reads, lists and opens once
// names above or inside it have moved, and names that are links.
#include <gtest/gtest.h>

#include <stdio.h>
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "scanner/FolderWalk.h"
#include "scanner/HeldFolder.h"
#include "scanner/ObjectActions.h"
#include "scanner/ScanFileOpen.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadAll(FILE* file) {
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

std::set<std::string> Listing(HeldFolder& folder) {
  std::set<std::string> names;
  FolderEntry entry;
  std::error_code ec;
  while (folder.Next(entry, ec)) names.insert(entry.name.u8string());
  EXPECT_FALSE(ec) << ec.message();
  return names;
}

class HeldFolderTest : public ::testing::Test {
 protected:
  fs::path Root() const { return fs::u8path(m_dir.Path()); }
  TempDir m_dir;
};

TEST_F(HeldFolderTest, AFolderHeldBelowTheRootIsStillTheOneReadAfterItsNameMoves) {
  fs::create_directories(Root() / "a");
  WriteText(Root() / "a" / "f.txt", "original");
  std::error_code ec;
  std::shared_ptr<HeldFolder> root = HeldFolder::OpenRoot(Root(), ec);
  ASSERT_TRUE(root) << ec.message();
  std::shared_ptr<HeldFolder> held = HeldFolder::OpenChild(root, "a", ec);
  ASSERT_TRUE(held) << ec.message();
  EXPECT_TRUE(held->Identity().known);
  EXPECT_TRUE(held->StillInPlace());

  // The held folder moves away and another takes its name.
  fs::rename(Root() / "a", Root() / "moved", ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::create_directories(Root() / "a");
  WriteText(Root() / "a" / "f.txt", "planted");
  WriteText(Root() / "a" / "other.txt", "planted");

  EXPECT_FALSE(held->StillInPlace());
  EXPECT_EQ((std::set<std::string>{"f.txt"}), Listing(*held));
  OpenRefusal refusal = OpenRefusal::None;
  FILE* file = OpenFileForScan(*held, "f.txt", FileIdentity(), refusal);
  ASSERT_NE(nullptr, file) << "errno " << errno;
  EXPECT_EQ("original", ReadAll(file));
  // The name still reports where the walk found it.
  EXPECT_EQ(Root() / "a", held->Path());
}

TEST_F(HeldFolderTest, AFileReplacedAfterItWasListedIsRefusedAsChanged) {
  WriteText(Root() / "f.txt", "listed");
  std::error_code ec;
  std::shared_ptr<HeldFolder> root = HeldFolder::OpenRoot(Root(), ec);
  ASSERT_TRUE(root) << ec.message();
  FolderEntry entry;
  ASSERT_TRUE(root->Next(entry, ec)) << ec.message();
  ASSERT_EQ("f.txt", entry.name.u8string());
  EXPECT_EQ(FolderEntry::Regular, entry.type);
  ASSERT_TRUE(entry.listed.known);

  // Another file is renamed over the listed one (a new file, another index).
  WriteText(Root() / "new.txt", "replacement");
  fs::rename(Root() / "new.txt", Root() / "f.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  OpenRefusal refusal = OpenRefusal::None;
  FILE* file = OpenFileForScan(*root, "f.txt", entry.listed, refusal);
  EXPECT_EQ(nullptr, file);
  EXPECT_EQ(OpenRefusal::Changed, refusal);
  if (file) fclose(file);

  // Without a listed identity the file there now is opened.
  file = OpenFileForScan(*root, "f.txt", FileIdentity(), refusal);
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(OpenRefusal::None, refusal);
  EXPECT_EQ("replacement", ReadAll(file));
}

// A delete of a file the walk held: done through the held folder while it is
// in its place; refused, the file left alone, once the folder has moved.
TEST_F(HeldFolderTest, ADeleteActsThroughTheHeldFolderOnlyWhileItIsInItsPlace) {
  struct Case {
    const char* what;
    bool moveFolder;
    bool done;
  };
  const Case cases[] = {{"in place", false, true}, {"moved", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = Root() / c.what;
    fs::create_directories(base / "a");
    WriteText(base / "a" / "f.txt", "detected");
    std::error_code ec;
    std::shared_ptr<HeldFolder> root = HeldFolder::OpenRoot(base, ec);
    ASSERT_TRUE(root) << ec.message();
    std::shared_ptr<HeldFolder> held = HeldFolder::OpenChild(root, "a", ec);
    ASSERT_TRUE(held) << ec.message();
    ScannedFile place;
    place.holder = held;
    place.name = "f.txt";
    place.identity = IdentityOfPath(base / "a" / "f.txt");
    ASSERT_TRUE(place.identity.known);
    const fs::path now = c.moveFolder ? base / "b" / "f.txt" : base / "a" / "f.txt";
    if (c.moveFolder) {
      fs::rename(base / "a", base / "b", ec);
      ASSERT_FALSE(ec) << ec.message();
    }
    ActionResult result = DeleteScannedFile(place);
    EXPECT_EQ(c.done, result.done) << result.reason;
    EXPECT_EQ(!c.done, fs::exists(now));
    if (!c.done) {
      EXPECT_NE(std::string::npos, result.reason.find("folder")) << result.reason;
    }
  }
}

TEST_F(HeldFolderTest, ALinkToAFolderIsListedAsALinkAndNotEnteredOrOpened) {
  fs::create_directories(Root() / "outside");
  WriteText(Root() / "outside" / "secret.txt", "outside");
  fs::create_directories(Root() / "tree");
  std::error_code ec;
  fs::create_directory_symlink(Root() / "outside", Root() / "tree" / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  if (!fs::is_symlink(fs::symlink_status(Root() / "tree" / "link")))
    GTEST_SKIP() << "this system does not show the link it made as a link (Wine: no reparse point)";

  std::shared_ptr<HeldFolder> tree = HeldFolder::OpenRoot(Root() / "tree", ec);
  ASSERT_TRUE(tree) << ec.message();
  FolderEntry entry;
  ASSERT_TRUE(tree->Next(entry, ec)) << ec.message();
  EXPECT_EQ("link", entry.name.u8string());
  EXPECT_EQ(FolderEntry::Link, entry.type);

  std::shared_ptr<HeldFolder> entered = HeldFolder::OpenChild(tree, "link", ec);
  EXPECT_FALSE(entered);
  EXPECT_TRUE(ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
      << ec.message();
}

#ifndef _WIN32
// A walk asked to follow links opens each link's end once, through the link:
// the file must still be the one the walk examined, and what was reached
// through a link is never deleted.
TEST_F(HeldFolderTest, AFollowedLinkIsOpenedOnceAndItsEndMustBeTheOneExamined) {
  fs::create_directories(Root() / "tree");
  fs::create_directories(Root() / "outside" / "folder");
  WriteText(Root() / "outside" / "one.txt", "one");
  WriteText(Root() / "outside" / "two.txt", "two");
  WriteText(Root() / "outside" / "folder" / "inner.txt", "inner");
  fs::create_symlink(Root() / "outside" / "one.txt", Root() / "tree" / "file");
  fs::create_directory_symlink(Root() / "outside" / "folder", Root() / "tree" / "folder");
  WalkRules rules;
  rules.fileLinks = true;
  rules.folderLinks = true;
  FolderWalk walk(Root() / "tree", rules);
  WalkEntry entry;
  std::map<std::string, WalkEntry> entries;
  while (walk.Next(entry)) entries[entry.path.lexically_relative(Root()).generic_string()] = entry;
  ASSERT_EQ(entries.size(), 2u);
  const WalkEntry& file = entries["tree/file"];
  const WalkEntry& inner = entries["tree/folder/inner.txt"];
  ASSERT_EQ(file.kind, WalkEntry::File);
  ASSERT_EQ(inner.kind, WalkEntry::File);
  EXPECT_TRUE(file.linkToFile && file.throughLink);
  EXPECT_TRUE(!inner.linkToFile && inner.throughLink);
  EXPECT_TRUE(SameFile(file.listed, IdentityOfPath(Root() / "outside" / "one.txt")));

  OpenRefusal refusal = OpenRefusal::None;
  FILE* opened = OpenFileForScan(*file.holder, file.name, file.listed, refusal, true);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(ReadAll(opened), "one");
  // The link now leads elsewhere: refused, never the other file read.
  fs::remove(Root() / "tree" / "file");
  fs::create_symlink(Root() / "outside" / "two.txt", Root() / "tree" / "file");
  EXPECT_EQ(OpenFileForScan(*file.holder, file.name, file.listed, refusal, true), nullptr);
  EXPECT_EQ(refusal, OpenRefusal::Changed);
  // Without the walk's word that it is a followed link, a link is not opened.
  EXPECT_EQ(OpenFileForScan(*file.holder, file.name, FileIdentity(), refusal), nullptr);

  // The folder was held when the walk entered it: its file opens from there.
  opened = OpenFileForScan(*inner.holder, inner.name, inner.listed, refusal);
  ASSERT_NE(opened, nullptr);
  ScannedFile place = PlaceOfWalkedFile(Root() / "tree", inner);
  place.identity = IdentifyOpenFile(opened);
  place.throughLink = inner.throughLink;
  const ActionResult deleted = DeleteScannedFile(place);
  EXPECT_FALSE(deleted.done);
  EXPECT_EQ(deleted.reason, kReachedThroughLink);
  const ActionResult quarantined = QuarantineScannedFile(place, Root() / "q");
  EXPECT_FALSE(quarantined.done);
  EXPECT_EQ(quarantined.reason, kReachedThroughLink);
  EXPECT_EQ(ReadAll(opened), "inner");
  EXPECT_TRUE(fs::exists(Root() / "outside" / "folder" / "inner.txt"));
}
#endif

#ifndef _WIN32
// A file opened for the scan reads as any file does: its descriptor is
// read-only and blocking, whatever the open needed to be safe from a FIFO.
TEST_F(HeldFolderTest, AFileOpenedForTheScanIsReadOnlyAndBlocking) {
  WriteText(Root() / "f.txt", "data");
  std::error_code ec;
  std::shared_ptr<HeldFolder> root = HeldFolder::OpenRoot(Root(), ec);
  ASSERT_TRUE(root) << ec.message();
  OpenRefusal refusal = OpenRefusal::None;
  FILE* file = OpenFileForScan(*root, "f.txt", FileIdentity(), refusal);
  ASSERT_NE(nullptr, file) << "errno " << errno;
  const int flags = fcntl(fileno(file), F_GETFL);
  EXPECT_EQ(O_RDONLY, flags & O_ACCMODE);
  EXPECT_EQ(0, flags & O_NONBLOCK);
  EXPECT_EQ(0, flags & O_APPEND);
  EXPECT_EQ("data", ReadAll(file));
}
#endif

}  // namespace
