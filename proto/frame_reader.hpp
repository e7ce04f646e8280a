// A buffered frame reader for a link that waits for server messages and other events at once.
//
// `next` may be abandoned (cancelled) at any await: the bytes of a frame that has only partly
// arrived stay in the reader, and a later `next` continues where the earlier one stopped.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "proto/frame.hpp"
#include "proto/rendezvous.hpp"

namespace proto::frame {

template <typename Stream, typename Message = ServerToPeer>
class FrameReader {
public:
  explicit FrameReader(Stream stream, std::size_t limit = server_limit)
      : stream_(std::forward<Stream>(stream)), buffer_(limit), limit_(limit) {}

  // The next message. Fails with "frame of {} bytes exceeds the {} byte limit", the decoding
  // error, the stream's I/O error, or "unexpected end of file" when the far end closed the link.
  base::Task<base::Result<Message>> next() {
    for (;;) {
      auto frame = buffer_.next();
      if (!frame) co_return base::fail(std::move(frame).error());
      if (*frame) co_return Message::decode(**frame, limit_);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk_), asio::as_tuple(asio::use_awaitable));
      if (n) buffer_.feed(std::span<const std::uint8_t>(chunk_.data(), n));
      if (ec == asio::error::eof) co_return base::fail(base::Error(std::error_code(ec), "unexpected end of file"));
      if (ec) co_return base::fail(stream_error(ec));
    }
  }

  [[nodiscard]] Stream& stream() { return stream_; }
  [[nodiscard]] std::size_t buffered() const { return buffer_.buffered(); }

private:
  Stream stream_;
  FrameBuffer buffer_;
  std::size_t limit_;
  std::array<std::uint8_t, 4096> chunk_{};
};

}  // namespace proto::frame
