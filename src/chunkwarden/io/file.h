// Opening and closing the files of one file record.
#pragma once
#include <cstddef>
#include <cstdio>

#include "ground/file.h"

namespace chunkwarden {

struct global;

// Sets up the record and opens the input and, when named, the output,
// through the openers of the run record (g->hooks.open):
// 0, FILE_ERROR (the input cannot be opened) or WRITE_ERROR (the output
// cannot be made; the file is still to be read).
int file_init(file *f, global *g, const char *file_name, const char *out_name,
              void *alloc_ptr, void (*alloc)(file *, alloc_kind), const char *conflict = nullptr);
// file_init over `size` bytes at `bytes`, in place of the file named
// file_name, which only the messages and lines give: the input reads them
// as it reads the copy of a small file, its size known exactly.  With
// `owned` the record takes them, whatever the result, and frees them
// (free) at file_end; otherwise they are lent, and must stay as they are
// until file_end, which leaves them to the caller.  An output in place is
// refused (WRITE_ERROR): there is no file to replace.  The same results as
// file_init.
int file_init_memory(file *f, global *g, const char *file_name, const unsigned char *bytes,
                     size_t size, bool owned, const char *out_name, void *alloc_ptr,
                     void (*alloc)(file *, alloc_kind), const char *conflict = nullptr);
// The input back at its start and the read state as file_init left it, for
// a second read of the same file (--salvage); the status is cleared, the
// output stays open.  False when the input cannot be repositioned.
bool file_restart(file *f);
// Ends the records still held, closes the files (putting a kept copy in
// place) and returns the file's status, ORed into the run's.
int file_end(file *f);
// --correct: the whole input in memory, in a buffer of its own that the
// caller owns (free), read from its start; the input is left at its
// start.  False when it cannot be held: larger than `limit`, or a read
// failed, or no memory.
bool input_hold(file *f, int64_t limit, unsigned char **bytes, size_t *size);
// `in` reads `bytes` (size bytes, now owned by the record) from its start;
// the input as opened stays open as f->in_raw, for the comparison of a
// copy in place.  False (and nothing changed, bytes still the caller's)
// when no stream can be made on them.
bool input_replace(file *f, unsigned char *bytes, size_t size);
// The program's own opener of f's input (standard input spooled for "-"),
// for a harness whose opener handles only some names itself.
FILE *default_open_input(file *f);

} // namespace chunkwarden
