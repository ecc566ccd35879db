// Lists of file names (--files-from): read one name at a time, each handled
// before the next is read, so that a list of millions of names never stands
// in memory; only the window of files being checked does.
#pragma once
#include <cstddef>
#include <cstdio>

namespace chunkwarden {

struct name_list {
  FILE *in;
  const char *path;
  int separator; // '\n' or '\0'
  char *name;    // getdelim's buffer
  size_t room;
};

// Opens the list ("-": standard input); false with errno set.
bool name_list_open(name_list *l, const char *path, bool null_separated);
// The next name, without its separator; null at the end of the list.
// Empty names are passed over: no file has one.
const char *name_list_next(name_list *l);
// Closes the list; 0, or the error number of a failed read.
int name_list_close(name_list *l);

} // namespace chunkwarden
