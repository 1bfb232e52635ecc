// Where the running tool is, and the file name of the task component library
// that is built beside it.
#pragma once

#include <string>

// The folder of the running executable, empty when it cannot be found.
std::string ExecutableFolder();
// "libQVOnDem.so" or "QVOnDem.dll".
const char* ComponentFileName();
