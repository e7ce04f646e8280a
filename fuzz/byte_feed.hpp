// A read-only byte stream for fuzz targets: it hands out the input in chunks of a chosen size,
// each read completing through the io_context, and then reports the end of the stream. Models
// asio's AsyncReadStream, so the readers under test run unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/asio.hpp"

namespace fuzz {

class ByteFeed {
public:
  using executor_type = asio::any_io_executor;

  ByteFeed(executor_type ex, std::span<const std::uint8_t> bytes, std::size_t chunk)
      : ex_(std::move(ex)), left_(bytes), chunk_(std::max<std::size_t>(chunk, 1)) {}

  [[nodiscard]] executor_type get_executor() const { return ex_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers b) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (left_.empty()) {
            ec = asio::error::eof;
          } else {
            n = std::min(chunk_, left_.size());
            n = asio::buffer_copy(b, asio::buffer(left_.data(), n));
            left_ = left_.subspan(n);
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

private:
  executor_type ex_;
  std::span<const std::uint8_t> left_;
  std::size_t chunk_;
};

}  // namespace fuzz
