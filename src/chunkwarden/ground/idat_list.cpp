// The chain of IDAT length nodes.  The first node is part of the run record;
// the rest are heap nodes of doubling capacity that stay allocated for the
// files that follow, so that a run allocates about log2(n / 16) nodes for its
// largest count n of changes of length between consecutive IDAT chunks and
// nothing more: chunks of one length take one slot, however many there are.
#include "ground/idat_list.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "arith/fill.h"

namespace chunkwarden {

void IDAT_list_init(IDAT_list *head, fill_generator *fill) {
  clear(fill, head, sizeof *head);
  head->next = NULL;
  head->length = 16;
}

size_t IDAT_list_size(const IDAT_list *node, uint32_t length) {
  if (node != NULL)
    length = node->length;
  return offsetof(IDAT_list, runs) + size_t{length} * sizeof(IDAT_run);
}

void IDAT_list_end(IDAT_list *head, fill_generator *fill) {
  IDAT_list *node = head->next;

  clear(fill, head, sizeof *head);
  while (node != NULL) {
    IDAT_list *const next = node->next;
    clear(fill, node, IDAT_list_size(node, 0));
    std::free(node);
    node = next;
  }
}

uint32_t IDAT_list_next_length(const IDAT_list *tail) {
  const uint32_t length = tail->length * 2u; // wraps past 2^32 - 1
  return length < tail->length ? tail->length : length;
}

IDAT_list *IDAT_list_extend(IDAT_list *tail, fill_generator *fill) {
  if (tail->next != NULL)
    return tail->next;

  const uint32_t length = IDAT_list_next_length(tail);
  // A 32-bit size_t cannot describe the larger nodes.
  if constexpr (sizeof(size_t) <= sizeof(uint32_t)) {
    if ((SIZE_MAX - offsetof(IDAT_list, runs)) / sizeof(IDAT_run) < length)
      return NULL;
  }

  const size_t size = IDAT_list_size(NULL, length);
  IDAT_list *const node = static_cast<IDAT_list *>(std::malloc(size));
  if (node == NULL)
    return NULL;

  clear(fill, node, size);
  node->next = NULL;
  node->length = length;
  tail->next = node;
  return node;
}

IDAT_list *IDAT_list_restart(IDAT_list *head) {
  head->count = 0;
  head->entries = 0;
  return head;
}

IDAT_list *IDAT_list_append(IDAT_list *tail, uint32_t length, fill_generator *fill) {
  if (tail->entries < UINT32_MAX) {
    IDAT_run *const runs = IDAT_list_runs(tail);
    if (tail->count > 0 && runs[tail->count - 1].length == length) {
      ++runs[tail->count - 1].count;
      ++tail->entries;
      return tail;
    }
    // The last slot is left for a cut that splits a run.
    if (tail->count + 1 < tail->length) {
      runs[tail->count++] = IDAT_run{length, 1};
      ++tail->entries;
      return tail;
    }
  }

  IDAT_list *const next = IDAT_list_extend(tail, fill);
  if (next == NULL)
    return NULL;
  IDAT_list_restart(next);
  IDAT_list_runs(next)[0] = IDAT_run{length, 1};
  next->count = 1;
  next->entries = 1;
  return next;
}

// The slot of the run that holds entry `entry` of node, and in *first the
// number of the first entry of that run.
static uint32_t run_of_entry(const IDAT_list *node, uint32_t entry, uint32_t *first) {
  const IDAT_run *const runs = IDAT_list_runs(const_cast<IDAT_list *>(node));
  assert(entry < node->entries && "entry < node->entries");
  uint32_t slot = 0;
  uint32_t start = 0;
  while (entry - start >= runs[slot].count) {
    start += runs[slot].count;
    ++slot;
    assert(slot < node->count && "slot < node->count");
  }
  *first = start;
  return slot;
}

uint32_t IDAT_list_entry_length(const IDAT_list *node, uint32_t entry) {
  uint32_t first;
  const uint32_t slot = run_of_entry(node, entry, &first);
  return IDAT_list_runs(const_cast<IDAT_list *>(node))[slot].length;
}

void IDAT_list_cut(IDAT_list *node, uint32_t entry, uint32_t length) {
  uint32_t first;
  uint32_t slot = run_of_entry(node, entry, &first);
  IDAT_run *const runs = IDAT_list_runs(node);
  const uint32_t before = entry - first; // entries of the run before this one

  if (length == runs[slot].length) {
    runs[slot].count = before + 1;
  } else if (before == 0) {
    runs[slot] = IDAT_run{length, 1};
  } else {
    // The run is split: its entries before this one, then this one alone,
    // in the slot that IDAT_list_append leaves free at the end.
    runs[slot].count = before;
    ++slot;
    assert(slot < node->length && "slot < node->length");
    runs[slot] = IDAT_run{length, 1};
  }
  node->count = slot + 1;
  node->entries = entry + 1;
}

void IDAT_cursor_init(IDAT_cursor *cursor, IDAT_list *head, const IDAT_list *tail) {
  cursor->node = head;
  cursor->tail = tail;
  cursor->index = 0;
  cursor->length = 0;
  cursor->run = 0;
  cursor->repeat = 0;
  cursor->started = false;
  cursor->gap = false;
}

bool IDAT_cursor_next(IDAT_cursor *cursor) {
  IDAT_list *node = cursor->node;
  uint32_t index = 0;
  uint32_t run = 0;
  uint32_t repeat = 0;
  if (cursor->started) {
    index = cursor->index + 1;
    run = cursor->run;
    repeat = cursor->repeat + 1;
    if (repeat == IDAT_list_runs(node)[run].count) {
      ++run;
      repeat = 0;
    }
  }
  while (run >= node->count) {
    if (node == cursor->tail)
      return false;
    node = node->next;
    assert(node != NULL && node->count > 0 && "cursor->node->next != NULL && next->count > 0");
    index = 0;
    run = 0;
    repeat = 0;
  }
  cursor->node = node;
  cursor->index = index;
  cursor->run = run;
  cursor->repeat = repeat;
  cursor->length = IDAT_list_runs(node)[run].length;
  cursor->gap = cursor->started;
  cursor->started = true;
  return true;
}

uint32_t IDAT_cursor_data_after(const IDAT_cursor *cursor) {
  IDAT_cursor later = *cursor;
  while (IDAT_cursor_next(&later))
    if (later.length != 0)
      return later.length;
  return 0;
}

} // namespace chunkwarden
