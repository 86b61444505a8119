#include "base/heap_tuning.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator, which replaces the C library's in such a build; g++ 12 ships the
// function in its runtime but not in its headers.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace qb::base {

void keep_freed_heap_for_reuse() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  // Setting either threshold turns off the library's own adjustment of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
#if defined(M_ARENA_MAX)
  // The library gives each new thread an arena of its own, up to eight per core: with a thread per
  // core for I/O and up to eight reading, some eighteen arenas each keep the free top that the
  // threshold above allows, and the quiet trim cannot shrink those tops. Two arenas keep a burst's
  // peak (60 MiB to 45 MiB under eight readers at 100,000 traces) and what stays after it (50 MiB
  // to 25 MiB) down, for no loss of reads measured: a read spends its time in SQLite, not in malloc.
  mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

bool return_free_heap() {
#if defined(__SANITIZE_ADDRESS__)
  // What was freed waits in the sanitizer's quarantine and caches; this empties them and returns
  // their pages, so that a sanitized build gives memory back as the plain one does.
  __sanitizer_purge_allocator();
  return true;
#elif defined(M_TRIM_THRESHOLD)
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace qb::base
