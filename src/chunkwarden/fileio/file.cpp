// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "fileio/file.h"

int control_init(control *c, global *g, const char *file_name, const char *out_name) { std::abort(); }
int control_end(control *c) { std::abort(); }
file *get_control(png_const_structrp png) { std::abort(); }
void allocate(file *f, int which) { std::abort(); }
int file_init(file *f, global *g, const char *file_name, const char *out_name, void *alloc_ptr, void (*alloc)(file *, int)) { std::abort(); }
int file_end(file *f) { std::abort(); }
