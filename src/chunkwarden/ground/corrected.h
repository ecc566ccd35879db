// What the corrections made before the read changed, as the later layers
// ask it: whether a chunk was corrected, and where a byte of the corrected
// stream stood in the input.
#pragma once
#include <cstddef>
#include <cstdint>

namespace chunkwarden {

struct file;

// The chunk whose length field stands at `offset` (in the stream as read)
// had bytes given back their values.
bool chunk_corrected(const file *f, int64_t offset);
// The input's own offset of the byte at `offset` in the stream as read:
// the same, unless a text-mode transfer was undone; negative offsets stay.
int64_t input_offset(const file *f, int64_t offset);
// The same through `count` sites, ascending input offsets of the CR bytes
// that the undoing removed, or before which it inserted one (`inserted`);
// an inserted CR maps to the LF after it.
int64_t offset_through_sites(const int64_t *sites, size_t count, bool inserted, int64_t offset);

} // namespace chunkwarden
