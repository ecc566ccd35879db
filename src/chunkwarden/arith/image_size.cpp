// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "arith/image_size.h"

void calc_image_size(file *f) { std::abort(); }
