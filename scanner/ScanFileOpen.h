// Opens a file the walk handed out for the scan to read: from the folder that
// holds it (HeldFolder.h), never through a link, and without waiting (what the
// walk saw as a file may have become a FIFO, whose open would wait for a
// writer for ever). The stream is unbuffered: the scan reads in large blocks
// of its own, and a stream buffer would cost a status call, a block and a copy
// of every byte.
#pragma once

#include <stdio.h>

#include <filesystem>

#include "scanner/HeldFolder.h"

// Why an open was refused although the system opened the name.
enum class OpenRefusal {
  None,        // opened, or failed with errno set
  NotRegular,  // it is no longer a regular file (a FIFO, a device, a folder)
  Changed,     // it is not the file the listing named (replaced, or now a link)
  // A file of the system's live state that shows no size (on Linux under
  // /proc or /sys): reading it may wait for ever (/proc/kmsg) or take what
  // it holds away from others. It is not read.
  SystemState,
};

// Null on failure, with errno set and `refusal` saying when the name was
// there but is not what the walk met. `listed` (when known) is the file the
// listing named: another one is refused.
// `throughLink`: `name` is a link the scan follows, opened once through it,
// and `listed` what the walk found at its end.
FILE* OpenFileForScan(const HeldFolder& folder, const std::filesystem::path& name,
                      const FileIdentity& listed, OpenRefusal& refusal, bool throughLink = false);

// Standard input, set to give its bytes as they came (no line-end
// translation where the platform has one).
FILE* StandardInputForScan();

// The reason texts of OpenRefusal::Changed and ::SystemState.
extern const char kChangedWhileScanned[];
extern const char kSystemStateNotRead[];
