// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "chunks/idat.h"

void IDAT_init(IDAT *idat, file *f) { std::abort(); }
void IDAT_end(IDAT **slot) { std::abort(); }
int process_IDAT(file *f) { std::abort(); }
uint32_t rechunk_length(IDAT *idat) { std::abort(); }
