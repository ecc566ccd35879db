// Byte I/O of one file: counted reads with CRC accumulation, re-reads that
// do not count, the 12-byte skip between IDAT chunks, positioning, and the
// counted write of every byte handed to the decoder.  Operations that can
// fail in a way the caller cannot handle stop the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace chunkwarden {

struct file;
struct chunk;

// crc_read_many reads a chunk's data in blocks of this many bytes, held in
// a buffer on its own frame; longer chunks are looked past before they are
// read.  The fuzz build's small blocks let its inputs reach both.
#ifdef CHUNKWARDEN_SMALL_BLOCKS
constexpr size_t crc_block_size = 64;
#else
constexpr size_t crc_block_size = 4096;
#endif

int read_byte(file *f);                     // 0..255 or EOF
unsigned read_4(file *f, uint32_t *value);  // bytes read, 0..4
bool crc_read_many(file *f, uint32_t length); // true: all read; false at EOF
// Up to `length` bytes of the input that lie `ahead` bytes past the reading
// position, into `buffer`, read without moving that position or counting
// them: how many there are (fewer than asked only where the input ends), or
// -1 when the input cannot be read at an offset (a pipe, or a stream with
// no file descriptor) or that read fails; then only reading on tells.
long peek_ahead(file *f, uint32_t ahead, unsigned char *buffer, size_t length);
// Up to `length` bytes of the input at the position `pos`, into `buffer`,
// with the input then put back where it stood and its error and end flags
// as they were: plain stdio, which never stops, so that a look may be taken
// after a stop too.  How many bytes came, or -1 when the input could not be
// positioned there or back.
long read_at_pos(file *f, const fpos_t *pos, unsigned char *buffer, size_t length);
// The same at the input's byte offset `offset`.
long read_at_offset(file *f, int64_t offset, unsigned char *buffer, size_t length);
// "name: reason" for the error number, as perror() writes it, to the run's
// messages.
void name_error(const file *f, const char *name, int error);
// The input's current offset from its start, or -1 when it has none.
int64_t read_offset(file *f);
// The descriptor of the input file itself (f->in may read a copy of it),
// or -1 when it has none.
int input_descriptor(const file *f);
// The size of the input, or -1 when it is not a file whose size is known.
int64_t input_size(file *f);
// Records that a counted read has come to the end of the input, as any
// counted read that meets the end does.
void read_ended(file *f);
int reread_byte(file *f);                   // stops on failure
// The next `length` bytes into `buffer`, not counted; stops on failure.
void reread_many(file *f, unsigned char *buffer, size_t length);
// Up to `length` bytes into `buffer`, not counted; returns how many came.
// Fewer than asked means the re-read failed: *error is the cause (0 for
// the end of the file) to be given to reread_failed once the bytes that did
// come have been dealt with.
size_t reread_part(file *f, unsigned char *buffer, size_t length, int *error);
[[noreturn]] void reread_failed(file *f, int error);
uint32_t reread_4(file *f);
void skip_12(file *f);
// As skip_12, for a caller that may not stop (a thread of its own): false
// when the 12 bytes do not all come, which ends what it reads.
bool skip_12_or_end(file *f);
// Steps over `count` (at most 16) input bytes between two pieces of one
// stream; stops when the input cannot be repositioned.
void skip_between(file *f, uint32_t count);
void write_byte(file *f, int byte);
// `length` bytes written and counted with the result of as many write_byte
// calls: a failure stops at the same byte, with the same report.
void write_many(file *f, const unsigned char *bytes, size_t length);
// Where the next byte of the copy goes, buffered bytes counted; -1 without
// a copy being written.
int64_t output_offset(file *f);
// The copy as it stood when output_offset gave `to`: every byte written
// after it, in the file or still in the stream's buffer, taken back, so
// that neither that file nor a later flush ever sees them.  Nothing
// happens without a copy being written, or after a failed write.  Only
// where output_take_back_available(): it reaches into glibc's stream, and
// elsewhere nothing that has been written can be taken back.
void output_take_back(file *f, int64_t to);
// The copy `out` emptied, to be written again from its first byte (what a
// first read wrote of it may be longer than what comes now): flushed, put
// at its start and, when it is a regular file, cut there.  A stream with no
// descriptor, in memory, is only put at its start: the copy is what is
// written from there to where the writes end (open_memstream's size
// follows the position).  False, with errno set, when a step fails (a pipe
// cannot be put back).
bool output_restart(FILE *out);
bool output_take_back_available();
void getpos(file *f);
void setpos(chunk *c);
void file_getpos(file *f, fpos_t *pos);
void file_setpos(file *f, const fpos_t *pos);

} // namespace chunkwarden
