#pragma once
// The connections of one listener, oldest first, so that the listener can keep their number under
// its cap (ServerLimits::max_connections): when one more arrives at the cap, the newest connection
// that is waiting for its client (for a request, or for the rest of one) is closed to make room.
// The newest, because a flood of idle or slow connections is the newest, while the clients that
// were there before it (a browser's kept-alive connections) stay. A connection being answered is
// never closed; when every one is, the new connection is refused instead.
//
// Any thread may admit; each connection marks itself on its own strand, and is closed there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace qb::http::detail {

class ConnectionRegistry {
 public:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;

  explicit ConnectionRegistry(std::size_t cap) : cap_(cap) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Counts a new connection whose work runs on `strand`, making room at the cap as said above.
  // Null when there is no room: the caller closes the connection.
  [[nodiscard]] EntryPtr admit(const boost::asio::any_io_executor& strand);

  // Whether the connection waits for its client (and may be closed to make room) or is being answered.
  void set_waiting(Entry& entry, bool waiting);

  // The connection ended; its place is free.
  void remove(Entry& entry);

  // Binds the connection's stream, so that making room can close it: from now until unbind, on the
  // connection's strand only.
  static void bind(Entry& entry, boost::beast::tcp_stream& stream);
  static void unbind(Entry& entry);

  [[nodiscard]] std::size_t size() const;

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;     // guards entries_ and each entry's listed and at
  std::list<EntryPtr> entries_;  // oldest first
};

struct ConnectionRegistry::Entry {
  boost::asio::any_io_executor strand;
  boost::beast::tcp_stream* stream = nullptr;  // on the strand only
  bool close_requested = false;                // on the strand only: closed to make room before it was bound
  // Set by the connection twice per request without the lock (it would be one more point where
  // all connections meet); admit reads it as a hint under the lock.
  std::atomic<bool> waiting{true};
  bool listed = true;
  std::list<EntryPtr>::iterator at;
};

// Counts one connection in its registry for as long as the connection's coroutine lives, and binds
// its stream while the stream lives (declare it after the stream).
class RegisteredConnection {
 public:
  RegisteredConnection(std::shared_ptr<ConnectionRegistry> registry, ConnectionRegistry::EntryPtr entry,
                       boost::beast::tcp_stream& stream)
      : registry_(std::move(registry)), entry_(std::move(entry)) {
    ConnectionRegistry::bind(*entry_, stream);
  }
  RegisteredConnection(const RegisteredConnection&) = delete;
  RegisteredConnection& operator=(const RegisteredConnection&) = delete;
  ~RegisteredConnection() {
    ConnectionRegistry::unbind(*entry_);
    registry_->remove(*entry_);
  }
  void set_waiting(bool waiting) { registry_->set_waiting(*entry_, waiting); }

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
  ConnectionRegistry::EntryPtr entry_;
};

}  // namespace qb::http::detail
