// The per-file record, the control block that stores it, and byte I/O.
//
// Everything reachable from read_png can be left by stop()'s longjmp, so
// every record here is trivially destructible and no frame on the read
// path holds an object with a destructor.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#include <png.h>

#include "arith/uarb.h"
#include "chunks/chunk.h"
#include "chunks/idat.h"
#include "driver/global.h"
#include "fileio/stage.h"

struct zlib;

// Decoder-feed states.
constexpr int STATE_SIGNATURE = 0;
constexpr int STATE_CHUNKS = 1;
constexpr int STATE_IDAT = 2;

struct file {
  struct global *global;
  const char *file_name;
  const char *out_name; // null: nothing is written
  int32_t status_code;
  int32_t read_errno;
  int32_t write_errno;
  // IHDR
  uint32_t width;
  uint32_t height;
  uint8_t bit_depth;
  uint8_t color_type;
  uint8_t compression_method;
  uint8_t filter_method;
  uint8_t interlace_method;
  uarb_digit image_bytes[5];
  int32_t image_digits;
  FILE *in;
  FILE *out;
  jmp_buf jmpbuf;
  fpos_t data_pos;  // data of the chunk whose header is in the window
  uint32_t length;  // header window: length of the next chunk
  uint32_t type;    // header window: type of the next chunk, 0 after IEND
  uint32_t crc;     // running CRC while a chunk is read
  uint32_t read_count;
  uint32_t write_count;
  int32_t state;
  struct chunk *chunk;
  struct IDAT *idat;
  void *alloc_ptr;
  void (*alloc)(file *f, int which);
  // The zlib check in progress, if any: stop() ends its inflate state
  // before it abandons the check's frame.
  zlib *live_zlib;
  // The first run of IDAT chunks has been handed out: the image data stream
  // is complete, and later IDAT chunks are dropped.
  bool idat_passed;
  // IEND has been handed out; whatever follows its CRC is never read.
  bool iend_passed;
  // FOUND_* bits: repairs and changes that have no status bit.
  uint32_t findings;
  // Where the output is written until it is put in place.
  struct stage stage;
};
static_assert(std::is_trivially_destructible_v<file>);

struct control {
  struct file file;
  struct chunk chunk;
  struct IDAT idat;
};
static_assert(std::is_trivially_destructible_v<control>);

int control_init(control *c, global *g, const char *file_name, const char *out_name);
int control_end(control *c);
file *get_control(png_const_structrp png);
void allocate(file *f, int which);
int file_init(file *f, global *g, const char *file_name, const char *out_name,
              void *alloc_ptr, void (*alloc)(file *, int));
int file_end(file *f);

// How file_init opens the input ("rb") and the output, and how file_end
// closes the output: in the program, fopen and a staged copy that is renamed
// into place when kept (fileio/stage.h).  A harness that holds its files in
// memory puts its own functions here; a null result must leave errno set,
// as fopen does.
struct file_openers {
  FILE *(*input)(const char *name);
  // Opens the stream for f->out_name; null with errno set on failure (or
  // with f->stage.refusal set, which then says why).
  FILE *(*output)(file *f);
  // Closes f->out, which has been flushed; `keep` says whether the copy
  // goes to its name.  0, or the error number of the failure.
  int (*close_output)(file *f, bool keep);
};
extern file_openers file_open;

// The byte operations on this record.
#include "fileio/byteio.h"
