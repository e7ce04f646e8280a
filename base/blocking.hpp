// Blocking work (file system, child processes, device start-up) run from a task on the blocking
// pool.
#pragma once

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/asio.hpp"
#include "base/channel.hpp"

namespace base {

namespace detail {

// `pool`, or the shared runtime's blocking pool when `pool` is empty.
[[nodiscard]] asio::any_io_executor blocking_pool_or_shared(asio::any_io_executor pool);
// Logs that the blocking work named `what` threw `e`.
void log_blocking_failure(const char* what, const std::exception_ptr& e) noexcept;

template <typename R>
using BlockingBox = std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>>;

// Marks the work of the parked wait `p` as under way; false when the waiting task's context has
// shut down (the task is gone) and the work must not run.
template <typename... Args>
bool begin_work(const ParkedPtr<Args...>& p) {
  auto& r = *p->registry;
  std::lock_guard l(r.m);
  if (r.down || !r.waits.contains(p.get())) return false;
  ++r.working;
  return true;
}

// Ends the work of `p`: hands what `make()` gives to the waiting task, unless its context is
// shutting down; that shutdown, which waited for the work, then destroys the task.
template <typename... Args, typename Make>
void end_work(const ParkedPtr<Args...>& p, Make&& make) {
  auto& r = *p->registry;
  std::lock_guard l(r.m);
  --r.working;
  if (r.down) {
    r.settled.notify_all();
    return;
  }
  if (r.waits.erase(p.get()) == 0) return;
  // Posted under the registry's lock: the context cannot shut down in between.
  std::apply(
      [&](auto&&... a) {
        complete_later(std::exchange(p->ex, asio::any_io_executor()), std::move(p->handler), std::move(a)...);
      },
      make());
}

// Runs `f` on `pool` and completes on the awaiting task's executor with its result, or with the
// exception it threw (logged unless `what` is null). `f` is destroyed on the pool before the task
// resumes. The task's cancellation is not passed on: it cannot interrupt `f`, and the task stays
// suspended, its frame alive, until `f` has returned.
// The task waits as an operation of its own context, which counts it as outstanding work: when
// that context shuts down meanwhile it lets `f` return, then destroys the task, and nothing is
// handed back; work that has not started by then never runs.
template <typename F>
auto run_blocking(asio::any_io_executor pool, F f, const char* what) {
  using R = std::invoke_result_t<F&>;
  using Box = BlockingBox<R>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Box)>(
      [](auto handler, asio::any_io_executor on, F fn, const char* name) {
        auto ex = asio::get_associated_executor(handler);
        // Bound to no cancellation slot, the parked wait takes no cancellation.
        auto resume = asio::bind_executor(
            ex, [handler = std::move(handler), busy = asio::make_work_guard(ex)](std::exception_ptr error,
                                                                                   Box box) mutable {
              auto done = std::move(busy);
              std::move(handler)(error, std::move(box));
            });
        auto wait = park<std::exception_ptr, Box>(std::move(resume), [](const auto&) {});
        if (!wait) return;  // the context has shut down: the task is gone with it
        asio::post(on, [wait = std::move(wait), fn = std::move(fn), name]() mutable {
          if (!begin_work(wait)) return;
          Box box;
          std::exception_ptr error;
          {
            F work = std::move(fn);
            try {
              if constexpr (std::is_void_v<R>) {
                work();
                box.emplace();
              } else {
                box.emplace(work());
              }
            } catch (...) {
              error = std::current_exception();
              if (name) log_blocking_failure(name, error);
            }
          }
          end_work(wait, [&] { return std::tuple(error, std::move(box)); });
        });
      },
      asio::use_awaitable, std::move(pool), std::move(f), what);
}

}  // namespace detail

// Runs `f` on the blocking pool `pool` (the shared runtime's when empty) and resumes the caller
// on its own executor with what `f` returns. An exception thrown by `f` is logged as "`what`
// failed: ..." and rethrown to the caller. Work once started runs to its end: a caller cancelled
// meanwhile (the loser of `||`, a task of an aborted group) resumes when `f` has returned and
// sees its cancellation at its next wait; so whatever `f` refers to in the caller's frame stays
// alive while `f` runs.
template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
Task<std::invoke_result_t<F&>> on_blocking(asio::any_io_executor pool, F f, const char* what) {
  static_assert(!std::is_reference_v<std::invoke_result_t<F&>>, "blocking work returns a value");
  auto op = detail::run_blocking(detail::blocking_pool_or_shared(std::move(pool)), std::move(f), what);
  auto box = co_await std::move(op);
  co_return std::move(*box);
}

template <typename F>
  requires std::is_void_v<std::invoke_result_t<F&>>
Task<> on_blocking(asio::any_io_executor pool, F f, const char* what) {
  auto op = detail::run_blocking(detail::blocking_pool_or_shared(std::move(pool)), std::move(f), what);
  (void)co_await std::move(op);
}

// The same on the shared runtime's blocking pool.
template <typename F>
Task<std::invoke_result_t<F&>> on_blocking(F f, const char* what) {
  return on_blocking(asio::any_io_executor(), std::move(f), what);
}

// Starts `f` on the blocking pool `pool` (the shared runtime's when empty) at once and gives the
// receiving end of its result, for a caller that goes on meanwhile or may give up: the work keeps
// what it touches (captured by value or shared_ptr), and a result nobody waits for any more is
// dropped. The receiver gets nothing when `f` threw (logged as "`what` failed: ...").
template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
typename Oneshot<std::invoke_result_t<F&>>::Receiver start_blocking(asio::any_io_executor pool, F f, const char* what) {
  using R = std::invoke_result_t<F&>;
  auto [result, got] = Oneshot<R>::make();
  asio::post(detail::blocking_pool_or_shared(std::move(pool)),
             [work = std::move(f), result = std::move(result), what]() mutable {
               try {
                 result.send(work());
               } catch (...) {
                 detail::log_blocking_failure(what, std::current_exception());
               }
             });
  return std::move(got);
}

// on_blocking for work whose failure the caller treats as "no result": nothing when `f` threw
// (logged as "`what` failed: ...").
template <typename F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
Task<std::optional<std::invoke_result_t<F&>>> try_blocking(asio::any_io_executor pool, F f, const char* what) {
  using R = std::invoke_result_t<F&>;
  try {
    auto work = on_blocking(std::move(pool), std::move(f), what);
    co_return std::optional<R>(co_await std::move(work));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

}  // namespace base
