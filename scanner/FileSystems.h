// What the folder walk asks of the platform's file systems: which file system
// a path is on, and which folders hold the system's own pseudo files.
#pragma once

#include <stdint.h>

#include <filesystem>
#include <vector>

// An id of the file system (device, volume) that holds `path`, following a
// link at its end. False when the path cannot be examined.
bool FileSystemOf(const std::filesystem::path& path, uint64_t& id);

// Folders whose files are the system's live state rather than data (on
// Linux /proc, /sys and /dev): reading them can take without end or hang.
const std::vector<std::filesystem::path>& SystemFolders();
