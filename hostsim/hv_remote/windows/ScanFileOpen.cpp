/*
 * Opens a file for binary reading by its wide-character path.
 */
#include "hostsim/hv_remote/ScanFileOpen.h"

#include <wchar.h>

FILE* OpenFileForScan(const std::filesystem::path& path) { return _wfopen(path.c_str(), L"rb"); }
