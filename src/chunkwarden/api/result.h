// The result of one file as the library hands it out: the public cw_result
// and what it owns, built record by record by the observer of the line
// writers (ground/global.h, record_observer) while the file is read.
#pragma once
#include <cstddef>
#include <type_traits>

#include "api/chunkwarden.h"
#include "ground/global.h"

namespace chunkwarden {

struct result_block {
  cw_result pub; // first: the pointer the host holds is the block's
  // Every string the records point to, freed with the result.
  char **owned;
  size_t owned_count;
  size_t owned_capacity;
  cw_stream *streams;
  size_t stream_capacity;
  cw_error *errors;
  size_t error_capacity;
  cw_repair *repairs;
  size_t repair_capacity;
  cw_record *chunks;
  size_t chunk_capacity;
  cw_record *salvage;
  size_t salvage_capacity;
  bool has_file;
};
static_assert(std::is_trivially_destructible_v<result_block>);
static_assert(offsetof(result_block, pub) == 0, "the host's pointer is the block's");

// An empty result; null when memory is short.
result_block *result_make();
void result_free(result_block *r);
// Takes one record: its JSON text (`length` bytes, the end of line
// dropped) and the fields of its line (null for a chunk or a salvage).
void result_add(result_block *r, record_kind kind, const char *json, size_t length,
                const void *line);
// A copy of `bytes` (size of them, and a NUL) that the result owns; null
// when memory is short (then the result is incomplete).
char *result_keep(result_block *r, const char *bytes, size_t size);
// Takes `bytes`, malloc'd, to be freed with the result; false (the bytes
// freed now, the result incomplete) when memory is short.
bool result_own(result_block *r, char *bytes);

} // namespace chunkwarden
