#include "scanner/ScanFileOpen.h"

#include <fcntl.h>
#include <io.h>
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

FILE* StandardInputForScan() {
  // Bytes as they come: no line-end translation, no end at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  return stdin;
}
