// Frames on reliable streams: a 4-byte little-endian body length, then the body.
//
// The functions work on any asio stream (TCP, TLS, QUIC streams that model AsyncReadStream /
// AsyncWriteStream). Each leaves the stream exactly after the frame it handled; the reader
// checks the announced length against its limit before reading or allocating the body.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "proto/codec.hpp"
#include "proto/rendezvous.hpp"

namespace proto::frame {

// Frame limit and decoding budget for everything read from the rendezvous server; the server
// reads what a peer sends it under the same limit.
inline constexpr std::size_t server_limit = 16384;
// The largest frame body any reader here takes (sealed session frames); the default limit of
// write_frame.
inline constexpr std::size_t frame_limit = 16 * 1024 * 1024;

// The error for a failed stream operation: the stream's own error code, with its text.
base::Error stream_error(const boost::system::error_code& ec);
base::Error too_large(std::uint64_t length, std::size_t limit);

// A sender's refusal of a message whose frame body would be larger than `limit`, the limit its
// reader reads with: a frame the peer cannot take would end the connection on its side. The
// error names the message (`kind`) and its size and carries std::errc::message_size. Nothing
// has been written: the stream can go on with the next message, and a caller that does so logs
// the refusal.
base::Status check_send_size(std::string_view kind, std::size_t message_size, std::size_t frame_size,
                             std::size_t limit);
// Whether an error is such a refusal (the stream is still usable).
[[nodiscard]] bool refused_too_large(const base::Error& e);

inline std::array<std::uint8_t, 4> length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
}

// Writes one frame. It does not flush (streams here have nothing to flush). A body larger than
// `limit` is refused before anything is written (check_send_size, with `kind` naming it).
template <typename Stream>
base::Task<base::Status> write_frame(Stream& s, std::span<const std::uint8_t> body, std::size_t limit = frame_limit,
                                     std::string_view kind = "frame") {
  static_assert(frame_limit <= std::numeric_limits<std::uint32_t>::max());
  if (auto ok = check_send_size(kind, body.size(), body.size(), std::min(limit, frame_limit)); !ok)
    co_return base::fail(std::move(ok).error());
  auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
  std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(body.data(), body.size())};
  auto [ec, n] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::fail(stream_error(ec));
  co_return base::Status{};
}

// Reads one frame of at most `limit` body bytes.
template <typename Stream>
base::Task<base::Result<codec::Bytes>> read_frame(Stream& s, std::size_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(stream_error(ec));
  }
  std::uint32_t len = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
                      std::uint32_t(prefix[3]) << 24;
  if (len > limit) co_return base::fail(too_large(len, limit));
  codec::Bytes body(len);
  if (len) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(stream_error(ec));
  }
  co_return body;
}

// Encodes a message and writes it as one frame on a server link; a message larger than the
// server's limit is refused unwritten.
template <typename Stream>
base::Task<base::Status> write_msg(Stream& s, const PeerToServer& msg) {
  auto kind = codec::kind_name(msg);
  auto size = codec::encoded_size(msg);
  if (auto ok = check_send_size(kind, size, size, server_limit); !ok)
    co_return base::fail(std::move(ok).error());
  auto body = codec::encode(msg);
  co_return co_await write_frame(s, body, server_limit, kind);
}

// Reads one frame of at most 16,384 bytes and decodes it as a server message.
template <typename Stream>
base::Task<base::Result<ServerToPeer>> read_msg(Stream& s) {
  auto body = co_await read_frame(s, server_limit);
  if (!body) co_return base::fail(std::move(body).error());
  co_return ServerToPeer::decode(*body, server_limit);
}

// A frame reader that keeps a partly read frame across waits: feed it what the stream gives
// and take whole frames out. For links that wait for a frame and for other events at once.
class FrameBuffer {
public:
  explicit FrameBuffer(std::size_t limit) : limit_(limit) {}

  // Appends received bytes.
  void feed(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // The next whole frame's body, nothing when more bytes are needed, or the limit error (after
  // which the stream is no longer usable).
  base::Result<std::optional<codec::Bytes>> next();
  [[nodiscard]] std::size_t buffered() const { return buf_.size() - start_; }

private:
  std::size_t limit_;
  codec::Bytes buf_;
  std::size_t start_ = 0;
};

}  // namespace proto::frame
