#include "base/runtime.hpp"

#include "base/log.hpp"
#include "base/spawn_signal.hpp"

namespace base {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : io_(), work_(asio::make_work_guard(io_)), pool_(blocking_threads ? blocking_threads : 1) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          log::error("[runtime] task failed: {}", e.what());
          log::panicked(e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  pool_.stop();
  pool_.join();
}

Runtime& Runtime::shared() {
  // The log first: at exit the runtime's threads are joined before the log goes away.
  [[maybe_unused]] static const bool log_ready = (log::prepare(), true);
  static Runtime rt;
  return rt;
}

namespace {

// The failure that ended a task: for the joint failure of `||` or `&&` (both sides failed, as
// both do when the task is cancelled) the first of them.
std::exception_ptr first_failure(std::exception_ptr e) {
  for (int depth = 0; e && depth < 16; ++depth) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& both) {
      e = both.first_exception();
      continue;
    } catch (...) {
    }
    break;
  }
  return e;
}

// Logs how a spawned task ended, unless it finished or was cancelled.
auto log_end(const char* what) {
  return [what](std::exception_ptr e) {
    e = first_failure(std::move(e));
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == asio::error::operation_aborted) return;
      log::error("{} failed: {}", what, se.what());
      log::panicked(se.what());
    } catch (const std::exception& err) {
      log::error("{} failed: {}", what, err.what());
      log::panicked(err.what());
    } catch (...) {
      log::error("{} failed", what);
      log::panicked("");
    }
  };
}

}  // namespace

// Every spawned task runs on a strand of its own. On the multi-threaded runtime the children
// that `||` and `&&` start would otherwise run on several threads at once, and the group's
// cancellation of the losing child could race that child's own completion (Asio's per-operation
// cancellation is not thread-safe). Tasks already on a strand keep it.
asio::any_io_executor serialised(asio::any_io_executor ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
    return ex;
  return asio::make_strand(std::move(ex));
}

void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what) {
  asio::co_spawn(serialised(std::move(ex)), std::move(task), log_end(what));
}

void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what,
                  std::shared_ptr<asio::cancellation_signal> signal) {
  auto slot = signal->slot();
  asio::co_spawn(serialised(std::move(ex)), std::move(task),
                 asio::bind_cancellation_slot(slot, [end = log_end(what), keep = std::move(signal)](std::exception_ptr e) {
                   end(std::move(e));
                 }));
}

void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what, asio::cancellation_slot slot) {
  asio::co_spawn(serialised(std::move(ex)), std::move(task), asio::bind_cancellation_slot(slot, log_end(what)));
}

void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what, asio::cancellation_slot slot,
                  std::move_only_function<void()> ended) {
  asio::co_spawn(serialised(std::move(ex)), std::move(task),
                 asio::bind_cancellation_slot(slot, [end = log_end(what), ended = std::move(ended)](std::exception_ptr e) mutable {
                   end(std::move(e));
                   ended();
                 }));
}

}  // namespace base
