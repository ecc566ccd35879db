// Reading the image data's bytes back from the input (see salvage_input.h).
#include "feed/salvage_input.h"

#include <cstdlib>

#include "ground/corrected.h"
#include "ground/file.h"
#include "ground/salvage_record.h"
#include "io/byteio.h"

namespace chunkwarden {

namespace {

void walk_restart(salvage_layout_walk *w) {
  w->run = 0;
  w->repeat = 0;
  w->start = 0;
  w->index = 0;
}

// Steps to the chunk that holds stream offset `at` (the first that does,
// past empty ones); false when no chunk does.
bool walk_to(salvage_layout_walk *w, uint64_t at) {
  if (at < w->start) walk_restart(w);
  const salvage_layout *const l = w->layout;
  while (w->run < l->run_count) {
    const uint64_t length = l->runs[w->run].length;
    const uint64_t left = l->runs[w->run].count - w->repeat; // chunks of the run from here
    if (length > 0 && at < w->start + length * left) {
      // Within this run: straight to its chunk.
      const uint64_t skip = (at - w->start) / length;
      w->start += skip * length;
      w->index += skip;
      w->repeat += uint32_t(skip);
      return true;
    }
    w->start += length * left;
    w->index += left;
    w->repeat = 0;
    ++w->run;
  }
  return false;
}

size_t read_stream(void *context, uint64_t at, unsigned char *bytes, size_t length) {
  salvage_layout_walk *const w = static_cast<salvage_layout_walk *>(context);
  size_t done = 0;
  while (done < length && walk_to(w, at)) {
    const uint64_t end = w->start + w->layout->runs[w->run].length;
    const size_t n = end - at < length - done ? size_t(end - at) : length - done;
    const int64_t offset = w->layout->data_offset + int64_t(at) + 12 * int64_t(w->index);
    const long read = read_at_offset(w->f, offset, bytes + done, n);
    const size_t got = read < 0 ? 0 : size_t(read);
    done += got;
    at += got;
    if (got < n) break;
  }
  return done;
}

} // namespace

salvage_input *salvage_input_new(file *f) {
  salvage_input *const s = static_cast<salvage_input *>(malloc(sizeof(salvage_input)));
  if (s == nullptr) return nullptr;
  s->walk.f = f;
  s->walk.layout = &f->salvage->layout;
  walk_restart(&s->walk);
  s->source.read = read_stream;
  s->source.context = &s->walk;
  s->source.length = f->salvage->layout.length;
  return s;
}

int64_t salvage_input_offset(file *f, uint64_t at) {
  const salvage_layout *const l = &f->salvage->layout;
  salvage_layout_walk w = {f, l, 0, 0, 0, 0};
  if (!walk_to(&w, at)) return -1;
  return input_offset(f, l->data_offset + int64_t(at) + 12 * int64_t(w.index));
}

} // namespace chunkwarden
