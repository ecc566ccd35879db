// Files that are no files: standard input, and outputs that are not
// regular files (standard output, a FIFO, a device).  The check reads its
// input more than once and an output must be whole or absent, so each goes
// through an anonymous temporary file: the input is copied there first,
// and a copy is written there and copied on only once it is kept.
#pragma once
#include <cstdio>

namespace chunkwarden {

// The name that stands for standard input as a file to check, and for
// standard output as an output ("--out=-").
bool is_standard_stream_name(const char *name);

// An anonymous temporary file, read and written, in $TMPDIR (or /tmp): no
// name is left behind whatever ends the process.  -1 with errno set.
int spool_temporary();

// A stream on the whole of standard input, which the first call copies into
// a temporary file whose descriptor it keeps in *spool_fd (-1 before): each
// call gives a stream of its own from the start of the same bytes.  Null
// with errno set when standard input cannot be read or the copy made.
FILE *spool_standard_input(int *spool_fd);

// Copies everything in `from` (read from its start) to the descriptor
// `to`; 0, or the error number of the read or write that failed.
int spool_copy_out(FILE *from, int to);

} // namespace chunkwarden
