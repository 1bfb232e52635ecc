// Files: creation dispositions, the last errors of failed opens, share modes,
// delete-on-close and the file pointer.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.h"
#include "platform/Win32.h"

namespace {

// An open with this share mode never refuses a later open on its own account, since it shares
// reading, writing and deletion. It can still be refused itself when an earlier handle does not
// share the access it asks for.
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Open notes a successful handle in handles_ and the last error in lastError_; Close takes the
// handle off the list and closes it. What a test leaves open, even when an ASSERT ends it early,
// is closed by TearDown while folder_ still exists. ReadText, WriteText and Exists go through Open
// as well, so they overwrite lastError_: check it before calling them.
class FileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HANDLE handle : handles_) CloseHandle(handle);
  }

  HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition,
              DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    HANDLE handle = CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    // Taken right after the call, before push_back or anything else can change it. It is kept for
    // successes too, because CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS along with
    // a good handle.
    lastError_ = GetLastError();
    if (handle != INVALID_HANDLE_VALUE) handles_.push_back(handle);
    return handle;
  }

  void Close(HANDLE handle) {
    // The handle leaves the list before it is closed. Left in, it would be closed a second time by
    // TearDown, when its value may already stand for another object.
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it == handle) {
        handles_.erase(it);
        break;
      }
    }
    EXPECT_TRUE(CloseHandle(handle));
  }

  // CREATE_ALWAYS empties an existing file, so the text replaces the old content. A failed ASSERT
  // here returns from this helper alone; the calling test goes on.
  void WriteText(const std::string& path, const std::string& text) {
    HANDLE handle = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    ASSERT_EQ(text.size(), written);
    Close(handle);
  }

  // The whole content, or "<missing>".
  std::string ReadText(const std::string& path) {
    // Sharing everything lets this read a file that other handles still have open, as long as they
    // share reading. Any failed open gives "<missing>", a sharing violation included.
    HANDLE handle = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return "<missing>";
    // One read of at most 4096 bytes, then a cut to what arrived: "old" gives read = 3 and a
    // string of length 3. Longer files would come back shortened.
    std::string text(4096, '\0');
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(handle, &text[0], static_cast<DWORD>(text.size()), &read, nullptr));
    text.resize(read);
    Close(handle);
    return text;
  }

  bool Exists(const std::string& path) {
    // Access 0 asks for no data access, so the share modes of other open handles do not make an
    // existing file look absent.
    HANDLE handle = Open(path, 0, kShareAll, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) return false;
    Close(handle);
    return true;
  }

  TempDir folder_;
  DWORD lastError_ = 0;
  std::vector<HANDLE> handles_;
};

}  // namespace

TEST_F(FileTest, DispositionsOnExistingAndMissingFiles) {
  struct Case {
    const char* name;
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    const char* contentAfter;  // after the open and close, with nothing written
  } cases[] = {
      {"create new, missing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {"create new, existing", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {"create always, missing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"create always, existing", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {"open existing, missing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
      {"open existing, existing", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {"open always, missing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {"open always, existing", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {"truncate existing, missing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
      {"truncate existing, existing", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path of its own for each row, so a file left by one row cannot turn the next row's missing
    // file into an existing one.
    std::string path = folder_.File("disposition" + std::to_string(index++));
    if (c.exists) WriteText(path, "old");
    // A value that no row expects. Rows with ERROR_SUCCESS thereby check that a successful open
    // sets the last error to 0 and does not just leave it alone.
    SetLastError(12345);
    HANDLE handle = Open(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(c.opens, handle != INVALID_HANDLE_VALUE);
    EXPECT_EQ(c.error, lastError_);
    // The handle shares nothing, so it must be closed before ReadText. Otherwise that open would
    // fail and a present file would read as "<missing>".
    if (handle != INVALID_HANDLE_VALUE) Close(handle);
    EXPECT_EQ(c.contentAfter, ReadText(path));
  }
}

TEST_F(FileTest, FailedOpensSetTheWin32Error) {
  WriteText(folder_.File("present"), "x");
  struct Case {
    const char* name;
    std::string path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {"missing file", folder_.File("absent"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"missing folder", folder_.File("nofolder/file"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"missing folder, creating", folder_.File("nofolder/file"), GENERIC_WRITE, CREATE_ALWAYS,
       ERROR_PATH_NOT_FOUND},
      {"a folder, reading", folder_.Path(), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"a folder, writing", folder_.Path(), GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"empty name", "", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"bad disposition", folder_.File("present"), GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row expects a nonzero error, so starting from 0 shows that this open set it and not
    // the row before.
    SetLastError(0);
    HANDLE handle = Open(c.path, c.access, FILE_SHARE_READ, c.disposition);
    EXPECT_EQ(INVALID_HANDLE_VALUE, handle);
    EXPECT_EQ(c.error, lastError_);
  }
  // The row with the bad disposition names this file; a refused open must not have touched it.
  EXPECT_EQ("x", ReadText(folder_.File("present")));
}

// The check runs both ways: the second access must be covered by the first share, and the first
// access by the second share. In {W, SRW, R, SR} the first handle allows the reading, but the
// second does not allow the writing already going on, so it is refused.
TEST_F(FileTest, ShareModesBetweenHandles) {
  const DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
  const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {R, SR, R, SR, true},
      {R, SR, W, SRW, false},   // the first does not share writing
      {R, SRW, W, SRW, true},
      {W, SRW, R, SR, false},   // the second does not share the first's writing
      {W, SW, R, SRW, false},   // the first does not share reading
      {RW, SRW, RW, SRW, true},
      {RW, 0, R, SRW, false},
      {R, SR, 0, 0, true},      // an open without data access is not share-checked
      {0, 0, RW, SRW, true},    // and blocks nobody
      {W, SW, W, SW, true},
      {R, 0, R, SR, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    std::string path = folder_.File("share" + std::to_string(index++));
    // WriteText has closed its handle on return, so the two opens below compete with each other
    // and nothing else.
    WriteText(path, "content");
    HANDLE first = Open(path, c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    HANDLE second = Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(c.secondOpens, second != INVALID_HANDLE_VALUE);
    if (!c.secondOpens) {
      // lastError_ still belongs to the second open here; the open further down replaces it.
      EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), lastError_);
    }
    if (second != INVALID_HANDLE_VALUE) Close(second);
    Close(first);
    // Once the first is closed, nothing stands in the way.
    HANDLE after = Open(path, c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_NE(INVALID_HANDLE_VALUE, after);
    if (after != INVALID_HANDLE_VALUE) Close(after);
  }
}

TEST_F(FileTest, SharingViolationLeavesTheContentAlone) {
  std::string path = folder_.File("kept");
  WriteText(path, "precious");
  HANDLE reader = Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  // Both dispositions would empty the file. The reader shares reading alone, so the open must be
  // refused before any truncation happens, however much the new handle itself is willing to share.
  for (DWORD disposition : {CREATE_ALWAYS, TRUNCATE_EXISTING}) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(path, GENERIC_WRITE, kShareAll, disposition));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), lastError_);
  }
  Close(reader);
  EXPECT_EQ("precious", ReadText(path));
}

TEST_F(FileTest, DeleteOnCloseRemovesTheFileWithItsLastHandle) {
  std::string path = folder_.File("temporary");
  // The flag belongs to this handle, but the file goes with the last handle. The owner has to
  // share deletion and reading as well, or the second reader below could not open the file at all.
  HANDLE owner = Open(path, GENERIC_WRITE, kShareAll, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(INVALID_HANDLE_VALUE, owner);
  // Another open must share deletion with it.
  EXPECT_EQ(INVALID_HANDLE_VALUE, Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), lastError_);
  HANDLE other = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  // The owner closes first, while the other handle is still open. Absence is checked after both
  // are closed, when the name must be gone on any account.
  Close(owner);
  Close(other);
  EXPECT_FALSE(Exists(path));
  // A fresh file of that name is an ordinary file.
  WriteText(path, "new");
  EXPECT_EQ("new", ReadText(path));
}

TEST_F(FileTest, DeleteFileOfAnOpenFile) {
  std::string locked = folder_.File("locked");
  std::string sharing = folder_.File("sharing");
  WriteText(locked, "a");
  WriteText(sharing, "b");
  // The two files are both open for reading and differ in the share mode: this one does not share
  // deletion, the other does. That alone decides which DeleteFileA succeeds.
  HANDLE lockedHandle = Open(locked, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  HANDLE sharingHandle = Open(sharing, GENERIC_READ, kShareAll, OPEN_EXISTING);
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA(locked.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
  EXPECT_TRUE(DeleteFileA(sharing.c_str()));
  // The deletion was accepted while this handle was open, but the name may stay until the last
  // handle closes. So the handle is closed before Exists is asked.
  Close(sharingHandle);
  EXPECT_FALSE(Exists(sharing));
  Close(lockedHandle);
  EXPECT_TRUE(DeleteFileA(locked.c_str()));
  EXPECT_FALSE(Exists(locked));
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA(locked.c_str()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_FALSE(DeleteFileA(folder_.File("nofolder/x").c_str()));
  // The last error was ERROR_FILE_NOT_FOUND before this call, so a stale value could not pass for
  // the expected one.
  EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

TEST_F(FileTest, FilePointerAndSize) {
  std::string path = folder_.File("pointer");
  HANDLE file = Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "0123456789", 10, &written, nullptr));
  // The steps share one handle and run in order, each starting where the one before left the
  // pointer. From size 10: the end gives 10, four back from the end 6, two on 8, then 3 from the
  // beginning. Four back from 3 would be -1 and fails, and the next step still finds 3.
  struct Step {
    LONG distance;
    DWORD method;
    DWORD expected;
    DWORD error;
  } steps[] = {
      {0, FILE_END, 10, ERROR_SUCCESS},
      {-4, FILE_END, 6, ERROR_SUCCESS},
      {2, FILE_CURRENT, 8, ERROR_SUCCESS},
      {3, FILE_BEGIN, 3, ERROR_SUCCESS},
      {-4, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
      {0, FILE_CURRENT, 3, ERROR_SUCCESS},  // the failed move left it in place
      {20, FILE_BEGIN, 20, ERROR_SUCCESS},  // beyond the end is allowed
      {0, 7, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.distance) + " from " + std::to_string(step.method));
    SetLastError(12345);
    EXPECT_EQ(step.expected, SetFilePointer(file, step.distance, nullptr, step.method));
    // The last error is compared for failed moves alone; what a successful move leaves in it is
    // not tested.
    if (step.error != ERROR_SUCCESS) {
      EXPECT_EQ(step.error, GetLastError());
    }
  }
  // 64-bit positions through the high part.
  LONG high = 1;
  EXPECT_EQ(5u, SetFilePointer(file, 5, &high, FILE_BEGIN));
  EXPECT_EQ(1, high);
  // Must be cleared first: with 1 left in it, the next move would go to 4294967296 and not to the
  // beginning.
  high = 0;
  EXPECT_EQ(0u, SetFilePointer(file, 0, &high, FILE_BEGIN));
  EXPECT_EQ(0, high);
  // Write at 3 over the content, then append at the end.
  ASSERT_EQ(3u, SetFilePointer(file, 3, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  ASSERT_EQ(10u, SetFilePointer(file, 0, nullptr, FILE_END));
  ASSERT_TRUE(WriteFile(file, "XY", 2, &written, nullptr));
  // Starts at 99 so that the 0 expected below must come from the call.
  DWORD sizeHigh = 99;
  EXPECT_EQ(12u, GetFileSize(file, &sizeHigh));
  EXPECT_EQ(0u, sizeHigh);
  EXPECT_TRUE(FlushFileBuffers(file));
  Close(file);
  EXPECT_EQ("012abc6789XY", ReadText(path));
}

TEST_F(FileTest, ReadAndWriteChecks) {
  std::string path = folder_.File("rw");
  WriteText(path, "abc");
  HANDLE reader = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
  HANDLE writer = Open(path, GENERIC_WRITE, kShareAll, OPEN_EXISTING);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  // Starts nonzero so that the check for 0 shows a refused write resets the count.
  DWORD count = 99;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_EQ(0u, count);
  char buffer[8];
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  // Reading at the end succeeds with no bytes.
  EXPECT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &count, nullptr));
  // The buffer holds 8 bytes but the file has 3, so the read is short and still a success. It
  // leaves the pointer at the end for the next read.
  EXPECT_EQ(3u, count);
  EXPECT_TRUE(ReadFile(reader, buffer, sizeof(buffer), &count, nullptr));
  EXPECT_EQ(0u, count);
  // Writing nothing is a success that changes nothing.
  EXPECT_TRUE(WriteFile(writer, "", 0, &count, nullptr));
  EXPECT_EQ(0u, count);

  // An open handle of the wrong kind: the file calls must look at what a handle stands for, not
  // just whether it exists. It is not in handles_, so the test closes it itself.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  struct Case {
    const char* what;
    HANDLE handle;
  } invalid[] = {{"null", nullptr}, {"invalid value", INVALID_HANDLE_VALUE}, {"mutex", mutex}};
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(c.handle, "x", 1, &count, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(c.handle, 0, nullptr, FILE_END));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(c.handle, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  }
  CloseHandle(mutex);
  // The reader and writer are still open; both share everything, so this open gets through.
  // TearDown closes them.
  EXPECT_EQ("abc", ReadText(path));
}

TEST_F(FileTest, ClosedHandleIsInvalid) {
  HANDLE file = Open(folder_.File("closed"), GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  // Close also takes the handle off the list, so TearDown does not try it again. The test opens
  // nothing more before the checks, so it does not give the old value a new meaning.
  Close(file);
  DWORD written = 0;
  SetLastError(0);
  EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

TEST_F(FileTest, SeekToEndThenWriteAppendsForEveryHandle) {
  std::string path = folder_.File("appended");
  // Both handles write, so each must share writing with the other. Without FILE_SHARE_WRITE the
  // second open would be a sharing violation.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE first = Open(path, GENERIC_WRITE, share, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS);
  HANDLE second = Open(path, GENERIC_WRITE, share, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_ARCHIVE | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_RANDOM_ACCESS);
  ASSERT_NE(INVALID_HANDLE_VALUE, first);
  ASSERT_NE(INVALID_HANDLE_VALUE, second);
  // lastError_ is that of the second open: the first created the file, the second found it.
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), lastError_);
  DWORD written = 0;
  for (int i = 0; i < 3; ++i) {
    for (HANDLE handle : {first, second}) {
      // Each handle has its own pointer. After the first "a" the second handle still stands at 0,
      // and without this move its "b" would overwrite that "a". The end is looked up anew each
      // time: 0, 1, 2 and so on up to 5. Seek and write are two calls, so this order holds because
      // one thread does both.
      SetFilePointer(handle, 0, nullptr, FILE_END);
      ASSERT_TRUE(WriteFile(handle, handle == first ? "a" : "b", 1, &written, nullptr));
    }
  }
  Close(first);
  Close(second);
  EXPECT_EQ("ababab", ReadText(path));
}
