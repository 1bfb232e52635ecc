// Every file the tool opens by a name it was given (the results files, the
// host log, the log, the list of paths, the signature database, and the
// report and trace file the component writes) passes the one rule here:
//
// - It is a regular file, or it is missing and made new. A folder, a FIFO, a
//   device or a socket is refused: a FIFO would hang the tool or hand its
//   output to whoever reads it, a device is no place for results.
// - POSIX: a symbolic link in a sticky world-writable folder (/tmp) is
//   followed only when it belongs to this process's user or to the folder's
//   owner, whatever the system's own setting for that says, so that another
//   local account cannot plant a link there and make the tool write, replace
//   or read a file of that account's choice. Nothing is opened by the name
//   twice: the folder that holds the file is held open, and the file is made,
//   opened and renamed relative to it.
// - Results (Replace) are written to a new file made exclusively in the same
//   folder and renamed over the old one: a reader sees the old file or the
//   whole new one, and nothing is ever written through an existing name.
// - Run as root (POSIX), a file whose content decides what is scanned or what
//   counts as a threat (the list of paths, the signature database and the
//   files of a database folder) must belong to root or to the user who ran
//   the tool and be writable by no other account.
//
// "-" names standard input or output only where the option allows it
// (Dash::StandardStream); elsewhere it is a file called "-".
//
// Each function that fails puts one line in `reason`: why this file is
// refused or the system's reason, never the name itself (the caller names it).
#pragma once

#include <stdio.h>

#include <string>

enum class Dash {
  Name,            // "-" is a file of that name
  StandardStream,  // "-" is standard input or standard output
};

enum class OutputUse {
  Replace,  // written whole and renamed into place: the results files, the host log
  InPlace,  // opened where it is and written or appended to: the log, the report, the trace file
};

// Before anything is scanned: can `path` be written this way? A missing file
// is tried by making (and removing) a new file in its folder; an existing one
// must be a regular file this process may write.
bool CheckOutputFile(const std::string& path, OutputUse use, Dash dash, std::string& reason);

// Writes `text` to `path` (or to standard output for "-" where allowed),
// replacing the file: a new file, with the old one's permissions when there
// was one, renamed over it once it is complete and flushed to disk.
bool WriteWholeFile(const std::string& path, const std::string& text, Dash dash, std::string& reason);

// A file that is written as the run goes (the host log): made new beside the
// old one and renamed into place at once. Null with the reason.
FILE* CreateReplacingFile(const std::string& path, std::string& reason);

// Opens `path` for appending (the log), made when missing. Null with the reason.
FILE* OpenAppendFile(const std::string& path, Dash dash, std::string& reason);

// Opens `path` for reading (the list of paths): a regular file, trusted when
// the tool runs as root. Null with the reason.
FILE* OpenInputFile(const std::string& path, Dash dash, std::string& reason);

// The signature database the engine is to load: a regular file, or a folder
// whose entries are regular files (or folders); trusted, with every file in
// it, when the tool runs as root.
bool CheckSignatureDatabase(const std::string& path, std::string& reason);

// The cache of clean verdicts (--cache): a regular file, made here (0600)
// when missing so that its name is never free for another account to take.
// Its content decides which files are not read, so it is trusted only when it
// belongs to the running user (or root) and no other account can write it,
// nor the folder that holds it (unless that folder is sticky), nor the
// "-wal", "-shm" and "-journal" files SQLite keeps beside it. As root that means a cache
// of root's, writable by nobody else.
enum class CacheFileUse {
  Usable,
  Refused,    // the name is no regular file, or cannot be made: one line, status 2
  Untrusted,  // the scan goes on without it, with a warning
};
CacheFileUse CheckCacheFile(const std::string& path, std::string& reason);
