// The repair line and its record.
#include "ground/repair.h"

#include <cinttypes>
#include <cstdio>

#include "ground/chunk_types.h"
#include "ground/corrected.h"
#include "ground/file.h"
#include "ground/global.h"
#include "ground/json.h"
#include "ground/lines.h"

namespace chunkwarden {

namespace {

// The record, its offset already the input's own.
void repair_json(FILE *out, const file *f, const repair *r) {
  json_record record;
  json_begin(&record, out);
  json_string(&record, "kind", "repair");
  json_string(&record, "file", f->file_name);
  // Chunk 0 is the head of the stream: the signature.
  if (r->chunk == 0)
    json_string(&record, "chunk", "HEAD");
  else
    json_chunk_type(&record, "chunk", r->chunk);
  // A negative offset, from or to leaves its key out of the record instead of writing -1; 0 is a
  // real value and is written.
  if (r->offset >= 0) json_number(&record, "offset", r->offset);
  json_string(&record, "fault", r->fault);
  if (r->from >= 0) json_number(&record, "from", r->from);
  if (r->to >= 0) json_number(&record, "to", r->to);
  json_string(&record, "action", r->action);
  json_string(&record, "message", r->text);
  json_end(&record);
}

// The repair with the input's own offset, whatever a correction changed.
repair as_in_input(file *f, const repair *r) {
  // The caller's record is left as it was, so the same unconverted offset can be passed on and
  // converted again from the same start.
  repair in_input = *r;
  in_input.offset = input_offset(f, r->offset);
  return in_input;
}

} // namespace

void observe_repair(file *f, const repair *r) {
  const global *g = f->global;
  FILE *const seen = observer_stream(g);
  if (!g->opt.errors || seen == nullptr) return;
  const repair in_input = as_in_input(f, r);
  repair_json(seen, f, &in_input);
  record_observed(g, RECORD_REPAIR, &in_input);
}

void write_repair(file *f, const repair *r) {
  const global *g = f->global;
  if (!g->opt.errors) return;
  // Takes r, not a converted copy: observe_repair maps the offset itself, and one already mapped
  // would go through input_offset twice. It runs before the branch on the format, so an observer
  // gets its JSON record in a text run too.
  observe_repair(f, r);
  const repair in_input = as_in_input(f, r);
  if (g->opt.json) {
    repair_json(g->sink.lines, f, &in_input);
    return;
  }
  FILE *const out = g->sink.messages;
  fprintf(out, "%s: ", f->file_name);
  if (r->chunk == 0)
    fputs("HEAD", out);
  else
    type_name(r->chunk, out);
  // With a negative offset the phrase is dropped, and the line reads "name: TYPE: text".
  if (in_input.offset >= 0) fprintf(out, " at offset %" PRId64, in_input.offset);
  fprintf(out, ": %s\n", r->text);
}

} // namespace chunkwarden
