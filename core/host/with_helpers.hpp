// Runs a task together with helper tasks that feed it and never end on their own, as one group
// of the io_context: the task's end cancels the helpers, and a cancellation of the caller reaches
// all of them.
#pragma once

#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/asio.hpp"

namespace core::host::detail {

// The first exception among the helpers' parts of a group's result (the task's own is skipped).
template <typename P>
void take_exception(std::exception_ptr& out, int& seen, const P& part) {
  if constexpr (std::is_same_v<P, std::exception_ptr>) {
    if (seen++ > 0 && !out && part) out = part;
  }
}

template <typename T, typename... Helpers>
base::Task<T> with_helpers(base::Task<T> main, Helpers... helpers) {
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(main), asio::deferred),
                                                          asio::co_spawn(ex, std::move(helpers), asio::deferred)...)
               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(r)[0] != 0) {
    // A helper ended first, which only an exception makes it do.
    std::exception_ptr helper;
    int seen = 0;
    std::apply([&](const auto&... parts) { (take_exception(helper, seen, parts), ...); }, r);
    if (helper) std::rethrow_exception(helper);
    throw std::logic_error("a helper task ended by itself");
  }
  if (auto e = std::get<1>(r)) std::rethrow_exception(e);
  co_return std::move(std::get<2>(r));
}

}  // namespace core::host::detail
