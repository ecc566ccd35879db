// STUB: not built yet; replace with the real unit.
#include <cstdlib>
#include "fileio/file.h"
#include "zcheck/zlib_record.h"
#include "driver/diag.h"

void emit_string(const char *string, FILE *stream) { std::abort(); }
// Needs no return statement: std::abort does not return, so control cannot reach the end of a
// function that owes a value.
const char *strcode(int kind) { std::abort(); }
void emit_error(file *f, int kind, const char *message) { std::abort(); }
void log_error(file *f, int kind, const char *message) { std::abort(); }
char type_char(uint32_t byte) { std::abort(); }
void type_name(uint32_t type, FILE *stream) { std::abort(); }
void type_sep(FILE *stream) { std::abort(); }
void type_message(file *f, uint32_t type, const char *message) { std::abort(); }
void chunk_message(chunk *c, const char *message) { std::abort(); }
uint32_t current_type(file *f, int kind) { std::abort(); }
// A body that returned would break the promise of [[noreturn]]; std::abort keeps it, and ends the
// process without running destructors or atexit handlers.
[[noreturn]] void stop(file *f, int kind, const char *reason) { std::abort(); }
[[noreturn]] void stop_invalid(file *f, const char *reason) { std::abort(); }
