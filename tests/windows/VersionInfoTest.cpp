// Every module carries a version resource: product "QVOnDem", version 1.0.0, a
// description of its own and its file name, read as a host or Explorer reads it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "tests/windows/BinFolder.h"

namespace {

struct VersionCase {
  const char* file;
  const char* description;
  DWORD fileType;
};
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.file; }

// SetUp loads the whole version resource into data_. VerQueryValueA returns pointers into that
// buffer, so they are valid only while data_ is unchanged.
class VersionResource : public ::testing::TestWithParam<VersionCase> {
 protected:
  void SetUp() override {
    path_ = BinPath(GetParam().file);
    DWORD handle = 0;
    // A size of 0 means failure, either a missing file or a module without the resource; the error
    // code in the message tells which.
    DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &handle);
    ASSERT_GT(size, 0u) << path_ << ": no version resource, error " << GetLastError();
    data_.assign(size, 0);
    ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, data_.data()));
  }

  // A string of the resource's first translation; "<missing>" when absent.
  std::string Text(const char* name) {
    struct Translation {
      WORD language;
      WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    // The length is in bytes here, so the check makes sure that there is at least one whole
    // language and code page pair before it is read.
    if (!VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation))
      return "<no translation>";
    char query[128];
    // The string block is named by eight hex digits, hence the zero padding: language 0x0409 with
    // code page 0x04b0 gives "\StringFileInfo\040904b0\" and then the name.
    wsprintfA(query, "\\StringFileInfo\\%04x%04x\\%s", translations[0].language,
              translations[0].codePage, name);
    char* text = nullptr;
    if (!VerQueryValueA(data_.data(), query, reinterpret_cast<void**>(&text), &length) || !text)
      return "<missing>";
    return std::string(text);
  }

  std::string path_;
  std::vector<unsigned char> data_;
};

TEST_P(VersionResource, NamesTheProductAndItsVersion) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(Text("ProductName"), "QVOnDem");
  EXPECT_EQ(Text("ProductVersion"), "1.0.0");
  EXPECT_EQ(Text("FileVersion"), "1.0.0");
  EXPECT_EQ(Text("FileDescription"), c.description);
  // Comparing with the file under test catches a resource that was taken over from another module.
  EXPECT_EQ(Text("OriginalFilename"), c.file);
}

TEST_P(VersionResource, FixedPartCarriesVersionOneAndTheFileType) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The path "\" selects the fixed binary part, which needs no language or code page.
  ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The high half holds the first version number and the low half the second, so 0x00010000 splits
  // into 1 and 0; the LS word holds the last two.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
  EXPECT_EQ(fixed->dwFileType, GetParam().fileType);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
}

INSTANTIATE_TEST_SUITE_P(
    BuiltModules, VersionResource,
    ::testing::Values(VersionCase{"QVOnDem.dll", "On-demand scan task component", VFT_DLL},
                      VersionCase{"RGClientDll.dll", "Task-manager client library (stand-in)", VFT_DLL},
                      VersionCase{"hv_remote.dll", "Object framework (stand-in)", VFT_DLL},
                      VersionCase{"jrn.dll", "Report database (stand-in)", VFT_DLL}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      // Test names may hold only letters, digits and underscores, so "hv_remote.dll" becomes
      // "hv_remote_dll".
      std::string name = info.param.file;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
