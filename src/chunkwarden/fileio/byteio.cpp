// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "fileio/file.h"

int read_byte(file *f) { std::abort(); }
unsigned read_4(file *f, uint32_t *value) { std::abort(); }
int crc_read_many(file *f, uint32_t length) { std::abort(); }
int reread_byte(file *f) { std::abort(); }
uint32_t reread_4(file *f) { std::abort(); }
void skip_12(file *f) { std::abort(); }
void write_byte(file *f, int byte) { std::abort(); }
void getpos(file *f) { std::abort(); }
void setpos(chunk *c) { std::abort(); }
void file_getpos(file *f, fpos_t *pos) { std::abort(); }
void file_setpos(file *f, const fpos_t *pos) { std::abort(); }
