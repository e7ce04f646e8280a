// The shared runtime: one multi-threaded io_context for every async task, and a separate pool
// for blocking work.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/asio.hpp"
#include "base/blocking.hpp"

namespace base {

// Runs `f` on `pool` and resumes the caller on its own executor with the result; an exception
// thrown by `f` is rethrown in the caller. The caller's cancellation is not passed to the work
// (it cannot be interrupted): a caller cancelled meanwhile resumes when the work is done and
// then sees its cancellation. The caller waits as blocking work does (blocking.hpp): its
// context, shutting down meanwhile, lets the work return and then frees the caller.
template <typename F>
Task<std::invoke_result_t<F>> offload(asio::any_io_executor pool, F f) {
  auto op = detail::run_blocking(std::move(pool), std::move(f), nullptr);
  [[maybe_unused]] auto box = co_await std::move(op);
  if constexpr (std::is_void_v<std::invoke_result_t<F>>)
    co_return;
  else
    co_return std::move(*box);
}
template <typename F>
Task<std::invoke_result_t<F>> offload(asio::thread_pool& pool, F f) {
  return offload(asio::any_io_executor(pool.get_executor()), std::move(f));
}

// Runs `task` on `ex` (another strand, say) and waits for it here. A cancellation of the waiting
// task reaches `task` on `ex`, through a signal the two share: awaiting `co_spawn(ex, …)` directly
// would hand `ex` a pointer into the waiting task's cancellation slot, which the waiting task
// frees once `task` has ended, possibly before the cancellation has run on `ex`.
template <typename T>
Task<T> run_on(asio::any_io_executor ex, Task<T> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected())
    slot.assign([signal, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [signal, type] { signal->emit(type); });
    });
  // Once `task` has ended a later cancellation is not passed on.
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() {
      if (slot.is_connected()) slot.clear();
    }
  } unhook{slot};
  co_return co_await asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

class Runtime {
public:
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& context() { return io_; }
  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::thread_pool& blocking_pool() { return pool_; }

  // Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
  // An exception thrown by `f` is rethrown in the caller.
  // Work once started runs to its end: a caller cancelled meanwhile (the loser of `||`) is
  // resumed when the work is done and then sees its cancellation.
  template <typename F>
  Task<std::invoke_result_t<F>> blocking(F f) {
    co_return co_await offload(pool_, std::move(f));
  }

  // Stops the runtime and joins its threads. Called by the destructor.
  void stop();

  // The process-wide runtime, started on first use.
  static Runtime& shared();

private:

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

// The executor a task spawned on `ex` runs on: `ex` itself when it is a strand already, a new
// strand of it otherwise.
[[nodiscard]] asio::any_io_executor serialised(asio::any_io_executor ex);

// Spawns a task that logs and swallows an unrecoverable exception: only that task ends. A task
// ended by cancellation (operation_aborted) ends without a word. This is how library code
// starts a task. It runs on serialised(ex).
void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what);
// The same with the task's cancellation slot bound to `slot`: emitting on the signal that owns
// the slot cancels what the task waits for.
void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what, asio::cancellation_slot slot);
// The same, then runs `ended` on the task's strand once the task has ended and its failure, if
// any, is logged; the task's frame is gone by then. A task destroyed unrun with its io_context
// destroys `ended` unrun.
void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what, asio::cancellation_slot slot,
                  std::move_only_function<void()> ended);

}  // namespace base
