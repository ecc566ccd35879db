// Shared by the fuzz targets: a folder of the process's own for the files
// a run reads and writes.
#pragma once
#include <string>

// The folder, made on the first call (under /dev/shm, else /tmp, named
// after `target`) and removed with all it holds when the process exits.
const std::string &private_folder(const char *target);

// Removes everything under `path`, folders included; `path` itself too
// when remove_itself is set.
void empty_folder(const std::string &path, bool remove_itself);
