// The program's heap as a long-running host keeps it: few allocator arenas, and what a session
// freed handed back to the system once it has ended.
#pragma once

namespace app {

// Caps the allocator's arenas (each keeps its own high-water mark of what its threads once
// held: the capture's, the encoder's and the page's threads would each leave one behind), and
// maps blocks of a mebibyte and more (raw pictures, encoder buffers) on their own, so that each
// goes back whole when freed. Left to itself the allocator raises that limit to the size of the
// first large block freed, after which a session's pictures are carved from the arenas, and a
// few small blocks placed beside them keep their pages after the session. Call at the start of
// main, before any thread starts.
void shape_heap();

// Hands the heap's free pages back to the system; a few milliseconds, for the blocking pool.
void give_back_heap();

}  // namespace app
