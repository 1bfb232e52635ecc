// Opens a file for the simulated scan to read, by its full path (wide on
// Windows, bytes elsewhere). Null on failure, with errno set.
#pragma once

#include <stdio.h>

#include <filesystem>

FILE* OpenFileForScan(const std::filesystem::path& path);
