// Messages on standard error, the ERR summary line, and stop().
#pragma once
#include <cstdint>
#include <cstdio>

#include "ground/chunk_types.h" // type_char, type_name
#include "ground/lines.h"       // emit_string

struct file;
struct chunk;

// Terse word for a stop kind ("warning" ... "unexpected", else "INVALID").
const char *strcode(int kind);
// One error line on standard error, whatever the options.
void emit_error(file *f, int kind, const char *message);
// emit_error when the errors option is set.
void log_error(file *f, int kind, const char *message);

void type_sep(FILE *stream);
// "file: TYPE: message" on standard error when the errors option is set.
void type_message(file *f, uint32_t type, const char *message);
void chunk_message(chunk *c, const char *message);
// The chunk type an ERR line shows; 0 means "HEAD".
uint32_t current_type(file *f, int kind);

// Abandons the file: error line (with --errors), ERR line (not at quiet 2,
// nor at quiet 1 with --report or --json, where the FILE line or the file
// record says it), FILE_ERROR, then a longjmp to the file's jump point
// carrying `kind`.
[[noreturn]] void stop(file *f, int kind, const char *reason);
[[noreturn]] void stop_invalid(file *f, const char *reason);
