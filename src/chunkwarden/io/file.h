// Opening and closing the files of one file record.
#pragma once
#include <cstdio>

#include "ground/file.h"

struct global;

// Sets up the record and opens the input and, when named, the output,
// through the openers of the run record (g->hooks.open):
// 0, FILE_ERROR (the input cannot be opened) or WRITE_ERROR (the output
// cannot be made; the file is still to be read).
int file_init(file *f, global *g, const char *file_name, const char *out_name,
              void *alloc_ptr, void (*alloc)(file *, alloc_kind), const char *conflict = nullptr);
// The input back at its start and the read state as file_init left it, for
// a second read of the same file (--salvage); the status is cleared, the
// output stays open.  False when the input cannot be repositioned.
bool file_restart(file *f);
// Ends the records still held, closes the files (putting a kept copy in
// place) and returns the file's status, ORed into the run's.
int file_end(file *f);
// The program's own opener of f's input (standard input spooled for "-"),
// for a harness whose opener handles only some names itself.
FILE *default_open_input(file *f);
