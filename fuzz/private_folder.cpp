/*
 * Keeps one temporary folder for the process: the first call makes it, registers its removal at
 * exit and keeps its path, so later calls return that same folder even for a different target.
 */
#include "private_folder.h"

#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder;

void remove_folder() {
  if (!folder.empty()) empty_folder(folder, true);
}

} // namespace

const std::string &private_folder(const char *target) {
  if (folder.empty()) {
    for (const char *base : {"/dev/shm", "/tmp"}) {
      std::string name = std::string(base) + "/" + target + "-XXXXXX";
      if (mkdtemp(&name[0]) != nullptr) {
        folder = name;
        break;
      }
    }
    if (folder.empty()) abort();
    atexit(remove_folder);
  }
  return folder;
}

void empty_folder(const std::string &path, bool remove_itself) {
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const std::string child = path + "/" + e->d_name;
      struct stat st;
      // lstat does not follow links, so a symbolic link to a folder is itself unlinked and what it
      // points to stays untouched.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        empty_folder(child, true);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  if (remove_itself) rmdir(path.c_str());
}
