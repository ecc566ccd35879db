// The control block: the storage of one file's records for the length of
// its read, and the way back to it from libpng's read structure.
#pragma once
#include <cstddef>
#include <type_traits>

#include <png.h>

#include "chunks/concurrent.h"
#include "ground/chunk.h"
#include "ground/file.h"
#include "ground/idat_record.h"
#include "ground/salvage_record.h"

namespace chunkwarden {

struct global;

struct control {
  struct file file;
  struct chunk chunk;
  struct IDAT idat;
  // --salvage: what the salvage read keeps (feed/salvage.h).
  struct salvage_state salvage;
  // The image data's check on a thread of its own (chunks/concurrent.h).
  struct concurrent_check concurrent;
};
static_assert(std::is_trivially_destructible_v<control>);

int control_init(control *c, global *g, const char *file_name, const char *out_name,
                 const char *conflict = nullptr);
// control_init over `size` bytes in memory in place of a file, owned or
// lent as file_init_memory (io/file.h) takes them.
int control_init_memory(control *c, global *g, const char *file_name, const unsigned char *bytes,
                        size_t size, bool owned, const char *out_name,
                        const char *conflict = nullptr);
int control_end(control *c);
// The file record registered as the read structure's error pointer.
file *get_control(png_const_structrp png);
// Creates the chunk (which = 0), the IDAT (1) or the frame stream (2)
// record of f in its control block.
void allocate(file *f, alloc_kind which);

} // namespace chunkwarden
