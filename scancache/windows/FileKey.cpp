// Windows: this build has no cache (no SQLite for it), and so no keys.
#include "scancache/FileKey.h"

bool KeyOfOpenFile(FILE*, FileKey&, std::string& why) {
  why = "no cache in this build";
  return false;
}
