// What the argument loop hands each file name to, serially or in a worker.
#pragma once
#include "ground/global.h"

namespace chunkwarden {

// Processes one file with the options now in force; out_name may be null,
// and so may `conflict`, the input of the run that out_name names, found
// before the first file was read (then the output is refused).
using file_processor = void (*)(global *g, const char *file_name, const char *out_name,
                                const char *conflict);

} // namespace chunkwarden
