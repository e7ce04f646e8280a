#include "proto/frame.hpp"

namespace proto::frame {

base::Error stream_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Error(std::error_code(ec), "unexpected end of stream");
  return base::Error(std::error_code(ec), ec.message());
}

base::Error too_large(std::uint64_t length, std::size_t limit) {
  return base::Error(fmt::format("frame of {} bytes exceeds the {} byte limit", length, limit));
}

base::Status check_send_size(std::string_view kind, std::size_t message_size, std::size_t frame_size,
                             std::size_t limit) {
  if (frame_size <= limit) return {};
  return base::fail(base::Error(std::make_error_code(std::errc::message_size),
                                fmt::format("{} of {} bytes not sent: its frame of {} bytes exceeds the {} byte limit",
                                            kind, message_size, frame_size, limit)));
}

bool refused_too_large(const base::Error& e) { return e.has(std::make_error_code(std::errc::message_size)); }

base::Result<std::optional<codec::Bytes>> FrameBuffer::next() {
  if (buffered() < 4) return std::optional<codec::Bytes>{};
  const std::uint8_t* p = buf_.data() + start_;
  std::uint32_t len = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  if (len > limit_) return base::fail(too_large(len, limit_));
  if (buffered() < 4 + std::size_t(len)) return std::optional<codec::Bytes>{};
  codec::Bytes body(p + 4, p + 4 + len);
  start_ += 4 + len;
  // Compact once the consumed prefix dominates, so the buffer does not grow without end.
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ > buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<codec::Bytes>(std::move(body));
}

}  // namespace proto::frame
