// The file wrapper: flag decoding, the error map and what the operations do to
// real files and to the process-wide error code.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/TempDir.h"
#include "platform/Win32.h"
#include "runtime/File.h"
#include "tests/runtime/RuntimeTestSupport.h"

namespace {

// This tries to open the file for reading, so a file held without read sharing could look missing;
// the tests call it after Close.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// ---------------------------------------------------------------------------
// MapWin32Error

struct ErrorMapCase {
  int code;
  std::vector<unsigned long> win32Errors;
};

// The rows used by the later tests are 2 (file not found) to 7, 3 (path not found) to 8, 32
// (sharing violation) to 9 and 5 (access denied) to 23.
TEST(MapWin32Error, GivesTheFileErrorCodeOfEveryListedNumber) {
  const ErrorMapCase cases[] = {
      {0, {0}},
      {3, {8, 14, 84, 1130}},
      {4, {39, 112}},
      {6, {38}},
      {7, {2}},
      {8, {3, 15, 20, 55, 67, 123, 161, 206, 1203, 1214}},
      {9, {32, 33, 108}},
      {10, {19}},
      {13, {21, 23, 25, 27, 30, 132, 267, 1006, 1117, 1126, 1127, 1128, 1392, 1393}},
      {14, {50, 53, 54, 58, 64, 70, 88, 1201, 1204, 1206, 1222, 6118}},
      {15, {4}},
      {23, {5, 65}},
  };
  for (const ErrorMapCase& c : cases) {
    for (unsigned long error : c.win32Errors) {
      EXPECT_EQ(c.code, MapWin32Error(error)) << "Win32 error " << error;
    }
  }
}

TEST(MapWin32Error, GivesOtherErrorForNumbersNotListed) {
  // Numbers without a row share the code 12. 1131 and 6117 sit right beside the listed 1130 and
  // 6118, so a mapping that compared ranges instead of single numbers would fail here.
  for (unsigned long error : {1ul, 6ul, 80ul, 87ul, 183ul, 1131ul, 6117ul, 0xFFFFFFFFul}) {
    EXPECT_EQ(12, MapWin32Error(error)) << "Win32 error " << error;
  }
}

// ---------------------------------------------------------------------------
// Flag decoding

struct DecodeCase {
  const char* what;
  unsigned long flags;
  FileOpenParams expected;
};

TEST(DecodeOpenFlags, GivesTheCreateFileArguments) {
  const unsigned long readWrite = GENERIC_READ | GENERIC_WRITE;
  // The rows show how the flag word splits. Bit 0x4 asks for writing, 0x100 for random access and
  // 0x8000, with writing only, for a temporary file. The third byte is the disposition and the top
  // byte the share mode shifted left by one; a zero byte selects the default for reading or
  // writing. For 0x06040104 the top byte 6 gives share mode 3, the next byte gives 4
  // (OPEN_ALWAYS), and the last value joins write-through, random access and the archive
  // attribute.
  const DecodeCase cases[] = {
      {"trace file", 0x06040104ul, {0xC0000000ul, 3, 4, 0x90000020ul}},
      {"write, defaults", 0x4ul,
       {readWrite, 0, CREATE_ALWAYS,
        FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN}},
      {"read, defaults", 0x0ul,
       {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_FLAG_SEQUENTIAL_SCAN}},
      {"read, random access", 0x100ul,
       {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_FLAG_RANDOM_ACCESS}},
      {"write, temporary", 0x8004ul,
       {readWrite, 0, CREATE_ALWAYS,
        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_WRITE_THROUGH |
            FILE_FLAG_SEQUENTIAL_SCAN}},
      {"read ignores the temporary bit", 0x8000ul,
       {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_FLAG_SEQUENTIAL_SCAN}},
      {"write, top byte 1 is share mode 0, not the default", 0x01000004ul,
       {readWrite, 0, CREATE_ALWAYS,
        FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN}},
      {"read, share write only", 0x04000000ul,
       {GENERIC_READ, FILE_SHARE_WRITE, OPEN_EXISTING,
        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_FLAG_SEQUENTIAL_SCAN}},
      {"write, create new", 0x00010004ul,
       {readWrite, 0, CREATE_NEW,
        FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN}},
      {"read, open always, share all three", 0x0E040000ul,
       {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
        FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY | FILE_FLAG_SEQUENTIAL_SCAN}},
  };
  for (const DecodeCase& c : cases) {
    // The low bit of the top byte only marks the share mode as given: 1 shifted right is 0, an
    // explicit "share nothing", whereas a top byte of 0 would let a reader share reading.
    const FileOpenParams p = DecodeOpenFlags(c.flags);
    EXPECT_EQ(c.expected.access, p.access) << c.what;
    EXPECT_EQ(c.expected.shareMode, p.shareMode) << c.what;
    EXPECT_EQ(c.expected.disposition, p.disposition) << c.what;
    EXPECT_EQ(c.expected.flagsAndAttributes, p.flagsAndAttributes) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Operations on real files

class FileTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test works in its own TempDir object and
  // file names can repeat between tests.
  TempDir dir;
};

TEST_F(FileTest, TraceFlagsOpenAnExistingFileWithoutTruncatingIt) {
  const std::string path = dir.File("trace.log");
  WriteFileBytes(path, "earlier content\r\n");

  File file;
  file.Open(path.c_str(), TRACE_FILE_OPEN_FLAGS);
  ASSERT_EQ(0, LastFileError());
  ASSERT_TRUE(file.IsOpen());
  // The odd start value shows that Seek really stores a position. The expected 17 is 15 characters
  // of text plus the line end of two bytes.
  unsigned long position = 12345;
  // Write puts its bytes at the current position, so appending to an existing trace depends on
  // this seek.
  EXPECT_EQ(0, file.Seek(0, FILE_END, &position));
  EXPECT_EQ(17ul, position);

  unsigned long written = 0;
  EXPECT_EQ(0, file.Write("more", 4, &written));
  EXPECT_EQ(4ul, written);
  file.Close();
  EXPECT_EQ(0, LastFileError());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ("earlier content\r\nmore", ReadFileBytes(path));
}

TEST_F(FileTest, TraceFlagsCreateAMissingFile) {
  const std::string path = dir.File("new.log");
  File file;
  file.Open(path.c_str(), TRACE_FILE_OPEN_FLAGS);
  EXPECT_EQ(0, LastFileError());
  EXPECT_TRUE(file.IsOpen());
  file.Close();
  EXPECT_TRUE(Exists(path));
}

TEST_F(FileTest, FailedOpensSetTheMappedCode) {
  const std::string existing = dir.File("existing.log");
  WriteFileBytes(existing, "x");
  struct Case {
    const char* what;
    std::string path;
    unsigned long flags;
    int code;
  };
  // Each failure travels from Win32 number to file code: a missing folder is 3 and gives 8, a
  // missing file is 2 and gives 7, a folder is refused with 5 and gives 23. An existing file under
  // CREATE_NEW is 80, which has no row and gives 12.
  const Case cases[] = {
      {"folder does not exist", dir.File("missing") + "/trace.log", TRACE_FILE_OPEN_FLAGS, 8},
      {"file does not exist, read", dir.File("absent.log"), 0x0ul, 7},
      {"a folder is not a file", dir.Path(), TRACE_FILE_OPEN_FLAGS, 23},
      {"create new on an existing file", existing, 0x00010004ul, 12},
  };
  for (const Case& c : cases) {
    File file;
    file.Open(c.path.c_str(), c.flags);
    EXPECT_EQ(c.code, LastFileError()) << c.what;
    EXPECT_FALSE(file.IsOpen()) << c.what;
  }
}

TEST_F(FileTest, ShareModesDecideWhetherASecondOpenSucceeds) {
  const std::string path = dir.File("shared.log");
  WriteFileBytes(path, "x");
  struct Case {
    const char* what;
    unsigned long first;
    unsigned long second;
    int code;
  };
  // Windows checks sharing both ways: each open's access must be allowed by the share mode of the
  // other. That is why a default reader, which shares reading only, refuses the trace flags, which
  // ask for writing too.
  const Case cases[] = {
      {"two trace-file opens share", TRACE_FILE_OPEN_FLAGS, TRACE_FILE_OPEN_FLAGS, 0},
      {"writing by default shares nothing", 0x00040004ul, TRACE_FILE_OPEN_FLAGS, 9},
      {"reading by default shares reading", 0x0ul, 0x0ul, 0},
      {"reading by default refuses a writer", 0x0ul, TRACE_FILE_OPEN_FLAGS, 9},
  };
  for (const Case& c : cases) {
    // Both objects end with the loop pass, and the cases rely on that to release their handles:
    // the exclusive first open of the second case would fail with 9 if a handle from the first
    // case were still open.
    File first;
    first.Open(path.c_str(), c.first);
    ASSERT_EQ(0, LastFileError()) << c.what;
    File second;
    second.Open(path.c_str(), c.second);
    EXPECT_EQ(c.code, LastFileError()) << c.what;
    EXPECT_EQ(c.code == 0, second.IsOpen()) << c.what;
  }
}

// A File opened again gives back the handle of its first open: the first file
// no longer holds its exclusive share, and writes go to the second file.
TEST_F(FileTest, OpeningAnOpenFileAgainGivesTheFirstHandleBack) {
  const std::string first = dir.File("first.log");
  const std::string second = dir.File("second.log");
  const unsigned long kExclusiveOpenAlways = 0x00040004ul;  // writing, no sharing, OPEN_ALWAYS
  File file;
  file.Open(first.c_str(), kExclusiveOpenAlways);
  ASSERT_EQ(0, LastFileError());
  File other;
  other.Open(first.c_str(), kExclusiveOpenAlways);
  ASSERT_EQ(9, LastFileError()) << "the first open holds its file exclusively";

  file.Open(second.c_str(), kExclusiveOpenAlways);
  ASSERT_EQ(0, LastFileError());
  EXPECT_EQ(0, file.Write("two", 3, nullptr));
  // OPEN_ALWAYS does not truncate, so the empty first file checked below shows that "two" was not
  // written there, not that this open erased it.
  other.Open(first.c_str(), kExclusiveOpenAlways);
  EXPECT_EQ(0, LastFileError()) << "the first handle is closed";
  EXPECT_TRUE(other.IsOpen());
  // Both handles were opened without sharing, so they have to be closed before the files can be
  // read back.
  other.Close();
  file.Close();
  EXPECT_EQ("", ReadFileBytes(first));
  EXPECT_EQ("two", ReadFileBytes(second));
}

TEST_F(FileTest, WritingByDefaultTruncatesAnExistingFile) {
  const std::string path = dir.File("truncated.log");
  WriteFileBytes(path, "old content");
  File file;
  file.Open(path.c_str(), 0x4ul);
  ASSERT_EQ(0, LastFileError());
  // The new text is shorter than the old on purpose of the check: without truncation the file
  // would read "new content".
  file.Write("new", 3, nullptr);
  file.Close();
  EXPECT_EQ("new", ReadFileBytes(path));
}

TEST_F(FileTest, TemporaryFileIsDeletedOnClose) {
  const std::string path = dir.File("temporary.log");
  File file;
  // 0x8004 is writing plus the temporary bit, which opens with FILE_FLAG_DELETE_ON_CLOSE; the
  // system removes the file when the handle closes, with no separate delete.
  file.Open(path.c_str(), 0x8004ul);
  ASSERT_EQ(0, LastFileError());
  EXPECT_EQ(0, file.Write("x", 1, nullptr));  // the file is there while open
  file.Close();
  EXPECT_FALSE(Exists(path));
}

TEST_F(FileTest, WriteOfNullBufferReturns3AndLeavesTheCodeAlone) {
  File missing;
  // This failing open only serves to put a known code, 7, into the process-wide error state.
  missing.Open(dir.File("absent.log").c_str(), 0x0ul);
  ASSERT_EQ(7, LastFileError());

  File file;
  // The File was not opened, so the 3 comes from the buffer check, not from a failed write.
  // Because the stored code stays 7, a caller has to look at the return value to notice this case.
  EXPECT_EQ(3, file.Write(nullptr, 10, nullptr));
  EXPECT_EQ(7, LastFileError());
}

TEST_F(FileTest, FailedWritesAndSeeksReturnAndKeepTheMappedCode) {
  const std::string path = dir.File("readonly.log");
  WriteFileBytes(path, "kept");
  File file;
  file.Open(path.c_str(), 0x0ul);  // reading only
  ASSERT_EQ(0, LastFileError());

  // The marker shows that a failed write sets the count to 0 and does not leave the caller's old
  // value in place.
  unsigned long written = 99;
  EXPECT_EQ(23, file.Write("abc", 3, &written)) << "writing through a read-only handle";
  EXPECT_EQ(23, LastFileError());
  EXPECT_EQ(0ul, written);

  struct Case {
    const char* what;
    long distance;
    unsigned long method;
  };
  // Neither failure has a row in the error map, so both give 12. The position becomes
  // INVALID_SET_FILE_POINTER, so callers must check the return value before using it.
  const Case cases[] = {
      {"before the start of the file", -10, FILE_BEGIN},
      {"unknown method", 0, 7},
  };
  for (const Case& c : cases) {
    unsigned long position = 0;
    EXPECT_EQ(12, file.Seek(c.distance, c.method, &position)) << c.what;
    EXPECT_EQ(12, LastFileError()) << c.what;
    EXPECT_EQ(INVALID_SET_FILE_POINTER, position) << c.what;
  }
  file.Close();
  // A successful Close clears the 12 left by the last seek, so an error has to be read before
  // closing.
  EXPECT_EQ(0, LastFileError());
  EXPECT_EQ("kept", ReadFileBytes(path));
}

TEST_F(FileTest, EverySuccessfulOperationResetsTheCode) {
  const std::string path = dir.File("reset.log");
  File file;
  file.Open(dir.File("absent.log").c_str(), 0x0ul);
  ASSERT_NE(0, LastFileError());
  file.Open(path.c_str(), TRACE_FILE_OPEN_FLAGS);
  EXPECT_EQ(0, LastFileError());

  // The error code belongs to the process, not to a File, so a failed open on this second object
  // can set it while the first stays open and usable.
  File other;
  other.Open(dir.File("absent.log").c_str(), 0x0ul);
  ASSERT_NE(0, LastFileError());
  EXPECT_EQ(0, file.Seek(0, FILE_END, nullptr));
  EXPECT_EQ(0, LastFileError());

  // The seek has just cleared the code, so it must be set again; otherwise the 0 after the write
  // would prove nothing.
  other.Open(dir.File("absent.log").c_str(), 0x0ul);
  ASSERT_NE(0, LastFileError());
  EXPECT_EQ(0, file.Write("abc", 3, nullptr));
  EXPECT_EQ(0, LastFileError());
}

}  // namespace
