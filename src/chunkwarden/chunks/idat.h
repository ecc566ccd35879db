// The IDAT stream record and re-cutting of the image data.
#pragma once
#include <cstdint>
#include <type_traits>

#include "chunks/idat_list.h"

struct file;
struct global;

struct IDAT {
  struct file *file;
  struct global *global;
  IDAT_list *idat_list_head;
  IDAT_list *idat_list_tail;
  IDAT_list *idat_cur;
  uint32_t idat_count;  // index in idat_cur of the input chunk being passed
  uint32_t idat_index;  // bytes of that chunk passed so far
  uint32_t idat_length; // its length
};
static_assert(std::is_trivially_destructible_v<IDAT>);

void IDAT_init(IDAT *idat, file *f);
void IDAT_end(IDAT **slot);
// 0: the next chunk is IDAT too; 1: the stream is verified and ready.
int process_IDAT(file *f);
// Length of the next IDAT chunk to hand out.
uint32_t rechunk_length(IDAT *idat);
