// The help text and the version line.
#pragma once

namespace chunkwarden {

// Writes the help text to standard error and exits with 255.
[[noreturn]] void usage(const char *program);
// --help: the help text on standard output, exit 0.
[[noreturn]] void print_help(const char *program);
// --version: "chunkwarden <version>" on standard output, exit 0.
[[noreturn]] void print_version();

} // namespace chunkwarden
