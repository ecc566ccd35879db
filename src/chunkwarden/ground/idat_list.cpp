// The chain of IDAT length nodes.  The first node is part of the run record;
// the rest are heap nodes of doubling capacity that stay allocated for the
// files that follow, so that a run allocates about log2(n / 16) nodes for its
// largest count n of IDAT chunks and nothing more.
#include "ground/idat_list.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>

#include "arith/fill.h"

void IDAT_list_init(IDAT_list *head) {
  clear(head, sizeof *head);
  head->next = NULL;
  head->length = 16;
}

size_t IDAT_list_size(const IDAT_list *node, uint32_t length) {
  if (node != NULL)
    length = node->length;
  return offsetof(IDAT_list, lengths) + size_t{length} * sizeof(uint32_t);
}

void IDAT_list_end(IDAT_list *head) {
  IDAT_list *node = head->next;

  clear(head, sizeof *head);
  while (node != NULL) {
    IDAT_list *const next = node->next;
    clear(node, IDAT_list_size(node, 0));
    std::free(node);
    node = next;
  }
}

uint32_t IDAT_list_next_length(const IDAT_list *tail) {
  const uint32_t length = tail->length * 2u; // wraps past 2^32 - 1
  return length < tail->length ? tail->length : length;
}

IDAT_list *IDAT_list_extend(IDAT_list *tail) {
  if (tail->next != NULL)
    return tail->next;

  const uint32_t length = IDAT_list_next_length(tail);
  // A 32-bit size_t cannot describe the larger nodes.
  if constexpr (sizeof(size_t) <= sizeof(uint32_t)) {
    if ((SIZE_MAX - offsetof(IDAT_list, lengths)) / sizeof(uint32_t) < length)
      return NULL;
  }

  const size_t size = IDAT_list_size(NULL, length);
  IDAT_list *const node = static_cast<IDAT_list *>(std::malloc(size));
  if (node == NULL)
    return NULL;

  clear(node, size);
  node->next = NULL;
  node->length = length;
  tail->next = node;
  return node;
}

void IDAT_cursor_init(IDAT_cursor *cursor, IDAT_list *head, const IDAT_list *tail) {
  cursor->node = head;
  cursor->tail = tail;
  cursor->index = 0;
  cursor->length = 0;
  cursor->started = false;
  cursor->gap = false;
}

bool IDAT_cursor_next(IDAT_cursor *cursor) {
  uint32_t index = cursor->started ? cursor->index + 1 : 0;
  IDAT_list *node = cursor->node;
  while (index >= node->count) {
    if (node == cursor->tail)
      return false;
    node = node->next;
    assert(node != NULL && node->count > 0 && "cursor->node->next != NULL && next->count > 0");
    index = 0;
  }
  cursor->node = node;
  cursor->index = index;
  cursor->length = IDAT_list_slots(node)[index];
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
