// One node of the list of recorded IDAT chunk lengths.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace chunkwarden {

// A run of consecutive IDAT chunks of one length: `count` entries, one for
// each chunk.  A stream of many chunks of one size (the usual layout) or
// of many empty chunks takes one run.
struct IDAT_run {
  uint32_t length;
  uint32_t count;
};

// The first node lives inside the run record with 16 slots; further nodes
// are allocated with IDAT_list_size(capacity) bytes, so their slots run on
// past the declared array.  Always reach the slots through IDAT_list_runs.
// A node's entries are numbered from 0 across its runs; `entries` stays
// within 32 bits, so a node that has counted 2^32 - 1 of them takes no more
// and the next entry starts the next node.  The last slot of a node is
// kept free by IDAT_list_append, for IDAT_list_cut to split a run.
struct IDAT_list {
  IDAT_list *next;
  uint32_t length;  // capacity: slots in runs
  uint32_t count;   // slots in use
  uint32_t entries; // entries in the runs in use: their counts added up
  IDAT_run runs[16];
};

inline IDAT_run *IDAT_list_runs(IDAT_list *node) {
  return reinterpret_cast<IDAT_run *>(reinterpret_cast<unsigned char *>(node) +
                                      offsetof(IDAT_list, runs));
}

struct fill_generator;

// The functions that make or free nodes fill them from the run's generator.
void IDAT_list_init(IDAT_list *head, fill_generator *fill);
// Storage size of a node of node's own capacity, or of `length` slots when
// node is null.
size_t IDAT_list_size(const IDAT_list *node, uint32_t length);
void IDAT_list_end(IDAT_list *head, fill_generator *fill);
// The node after tail: an existing one, or a new one of doubled capacity;
// null when memory runs out.
IDAT_list *IDAT_list_extend(IDAT_list *tail, fill_generator *fill);
// Capacity of the node that follows tail: twice tail's, or tail's own when
// doubling would leave the 32-bit range.
uint32_t IDAT_list_next_length(const IDAT_list *tail);
// Empties the list that starts at head for a new stream: the head.
IDAT_list *IDAT_list_restart(IDAT_list *head);
// Adds an entry of `length` after the last one of the stream whose last
// node is tail: the stream's last node after it (tail, or the node after
// it, emptied), or null when memory runs out.
IDAT_list *IDAT_list_append(IDAT_list *tail, uint32_t length, fill_generator *fill);
// The length of entry `entry` of node.
uint32_t IDAT_list_entry_length(const IDAT_list *node, uint32_t entry);
// Entry `entry` of node becomes the last of the stream, with `length`:
// node is the stream's last node after it.
void IDAT_list_cut(IDAT_list *node, uint32_t entry, uint32_t length);

// A walk over the entries of one stream, in the order of its IDAT chunks.
// The walk ends after the last entry of the stream's tail node, not where
// `next` is null: the nodes after the tail are left from earlier files and
// hold stale counts.  Every entry is visited, the empty ones too, because
// each stands for one input chunk: between the data of two consecutive
// entries the input holds 12 bytes (the CRC of the one, then the length and
// type of the next), and a reader steps over them once per entry.
struct IDAT_cursor {
  IDAT_list *node;       // node of the current entry
  const IDAT_list *tail; // last node of the stream
  uint32_t index;        // the current entry in node
  uint32_t length;       // its recorded length
  uint32_t run;          // the slot of node whose run holds it
  uint32_t repeat;       // its place in that run, from 0
  bool started;          // false: before the first entry
  bool gap;              // the 12 bytes lie before the current entry's data
};
static_assert(std::is_trivially_destructible_v<IDAT_cursor>);

// Before the first entry of the stream that runs from head to tail.
void IDAT_cursor_init(IDAT_cursor *cursor, IDAT_list *head, const IDAT_list *tail);
// Moves to the next entry: true with index, length and gap set (gap is
// false only for the first entry); false after the last entry of the tail.
bool IDAT_cursor_next(IDAT_cursor *cursor);
// The length of the first non-empty entry after the current one; 0 when
// only empty entries, or none, are left.  The cursor does not move.
uint32_t IDAT_cursor_data_after(const IDAT_cursor *cursor);

} // namespace chunkwarden
