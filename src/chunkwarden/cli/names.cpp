// Lists of file names (--files-from), read one name at a time.
#include "cli/names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/types.h>

#include "cli/options.h"

namespace chunkwarden {

bool name_list_open(name_list *l, const char *path, bool null_separated) {
  l->path = path;
  l->separator = null_separated ? '\0' : '\n';
  l->name = nullptr;
  l->room = 0;
  l->in = is(path, "-") ? stdin : fopen(path, "r");
  return l->in != nullptr;
}

const char *name_list_next(name_list *l) {
  for (;;) {
    // getdelim reuses and may move this buffer, so a returned name holds only until the next call
    // or the close.
    ssize_t length = getdelim(&l->name, &l->room, l->separator, l->in);
    if (length < 0) return nullptr;
    // The last name may lack a separator, so the byte is tested first; a lone "\n" goes from
    // length 1 to 0 and the loop reads on.
    if (length > 0 && l->name[length - 1] == char(l->separator)) l->name[--length] = '\0';
    if (length > 0) return l->name;
  }
}

int name_list_close(name_list *l) {
  // Taken before fclose, which ends the stream and may change errno; EIO keeps a failed read from
  // returning 0.
  const int error = ferror(l->in) ? (errno != 0 ? errno : EIO) : 0;
  if (l->in != stdin) fclose(l->in);
  free(l->name);
  l->name = nullptr;
  return error;
}

} // namespace chunkwarden
