// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "zcheck/search.h"

int zlib_check(file *f, uint32_t offset) { std::abort(); }
int zlib_run(zlib *zlib) { std::abort(); }
int max_window_bits(uarb_c size, int digits) { std::abort(); }
int process_zTXt_iCCP(file *f) { std::abort(); }
int process_iTXt(file *f) { std::abort(); }
