#include "app/host/memory.hpp"

#include <malloc.h>

namespace app {

namespace {
// Two arenas leave the main thread's apart from the rest; more only kept memory.
constexpr int kArenas = 2;
// A 1280x720 picture is 3.5 MiB; encoded pictures and packets stay below and in the arenas.
constexpr int kMapAtLeast = 1 << 20;
}  // namespace

void shape_heap() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMapAtLeast);
}

void give_back_heap() { ::malloc_trim(0); }

}  // namespace app
