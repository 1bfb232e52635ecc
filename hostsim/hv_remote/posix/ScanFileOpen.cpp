#include "hostsim/hv_remote/ScanFileOpen.h"

FILE* OpenFileForScan(const std::filesystem::path& path) { return fopen(path.c_str(), "rb"); }
