#pragma once
// A bounded multi-producer, single-consumer channel between threads: the writer queue (SDK
// connections and the OTLP sweep hand batches to the writer thread) and the cloud sender's queue.
//
// Any number of Sender copies, one Receiver. Messages come out in the order they went in. When
// every Sender is gone the receiver sees the end after the last queued message; when the Receiver
// is gone, sends fail and give the message back. The state is guarded by one mutex that is held
// only for the queue operation itself, never while a message is handled.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qb::base {

enum class SendStatus { kSent, kFull, kClosed };
enum class RecvStatus { kReceived, kEmpty, kDisconnected };

template <class T>
class BoundedChannel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex mu;
    std::condition_variable not_empty;  // the receiver waits here
    std::condition_variable not_full;   // blocking senders wait here
    std::deque<T> queue;                // guarded by mu
    const std::size_t capacity;
    std::size_t senders = 0;            // guarded by mu
    bool receiver_alive = true;         // guarded by mu
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }

    // Never waits. On kFull or kClosed the message stays in `message` for the caller to drop.
    SendStatus try_send(T& message) {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return SendStatus::kClosed;
      if (state_->queue.size() >= state_->capacity) return SendStatus::kFull;
      state_->queue.push_back(std::move(message));
      state_->not_empty.notify_one();
      return SendStatus::kSent;
    }
    // Waits for room. Returns kClosed (message left in place) when the receiver is gone.
    SendStatus send(T& message) {
      std::unique_lock lock(state_->mu);
      state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      if (!state_->receiver_alive) return SendStatus::kClosed;
      state_->queue.push_back(std::move(message));
      state_->not_empty.notify_one();
      return SendStatus::kSent;
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_sender(); }
    void add_sender() {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->queue.clear();
      state_->not_full.notify_all();
    }

    // Waits for the next message; nullopt once every sender is gone and the queue is empty.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mu);
      state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return pop_locked();
    }
    // Waits at most `timeout` for a message.
    template <class Duration>
    std::pair<RecvStatus, std::optional<T>> recv_for(Duration timeout) {
      std::unique_lock lock(state_->mu);
      state_->not_empty.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
      return status_locked();
    }
    // Never waits.
    std::pair<RecvStatus, std::optional<T>> try_recv() {
      std::lock_guard lock(state_->mu);
      return status_locked();
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> pop_locked() {
      if (state_->queue.empty()) return std::nullopt;
      std::optional<T> out(std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->not_full.notify_one();
      return out;
    }
    std::pair<RecvStatus, std::optional<T>> status_locked() {
      if (auto message = pop_locked()) return {RecvStatus::kReceived, std::move(message)};
      return {state_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kEmpty, std::nullopt};
    }
    std::shared_ptr<State> state_;
  };

  // Makes a channel with room for `capacity` messages and returns its two ends.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qb::base
