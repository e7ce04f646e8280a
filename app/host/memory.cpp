#include "app/host/memory.hpp"

#include <malloc.h>

namespace app {

namespace {
// Two arenas leave the main thread's apart from the rest; more only kept memory.
constexpr int kArenas = 2;
}  // namespace

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, kArenas); }

void give_back_heap() { ::malloc_trim(0); }

}  // namespace app
