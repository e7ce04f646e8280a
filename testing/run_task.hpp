// Test helpers that drive a coroutine on an io_context from plain test code.
#pragma once

#include <exception>
#include <optional>
#include <utility>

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

}  // namespace tl_test
