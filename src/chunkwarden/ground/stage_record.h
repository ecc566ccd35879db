// The record of an output on its way to its name (the operations on it are
// in io/stage.h): where the copy is written until it is put in place.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/stat.h>

namespace chunkwarden {

// What a temporary file that could not be removed holds; stage.temp still
// names it, so that the user can be told where it is.
enum stage_left : unsigned char {
  STAGE_LEFT_NONE,     // nothing is left
  STAGE_LEFT_COPY,     // the copy that was not put in place
  STAGE_LEFT_ORIGINAL, // in place: the original, exchanged out of its name
  STAGE_LEFT_NEWER,    // in place: a version another program saved meanwhile
};

// The room for what stage.failed says: a step and an attribute name, which
// is at most 255 bytes.
constexpr size_t stage_failed_max = 320;

struct stage {
  char target[PATH_MAX]; // the name the copy goes to, links followed
  char temp[PATH_MAX];   // the temporary file, "" when the target is written directly
  struct stat input;     // the input's mode, owner, times and identity
  bool have_input;       // `input` holds the input's fstat
  // The input's descriptor, read for its extended attributes when the copy
  // replaces it; -1 for none.  Open until the stage is closed.
  int input_fd;
  bool in_place;         // the target is the input
  bool no_clobber;       // an existing target is refused; in place, an existing backup
  bool preserve;         // the copy takes the input's access and modification times
  mode_t umask;          // the mask the copy's mode is made with
  const char *backup;    // in place: suffix of the kept original, or null
  const char *refusal;   // why stage_open or stage_close refused, when errno cannot say
  // A target that is not a regular file (standard output, a FIFO, a
  // device), open while the copy is spooled in an anonymous temporary file
  // and copied there once kept; -1 for none.
  int stream_fd;
  bool spooled; // the copy went by such a spool
  // The step of the copy's own that failed, so that it was not put in place
  // ("mode 0644 not kept, not replaced"), followed in the message by the
  // error number stage_close returned; "" when no such step failed.
  char failed[stage_failed_max];
  // A temporary file that stays because its removal failed, and the error
  // number of that failure.
  stage_left left;
  int left_errno;
  // The signal handler's slot that publishes `temp` (io/stage.cpp), -1 for
  // none.
  int32_t armed;
};

} // namespace chunkwarden
