#include "scanner/ScanFileOpen.h"

#include <wchar.h>

const char kChangedWhileScanned[] = "changed while it was scanned";

// By full path, as the walk always opened files here; nothing is compared yet.
FILE* OpenFileForScan(const HeldFolder& folder, const std::filesystem::path& name,
                      const FileIdentity&, OpenRefusal& refusal) {
  refusal = OpenRefusal::None;
  const std::filesystem::path path = folder.Path().empty() ? name : folder.Path() / name;
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file) setvbuf(file, nullptr, _IONBF, 0);
  return file;
}
