#include "base/runtime.hpp"

#include "base/log.hpp"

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
  static Runtime rt;
  return rt;
}

namespace {

// Logs how a spawned task ended, unless it finished or was cancelled.
auto log_end(const char* what) {
  return [what](std::exception_ptr e) {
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

void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what) {
  asio::co_spawn(ex, std::move(task), log_end(what));
}

void spawn_logged(asio::any_io_executor ex, Task<> task, const char* what, asio::cancellation_slot slot) {
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, log_end(what)));
}

}  // namespace base
