#pragma once
// A page search built once per process, on first use, and then read by every read thread without a
// lock. The store's most-read pages keep theirs this way; building one parses the embedded schema.

#include <mutex>
#include <optional>

#include "store/search/page_search.hpp"

namespace qb::store {

class KeptPageSearch {
 public:
  using Builder = PageSearch (*)();

  // Constant-initialized, so a kept search is usable from any static initializer or thread.
  constexpr explicit KeptPageSearch(Builder build) : build_(build) {}
  KeptPageSearch(const KeptPageSearch&) = delete;
  KeptPageSearch& operator=(const KeptPageSearch&) = delete;

  // Builds on the first call (other threads asking at the same time wait for it); afterwards a
  // plain read. The reference lives as long as the process.
  [[nodiscard]] const PageSearch& get() const {
    std::call_once(once_, [this] { search_.emplace(build_()); });
    return *search_;
  }
  operator const PageSearch&() const { return get(); }  // NOLINT: reads as the search it keeps

 private:
  Builder build_;
  mutable std::once_flag once_;
  mutable std::optional<PageSearch> search_;
};

}  // namespace qb::store
