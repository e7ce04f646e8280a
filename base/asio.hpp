// One place that pulls in Boost.Asio for the whole program (built as a separate library in
// base/asio_impl.cpp), with the short names every module uses.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace asio = boost::asio;

namespace base {
template <typename T = void>
using Task = asio::awaitable<T>;
using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;
}  // namespace base
