// Channels between tasks and threads: bounded and unbounded queues, one-shot values and
// watched values. Every operation is safe from any thread; async waits complete on the
// waiter's own executor and honour cancellation (a cancelled wait throws operation_aborted
// and leaves the channel as it was). An async wait is parked in the waiting task's io_context:
// shutting that context down (or destroying it) destroys the wait and the task, as it does
// with a pending socket read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/asio.hpp"

namespace base {

namespace detail {

// A wait parked in the io_context of the task that waits: a completion handler that nothing
// has run yet.
class ParkedWait {
public:
  virtual ~ParkedWait() = default;
  // Destroys the handler without running it (and with it the coroutine that waits).
  virtual void drop() = 0;
};

// The waits parked on one execution context. When the context shuts down it takes every wait
// still listed and destroys its handler, as it does with its own pending operations: a task
// waiting on a channel that its own frame owns is freed instead of kept for ever.
struct ParkRegistry {
  std::mutex m;
  bool down = false;
  std::unordered_map<ParkedWait*, std::shared_ptr<ParkedWait>> waits;
  // Blocking work (blocking.hpp) under way for waits listed here. It may write into the frame of
  // the task that waits for it, so the shutdown lets it return before it destroys that task.
  std::size_t working = 0;
  std::condition_variable settled;
};

// Keeps the registry of one execution context and, when the context shuts down, destroys
// every wait still parked in it, once the blocking work under way for them has returned.
class ParkService final : public asio::execution_context::service {
public:
  using key_type = ParkService;
  static inline asio::execution_context::id id;

  explicit ParkService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<ParkRegistry>()) {}

  [[nodiscard]] const std::shared_ptr<ParkRegistry>& registry() const { return registry_; }

private:
  void shutdown() override {
    std::vector<std::shared_ptr<ParkedWait>> waits;
    {
      std::unique_lock l(registry_->m);
      registry_->down = true;
      registry_->settled.wait(l, [this] { return registry_->working == 0; });
      waits.reserve(registry_->waits.size());
      for (auto& [_, w] : registry_->waits) waits.push_back(std::move(w));
      registry_->waits.clear();
    }
    // Outside the lock: a task destroyed here may close channels, which wakes other waits.
    for (auto& w : waits) w->drop();
  }

  std::shared_ptr<ParkRegistry> registry_;
};

// The registry of the execution context that `ex` runs on (made on first use). The context
// shuts its services down in the reverse order of their making: the registry's service is made
// after the context's strands, so that it shuts down first. Until then a wait that is woken
// still reaches a strand that takes it; from then on the registry is down and wakes nothing.
inline std::shared_ptr<ParkRegistry> park_registry(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<ParkService>(ctx)) (void)asio::make_strand(ex);
  return asio::use_service<ParkService>(ctx).registry();
}

template <typename... Args>
class Parked final : public ParkedWait {
public:
  using Handler = asio::any_completion_handler<void(Args...)>;
  Parked(Handler h, asio::any_io_executor e, std::shared_ptr<ParkRegistry> r)
      : handler(std::move(h)), ex(std::move(e)), registry(std::move(r)) {}
  // Once run or dropped, the wait keeps nothing of its context, which may go before the last
  // reference to the wait does (a strand's executor must not outlive the context's strands).
  void drop() override {
    Handler gone = std::move(handler);
    const auto on = std::exchange(ex, asio::any_io_executor());
  }

  Handler handler;  // guarded by the registry's mutex while listed there
  asio::any_io_executor ex;
  std::shared_ptr<ParkRegistry> registry;
};

template <typename... Args>
using ParkedPtr = std::shared_ptr<Parked<Args...>>;

// Runs `h` with `args` later, on `ex` (the waiting task's executor). The handler's
// cancellation slot is cleared first, on that executor.
template <typename Handler, typename... Args>
void complete_later(const asio::any_io_executor& ex, Handler&& h, Args&&... args) {
  asio::post(ex, [h = std::forward<Handler>(h), ... a = std::forward<Args>(args)]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(std::move(a)...);
  });
}

// Parks `handler` in its executor's context until wake() runs it or the context shuts down.
// A cancellation of the waiting task runs `cancel(wait)` on the cancelling thread. Nothing when
// that context has shut down already (the handler is destroyed).
template <typename... Args, typename Handler, typename Cancel>
ParkedPtr<Args...> park(Handler&& handler, Cancel cancel) {
  asio::any_io_executor ex = asio::get_associated_executor(handler);
  typename Parked<Args...>::Handler erased(std::forward<Handler>(handler));
  // The erased handler's own slot: the task's slot now belongs to the erased handler.
  auto slot = asio::get_associated_cancellation_slot(erased);
  auto registry = park_registry(ex);
  auto p = std::make_shared<Parked<Args...>>(std::move(erased), ex, registry);
  {
    std::unique_lock l(registry->m);
    if (registry->down) {
      l.unlock();
      p->drop();
      return nullptr;
    }
    registry->waits.emplace(p.get(), p);
  }
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr(p), cancel = std::move(cancel)](asio::cancellation_type) mutable {
      if (auto alive = weak.lock()) cancel(alive);
    });
  }
  return p;
}

// Runs a parked wait with the arguments `make()` gives (called only when it runs). False when
// the wait ran already, was cancelled or was destroyed with its context.
template <typename... Args, typename Make>
bool wake(const ParkedPtr<Args...>& p, Make&& make) {
  if (!p) return false;
  auto& r = *p->registry;
  std::lock_guard l(r.m);
  if (r.waits.erase(p.get()) == 0) return false;
  // Posted under the registry's lock: the context cannot shut down in between.
  std::apply(
      [&](auto&&... a) {
        complete_later(std::exchange(p->ex, asio::any_io_executor()), std::move(p->handler), std::move(a)...);
      },
      make());
  return true;
}

inline boost::system::error_code aborted() { return asio::error::operation_aborted; }

}  // namespace detail

// A multi-producer, multi-consumer queue. Closing it refuses further sends; what is queued is
// still received, after which receivers get nullopt. A task waiting to send or receive is an
// operation of its io_context: destroying the context destroys the wait and the task with it.
template <typename T>
class Channel {
public:
  static constexpr std::size_t unbounded_capacity = std::numeric_limits<std::size_t>::max();

  explicit Channel(std::size_t capacity = unbounded_capacity) : s_(std::make_shared<State>(capacity)) {}

  // Sends without waiting; false when the channel is full or closed (the value is dropped).
  bool try_send(T value) {
    std::unique_lock l(s_->m);
    return s_->push_locked(value);
  }

  // Sends, waiting for space; false when the channel is closed.
  Task<bool> send(T value) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, bool)>(
        [s = s_](auto handler, T v) mutable {
          std::unique_lock l(s->m);
          if (s->closed || s->push_locked(v)) {
            const bool sent = !s->closed;
            auto ex = asio::get_associated_executor(handler);
            return detail::complete_later(ex, std::move(handler), boost::system::error_code{}, sent);
          }
          auto p = detail::park<boost::system::error_code, bool>(std::move(handler), [weak = std::weak_ptr(s)](const SendWait& wait) {
            if (auto st = weak.lock()) {
              std::lock_guard lk(st->m);
              std::erase_if(st->senders, [&](const Sender& sd) { return sd.wait == wait; });
            }
            detail::wake(wait, [] { return std::tuple(detail::aborted(), false); });
          });
          if (p) s->senders.push_back(Sender{std::move(p), std::move(v)});
        },
        asio::use_awaitable, std::move(value));
  }

  // Sends from a plain thread, blocking while the channel is full; false when closed.
  bool blocking_send(T value) {
    std::unique_lock l(s_->m);
    for (;;) {
      if (s_->closed) return false;
      if (s_->push_locked(value)) return true;
      s_->space.wait(l);
    }
  }

  // Receives the next value; nullopt when the channel is closed and drained.
  Task<std::optional<T>> recv() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, std::optional<T>)>(
        [s = s_](auto handler) {
          std::unique_lock l(s->m);
          auto v = s->pop_locked();
          if (v || s->closed) {
            auto ex = asio::get_associated_executor(handler);
            return detail::complete_later(ex, std::move(handler), boost::system::error_code{}, std::move(v));
          }
          auto p = detail::park<boost::system::error_code, std::optional<T>>(std::move(handler), [weak = std::weak_ptr(s)](const RecvWait& wait) {
            if (auto st = weak.lock()) {
              std::lock_guard lk(st->m);
              std::erase(st->receivers, wait);
            }
            detail::wake(wait, [] { return std::tuple(detail::aborted(), std::optional<T>{}); });
          });
          if (p) s->receivers.push_back(std::move(p));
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
    s_->wake_all_closed();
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
  using RecvWait = detail::ParkedPtr<boost::system::error_code, std::optional<T>>;
  using SendWait = detail::ParkedPtr<boost::system::error_code, bool>;
  struct Sender {
    SendWait wait;
    T value;
  };

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The last handle going away ends the waits as a closing would.
    ~State() { wake_all_closed(); }

    mutable std::mutex m;
    std::condition_variable ready, space;
    std::deque<T> queue;
    std::size_t capacity;
    bool closed = false;
    std::deque<RecvWait> receivers;
    std::deque<Sender> senders;

    // Hands `v` to a waiting receiver or queues it. False when full or closed (`v` is kept).
    bool push_locked(T& v) {
      if (closed) return false;
      while (!receivers.empty()) {
        auto r = std::move(receivers.front());
        receivers.pop_front();
        // A receiver that was cancelled or destroyed with its context is skipped.
        if (detail::wake(r, [&] { return std::tuple(boost::system::error_code{}, std::optional<T>(std::move(v))); }))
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
      while (!senders.empty()) {
        auto sd = std::move(senders.front());
        senders.pop_front();
        if (detail::wake(sd.wait, [] { return std::tuple(boost::system::error_code{}, true); })) {
          queue.push_back(std::move(sd.value));
          return v;
        }
      }
      space.notify_one();
      return v;
    }

    void wake_all_closed() {
      for (auto& r : receivers) detail::wake(r, [] { return std::tuple(boost::system::error_code{}, std::optional<T>{}); });
      receivers.clear();
      for (auto& sd : senders) detail::wake(sd.wait, [] { return std::tuple(boost::system::error_code{}, false); });
      senders.clear();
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
    s_->wake_locked();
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
    return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code, Value)>(
        [s = s_, seen](auto handler) {
          std::unique_lock l(s->m);
          if (s->version != seen || s->closed) {
            auto ex = asio::get_associated_executor(handler);
            Value v = s->version != seen ? Value(std::pair{s->value, s->version}) : Value{};
            return detail::complete_later(ex, std::move(handler), boost::system::error_code{}, std::move(v));
          }
          auto p = detail::park<boost::system::error_code, Value>(std::move(handler), [weak = std::weak_ptr(s)](const Wait& wait) {
            if (auto st = weak.lock()) {
              std::lock_guard lk(st->m);
              std::erase(st->waiters, wait);
            }
            detail::wake(wait, [] { return std::tuple(detail::aborted(), Value{}); });
          });
          if (p) s->waiters.push_back(std::move(p));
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
  using Wait = detail::ParkedPtr<boost::system::error_code, Value>;

  struct State {
    explicit State(T v) : value(std::move(v)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The last handle going away ends the waits as a closing would.
    ~State() {
      closed = true;
      wake_locked();
    }

    mutable std::mutex m;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<Wait> waiters;

    // What a waiting receiver gets: the value, or nothing once closed.
    Value current() const {
      if (closed) return Value{};
      return Value(std::pair{value, version});
    }

    void wake_locked() {
      for (auto& w : waiters) detail::wake(w, [&] { return std::tuple(boost::system::error_code{}, current()); });
      waiters.clear();
      cv.notify_all();
    }
  };
  std::shared_ptr<State> s_;
};

}  // namespace base
