#include "core/session/stream_io.hpp"

#include <algorithm>
#include <array>

#include "proto/frame.hpp"

namespace core::stream_io {

namespace secure = proto::secure;

base::Task<base::Result<proto::codec::Bytes>> QuicFrames::read(std::size_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto r = co_await s_.read_exact(prefix); !r) co_return base::fail(std::move(r).error());
  const std::uint32_t len = std::uint32_t(prefix[0]) | std::uint32_t(prefix[1]) << 8 | std::uint32_t(prefix[2]) << 16 |
                            std::uint32_t(prefix[3]) << 24;
  if (len > limit) co_return base::fail(proto::frame::too_large(len, limit));
  proto::codec::Bytes body(len);
  if (len > 0)
    if (auto r = co_await s_.read_exact(body); !r) co_return base::fail(std::move(r).error());
  co_return body;
}

base::Task<base::Status> QuicFrames::write(std::span<const std::uint8_t> body) {
  auto all = framed(body);
  co_return co_await s_.write_all(all);
}

std::vector<std::uint8_t> QuicFrames::framed(std::span<const std::uint8_t> body) {
  const auto prefix = proto::frame::length_prefix(static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> all(prefix.size() + body.size());
  std::copy(prefix.begin(), prefix.end(), all.begin());
  std::copy(body.begin(), body.end(), all.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return all;
}

base::Task<base::Status> SealedWriter::send(std::shared_ptr<quic::Stream>& stream,
                                            std::span<const std::uint8_t> plaintext) {
  if (auto ok = proto::frame::check_send_size("message", plaintext.size(), plaintext.size() + secure::tag_size,
                                              secure::stream_limit);
      !ok)
    co_return base::fail(std::move(ok).error());
  auto sealed = sender.seal(plaintext);
  if (!sealed) co_return base::fail(std::move(sealed).error());
  auto all = QuicFrames::framed(*sealed);
  co_return co_await stream->write_all(all);
}

}  // namespace core::stream_io
