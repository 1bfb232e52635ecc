// The files SQLite keeps a cache in: the database and, beside it, its "-wal",
// "-shm" and "-journal" files. Before SQLite reads them, each that is there must be a
// regular file (not a link) of the database file's owner: a file another
// account made at one of those names beforehand would let that account write
// the verdicts this run serves.
#pragma once

#include <string>

// False with the reason when one of them is not what it must be.
bool CacheFilesBelongTogether(const std::string& path, std::string& reason);
