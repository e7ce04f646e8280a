// Test helpers that drive a coroutine on an io_context from plain test code.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/asio.hpp"

namespace tl_test {

// Starts a coroutine whose result goes to `done` (results need not be default-constructible).
// An exception escaping the coroutine is rethrown from the io_context's run().
template <typename T, typename Done>
void spawn(asio::io_context& io, base::Task<T> task, Done done) {
  asio::co_spawn(
      io,
      [](base::Task<T> t, Done d) -> base::Task<void> { d(co_await std::move(t)); }(std::move(task), std::move(done)),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

// Runs a coroutine to completion on the context and returns its result.
template <typename T>
T run(asio::io_context& io, base::Task<T> task) {
  std::optional<T> out;
  spawn(io, std::move(task), [&](T v) { out = std::move(v); });
  io.restart();
  io.run();
  io.restart();
  return std::move(*out);
}

// Runs a coroutine on two threads of the context until it finishes and returns its result; an
// exception escaping it is rethrown, and one that has not finished within `limit` throws. It runs
// on a strand: the children of `||` and `&&` must not run on two threads at once.
template <typename T>
T run_threaded(asio::io_context& io, base::Task<T> task, std::chrono::steady_clock::duration limit) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> out;
  std::exception_ptr err;
  auto finish = [&](std::exception_ptr e, auto&&... v) {
    if (e) err = e;
    else out.emplace(std::forward<decltype(v)>(v)...);
    io.stop();
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr e) { finish(e); });
  } else {
    asio::co_spawn(asio::make_strand(io), std::move(task), [&](std::exception_ptr e, T v) { finish(e, std::move(v)); });
  }
  asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  io.restart();
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("the task did not finish in time");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A task that throws "boom" after one turn of its executor.
inline base::Task<> fails() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("boom");
}

// A task that waits an hour, holding `alive` while it waits.
inline base::Task<> waits_long([[maybe_unused]] std::shared_ptr<int> alive) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace tl_test
