#include "http/detail/connection_registry.hpp"

#include <boost/asio/post.hpp>

namespace qb::http::detail {

ConnectionRegistry::EntryPtr ConnectionRegistry::admit(const boost::asio::any_io_executor& strand) {
  auto entry = std::make_shared<Entry>();
  entry->strand = strand;
  EntryPtr evicted;
  {
    const std::lock_guard lock(mutex_);
    if (entries_.size() >= cap_) {
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if ((*it)->waiting.load(std::memory_order_relaxed)) {
          evicted = *it;
          break;
        }
      }
      if (!evicted) return nullptr;
      evicted->listed = false;
      entries_.erase(evicted->at);
    }
    entries_.push_back(entry);
    entry->at = std::prev(entries_.end());
  }
  if (evicted) {
    // Closed on its own strand: its coroutine may be in the middle of a read there. Its pending
    // operation then ends with an error, and the connection ends as after a time-out.
    boost::asio::post(evicted->strand, [evicted] {
      evicted->close_requested = true;
      if (evicted->stream != nullptr) evicted->stream->close();
    });
  }
  return entry;
}

void ConnectionRegistry::set_waiting(Entry& entry, bool waiting) {
  entry.waiting.store(waiting, std::memory_order_relaxed);
}

void ConnectionRegistry::remove(Entry& entry) {
  const std::lock_guard lock(mutex_);
  if (!entry.listed) return;
  entry.listed = false;
  entries_.erase(entry.at);
}

void ConnectionRegistry::bind(Entry& entry, boost::beast::tcp_stream& stream) {
  entry.stream = &stream;
  if (entry.close_requested) stream.close();
}

void ConnectionRegistry::unbind(Entry& entry) { entry.stream = nullptr; }

std::size_t ConnectionRegistry::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qb::http::detail
