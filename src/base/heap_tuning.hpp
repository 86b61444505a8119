#pragma once
// How the agent's heap gives memory back to the system.
//
// Every console read opens its own SQLite connection, fills its page cache (up to 2 MB) and frees
// it again when it closes. With the C library's defaults the freed top of the heap is handed back
// at once, so the next read touches fresh pages and pays a page fault per 4 KiB: on a virtual
// machine some 10 ms for a read that walks 2,000 traces, four times the rest of the read. Keeping
// up to 4 MiB free per heap arena (a read's cache and the rest of its work), and serving blocks up
// to 4 MiB from the heap rather than from mappings of their own, lets reads reuse warm memory. The
// cost is bounded: at most 4 MiB per arena stays mapped after a burst, and only until the agent
// goes quiet and hands its free heap back (return_free_heap): that call cannot shrink the top of
// an arena other than the main one, which only this threshold bounds. With a dozen arenas in use,
// 8 MiB each kept 60 MiB or more for good.

namespace qb::base {

// How many heap arenas the threads share (each arena keeps up to 4 MiB of free top for reuse).
inline constexpr int kHeapArenas = 2;

// Call once at the start of the process, before other threads run: sets the thresholds above and
// caps the arenas at kHeapArenas. Affects only the GNU C library's allocator; does nothing elsewhere.
void keep_freed_heap_for_reuse();

// Hands every whole free page of every heap arena back to the system (glibc's malloc_trim): those
// between blocks still in use, which no threshold returns, and the main arena's top; the top of
// the other arenas stays as the threshold above left it. Costs a walk of the free lists with each arena locked in turn (milliseconds on a heap of
// gigabytes), so callers run it rarely and off request paths: after a burst was freed. Returns
// whether memory was returned; false where the allocator has no such call. Under AddressSanitizer
// it empties the sanitizer's quarantine and returns its free pages instead.
bool return_free_heap();

}  // namespace qb::base
