// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "driver/run.h"

void one_file(global *g, const char *file_name, const char *out_name) { std::abort(); }
[[noreturn]] void usage(const char *program) { std::abort(); }
int run_command_line(int argc, char **argv, file_processor process) { std::abort(); }
uint32_t parse_idat_max(const char *text) { std::abort(); }
