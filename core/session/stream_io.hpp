// The session stream's adapters, the same on both sides: handshake frames over one QUIC stream,
// the sealed writer's sending side and the reading side that the secure receiver reads through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "core/net/quic.hpp"
#include "proto/codec.hpp"
#include "proto/secure.hpp"

namespace core::stream_io {

// Handshake frames (a little-endian length, then the body) over one QUIC stream.
class QuicFrames final : public proto::secure::FrameIo {
public:
  explicit QuicFrames(quic::Stream& s) : s_(s) {}
  base::Task<base::Result<proto::codec::Bytes>> read(std::size_t limit) override;
  base::Task<base::Status> write(std::span<const std::uint8_t> body) override;
  // The length prefix and the body in one buffer.
  static std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body);

private:
  quic::Stream& s_;
};

// The session writer's sending side (outbox::run_writer): seals each message with the next
// counter and writes it as one frame. A message too large for a frame is refused before
// sealing, as the secure sender refuses it, and the stream goes on.
struct SealedWriter {
  proto::secure::SecureSender sender;
  base::Task<base::Status> send(std::shared_ptr<quic::Stream>& stream, std::span<const std::uint8_t> plaintext);
};

// The reading side of the session stream in the form the secure receiver reads from
// (SecureReceiver::recv): whatever completion token it is given, a read gives (error code,
// bytes); the end of the stream is eof.
struct StreamReader {
  std::shared_ptr<quic::Stream> stream;

  template <typename Token>
  base::Task<std::tuple<boost::system::error_code, std::size_t>> async_read_some(asio::mutable_buffer buffer, Token) {
    auto n = co_await stream->read_some(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!n) {
      auto code = n.error().find(quic::quic_category());
      if (!code) code = std::make_error_code(std::errc::connection_reset);
      co_return std::tuple{boost::system::error_code(code), std::size_t{0}};
    }
    if (*n == 0) co_return std::tuple{boost::system::error_code(asio::error::eof), std::size_t{0}};
    co_return std::tuple{boost::system::error_code(), *n};
  }
};

}  // namespace core::stream_io
