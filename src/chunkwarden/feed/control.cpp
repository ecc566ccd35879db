// The control block of one file and the storage of its records.
#include "feed/control.h"

#include <cassert>

#include "ground/global.h"
#include "io/file.h"

namespace chunkwarden {

namespace {

// The records beside the file record, once file_init has set it up.
int control_attach(control *c, global *g, int result) {
  concurrent_check_init(&c->concurrent);
  c->file.concurrent = &c->concurrent;
  if (g->opt.salvage) {
    salvage_state_init(&c->salvage);
    c->file.salvage = &c->salvage;
  }
  return result;
}

} // namespace

int control_init(control *c, global *g, const char *file_name, const char *out_name,
                 const char *conflict) {
  return control_attach(c, g, file_init(&c->file, g, file_name, out_name, c, allocate, conflict));
}

int control_init_memory(control *c, global *g, const char *file_name, const unsigned char *bytes,
                        size_t size, bool owned, const char *out_name, const char *conflict) {
  return control_attach(c, g,
                        file_init_memory(&c->file, g, file_name, bytes, size, owned, out_name, c,
                                         allocate, conflict));
}

int control_end(control *c) {
  // The thread goes before the records it reads.
  concurrent_check_end(&c->concurrent, &c->file);
  return file_end(&c->file);
}

file *get_control(png_const_structrp png) {
  return static_cast<file *>(png_get_error_ptr(png));
}

void allocate(file *f, alloc_kind which) {
  control *c = static_cast<control *>(f->feed.alloc_ptr);

  if (which == ALLOC_FRAME) {
    // A frame stream reuses the IDAT record's storage, so the two cannot be held at once.
    frame_init(&c->idat, f);
  } else if (which == ALLOC_IDAT) {
    assert(f->feed.idat == NULL && "file->feed.idat == NULL");
    IDAT_init(&c->idat, f);
  } else {
    assert(f->feed.chunk == NULL && "file->feed.chunk == NULL");
    chunk_init(&c->chunk, f);
  }
}

} // namespace chunkwarden
