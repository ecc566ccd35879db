// The per-file driver, the one entry through which every file is checked:
// the command's argument loop and its workers hand each file name here,
// and so does the library (api/) for every file a host checks.
#pragma once
#include "ground/global.h"

namespace chunkwarden {

// Processes one file with the options now in force; out_name may be null.
void one_file(global *g, const char *file_name, const char *out_name, const char *conflict);

} // namespace chunkwarden
