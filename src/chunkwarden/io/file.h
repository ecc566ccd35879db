// Opening and closing the files of one file record.
#pragma once
#include <cstdio>

#include "ground/file.h"

struct global;

// Sets up the record and opens the input and, when named, the output:
// 0, FILE_ERROR (the input cannot be opened) or WRITE_ERROR (the output
// cannot be made; the file is still to be read).
int file_init(file *f, global *g, const char *file_name, const char *out_name,
              void *alloc_ptr, void (*alloc)(file *, int));
// Ends the records still held, closes the files (putting a kept copy in
// place) and returns the file's status, ORed into the run's.
int file_end(file *f);

// How file_init opens the input ("rb") and the output, and how file_end
// closes the output: in the program, fopen and a staged copy that is renamed
// into place when kept (io/stage.h).  A harness that holds its files in
// memory puts its own functions here; a null result must leave errno set,
// as fopen does.
struct file_openers {
  FILE *(*input)(const char *name);
  // Opens the stream for f->out_name; null with errno set on failure (or
  // with f->stage.refusal set, which then says why).
  FILE *(*output)(file *f);
  // Closes f->out, which has been flushed; `keep` says whether the copy
  // goes to its name.  0, or the error number of the failure.
  int (*close_output)(file *f, bool keep);
};
extern file_openers file_open;
