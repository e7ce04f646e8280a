#include "core/host/video/video_sender.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "core/fec/fec.hpp"

namespace core::host {
namespace {

class QuicLink final : public VideoLink {
public:
  explicit QuicLink(quic::Connection c) : c_(std::move(c)), buffer_(c_.datagram_send_buffer_size()) {}
  std::optional<std::size_t> max_datagram_size() const override { return c_.max_datagram_size(); }
  std::size_t datagram_send_space() const override { return c_.datagram_send_buffer_space(); }
  std::size_t datagram_send_buffer() const override { return buffer_; }
  bool closed() const override { return c_.close_reason().has_value(); }
  base::Task<quic::DatagramOutcome> send_datagram(std::vector<std::uint8_t> data) override {
    return c_.send_datagram(std::move(data));
  }
  quic::Stats stats() const override { return c_.stats(); }

private:
  quic::Connection c_;
  std::size_t buffer_;  // fixed for the connection's life
};

}  // namespace

std::shared_ptr<VideoLink> quic_link(quic::Connection connection) {
  return std::make_shared<QuicLink>(std::move(connection));
}

std::size_t shard_size(std::size_t limit) {
  const std::size_t s = limit >= kSealedOverhead ? limit - kSealedOverhead : 0;
  if (s < 64) return 64;
  return std::min<std::size_t>(s & ~std::size_t{1}, 1400);
}

Pacing pacing_budget(std::chrono::nanoseconds rtt, std::uint64_t cwnd) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  double r = static_cast<double>(secs.count()) + static_cast<double>((rtt - secs).count()) / 1e9;
  r = std::max(r, 0.001);
  Pacing p;
  p.rate = std::max(static_cast<double>(cwnd) / r, 1.0);
  const double burst = p.rate * 0.02;
  p.burst = std::clamp<std::uint64_t>(burst >= 1'048'576.0 ? 1'048'576 : static_cast<std::uint64_t>(burst), 4096,
                                      1'048'576);
  return p;
}

std::chrono::nanoseconds pacing_wait(std::uint64_t queued, const Pacing& p) {
  const double secs = static_cast<double>(queued > p.burst ? queued - p.burst : 0) / p.rate;
  const double ns = std::clamp(secs * 1e9, 1e6, 1e7);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

float loss_ratio(std::uint16_t lost_permille, std::uint16_t lost_frames) {
  float r = static_cast<float>(lost_permille) / 1000.0f * 3.0f + 0.1f;
  if (lost_frames != 0) r += 0.1f;
  return std::clamp(r, 0.1f, 0.5f);
}

namespace {

enum class FrameEnd { next, stop };

base::Task<FrameEnd> send_frame(VideoLink& link, base::Guarded<proto::secure::DatagramSealer>& sealer,
                                const proto::HostMsg::Video& frame, proto::VideoCodec codec, float ratio,
                                std::uint32_t& frame_no, base::Clock& clock) {
  const auto limit = link.max_datagram_size();
  if (!limit) co_return FrameEnd::next;  // no datagrams at the moment: dropped, the number stays
  auto shards = fec::split(frame.annexb, frame_no, frame.keyframe, codec == proto::VideoCodec::Hevc,
                           frame.timestamp_ms, shard_size(*limit), ratio);
  if (!shards) {
    base::log::debug("[video] cannot split a frame: {}", shards.error());
    co_return FrameEnd::next;
  }
  ++frame_no;  // used up even when the frame is cut short later
  const auto stats = link.stats();
  const Pacing pacing = pacing_budget(stats.rtt, stats.cwnd);
  const std::uint64_t buffer = link.datagram_send_buffer();
  for (auto& payload : *shards) {
    auto sealed = sealer.with([&](proto::secure::DatagramSealer& s) { return s.seal(payload); });
    if (!sealed) continue;
    for (;;) {
      const std::uint64_t space = link.datagram_send_space();
      const std::uint64_t queued = space >= buffer ? 0 : buffer - space;
      if (queued <= pacing.burst) break;
      if (link.closed()) co_return FrameEnd::stop;
      co_await clock.sleep(pacing_wait(queued, pacing));
    }
    const auto outcome = co_await link.send_datagram(std::move(*sealed));
    switch (outcome) {
      case quic::DatagramOutcome::sent:
        break;
      case quic::DatagramOutcome::too_large:
        base::log::debug("[video] datagram limit shrank mid-frame");
        co_return FrameEnd::next;
      case quic::DatagramOutcome::connection_lost:
      case quic::DatagramOutcome::unsupported_by_peer:
      case quic::DatagramOutcome::disabled:
        co_return FrameEnd::stop;
    }
  }
  co_return FrameEnd::next;
}

}  // namespace

base::Task<void> send_video(std::shared_ptr<VideoLink> link, VideoSealer sealer, base::Channel<proto::HostMsg> frames,
                            std::shared_ptr<StreamCells> cells, base::Clock& clock) {
  proto::VideoCodec codec = proto::VideoCodec::H264;
  std::uint32_t frame_no = 0;
  for (;;) {
    auto msg = co_await frames.recv();
    if (!msg) co_return;
    if (const auto* c = msg->get_if<proto::HostMsg::VideoCodec>()) {
      codec = c->codec;
      continue;
    }
    const auto* frame = msg->get_if<proto::HostMsg::Video>();
    if (!frame) continue;
    const float ratio = cells->fec_ratio.load(std::memory_order_relaxed);
    const auto end = co_await send_frame(*link, *sealer, *frame, codec, ratio, frame_no, clock);
    if (end == FrameEnd::stop) co_return;
  }
}

base::Task<void> send_video(quic::Connection connection, VideoSealer sealer, base::Channel<proto::HostMsg> frames,
                            std::shared_ptr<StreamCells> cells) {
  return send_video(quic_link(std::move(connection)), std::move(sealer), std::move(frames), std::move(cells),
                    base::Clock::real());
}

}  // namespace core::host
