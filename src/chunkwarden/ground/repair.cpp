// The repair line and its record.
#include "ground/repair.h"

#include <cinttypes>
#include <cstdio>

#include "ground/chunk_types.h"
#include "ground/corrected.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/json.h"

namespace chunkwarden {

void write_repair(file *f, const repair *r) {
  const global *g = f->global;
  if (!g->opt.errors) return;
  // Offsets are the input's own, whatever a correction changed.
  const int64_t offset = input_offset(f, r->offset);
  if (g->opt.json) {
    json_record record;
    json_begin(&record, g->sink.lines);
    json_string(&record, "kind", "repair");
    json_string(&record, "file", f->file_name);
    // Chunk 0 is the head of the stream: the signature.
    if (r->chunk == 0)
      json_string(&record, "chunk", "HEAD");
    else
      json_chunk_type(&record, "chunk", r->chunk);
    if (offset >= 0) json_number(&record, "offset", offset);
    json_string(&record, "fault", r->fault);
    if (r->from >= 0) json_number(&record, "from", r->from);
    if (r->to >= 0) json_number(&record, "to", r->to);
    json_string(&record, "action", r->action);
    json_string(&record, "message", r->text);
    json_end(&record);
    return;
  }
  FILE *const out = g->sink.messages;
  fprintf(out, "%s: ", f->file_name);
  if (r->chunk == 0)
    fputs("HEAD", out);
  else
    type_name(r->chunk, out);
  if (offset >= 0) fprintf(out, " at offset %" PRId64, offset);
  fprintf(out, ": %s\n", r->text);
}

} // namespace chunkwarden
