// An in-memory one-way byte pipe for tests. It is both an asio AsyncWriteStream (the writer
// appends) and an AsyncReadStream (the reader takes what is there, at most `chunk` bytes per
// read, and waits when nothing is). Reads can be cancelled per operation; closing the pipe makes
// the reader see the end of the stream once the bytes are drained.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/asio.hpp"
#include "testing/run_task.hpp"

namespace tl_test {

class MemoryPipe {
public:
  using executor_type = asio::any_io_executor;

  explicit MemoryPipe(asio::any_io_executor ex) : ex_(ex), signal_(ex) {
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  executor_type get_executor() { return ex_; }

  // Writer side, outside the asio model.
  void push(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    signal_.cancel();
  }
  void close() {
    closed_ = true;
    signal_.cancel();
  }
  // Later writes fail with a broken pipe.
  void break_writes() { broken_ = true; }
  void set_chunk(std::size_t n) { chunk_ = n; }
  // Everything ever written.
  [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }
  [[nodiscard]] std::size_t pending() const { return data_.size(); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, posted = false](auto& self, boost::system::error_code = {}) mutable {
          if (!posted) {
            // Never complete inside the initiating call.
            posted = true;
            asio::post(ex_, std::move(self));
            return;
          }
          if (self.cancelled() != asio::cancellation_type::none) {
            self.complete(asio::error::operation_aborted, 0);
            return;
          }
          if (!data_.empty()) {
            auto n = std::min(data_.size(), chunk_);
            n = asio::buffer_copy(buffers, asio::buffer(data_.data(), n));
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
            self.complete({}, n);
            return;
          }
          if (closed_) {
            self.complete(asio::error::eof, 0);
            return;
          }
          signal_.async_wait(std::move(self));
        },
        token, ex_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, posted = false](auto& self) mutable {
          if (!posted) {
            posted = true;
            asio::post(ex_, std::move(self));
            return;
          }
          if (broken_ || closed_) {
            self.complete(asio::error::broken_pipe, 0);
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b(*it);
            push({static_cast<const std::uint8_t*>(b.data()), b.size()});
            n += b.size();
          }
          self.complete({}, n);
        },
        token, ex_);
  }

private:
  asio::any_io_executor ex_;
  asio::steady_timer signal_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> written_;
  std::size_t chunk_ = std::numeric_limits<std::size_t>::max();
  bool closed_ = false;
  bool broken_ = false;
};

}  // namespace tl_test
