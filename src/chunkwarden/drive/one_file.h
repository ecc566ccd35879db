// The per-file driver, the one entry through which every file is checked:
// the command's argument loop and its workers hand each file name here,
// and so does the library (api/) for every file a host checks.
#pragma once
#include <cstddef>

#include "ground/global.h"

namespace chunkwarden {

// Processes one file with the options now in force; out_name may be null.
void one_file(global *g, const char *file_name, const char *out_name, const char *conflict);
// The same for `size` bytes in memory in place of the file, which
// file_name only names in the lines and messages; they are lent, and stay
// the caller's.  In place is refused: there is no file to replace.
void one_file_memory(global *g, const char *file_name, const unsigned char *bytes, size_t size,
                     const char *out_name, const char *conflict);

} // namespace chunkwarden
