// Folders walked for their PNG files (-r): every name in a fixed order, so
// that two runs, serial or with workers, meet the files alike.
#pragma once
#include <cstddef>

namespace chunkwarden {

struct walk_options {
  bool all_files; // every regular file, not only the .png and .apng names
  bool follow;    // symbolic links to folders are walked too
};

// Called for each file taken (error 0), and for each folder that cannot be
// read (error: its errno), with the name as walked: the root as given, then
// "/" and the names below it.
using walk_visit = void (*)(void *context, const char *name, int error);

// Walks the folder `root`: within each folder the names are sorted
// bytewise, and a subfolder is walked where its name sorts.  A folder is
// never walked twice (by device and inode), whatever links lead to it.
// Returns the count of files taken.
size_t walk_folder(const char *root, const walk_options *o, walk_visit visit, void *context);

// A name that ends in ".png" or ".apng", in any case.
bool png_file_name(const char *name);

// Whether `name` is a folder that -r walks (a symbolic link named by the
// user is followed).
bool is_folder(const char *name);

} // namespace chunkwarden
