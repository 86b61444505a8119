#pragma once
// A bounded multi-producer, single-consumer channel between threads: the writer queue (SDK
// connections and the OTLP sweep hand batches to the writer thread) and the cloud sender's queue.
//
// Any number of Sender copies, one Receiver. Messages come out in the order they went in. When
// every Sender is gone the receiver sees the end after the last queued message; when the Receiver
// is gone, sends fail and give the message back. The state is guarded by one mutex that is held
// only for the queue operation itself, never while a message is handled.
//
// Besides its count of messages a channel may bound the bytes it holds: `Weigh` tells the size of a
// message (by default every message weighs nothing), and the channel is full when a message would
// take it past its byte budget. A message is never refused for its weight while the channel is
// empty, so one larger than the whole budget still goes through, alone.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qb::base {

enum class SendStatus { kSent, kFull, kClosed };
enum class RecvStatus { kReceived, kEmpty, kDisconnected };

// The weight of a channel that counts messages only.
struct Weightless {
  template <class T>
  constexpr std::size_t operator()(const T&) const {
    return 0;
  }
};

template <class T, class Weigh = Weightless>
class BoundedChannel {
  struct State {
    State(std::size_t cap, std::size_t budget) : capacity(cap), byte_budget(budget) {}
    // Whether a message of this weight fits now.
    bool has_room(std::size_t weight) const {
      return queue.size() < capacity && (queue.empty() || weight <= byte_budget - std::min(bytes, byte_budget));
    }
    std::mutex mu;
    std::condition_variable not_empty;  // the receiver waits here
    std::condition_variable not_full;   // blocking senders wait here
    std::deque<T> queue;                // guarded by mu
    const std::size_t capacity;
    const std::size_t byte_budget;
    std::size_t bytes = 0;              // guarded by mu: the weight of what `queue` holds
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
      const std::size_t weight = Weigh{}(message);
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return SendStatus::kClosed;
      if (!state_->has_room(weight)) return SendStatus::kFull;
      push_locked(message, weight);
      return SendStatus::kSent;
    }
    // Waits for room. Returns kClosed (message left in place) when the receiver is gone.
    SendStatus send(T& message) {
      const std::size_t weight = Weigh{}(message);
      std::unique_lock lock(state_->mu);
      state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->has_room(weight); });
      if (!state_->receiver_alive) return SendStatus::kClosed;
      push_locked(message, weight);
      return SendStatus::kSent;
    }

    // The weight of what the channel holds now; stale as soon as it returns.
    std::size_t bytes() const {
      std::lock_guard lock(state_->mu);
      return state_->bytes;
    }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { add_sender(); }
    void push_locked(T& message, std::size_t weight) {
      state_->queue.push_back(std::move(message));
      state_->bytes += weight;
      state_->not_empty.notify_one();
    }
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
      state_->bytes = 0;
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
    // What the channel holds now, beside its room: a glance, as senders may add more at once.
    struct Fill {
      std::size_t messages = 0;
      std::size_t bytes = 0;
      std::size_t capacity = 0;
      std::size_t byte_budget = 0;
    };
    Fill fill() const {
      std::lock_guard lock(state_->mu);
      return Fill{state_->queue.size(), state_->bytes, state_->capacity, state_->byte_budget};
    }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> pop_locked() {
      if (state_->queue.empty()) return std::nullopt;
      std::optional<T> out(std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->bytes -= std::min(state_->bytes, Weigh{}(*out));
      // Every waiting sender: the room freed may be enough for several of them, or for none of the
      // first to wait but for a lighter one.
      state_->not_full.notify_all();
      return out;
    }
    std::pair<RecvStatus, std::optional<T>> status_locked() {
      if (auto message = pop_locked()) return {RecvStatus::kReceived, std::move(message)};
      return {state_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kEmpty, std::nullopt};
    }
    std::shared_ptr<State> state_;
  };

  // Makes a channel with room for `capacity` messages weighing `byte_budget` in all and returns its
  // two ends.
  static std::pair<Sender, Receiver> make(std::size_t capacity,
                                          std::size_t byte_budget = std::numeric_limits<std::size_t>::max()) {
    auto state = std::make_shared<State>(capacity, byte_budget);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qb::base
