// One node of the list of recorded IDAT chunk lengths.
#pragma once
#include <cstddef>
#include <cstdint>

// The first node lives inside the run record with 16 slots; further nodes
// are allocated with IDAT_list_size(capacity) bytes, so their slots run on
// past the declared array.  Always reach the slots through IDAT_list_slots.
struct IDAT_list {
  IDAT_list *next;
  uint32_t length; // capacity: slots in lengths
  uint32_t count;  // slots in use
  uint32_t lengths[16];
};

inline uint32_t *IDAT_list_slots(IDAT_list *node) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(node) +
                                      offsetof(IDAT_list, lengths));
}

void IDAT_list_init(IDAT_list *head);
// Storage size of a node of node's own capacity, or of `length` slots when
// node is null.
size_t IDAT_list_size(const IDAT_list *node, uint32_t length);
void IDAT_list_end(IDAT_list *head);
// The node after tail: an existing one, or a new one of doubled capacity;
// null when memory runs out.
IDAT_list *IDAT_list_extend(IDAT_list *tail);
// Capacity of the node that follows tail: twice tail's, or tail's own when
// doubling would leave the 32-bit range.
uint32_t IDAT_list_next_length(const IDAT_list *tail);
