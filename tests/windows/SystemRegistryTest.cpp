// The framework stand-in's registry object over the real Windows registry
// (here the registry of the Wine prefix), and the component's trace set-up read
// from it: key HKEY_LOCAL_MACHINE\Software\QuenvarLab\Components\101.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "host/Halvic.h"
#include "hostsim/RGClientDll/RGCHost.h"
#include "hostsim/hv_remote/HVControl.h"
#include "tests/support/DebugOutput.h"
#include "platform/Win32.h"
#include "tests/windows/BinFolder.h"

namespace {

// A registry key of the machine hive that lives for one test.
class MachineKey {
 public:
  // Opens the key, or makes it along with missing parent keys. A failure is kept in result_ rather
  // than reported here, so a test must check Ok() before it calls Set, which uses key_ as it
  // stands.
  explicit MachineKey(const std::string& path) : path_(path) {
    DWORD disposition = 0;
    result_ = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key_, &disposition);
  }
  // Undoes what the test did through this object: the values named in names_ go first, then the
  // handle, then the key itself if RemoveKeyAtEnd was called. Without that call the key stays and
  // only its values are gone, as for the component's settings key further down.
  ~MachineKey() {
    // The key was never opened, so there is no handle to close and nothing was written.
    if (result_ != ERROR_SUCCESS) return;
    for (const std::string& name : names_) RegDeleteValueA(key_, name.c_str());
    RegCloseKey(key_);
    // Deletion goes by path from the machine hive, not through key_, which is closed by now.
    if (created_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str());
  }
  // A copy would close the same handle and delete the same values a second time.
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;

  bool Ok() const { return result_ == ERROR_SUCCESS; }
  LONG Result() const { return result_; }
  void RemoveKeyAtEnd() { created_ = true; }

  bool Set(const std::string& name, DWORD type, const void* data, DWORD size) {
    // Noted before the write, so the destructor also tries names whose write failed; it ignores
    // the error that deleting a missing value gives.
    names_.push_back(name);
    return RegSetValueExA(key_, name.c_str(), 0, type, static_cast<const BYTE*>(data), size) ==
           ERROR_SUCCESS;
  }
  bool SetDWord(const std::string& name, DWORD value) {
    return Set(name, REG_DWORD, &value, sizeof(value));
  }
  bool SetString(const std::string& name, const std::string& value) {
    // The size counts the closing NUL, which belongs to the stored REG_SZ data: "abc" is stored as
    // 4 bytes.
    return Set(name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
  }

 private:
  std::string path_;
  HKEY key_ = nullptr;
  LONG result_ = ERROR_INVALID_HANDLE;
  // Set by RemoveKeyAtEnd alone; the disposition that RegCreateKeyExA reports plays no part in it.
  bool created_ = false;
  std::vector<std::string> names_;
};

std::string UniqueTestKeyPath() {
  char path[96];
  // The process id keeps test programs that run at the same time out of each other's keys. The
  // longest result is 43 characters, well inside the buffer.
  wsprintfA(path, "Software\\QuenvarLab\\WindowsTests\\%lu", GetCurrentProcessId());
  return path;
}

// A registry object of the framework, reading the system registry.
class SystemRegistryObject : public ::testing::Test {
 protected:
  void SetUp() override {
    HVControlReset();
    HVControlRegistryUseSystem();
    ASSERT_GE(HVGetRoot(&root_), 0);
    ASSERT_NE(root_, nullptr);
    ASSERT_GE(ObjectCreate(root_, &registry_, HV_IID_REGISTRY, HV_PID_REGISTRY, 0), 0);
    // The root property is set while the object is still under construction, between ObjectCreate
    // and ObjectCreateDone.
    ASSERT_GE(PropertySetDWord(registry_, HV_PROP_REGISTRY_ROOT, 1), 0);
    ASSERT_GE(ObjectCreateDone(registry_), 0);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp has failed, so the object may not exist.
    if (registry_) ObjectClose(registry_);
    HVControlRegistryUseMemory();
  }

  HVResult Open(const std::string& path, hKEY* key) {
    return RegistryIface(registry_)->OpenKey(registry_, key, HV_HKEY_LOCAL_MACHINE, path.c_str(), 0);
  }

  hOBJECT root_ = nullptr;
  hOBJECT registry_ = nullptr;
};

// One row of the value test: what is stored through the Windows API, how large a buffer the reader
// offers, and what the framework's GetValue must make of it.
struct ValueCase {
  const char* label;
  DWORD systemType;
  std::vector<uint8_t> stored;
  uint32_t bufferSize;
  bool succeeds;
  uint32_t frameworkType;  // when it succeeds
};
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.label; }

std::vector<uint8_t> Bytes(const char* text) {
  // The closing NUL is included, so Bytes("abc") is 4 bytes and exactly fills the 4-byte buffer of
  // the StringExactFit row.
  return std::vector<uint8_t>(text, text + strlen(text) + 1);
}

class SystemRegistryValue : public SystemRegistryObject,
                            public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SystemRegistryValue, GetValueGivesTypeAndBytesWithinTheBuffer) {
  const ValueCase& c = GetParam();
  std::string path = UniqueTestKeyPath();
  MachineKey system(path);
  ASSERT_TRUE(system.Ok()) << "RegCreateKeyExA: " << system.Result();
  system.RemoveKeyAtEnd();
  ASSERT_TRUE(system.Set("Value", c.systemType, c.stored.data(), static_cast<DWORD>(c.stored.size())));

  hKEY key = nullptr;
  ASSERT_GE(Open(path, &key), 0);
  const uint32_t kGuard = 16;
  // GetValue is told of bufferSize bytes only; the 16 bytes after them hold 0xCC, so that a write
  // past the end shows up below.
  std::vector<uint8_t> buffer(c.bufferSize + kGuard, 0xCC);
  uint32_t type = 0;
  uint32_t size = 0;
  HVResult result =
      RegistryIface(registry_)->GetValue(registry_, &size, key, "Value", &type, buffer.data(), c.bufferSize);
  if (c.succeeds) {
    ASSERT_GE(result, 0);
    EXPECT_EQ(type, c.frameworkType);
    // Must hold before the next line, which uses size to cut the received bytes out of the buffer.
    ASSERT_EQ(size, c.stored.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), c.stored);
  } else {
    EXPECT_LT(result, 0);
  }
  // Checked for refused values too: a value that does not fit, such as 13 bytes for a buffer of 4,
  // must not spill over either.
  for (uint32_t i = c.bufferSize; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " past the caller's buffer was written";
  EXPECT_GE(RegistryIface(registry_)->CloseKey(registry_, key), 0);
}

// The labels become part of the test names, so they must be unique and hold only letters and
// digits. The two failing rows offer less room than the value needs: 4 bytes for 13, and 260 for
// 300.
INSTANTIATE_TEST_SUITE_P(
    Values, SystemRegistryValue,
    ::testing::Values(
        ValueCase{"DWord", REG_DWORD, {5, 0, 0, 0}, 4, true, HV_REG_TYPE_DWORD},
        ValueCase{"DWordInLargeBuffer", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 260, true, HV_REG_TYPE_DWORD},
        ValueCase{"String", REG_SZ, Bytes("C:\\Trace\\qv.log"), 260, true, HV_REG_TYPE_STRING},
        ValueCase{"StringExactFit", REG_SZ, Bytes("abc"), 4, true, HV_REG_TYPE_STRING},
        ValueCase{"StringLongerThanBuffer", REG_SZ, Bytes("abcdefghijkl"), 4, false, 0},
        ValueCase{"Binary", REG_BINARY, {1, 2, 3}, 8, true, HV_REG_TYPE_BINARY},
        ValueCase{"BinaryLongerThanBuffer", REG_BINARY, std::vector<uint8_t>(300, 7), 260, false, 0}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.label); });

TEST_F(SystemRegistryObject, MissingValueAndMissingKeyFail) {
  std::string path = UniqueTestKeyPath();
  {
    MachineKey system(path);
    ASSERT_TRUE(system.Ok());
    system.RemoveKeyAtEnd();
    hKEY key = nullptr;
    ASSERT_GE(Open(path, &key), 0);
    uint8_t buffer[8] = {};
    uint32_t type = 0;
    uint32_t size = 0;
    EXPECT_LT(RegistryIface(registry_)->GetValue(registry_, &size, key, "NoSuchValue", &type, buffer,
                                                 sizeof(buffer)),
              0);
    RegistryIface(registry_)->CloseKey(registry_, key);
  }
  hKEY missing = nullptr;
  EXPECT_LT(Open(path + "\\NoSuchKey", &missing), 0);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps "\r\n" as it is in the file, which the trace test looks for. A file that
  // cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The component's trace session takes its level and file from the real
// registry; its lines reach the trace file ("\r\n") and, through
// OutputDebugStringA in the component's module, the debugger output ("\n").
TEST(ComponentTraceSettings, ReadFromTheMachineKeyOfComponent101) {
  char folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathA(sizeof(folder), folder), 0u);
  char traceFile[MAX_PATH + 32];
  wsprintfA(traceFile, "%sqv-windows-trace-%lu.log", folder, GetCurrentProcessId());
  // A file left by an earlier process with the same id would mix its lines into this run's.
  DeleteFileA(traceFile);
  std::string debugText;

  {
    // Declared first in this block, so it outlives the component's whole run, from load to unload.
    DebugOutputCapture debugger;
    MachineKey settings("Software\\QuenvarLab\\Components\\101");
    ASSERT_TRUE(settings.Ok()) << settings.Result();
    ASSERT_TRUE(settings.SetDWord("TraceLevel", 1));
    ASSERT_TRUE(settings.SetString("TraceFile", traceFile));

    HVControlReset();
    HVControlRegistryUseSystem();
    RGCRecordingSink sink;
    RGCSetHostSink(&sink);
    RGCTaskHost host;
    ASSERT_TRUE(host.Load(BinPath("QVOnDem.dll").c_str())) << host.Error();
    RGCTaskInstance* instance = host.Init("RegistryServer");
    EXPECT_NE(instance, nullptr);
    host.Term(instance);
    host.Unload();
    // The sink is a local of this block and must be unhooked before it is destroyed.
    RGCSetHostSink(nullptr);
    HVControlRegistryUseMemory();
    // Copied out while the capture still exists; the checks come after the block.
    debugText = debugger.Text();
  }

  std::string text = ReadText(traceFile);
  DeleteFileA(traceFile);
  ASSERT_FALSE(text.empty()) << "no trace file at " << traceFile;
  EXPECT_NE(text.find("START_SESSION"), std::string::npos);
  EXPECT_NE(text.find("Component init started. Server name \"RegistryServer\"\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Component deinit finished\r\n"), std::string::npos) << text;

  EXPECT_NE(debugText.find("Component init started. Server name \"RegistryServer\"\n"),
            std::string::npos)
      << debugText;
  // The line end must have been changed for the debugger throughout, not only in the line checked
  // above.
  EXPECT_EQ(debugText.find("\r\n"), std::string::npos) << debugText;
}

}  // namespace
