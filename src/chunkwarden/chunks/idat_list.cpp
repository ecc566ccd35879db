// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "chunks/idat_list.h"

void IDAT_list_init(IDAT_list *head) { std::abort(); }
size_t IDAT_list_size(const IDAT_list *node, uint32_t length) { std::abort(); }
void IDAT_list_end(IDAT_list *head) { std::abort(); }
IDAT_list *IDAT_list_extend(IDAT_list *tail) { std::abort(); }
