// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "driver/global.h"

void global_init(global *g) { std::abort(); }
int global_end(global *g) { std::abort(); }
