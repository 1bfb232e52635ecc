// Opens a file for the scan to read, by its full path (wide on
// Windows, bytes elsewhere). Null on failure, with errno set; on POSIX also
// when the path no longer holds a regular file (EINVAL), without waiting. The stream is
// unbuffered: the scan reads in large blocks of its own, and a stream buffer
// would cost a status call, a block and a copy of every byte.
#pragma once

#include <stdio.h>

#include <filesystem>

FILE* OpenFileForScan(const std::filesystem::path& path);
