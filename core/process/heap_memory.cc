#include "core/process/heap_memory.h"

#include <malloc.h>

namespace drav {

void BoundHeap() {
  // Transcript lines and ACP frames come in bursts of buffers from 64 KiB to
  // a few MiB. With glibc's defaults each burst maps fresh pages and hands
  // them back afterwards, which costs more than the parsing itself; a fixed
  // threshold keeps them in the heap, maps anything larger on its own (and
  // unmaps it on free), and stops glibc from raising the threshold after
  // the first large free.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // The free top of an arena is given back past one such buffer. An arena
  // is at most 64 MiB, so a threshold that large would never trim one.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Every thread that allocates would otherwise get an arena of its own (64
  // MiB reserved each, up to eight per CPU), and the memory a burst leaves
  // free in one arena is of no use to the next. The daemon's threads mostly
  // wait; two arenas are enough to keep them from queuing on one lock.
  ::mallopt(M_ARENA_MAX, 2);
}

void ReleaseFreedHeap() { ::malloc_trim(0); }

}  // namespace drav
