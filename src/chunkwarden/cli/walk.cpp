// Folders walked for their PNG files, depth first, in bytewise order.
// Plain arrays and the C library, as in the rest of the command line.
#include "cli/walk.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace chunkwarden {

namespace {

// The folders walked so far, by device and inode: searched in turn, as a
// tree has far fewer folders than files.
struct folder_id {
  dev_t dev;
  ino_t ino;
};

struct walk {
  const walk_options *options;
  walk_visit visit;
  void *context;
  folder_id *seen;
  size_t seen_count;
  size_t seen_room;
  size_t taken;
  char path[PATH_MAX];
};

// Records the folder; false when it was walked already (or cannot be
// recorded, which is then reported as ENOMEM).
bool first_visit(walk *w, const struct stat &st, int *error) {
  for (size_t i = 0; i < w->seen_count; ++i)
    if (w->seen[i].dev == st.st_dev && w->seen[i].ino == st.st_ino) return false;
  if (w->seen_count == w->seen_room) {
    const size_t room = w->seen_room == 0 ? 64 : w->seen_room * 2;
    void *grown = realloc(w->seen, room * sizeof *w->seen);
    if (grown == nullptr) {
      *error = ENOMEM;
      return false;
    }
    w->seen = static_cast<folder_id *>(grown);
    w->seen_room = room;
  }
  w->seen[w->seen_count++] = {st.st_dev, st.st_ino};
  return true;
}

int by_bytes(const void *a, const void *b) {
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// The names of a folder, sorted, in a malloc'd array of malloc'd names;
// false with errno set when the folder cannot be read to its end.
bool sorted_names(const char *folder, char ***names, size_t *count) {
  *names = nullptr;
  *count = 0;
  DIR *d = opendir(folder);
  if (d == nullptr) return false;
  size_t room = 0;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent *e = readdir(d);
    if (e == nullptr) {
      error = errno;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (*count == room) {
      room = room == 0 ? 32 : room * 2;
      void *grown = realloc(*names, room * sizeof **names);
      if (grown == nullptr) {
        error = ENOMEM;
        break;
      }
      *names = static_cast<char **>(grown);
    }
    char *name = strdup(e->d_name);
    if (name == nullptr) {
      error = ENOMEM;
      break;
    }
    (*names)[(*count)++] = name;
  }
  closedir(d);
  if (error != 0) {
    for (size_t i = 0; i < *count; ++i) free((*names)[i]);
    free(*names);
    *names = nullptr;
    *count = 0;
    errno = error;
    return false;
  }
  if (*count > 1) qsort(*names, *count, sizeof **names, by_bytes);
  return true;
}

void walk_in(walk *w, const struct stat &folder_stat);

// One name of a folder, w->path: a file taken, a folder walked, or
// anything else passed over.
void visit_entry(walk *w) {
  struct stat st;
  if (lstat(w->path, &st) != 0) return; // gone since the folder was read
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // A link that leads nowhere is taken as a file when its name says so:
    // its check then says why it cannot be opened.
    if (stat(w->path, &target) != 0) {
      if (!w->options->all_files && !png_file_name(w->path)) return;
      ++w->taken;
      w->visit(w->context, w->path, 0);
      return;
    }
    if (S_ISDIR(target.st_mode) && !w->options->follow) return;
    st = target;
  }
  if (S_ISDIR(st.st_mode)) {
    walk_in(w, st);
    return;
  }
  // Only regular files: a FIFO or a device is no file to check.
  if (!S_ISREG(st.st_mode)) return;
  if (!w->options->all_files && !png_file_name(w->path)) return;
  ++w->taken;
  w->visit(w->context, w->path, 0);
}

// The folder w->path, its names in order.
void walk_in(walk *w, const struct stat &folder_stat) {
  int error = 0;
  if (!first_visit(w, folder_stat, &error)) {
    if (error != 0) w->visit(w->context, w->path, error);
    return;
  }
  char **names;
  size_t count;
  if (!sorted_names(w->path, &names, &count)) {
    w->visit(w->context, w->path, errno);
    return;
  }
  const size_t length = strlen(w->path);
  // "photos/" stays "photos/a.png", without a second slash.
  const bool slash = length > 0 && w->path[length - 1] != '/';
  for (size_t i = 0; i < count; ++i) {
    const size_t name_length = strlen(names[i]);
    if (length + slash + name_length >= sizeof w->path) {
      // A name too long to open: the folder is reported as not read whole.
      w->visit(w->context, w->path, ENAMETOOLONG);
    } else {
      if (slash) w->path[length] = '/';
      memcpy(w->path + length + slash, names[i], name_length + 1);
      visit_entry(w);
    }
    w->path[length] = '\0';
    free(names[i]);
  }
  free(names);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool ends_with_folded(const char *name, size_t length, const char *tail) {
  const size_t n = strlen(tail);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(name[length - n + i]) != tail[i]) return false;
  return true;
}

} // namespace

bool png_file_name(const char *name) {
  const size_t length = strlen(name);
  return ends_with_folded(name, length, ".png") || ends_with_folded(name, length, ".apng");
}

bool is_folder(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

size_t walk_folder(const char *root, const walk_options *o, walk_visit visit, void *context) {
  walk *w = static_cast<walk *>(malloc(sizeof(walk)));
  if (w == nullptr) {
    visit(context, root, ENOMEM);
    return 0;
  }
  w->options = o;
  w->visit = visit;
  w->context = context;
  w->seen = nullptr;
  w->seen_count = 0;
  w->seen_room = 0;
  w->taken = 0;
  struct stat st;
  if (strlen(root) >= sizeof w->path) {
    visit(context, root, ENAMETOOLONG);
  } else if (stat(root, &st) != 0) {
    visit(context, root, errno);
  } else {
    strcpy(w->path, root);
    walk_in(w, st);
  }
  const size_t taken = w->taken;
  free(w->seen);
  free(w);
  return taken;
}

} // namespace chunkwarden
