// Registry object 13/6 over the memory and file stores.
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Halvic.h"
#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/TempDir.h"

namespace {

// Names no root: HV_HKEY_LOCAL_MACHINE is passed separately when the key is opened, and the
// control functions take the path alone.
const char kKey[] = "Software\\QuenvarLab\\Components\\101";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    // Selects the memory store for every test at first, so nothing touches the machine's real
    // registry unless a test switches the store itself.
    HVControlRegistryUseMemory();
    ASSERT_EQ(HVGetRoot(&m_root), 0);
    // Made as the trace session makes it.
    ASSERT_EQ(ObjectCreate(m_root, &m_reg, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);
    // Set between ObjectCreate and ObjectCreateDone, while the object is still being made.
    PropertySetDWord(m_reg, HV_PROP_REGISTRY_ROOT, 1);
    ASSERT_EQ(ObjectCreateDone(m_reg), 0);
  }
  void TearDown() override {
    ObjectClose(m_reg);
    HVControlReset();
  }

  const HVRegistryIface* Reg() const { return RegistryIface(m_reg); }

  // Folds every failure into a null handle, so tests that care about the error code call OpenKey
  // directly. The caller owns the returned key and closes it through the same object.
  hKEY Open(const char* path, uint32_t create = 0) {
    hKEY key = nullptr;
    if (Reg()->OpenKey(m_reg, &key, HV_HKEY_LOCAL_MACHINE, path, create) < 0) return nullptr;
    return key;
  }

  // Reads a value into a buffer of `size` bytes followed by canary bytes.
  HVResult Get(hKEY key, const char* name, uint32_t size, uint32_t& type,
               std::vector<uint8_t>& buffer) {
    // The call is told `size`, not the real buffer size, so the 8 extra bytes can take an overrun
    // without harming other memory.
    buffer.assign(size + 8, 0xCC);
    // A starting value that none of the expected types should equal, so a type that was not filled
    // in is noticed.
    type = 0xFFFF;
    return Reg()->GetValue(m_reg, nullptr, key, name, &type, buffer.data(), size);
  }

  hOBJECT m_root = nullptr;
  hOBJECT m_reg = nullptr;
};

TEST_F(RegistryTest, DwordAndStringValuesAsTheSessionReadsThem) {
  HVControlRegistrySetDWord(kKey, "TraceLevel", 5);
  HVControlRegistrySetString(kKey, "TraceFile", "C:\\Logs\\trace.log");
  hKEY key = Open(kKey);
  ASSERT_NE(key, nullptr);
  // The path is reported as it was passed to OpenKey, without the root.
  EXPECT_EQ(HVControlRegistryLastOpenedKey(), kKey);

  uint32_t type = 0;
  uint32_t level = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, key, "TraceLevel", &type, &level, 4), 0);
  EXPECT_EQ(type, HV_REG_TYPE_DWORD);
  EXPECT_EQ(level, 5u);

  std::vector<uint8_t> buffer;
  ASSERT_EQ(Get(key, "TraceFile", 260, type, buffer), 0);
  EXPECT_EQ(type, HV_REG_TYPE_STRING);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "C:\\Logs\\trace.log");
  EXPECT_EQ(Reg()->CloseKey(m_reg, key), 0);
  // One direct read and one through Get; opening and closing the key are counted as other
  // operations.
  EXPECT_EQ(HVControlCallCount(HVOp::RegistryGetValue), 2u);
}

// A value of n bytes in buffers around n: it fits exactly or the call fails
// and the buffer is left as it was.
struct FitCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  uint32_t bufferSize;
  bool fits;
};

class RegistryFitTest : public RegistryTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(RegistryFitTest, ValueLongerThanTheBufferFailsAndWritesNothing) {
  HVControlRegistrySetString(kKey, "TraceFile", "0123456789");  // 11 bytes with the NUL
  hKEY key = Open(kKey);
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  uint32_t needed = 0;
  std::vector<uint8_t> buffer(GetParam().bufferSize + 8, 0xCC);
  HVResult result = Reg()->GetValue(m_reg, &needed, key, "TraceFile", &type, buffer.data(),
                                    GetParam().bufferSize);
  // Checked in every case: the needed size is reported when the value does not fit as well as when
  // it does.
  EXPECT_EQ(needed, 11u);
  size_t written = 0;
  if (GetParam().fits) {
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "0123456789");
    // Bytes 0 to 10 hold the text and its NUL; the loop below expects 0xCC from 11 on. When the
    // call fails, written stays 0 and the whole buffer is checked, 18 bytes for OneShort.
    written = 11;
  } else {
    EXPECT_EQ(result, HV_E_BUFFER_TOO_SMALL);
  }
  for (size_t i = written; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xCC) << i;
  Reg()->CloseKey(m_reg, key);
}

// The sizes sit on both sides of the limit: 10 holds the digits but not the NUL and must fail, 11
// is the smallest that succeeds.
INSTANTIATE_TEST_SUITE_P(Sizes, RegistryFitTest,
                         ::testing::Values(FitCase{"Empty", 0, false}, FitCase{"OneShort", 10, false},
                                           FitCase{"Exact", 11, true}, FitCase{"Roomy", 260, true}),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RegistryTest, NullBufferAsksForTheSize) {
  const uint8_t blob[] = {1, 2, 3, 4, 5, 6};
  HVControlRegistrySetBinary(kKey, "Blob", blob, sizeof(blob));
  hKEY key = Open(kKey);
  uint32_t size = 0;
  uint32_t type = 0;
  // A null buffer of size 0 succeeds, while a real buffer of size 0 fails as too small. The null
  // pointer is what marks a question about the size.
  EXPECT_EQ(Reg()->GetValue(m_reg, &size, key, "Blob", &type, nullptr, 0), 0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, HV_REG_TYPE_BINARY);
  Reg()->CloseKey(m_reg, key);
}

TEST_F(RegistryTest, MissingKeysAndValuesFail) {
  EXPECT_EQ(Open(kKey), nullptr);
  EXPECT_EQ(HVControlRegistryLastOpenedKey(), kKey);  // the key asked for, though missing
  // Setting a value also creates its key, so the same Open that just failed now succeeds.
  HVControlRegistrySetDWord(kKey, "TraceLevel", 1);
  hKEY key = Open(kKey);
  ASSERT_NE(key, nullptr);
  std::vector<uint8_t> buffer;
  uint32_t type = 0;
  EXPECT_EQ(Get(key, "TraceFile", 260, type, buffer), HV_E_NOT_FOUND);
  HVControlRegistryDelete(kKey, "TraceLevel");
  // The key was opened before the deletion, so an open handle must look at the current store and
  // not at a snapshot.
  EXPECT_EQ(Get(key, "TraceLevel", 4, type, buffer), HV_E_NOT_FOUND);
  Reg()->CloseKey(m_reg, key);
}

TEST_F(RegistryTest, NamesCompareWithoutLetterCaseAndSlashesAreTidied) {
  HVControlRegistrySetDWord(kKey, "TraceLevel", 3);
  // Differs from kKey by a leading, a doubled and a trailing backslash and by letter case, yet
  // must lead to the same key.
  hKEY key = Open("\\software\\QUENVARLAB\\\\components\\101\\");
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  uint32_t level = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, key, "tracelevel", &type, &level, 4), 0);
  EXPECT_EQ(level, 3u);
  Reg()->CloseKey(m_reg, key);
}

TEST_F(RegistryTest, KeysOpenRelativeToOtherKeysAndCanBeCreated) {
  HVControlRegistrySetDWord(kKey, "TraceLevel", 9);
  // Nobody set a value directly here; the key exists because a value was stored further down its
  // path.
  hKEY parent = Open("Software\\QuenvarLab");
  ASSERT_NE(parent, nullptr);
  hKEY child = nullptr;
  // The root argument takes either a root constant or an open key cast to an integer, and the path
  // is then relative to that key.
  ASSERT_EQ(Reg()->OpenKey(m_reg, &child, reinterpret_cast<uintptr_t>(parent), "Components\\101", 0),
            0);
  uint32_t level = 0;
  uint32_t type = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, child, "TraceLevel", &type, &level, 4), 0);
  EXPECT_EQ(level, 9u);
  EXPECT_EQ(Open("Software\\New"), nullptr);
  // The three opens belong together: missing without the create flag, made with it, and then found
  // without it, which shows that the key was really stored.
  EXPECT_NE(Open("Software\\New", 1), nullptr);
  EXPECT_NE(Open("Software\\New"), nullptr);
  // Keys of this registry object only are parents.
  hKEY bad = nullptr;
  EXPECT_EQ(Reg()->OpenKey(m_reg, &bad, 0x1234, "x", 0), HV_E_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeyHandlesCloseOnceAndOnlyOnTheirObject) {
  HVControlRegistrySetDWord(kKey, "TraceLevel", 1);
  hKEY key = Open(kKey);
  ASSERT_NE(key, nullptr);
  hOBJECT other = nullptr;
  ASSERT_EQ(ObjectCreateQuick(m_root, &other, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);
  // The key is open, but on m_reg. The refusal must not close it, as the successful CloseKey on
  // m_reg further down confirms.
  EXPECT_EQ(RegistryIface(other)->CloseKey(other, key), HV_E_INVALID_HANDLE);
  std::vector<uint8_t> buffer;
  uint32_t type = 0;
  EXPECT_EQ(RegistryIface(other)->GetValue(other, nullptr, key, "TraceLevel", &type, nullptr, 0),
            HV_E_INVALID_HANDLE);
  ObjectClose(other);
  EXPECT_EQ(Reg()->CloseKey(m_reg, key), 0);
  EXPECT_EQ(Reg()->CloseKey(m_reg, key), HV_E_INVALID_HANDLE);
  // A closed handle is refused before the value is looked up: the value still exists, yet the
  // result is not HV_E_NOT_FOUND.
  EXPECT_EQ(Get(key, "TraceLevel", 4, type, buffer), HV_E_INVALID_HANDLE);
}

TEST_F(RegistryTest, EnumerationOfKeysAndValues) {
  HVControlRegistrySetDWord("Software\\Q\\A", "One", 1);
  HVControlRegistrySetDWord("Software\\Q\\B", "Two", 2);
  // Stored after "Two" but expected before it below, so values are listed by name and not in the
  // order they were set.
  HVControlRegistrySetString("Software\\Q\\B", "Three", "3");
  hKEY q = Open("Software\\Q");
  ASSERT_NE(q, nullptr);
  hKEY first = nullptr;
  ASSERT_EQ(Reg()->OpenKeyByIndex(m_reg, &first, reinterpret_cast<uintptr_t>(q), 0, 0), 0);
  char name[16] = {};
  uint32_t size = 0;
  EXPECT_EQ(Reg()->GetKeyName(m_reg, &size, first, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "A");
  // The size counts the terminating NUL: one letter and the NUL make 2.
  EXPECT_EQ(size, 2u);
  hKEY second = nullptr;
  // Steps on from the sibling handle passed in, so `first` has to be still open here.
  ASSERT_EQ(Reg()->OpenNextKey(m_reg, &second, first, 0), 0);
  EXPECT_EQ(Reg()->GetKeyName(m_reg, nullptr, second, name, sizeof(name)), 0);
  EXPECT_STREQ(name, "B");
  hKEY none = nullptr;
  EXPECT_EQ(Reg()->OpenNextKey(m_reg, &none, second, 0), HV_E_NOT_FOUND);
  // Two subkeys have indexes 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(Reg()->OpenKeyByIndex(m_reg, &none, reinterpret_cast<uintptr_t>(q), 2, 0),
            HV_E_NOT_FOUND);
  char tiny[1];
  // "B" needs 2 bytes with its NUL, and there is room for 1.
  EXPECT_EQ(Reg()->GetKeyName(m_reg, nullptr, second, tiny, sizeof(tiny)), HV_E_BUFFER_TOO_SMALL);

  uint32_t type = 0;
  char value[8] = {};
  EXPECT_EQ(Reg()->GetValueByIndex(m_reg, &size, second, 0, &type, value, sizeof(value)), 0);
  EXPECT_EQ(type, HV_REG_TYPE_STRING);  // "Three" before "Two"
  EXPECT_STREQ(value, "3");
  EXPECT_EQ(Reg()->GetValueByIndex(m_reg, &size, second, 2, &type, value, sizeof(value)),
            HV_E_NOT_FOUND);
}

TEST_F(RegistryTest, RegistryOperationsCanBeMadeToFail) {
  HVControlRegistrySetDWord(kKey, "TraceLevel", 1);
  HVControlFail(HVOp::RegistryOpenKey, -30, 0, 1);
  // Starts as a non-null value so that the check below can see the failed call reset it to null.
  hKEY key = reinterpret_cast<hKEY>(1);
  EXPECT_EQ(Reg()->OpenKey(m_reg, &key, HV_HKEY_LOCAL_MACHINE, kKey, 0), -30);
  EXPECT_EQ(key, nullptr);
  key = Open(kKey);
  ASSERT_NE(key, nullptr);
  HVControlFail(HVOp::RegistryGetValue, -31, 0, 1);
  uint32_t level = 0;
  uint32_t type = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, key, "TraceLevel", &type, &level, 4), -31);
  EXPECT_EQ(level, 0u);
  HVControlFail(HVOp::RegistryCloseKey, -32, 0, 1);
  // An injected close failure leaves the key open, which is why the same handle can be closed on
  // the next line.
  EXPECT_EQ(Reg()->CloseKey(m_reg, key), -32);
  EXPECT_EQ(Reg()->CloseKey(m_reg, key), 0);
}

TEST_F(RegistryTest, ResetEmptiesTheMemoryStore) {
  HVControlRegistrySetDWord(kKey, "TraceLevel", 1);
  HVControlReset();
  EXPECT_EQ(Open(kKey), nullptr);
  // The failed Open recorded its path after the first reset, so the empty name further down is the
  // work of the second reset.
  EXPECT_EQ(HVControlRegistryLastOpenedKey(), kKey);
  HVControlReset();
  EXPECT_EQ(HVControlRegistryLastOpenedKey(), "");
}

// The system's store: Windows' own registry, or the QV_REGISTRY_FILE file (an
// empty store when none is named) elsewhere. Written and read back through the
// object; the value is removed afterwards.
TEST_F(RegistryTest, SystemStoreRoundTrip) {
  // A key of its own, since with the system's store selected the writes go to real, lasting data.
  const char kTestKey[] = "Software\\QuenvarLab\\HostsimTest";
  HVControlRegistryUseSystem();
  // Must come after the switch of store, as the control functions write to the store selected at
  // that moment.
  HVControlRegistrySetDWord(kTestKey, "Level", 0x12345678);
  HVControlRegistrySetString(kTestKey, "Path", "C:\\x.log");
  hKEY key = Open(kTestKey);
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  uint32_t level = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, key, "Level", &type, &level, 4), 0);
  EXPECT_EQ(type, HV_REG_TYPE_DWORD);
  EXPECT_EQ(level, 0x12345678u);
  std::vector<uint8_t> buffer;
  ASSERT_EQ(Get(key, "Path", 260, type, buffer), 0);
  EXPECT_EQ(type, HV_REG_TYPE_STRING);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "C:\\x.log");
  // The path has 8 characters and a NUL, so 9 bytes cannot go into 5.
  EXPECT_EQ(Get(key, "Path", 5, type, buffer), HV_E_BUFFER_TOO_SMALL);
  Reg()->CloseKey(m_reg, key);
  HVControlRegistryDelete(kTestKey, "Level");
  HVControlRegistryDelete(kTestKey, "Path");
  key = Open(kTestKey);
  // Deleting the values leaves the key itself in place, even though it is now empty.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Get(key, "Level", 4, type, buffer), HV_E_NOT_FOUND);
  Reg()->CloseKey(m_reg, key);
}

// Adds a scratch file to the registry fixture. It does not select the file store: each test calls
// HVControlRegistryUseFile itself, before or after writing the file as the case requires.
class RegistryFileTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_FALSE(m_dir.Path().empty());
    m_file = m_dir.File("registry.txt");
  }
  void Write(const std::string& text) {
    // Binary mode keeps line ends exactly as given, which the mixed line ends below rely on.
    // Truncation makes each call replace the whole file.
    std::ofstream out(m_file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Read() {
    std::ifstream in(m_file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir m_dir;
  std::string m_file;
};

TEST_F(RegistryFileTest, HandWrittenFileIsRead) {
  // Mixes good lines with ones to be passed over: a comment, a line without "=", a number with a
  // stray letter and an odd count of hex digits. The header ends in CR LF, and the CR must not
  // become part of the key name.
  Write("# trace settings\n"
        "[Software\\QuenvarLab\\Components\\101]\r\n"
        "TraceLevel=dword:0x10\n"
        "TraceFile=string:/tmp/qv trace.log\n"
        "Blob=hex:0aff\n"
        "broken line\n"
        "Bad=dword:12x\n"
        "Odd=hex:abc\n");
  HVControlRegistryUseFile(m_file.c_str());
  hKEY key = Open(kKey);
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  uint32_t level = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, key, "TraceLevel", &type, &level, 4), 0);
  // The 0x prefix makes the number hexadecimal, so 0x10 is 16.
  EXPECT_EQ(level, 16u);
  std::vector<uint8_t> buffer;
  ASSERT_EQ(Get(key, "TraceFile", 260, type, buffer), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "/tmp/qv trace.log");
  // Four hex digits make two bytes, so a buffer of 2 fits exactly.
  ASSERT_EQ(Get(key, "Blob", 2, type, buffer), 0);
  EXPECT_EQ(type, HV_REG_TYPE_BINARY);
  EXPECT_EQ(buffer[0], 0x0a);
  EXPECT_EQ(buffer[1], 0xff);
  // A malformed value reads as missing, not as a partly parsed 12, and the good lines around it
  // still count.
  EXPECT_EQ(Get(key, "Bad", 4, type, buffer), HV_E_NOT_FOUND);
  EXPECT_EQ(Get(key, "Odd", 4, type, buffer), HV_E_NOT_FOUND);
  Reg()->CloseKey(m_reg, key);
}

TEST_F(RegistryFileTest, ControlWritesTheFileAndEditsAreSeen) {
  HVControlRegistryUseFile(m_file.c_str());
  HVControlRegistrySetDWord(kKey, "TraceLevel", 7);
  HVControlRegistrySetString(kKey, "TraceFile", "a.log");
  std::string text = Read();
  EXPECT_NE(text.find("[Software\\QuenvarLab\\Components\\101]"), std::string::npos) << text;
  EXPECT_NE(text.find("TraceLevel=dword:7"), std::string::npos) << text;
  EXPECT_NE(text.find("TraceFile=string:a.log"), std::string::npos) << text;

  // Replaces the file behind the store's back, without calling UseFile again, so the new level can
  // be seen only if the file is read anew.
  Write("[Software\\QuenvarLab\\Components\\101]\nTraceLevel=dword:8\n");
  hKEY key = Open(kKey);
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  uint32_t level = 0;
  EXPECT_EQ(Reg()->GetValue(m_reg, nullptr, key, "TraceLevel", &type, &level, 4), 0);
  EXPECT_EQ(level, 8u);
  std::vector<uint8_t> buffer;
  // The new text has no TraceFile line; a leftover from the earlier write would show up here.
  EXPECT_EQ(Get(key, "TraceFile", 260, type, buffer), HV_E_NOT_FOUND);
  Reg()->CloseKey(m_reg, key);
}

TEST_F(RegistryFileTest, MissingFileIsAnEmptyStore) {
  // Selecting a file that does not exist is no error in itself; opening a key simply finds
  // nothing.
  HVControlRegistryUseFile(m_dir.File("absent.txt").c_str());
  EXPECT_EQ(Open(kKey), nullptr);
}

TEST_F(RegistryFileTest, StringsThatCannotBeALineKeepTheirBytesAndType) {
  HVControlRegistryUseFile(m_file.c_str());
  // Written as a plain name=string: line, the newline would cut the value in two. It has to come
  // back whole and still typed as a string, not as binary.
  HVControlRegistrySetString(kKey, "Two", "line\nbreak");
  hKEY key = Open(kKey);
  uint32_t type = 0;
  std::vector<uint8_t> buffer;
  ASSERT_EQ(Get(key, "Two", 64, type, buffer), 0);
  EXPECT_EQ(type, HV_REG_TYPE_STRING);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer.data()), "line\nbreak");
  Reg()->CloseKey(m_reg, key);
}

}  // namespace
