#include "base/heap_tuning.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace qb::base {

void keep_freed_heap_for_reuse() {
#if defined(M_TRIM_THRESHOLD) && defined(M_MMAP_THRESHOLD)
  // Setting either threshold turns off the library's own adjustment of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

bool return_free_heap() {
#if defined(M_TRIM_THRESHOLD)
  return malloc_trim(0) != 0;
#else
  return false;
#endif
}

}  // namespace qb::base
