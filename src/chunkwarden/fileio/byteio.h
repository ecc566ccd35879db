// Byte I/O of one file: counted reads with CRC accumulation, re-reads that
// do not count, the 12-byte skip between IDAT chunks, positioning, and the
// counted write of every byte handed to the decoder.  Operations that can
// fail in a way the caller cannot handle stop the file.
#pragma once
#include <cstdint>
#include <cstdio>

struct file;
struct chunk;

int read_byte(file *f);                     // 0..255 or EOF
unsigned read_4(file *f, uint32_t *value);  // bytes read, 0..4
int crc_read_many(file *f, uint32_t length); // 1 all read, 0 at EOF
int reread_byte(file *f);                   // stops on failure
// The next `length` bytes into `buffer`, not counted; stops on failure.
void reread_many(file *f, unsigned char *buffer, size_t length);
uint32_t reread_4(file *f);
void skip_12(file *f);
void write_byte(file *f, int byte);
void getpos(file *f);
void setpos(chunk *c);
void file_getpos(file *f, fpos_t *pos);
void file_setpos(file *f, const fpos_t *pos);
