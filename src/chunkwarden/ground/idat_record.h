// The IDAT stream record: the run of IDAT chunks of one file, recorded as a
// list of lengths and handed out again as one stream.
#pragma once
#include <cstdint>
#include <type_traits>

#include "ground/idat_list.h"

struct file;
struct global;

struct IDAT {
  struct file *file;
  IDAT_list *idat_list_head;
  IDAT_list *idat_list_tail;
  // The input chunk being handed out (its entry in the list), and the
  // bytes of it passed so far.
  IDAT_cursor idat_cursor;
  uint32_t idat_index;
};
static_assert(std::is_trivially_destructible_v<IDAT>);

// Sets up the record for f, with the chunk record that stands for every
// IDAT chunk of the stream; IDAT_end ends both.
void IDAT_init(IDAT *idat, file *f);
void IDAT_end(IDAT **slot);
