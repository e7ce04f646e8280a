// Channels between tasks and threads: bounded and unbounded queues, one-shot values and
// watched values. Every operation is safe from any thread; async waits complete on the
// waiter's own executor and honour cancellation (a cancelled wait throws operation_aborted
// and leaves the channel as it was).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/asio.hpp"

namespace base {

namespace detail {

// Completes a handler later, on the executor of the task that waits for it.
template <typename Handler, typename... Args>
void complete_later(const asio::any_io_executor& ex, Handler&& h, Args&&... args) {
  asio::post(ex, [h = std::forward<Handler>(h), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

template <typename Handler>
asio::any_io_executor executor_of(const Handler& h) {
  return asio::get_associated_executor(h);
}

}  // namespace detail

// A multi-producer, multi-consumer queue. Closing it refuses further sends; what is queued is
// still received, after which receivers get nullopt.
template <typename T>
class Channel {
public:
  static constexpr std::size_t unbounded_capacity = std::numeric_limits<std::size_t>::max();

  explicit Channel(std::size_t capacity = unbounded_capacity) : s_(std::make_shared<State>(capacity)) {}

  // Sends without waiting; false when the channel is full or closed (the value is dropped).
  bool try_send(T value) {
    std::unique_lock l(s_->m);
    return s_->push_locked(l, value);
  }

  // Sends, waiting for space; false when the channel is closed.
  Task<bool> send(T value) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, bool)>(
        [s = s_](auto handler, T v) mutable {
          std::unique_lock l(s->m);
          if (s->closed) return detail::complete_later(detail::executor_of(handler), std::move(handler), boost::system::error_code{}, false);
          if (s->push_locked(l, v)) return detail::complete_later(detail::executor_of(handler), std::move(handler), boost::system::error_code{}, true);
          auto ex = detail::executor_of(handler);
          auto it = s->senders.insert(s->senders.end(), Sender{std::move(v), std::move(handler), std::move(ex)});
          s->arm_cancel(it->handler, s->senders, it);
        },
        asio::use_awaitable, std::move(value));
  }

  // Sends from a plain thread, blocking while the channel is full; false when closed.
  bool blocking_send(T value) {
    std::unique_lock l(s_->m);
    for (;;) {
      if (s_->closed) return false;
      if (s_->push_locked(l, value)) return true;
      s_->space.wait(l);
    }
  }

  // Receives the next value; nullopt when the channel is closed and drained.
  Task<std::optional<T>> recv() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, std::optional<T>)>(
        [s = s_](auto handler) {
          std::unique_lock l(s->m);
          if (auto v = s->pop_locked()) return detail::complete_later(detail::executor_of(handler), std::move(handler), boost::system::error_code{}, std::move(v));
          if (s->closed) return detail::complete_later(detail::executor_of(handler), std::move(handler), boost::system::error_code{}, std::optional<T>{});
          auto ex = detail::executor_of(handler);
          auto it = s->receivers.insert(s->receivers.end(), Receiver{{std::move(handler), std::move(ex)}});
          s->arm_cancel(it->handler, s->receivers, it);
        },
        asio::use_awaitable);
  }

  std::optional<T> try_recv() {
    std::unique_lock l(s_->m);
    return s_->pop_locked();
  }

  // Receives from a plain thread, blocking until a value arrives or the channel is closed.
  std::optional<T> blocking_recv() {
    std::unique_lock l(s_->m);
    for (;;) {
      if (auto v = s_->pop_locked()) return v;
      if (s_->closed) return std::nullopt;
      s_->ready.wait(l);
    }
  }

  // Refuses further sends and wakes every waiter; queued values can still be received.
  void close() {
    std::unique_lock l(s_->m);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& r : s_->receivers) {
      r.cancel_slot_clear();
      detail::complete_later(r.ex, std::move(r.handler), boost::system::error_code{}, std::optional<T>{});
    }
    s_->receivers.clear();
    for (auto& sd : s_->senders) {
      sd.cancel_slot_clear();
      detail::complete_later(sd.ex, std::move(sd.handler), boost::system::error_code{}, false);
    }
    s_->senders.clear();
    s_->ready.notify_all();
    s_->space.notify_all();
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard l(s_->m);
    return s_->closed;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard l(s_->m);
    return s_->queue.size();
  }
  [[nodiscard]] std::size_t capacity() const { return s_->capacity; }

private:
  template <typename Sig>
  struct Waiter {
    asio::any_completion_handler<Sig> handler;
    asio::any_io_executor ex;
    void cancel_slot_clear() {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
    }
  };
  struct Sender : Waiter<void(boost::system::error_code, bool)> {
    Sender(T v, asio::any_completion_handler<void(boost::system::error_code, bool)> h, asio::any_io_executor e)
        : Waiter<void(boost::system::error_code, bool)>{std::move(h), std::move(e)}, value(std::move(v)) {}
    T value;
  };
  struct Receiver : Waiter<void(boost::system::error_code, std::optional<T>)> {};

  struct State : std::enable_shared_from_this<State> {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::condition_variable ready, space;
    std::deque<T> queue;
    std::size_t capacity;
    bool closed = false;
    std::list<Receiver> receivers;
    std::list<Sender> senders;

    // Hands `v` to a waiting receiver or queues it. False when full or closed.
    bool push_locked(std::unique_lock<std::mutex>&, T& v) {
      if (closed) return false;
      if (!receivers.empty()) {
        auto r = std::move(receivers.front());
        receivers.pop_front();
        r.cancel_slot_clear();
        detail::complete_later(r.ex, std::move(r.handler), boost::system::error_code{}, std::optional<T>(std::move(v)));
        return true;
      }
      if (queue.size() >= capacity) return false;
      queue.push_back(std::move(v));
      ready.notify_one();
      return true;
    }

    std::optional<T> pop_locked() {
      if (queue.empty()) return std::nullopt;
      std::optional<T> v(std::move(queue.front()));
      queue.pop_front();
      // A waiting sender takes the freed place.
      if (!senders.empty()) {
        auto sd = std::move(senders.front());
        senders.pop_front();
        sd.cancel_slot_clear();
        queue.push_back(std::move(sd.value));
        detail::complete_later(sd.ex, std::move(sd.handler), boost::system::error_code{}, true);
      } else {
        space.notify_one();
      }
      return v;
    }

    template <typename H, typename List>
    void arm_cancel(H& handler, List& list, typename List::iterator it) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (!slot.is_connected()) return;
      std::weak_ptr<State> weak = this->shared_from_this();
      slot.assign([weak, &list, it](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock l(s->m);
        // The waiter is still listed only when nothing completed it yet.
        for (auto i = list.begin(); i != list.end(); ++i) {
          if (i != it) continue;
          auto h = std::move(i->handler);
          auto ex = i->ex;
          list.erase(i);
          l.unlock();
          using Sig = typename List::value_type;
          if constexpr (std::is_same_v<Sig, Sender>)
            detail::complete_later(ex, std::move(h), boost::system::error_code(asio::error::operation_aborted), false);
          else
            detail::complete_later(ex, std::move(h), boost::system::error_code(asio::error::operation_aborted), std::optional<T>{});
          return;
        }
      });
    }
  };

  std::shared_ptr<State> s_;
};

// A single value handed from one side to the other. The receiver gets nullopt when the sender
// is destroyed without sending.
template <typename T>
class Oneshot {
public:
  class Sender {
  public:
    explicit Sender(Channel<T> ch) : ch_(std::move(ch)) {}
    Sender(Sender&& o) noexcept : ch_(std::exchange(o.ch_, std::nullopt)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        if (ch_) ch_->close();
        ch_ = std::exchange(o.ch_, std::nullopt);
      }
      return *this;
    }
    ~Sender() {
      if (ch_) ch_->close();
    }
    // Sends the value; false when it was sent before or the receiver is gone.
    bool send(T v) {
      if (!ch_) return false;
      bool ok = ch_->try_send(std::move(v));
      ch_->close();
      ch_.reset();
      return ok;
    }

  private:
    std::optional<Channel<T>> ch_;
  };

  class Receiver {
  public:
    explicit Receiver(Channel<T> ch) : ch_(std::move(ch)) {}
    Task<std::optional<T>> recv() { return ch_.recv(); }
    std::optional<T> try_recv() { return ch_.try_recv(); }
    std::optional<T> blocking_recv() { return ch_.blocking_recv(); }

  private:
    Channel<T> ch_;
  };

  static std::pair<Sender, Receiver> make() {
    Channel<T> ch(1);
    return {Sender(ch), Receiver(ch)};
  }
};

// The latest value with a version. Receivers wait for a version other than the one they saw.
template <typename T>
class Watch {
public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<State>(std::move(initial))) {}

  void set(T v) {
    std::unique_lock l(s_->m);
    s_->value = std::move(v);
    ++s_->version;
    s_->wake_locked();
  }
  // Changes the value in place under the lock, then wakes receivers.
  template <typename F>
  void modify(F&& f) {
    std::unique_lock l(s_->m);
    std::forward<F>(f)(s_->value);
    ++s_->version;
    s_->wake_locked();
  }
  void close() {
    std::unique_lock l(s_->m);
    s_->closed = true;
    s_->wake_locked(true);
  }

  [[nodiscard]] std::pair<T, std::uint64_t> get() const {
    std::lock_guard l(s_->m);
    return {s_->value, s_->version};
  }
  [[nodiscard]] T value() const { return get().first; }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard l(s_->m);
    return s_->version;
  }

  // Waits for a version other than `seen`; gives the new value and version, or nullopt once
  // the watch is closed.
  Task<std::optional<std::pair<T, std::uint64_t>>> changed(std::uint64_t seen) {
    using Out = std::optional<std::pair<T, std::uint64_t>>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, Out)>(
        [s = s_, seen](auto handler) {
          std::unique_lock l(s->m);
          if (s->version != seen)
            return detail::complete_later(detail::executor_of(handler), std::move(handler), boost::system::error_code{}, Out(std::pair{s->value, s->version}));
          if (s->closed) return detail::complete_later(detail::executor_of(handler), std::move(handler), boost::system::error_code{}, Out{});
          auto ex = detail::executor_of(handler);
          auto it = s->waiters.insert(s->waiters.end(), WatchWaiter{std::move(handler), ex});
          auto slot = asio::get_associated_cancellation_slot(it->handler);
          if (slot.is_connected()) {
            std::weak_ptr<State> weak = s;
            slot.assign([weak, it](asio::cancellation_type) {
              auto st = weak.lock();
              if (!st) return;
              std::unique_lock lk(st->m);
              for (auto i = st->waiters.begin(); i != st->waiters.end(); ++i) {
                if (i != it) continue;
                auto h = std::move(i->handler);
                auto wex = i->ex;
                st->waiters.erase(i);
                lk.unlock();
                detail::complete_later(wex, std::move(h), boost::system::error_code(asio::error::operation_aborted), Out{});
                return;
              }
            });
          }
        },
        asio::use_awaitable);
  }

  // Blocks a plain thread until the version differs from `seen` (or the watch closes).
  std::optional<std::pair<T, std::uint64_t>> blocking_changed(std::uint64_t seen) {
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return s_->version != seen || s_->closed; });
    if (s_->version != seen) return std::pair{s_->value, s_->version};
    return std::nullopt;
  }

private:
  using Value = std::optional<std::pair<T, std::uint64_t>>;
  struct WatchWaiter {
    asio::any_completion_handler<void(boost::system::error_code, Value)> handler;
    asio::any_io_executor ex;
  };
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::mutex m;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::list<WatchWaiter> waiters;

    void wake_locked(bool closing = false) {
      for (auto& w : waiters) {
        auto slot = asio::get_associated_cancellation_slot(w.handler);
        if (slot.is_connected()) slot.clear();
        if (closing)
          detail::complete_later(w.ex, std::move(w.handler), boost::system::error_code{}, Value{});
        else
          detail::complete_later(w.ex, std::move(w.handler), boost::system::error_code{}, Value(std::pair{value, version}));
      }
      waiters.clear();
      cv.notify_all();
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace base
