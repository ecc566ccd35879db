// A named output that is whole or absent.  A regular file (or a name that
// is not there yet) is written to a temporary file ".NAME.XXXXXX" in its
// folder, and renamed over the name only when the copy is to be kept;
// otherwise it is removed and whatever stood at the name stays.  A name
// that exists and is not a regular file (a device, a FIFO, /dev/stdout)
// cannot be replaced by a rename and is written directly.  A symbolic link
// is followed, so that its target gets the copy and the link stays, but a
// link in a sticky world-writable folder (/tmp) only when it belongs to
// the user running the program or to the folder's owner: another user's
// link there could point the copy at any file.  The copy gets its mode
// once its bytes are written; a mode that cannot be set keeps the name as
// it was.  SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary file
// before they end the process.
#pragma once
#include <climits>
#include <cstdio>

#include <sys/types.h>

namespace lensmith {

struct staged_output {
  FILE *stream;
  char target[PATH_MAX]; // the name the copy goes to
  char temp[PATH_MAX];   // the temporary file; empty when written directly
  mode_t mode;           // the mode the copy gets before it is renamed
  // Why staged_open refused where no error number says it; null otherwise.
  const char *refusal;
  // The step of staged_close that failed ("mode 0644 not set, not
  // written"), followed in the message by its error number; "" for none.
  char failed[64];
};

// Opens the stream for `name`; false with errno set, or with `refusal`
// set, when it cannot be made.
bool staged_open(staged_output *s, const char *name);
// Flushes, syncs and closes the stream; with `keep` the copy is given its
// mode and put in place, otherwise it is removed.  0, or the error number
// of the step that failed (the copy is then removed and the name left as
// it was).
int staged_close(staged_output *s, bool keep);

} // namespace lensmith
