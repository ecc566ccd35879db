// The record of an output on its way to its name (the operations on it are
// in io/stage.h): where the copy is written until it is put in place.
#pragma once
#include <climits>

#include <sys/stat.h>

struct stage {
  char target[PATH_MAX]; // the name the copy goes to, links followed
  char temp[PATH_MAX];   // the temporary file, "" when the target is written directly
  struct stat input;     // the input's mode, owner and identity
  bool have_input;       // `input` holds the input's fstat
  bool in_place;         // the target is the input
  bool no_clobber;       // an existing target is refused; in place, an existing backup
  const char *backup;    // in place: suffix of the kept original, or null
  const char *refusal;   // why stage_open or stage_close refused, when errno cannot say
  // A target that is not a regular file (standard output, a FIFO, a
  // device), open while the copy is spooled in an anonymous temporary file
  // and copied there once kept; -1 for none.
  int stream_fd;
  bool spooled; // the copy went by such a spool
};
