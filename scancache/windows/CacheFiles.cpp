// Windows has no file owners in this sense; the build has no cache either.
#include "scancache/CacheFiles.h"

bool CacheFilesBelongTogether(const std::string&, std::string&) { return true; }
