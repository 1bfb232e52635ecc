// The built modules are 32-bit Windows images: PE32 headers for i386, the
// component's two exports under their undecorated names, and imports of the
// host libraries under the names the real ones carry.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Win32.h"
#include "tests/windows/BinFolder.h"

namespace {

// A file that cannot be opened gives an empty vector instead of an error, so callers must test for
// emptiness. Binary mode matters on Windows, where text mode would alter line ends and stop at a
// 0x1A byte.
std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the file headers of an image say, read without going past its bytes.
struct ImageHeaders {
  // Stays false until both signatures have matched. The other fields are still 0 until then and
  // mean nothing.
  bool valid = false;
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t optionalMagic = 0;
  uint16_t subsystem = 0;
};

// Works on the bytes as they lie on disk, so e_lfanew is used as a file offset. The headers are
// copied out with memcpy because nothing guarantees their alignment inside the buffer.
ImageHeaders ReadImageHeaders(const std::vector<uint8_t>& file) {
  ImageHeaders headers;
  IMAGE_DOS_HEADER dos;
  if (file.size() < sizeof(dos)) return headers;
  memcpy(&dos, file.data(), sizeof(dos));
  // e_lfanew is signed: a negative value would become a huge offset in the cast below.
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return headers;
  size_t at = static_cast<size_t>(dos.e_lfanew);
  IMAGE_NT_HEADERS32 nt;
  // The offset is compared first so that the subtraction cannot wrap. With a 1000-byte file and
  // e_lfanew 900, 100 bytes remain, fewer than the 248 of the 32-bit headers, and the result stays
  // invalid.
  if (at > file.size() || file.size() - at < sizeof(nt)) return headers;
  memcpy(&nt, file.data() + at, sizeof(nt));
  if (nt.Signature != IMAGE_NT_SIGNATURE) return headers;
  headers.valid = true;
  headers.machine = nt.FileHeader.Machine;
  headers.characteristics = nt.FileHeader.Characteristics;
  headers.optionalMagic = nt.OptionalHeader.Magic;
  headers.subsystem = nt.OptionalHeader.Subsystem;
  return headers;
}

// Needs a module mapped by the loader, not file bytes: its handle is the base address to which
// relative addresses are added. The returned reference points into the image and dies when the
// module is unloaded.
const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int entry) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[entry];
}

// Names in the export table of a loaded module.
std::vector<std::string> ExportedNames(HMODULE module) {
  std::vector<std::string> names;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir.VirtualAddress == 0 || dir.Size == 0) return names;
  const IMAGE_EXPORT_DIRECTORY* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  // This table holds relative addresses of name strings, so functions exported by ordinal alone do
  // not appear in the result.
  const DWORD* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    names.push_back(reinterpret_cast<const char*>(base + nameRvas[i]));
  return names;
}

// DLL names in the import table of a loaded module, lower case.
std::set<std::string> ImportedModules(HMODULE module) {
  std::set<std::string> names;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_DATA_DIRECTORY& dir = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir.VirtualAddress == 0) return names;
  // The descriptor array has no count; an entry whose Name is 0 ends it.
  for (const IMAGE_IMPORT_DESCRIPTOR* d =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    std::string name = reinterpret_cast<const char*>(base + d->Name);
    // Windows ignores case in module names, so folding lets callers compare against lower-case
    // literals whatever spelling the linker stored.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    names.insert(name);
  }
  return names;
}

struct ImageCase {
  const char* file;
  bool dll;
};
// GoogleTest finds this through the argument's namespace and shows the file name in reports;
// without it, the parameter would be printed as raw bytes.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.file; }

class ModuleImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ModuleImage, IsA32BitPeImageForI386) {
  const ImageCase& c = GetParam();
  std::vector<uint8_t> file = ReadWholeFile(BinPath(c.file));
  ASSERT_FALSE(file.empty()) << c.file << " not found in " << BinFolder();
  ImageHeaders headers = ReadImageHeaders(file);
  ASSERT_TRUE(headers.valid) << c.file;
  EXPECT_EQ(headers.machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(headers.optionalMagic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  EXPECT_NE(headers.characteristics & IMAGE_FILE_32BIT_MACHINE, 0);
  EXPECT_NE(headers.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE, 0);
  // Checked both ways: the DLL flag must be set for libraries and clear for the executable.
  EXPECT_EQ((headers.characteristics & IMAGE_FILE_DLL) != 0, c.dll);
  if (!c.dll) {
    EXPECT_EQ(headers.subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI);
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltModules, ModuleImage,
                         ::testing::Values(ImageCase{"QVOnDem.dll", true},
                                           ImageCase{"RGClientDll.dll", true},
                                           ImageCase{"hv_remote.dll", true},
                                           ImageCase{"jrn.dll", true},
                                           ImageCase{"qv_windows_tests.exe", false}),
                         [](const ::testing::TestParamInfo<ImageCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "hv_remote.dll" becomes "hv_remote_dll". Results must also stay
                           // unique among the cases.
                           std::string name = info.param.file;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST(ModuleImage, MissingModuleIsReportedNotLoaded) {
  // Clears any earlier error, so the code read below comes from this load attempt.
  SetLastError(0);
  HMODULE module = LoadLibraryA(BinPath("NoSuchComponent.dll").c_str());
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

class ComponentModule : public ::testing::Test {
 protected:
  // Loading also resolves the component's imports, so its host libraries must be found too. A
  // failed assertion here skips the test body, but TearDown still runs, hence its null check.
  void SetUp() override {
    module_ = LoadLibraryA(BinPath("QVOnDem.dll").c_str());
    ASSERT_NE(module_, nullptr) << "LoadLibraryA failed, error " << GetLastError();
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(ComponentModule, ExportsBothEntriesUndecorated) {
  std::vector<std::string> names = ExportedNames(module_);
  for (const char* entry : {"RGClientInitInprocDll", "RGClientTermInprocDll"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), entry), names.end()) << entry;
    EXPECT_NE(GetProcAddress(module_, entry), nullptr) << entry;
  }
  // No stdcall (Name@n) or underscore-decorated forms of them.
  for (const std::string& name : names) {
    // Applies to every named export of the module, not just the two entries.
    EXPECT_EQ(name.find('@'), std::string::npos) << name;
    // Searching backwards from position 0 can match only at the start, so 0 means the name begins
    // with the prefix.
    EXPECT_NE(name.rfind("_RGClient", 0), 0u) << name;
  }
  // The suffix @4 is the stdcall form for four bytes of arguments, which is one pointer in a
  // 32-bit module.
  EXPECT_EQ(GetProcAddress(module_, "_RGClientInitInprocDll@4"), nullptr);
  EXPECT_EQ(GetProcAddress(module_, "RGClientInitInprocDll@4"), nullptr);
}

TEST_F(ComponentModule, ImportsTheHostLibrariesUnderTheirOwnNames) {
  std::set<std::string> imports = ImportedModules(module_);
  for (std::string host : {"rgclientdll.dll", "hv_remote.dll", "jrn.dll"}) {
    EXPECT_EQ(imports.count(host), 1u) << host;
    // Catches a link against an import library that records a MinGW-style file name, such as
    // "libjrn.dll" for "jrn.dll".
    EXPECT_EQ(imports.count("lib" + host), 0u) << "lib-prefixed import of " << host;
  }
}

}  // namespace
