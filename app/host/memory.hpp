// The program's heap as a long-running host keeps it: few allocator arenas, and what a session
// freed handed back to the system once it has ended.
#pragma once

namespace app {

// Caps the allocator's arenas (each keeps its own high-water mark of what its threads once
// held: the capture's, the encoder's and the page's threads would each leave one behind). Call
// at the start of main, before any thread starts.
void limit_heap_arenas();

// Hands the heap's free pages back to the system; a few milliseconds, for the blocking pool.
void give_back_heap();

}  // namespace app
