#include "core/viewer/video_in.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <limits>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "capture-engine/annexb.hpp"

namespace core::viewer {

namespace annexb = capture::annexb;
namespace hevc = capture::hevc;
using proto::ViewerMsg;

namespace {

void offer(Lane& lane0, ViewerMsg m) { (void)lane0.try_send(std::move(m)); }
void ask_keyframe(Lane& lane0) { offer(lane0, ViewerMsg{ViewerMsg::RequestKeyframe{}}); }

void append(proto::codec::Bytes& out, std::span<const std::uint8_t> in) { out.insert(out.end(), in.begin(), in.end()); }

void put_u16(proto::codec::Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

struct Config {
  std::string codec;
  proto::codec::Bytes description;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace

std::string avc_codec_string(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4) return {};
  return fmt::format("avc1.{:02x}{:02x}{:02x}", sps[1], sps[2], sps[3]);
}

std::optional<proto::codec::Bytes> avc_description(std::span<const std::uint8_t> sps,
                                                   std::span<const std::uint8_t> pps) {
  constexpr std::size_t u16_max = std::numeric_limits<std::uint16_t>::max();
  // A longer set would not fit its 16-bit length: the record would be corrupt.
  if (sps.size() < 4 || sps.size() > u16_max || pps.size() > u16_max) return std::nullopt;
  proto::codec::Bytes out;
  out.reserve(11 + sps.size() + pps.size());
  out.push_back(1);
  out.push_back(sps[1]);
  out.push_back(sps[2]);
  out.push_back(sps[3]);
  out.push_back(0xFF);
  out.push_back(0xE1);
  put_u16(out, sps.size());
  append(out, sps);
  out.push_back(1);
  put_u16(out, pps.size());
  append(out, pps);
  return out;
}

std::string hevc_codec_string(const hevc::HevcSps& sps) {
  const auto& ptl = sps.general_profile_tier_level;
  static constexpr const char* spaces[] = {"", "A", "B", "C"};
  std::string s = fmt::format("hvc1.{}{}", spaces[ptl[0] >> 6], ptl[0] & 0x1F);
  // Flag 0 comes first in the bitstream; the string wants it as the least significant bit.
  const std::uint32_t in_order = (std::uint32_t{ptl[1]} << 24) | (std::uint32_t{ptl[2]} << 16) |
                                 (std::uint32_t{ptl[3]} << 8) | std::uint32_t{ptl[4]};
  std::uint32_t flags = 0;
  for (unsigned j = 0; j < 32; ++j)
    if (in_order & (std::uint32_t{1} << (31 - j))) flags |= std::uint32_t{1} << j;
  s += fmt::format(".{:X}.{}{}", flags, (ptl[0] & 0x20) ? 'H' : 'L', ptl[11]);
  std::size_t last = 0;  // one past the last constraint byte that is not zero
  for (std::size_t i = 0; i < 6; ++i)
    if (ptl[5 + i] != 0) last = i + 1;
  for (std::size_t i = 0; i < last; ++i) s += fmt::format(".{:02X}", ptl[5 + i]);
  return s;
}

std::optional<LossReport> loss_report(const fec::Counters& c) {
  if (c.data_shards == 0 && c.lost == 0) return std::nullopt;
  const std::uint64_t d = c.data_shards;
  const std::uint64_t m = std::min<std::uint64_t>(c.missing, d);
  LossReport r;
  r.permille = static_cast<std::uint16_t>(m * 1000 / std::max<std::uint64_t>(d, 1));
  r.frames = static_cast<std::uint16_t>(std::min<std::uint32_t>(c.lost, 65535));
  return r;
}

VideoIn::VideoIn(FrameGate gate, RecordSlot slot, base::Clock& clock)
    : queued_bytes_(std::move(gate)), record_slot_(std::move(slot)), clock_(&clock) {}

void VideoIn::set_codec(proto::VideoCodec codec) {
  codec_ = codec;
  parameter_sets_.reset();
}

void VideoIn::configure(std::span<const std::uint8_t> unit, EventSender& events) {
  proto::codec::Bytes joined;
  std::optional<Config> config;
  if (codec_ == proto::VideoCodec::Hevc) {
    auto sets = hevc::extract_parameter_sets(unit);
    if (!sets.vps || !sets.sps || !sets.pps) return;
    joined.reserve(sets.vps->size() + sets.sps->size() + sets.pps->size());
    append(joined, *sets.vps);
    append(joined, *sets.sps);
    append(joined, *sets.pps);
    auto sps = hevc::parse_sps(*sets.sps);
    auto hvcc = sps ? hevc::build_hvcc(*sets.vps, *sets.sps, *sets.pps) : std::nullopt;
    if (sps && hvcc) config = Config{hevc_codec_string(*sps), std::move(*hvcc), sps->width, sps->height};
  } else {
    auto sets = annexb::extract_sps_pps(unit);
    if (!sets.sps || !sets.pps) return;
    joined.reserve(sets.sps->size() + sets.pps->size());
    append(joined, *sets.sps);
    append(joined, *sets.pps);
    if (sets.sps->size() >= 4) {
      auto size = annexb::parse_sps_dimensions(*sets.sps);
      auto description = size ? avc_description(*sets.sps, *sets.pps) : std::nullopt;
      if (size && description)
        config = Config{avc_codec_string(*sets.sps), std::move(*description), size->first, size->second};
    }
  }
  if (parameter_sets_ && *parameter_sets_ == joined) return;
  if (config)
    emit(events, event::VideoConfig{std::move(config->codec), std::move(config->description), config->width,
                                    config->height});
  parameter_sets_ = std::move(joined);
}

void VideoIn::frame(bool keyframe, std::uint32_t stamp, std::span<const std::uint8_t> annexb, Lane& lane0,
                    EventSender& events) {
  offer(lane0, ViewerMsg{ViewerMsg::VideoAck{stamp}});
  if (keyframe) configure(annexb, events);
  if (!keyframe && !parameter_sets_) {
    ask_keyframe(lane0);
    return;
  }
  const bool hevc_path = codec_ == proto::VideoCodec::Hevc;
  if (record_slot_)
    record_slot_->with_tap([&](rec::RecordTap& tap) { tap.video(hevc_path, keyframe, stamp, annexb); });

  if (queued_bytes_) {
    const std::uint64_t queued = queued_bytes_->load();
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - queued;
    const std::uint64_t sum = annexb.size() > room ? std::numeric_limits<std::uint64_t>::max() : queued + annexb.size();
    if ((queued != 0 && sum > frame_gate_limit) || (!keyframe && awaiting_keyframe_)) {
      awaiting_keyframe_ = true;
      const auto now = clock_->now();
      if (last_keyframe_ask_ && now - *last_keyframe_ask_ < gate_ask_spacing) return;
      last_keyframe_ask_ = now;
      ask_keyframe(lane0);
      return;
    }
    awaiting_keyframe_ = false;
  }

  auto data = hevc_path ? hevc::annexb_to_length_prefixed(annexb, {hevc::kVps, hevc::kSps, hevc::kPps, hevc::kAud})
                        : annexb::annexb_to_avcc(annexb, {7, 8, 9});
  if (queued_bytes_) queued_bytes_->fetch_add(data.size());
  emit(events, event::VideoFrame{std::move(data), stamp, keyframe});
}

namespace {

// The state of one session's video receiver; only its task touches it.
class Receiver {
public:
  Receiver(std::shared_ptr<Cells> cells, Lane lane0, EventSender events, FrameGate gate, RecordSlot slot,
           base::Clock& clock)
      : cells_(std::move(cells)),
        lane0_(std::move(lane0)),
        events_(std::move(events)),
        clock_(clock),
        reassembler_(clock),
        video_(std::move(gate), std::move(slot), clock),
        last_report_(clock.now()),
        last_drain_(clock.now()) {}

  // An empty datagram is the tick.
  void take(const proto::codec::Bytes& datagram) {
    const auto now = clock_.now();
    std::vector<fec::Event> out;
    if (!datagram.empty()) out = reassembler_.push(datagram, now);
    // While datagrams keep the channel full the ticks cannot get in: drain on time anyway.
    if (datagram.empty() || now - last_drain_ >= video_tick) {
      reassembler_.drain(now, out);
      last_drain_ = now;
    }
    for (auto& e : out) handle(e, now);
    if (reassembler_.awaiting_keyframe() && (!last_keyframe_ask_ || now - *last_keyframe_ask_ >= waiting_ask_spacing)) {
      ask_keyframe(lane0_);
      last_keyframe_ask_ = now;
    }
    if (now - last_report_ >= loss_period) report(now);
  }

private:
  void handle(fec::Event& e, base::Clock::Mono now) {
    if (auto* f = std::get_if<fec::Frame>(&e)) {
      cells_->video_arrived.store(true);
      const auto codec = f->hevc ? proto::VideoCodec::Hevc : proto::VideoCodec::H264;
      if (codec != video_.codec()) video_.set_codec(codec);
      cells_->video_bytes.fetch_add(f->data.size());
      video_.frame(f->keyframe, f->ts, f->data, lane0_, events_);
    } else if (auto* s = std::get_if<fec::Skipped>(&e)) {
      cells_->video_bytes.fetch_add(s->len);
      offer(lane0_, ViewerMsg{ViewerMsg::VideoAck{s->ts}});
    } else {
      ask_keyframe(lane0_);
      last_keyframe_ask_ = now;
    }
  }

  void report(base::Clock::Mono now) {
    last_report_ = now;
    const auto c = reassembler_.take_counters();
    cells_->frames_lost.fetch_add(c.lost);
    const auto r = loss_report(c);
    if (!r) return;
    if (c.lost > 0 || r->permille > 0)
      base::log::debug("[video] {} shards, {}‰ lost, {} frames rebuilt, {} lost", c.shards, r->permille, c.rebuilt,
                       c.lost);
    offer(lane0_, ViewerMsg{ViewerMsg::VideoLoss{r->permille, r->frames}});
  }

  std::shared_ptr<Cells> cells_;
  Lane lane0_;
  EventSender events_;
  base::Clock& clock_;
  fec::Reassembler reassembler_;
  VideoIn video_;
  base::Clock::Mono last_report_;
  base::Clock::Mono last_drain_;
  std::optional<base::Clock::Mono> last_keyframe_ask_;
};

base::Task<void> take_datagrams(VideoDatagrams datagrams, Receiver& receiver) {
  for (;;) {
    auto datagram = co_await datagrams.recv();
    if (!datagram) co_return;
    receiver.take(*datagram);
  }
}

// Puts a tick (an empty datagram) on the channel at once and then every period after the
// previous one; a tick that finds the channel full is skipped. Ends only when cancelled.
base::Task<void> tick(VideoDatagrams datagrams, base::Clock& clock) {
  for (;;) {
    (void)datagrams.try_send({});
    co_await clock.sleep(video_tick);
  }
}

class StreamVideoIn final : public StreamVideo {
public:
  StreamVideoIn(FrameGate gate, RecordSlot slot, base::Clock& clock) : in_(std::move(gate), std::move(slot), clock) {}
  void frame(const proto::HostMsg::Video& v, Lane& lane0, EventSender& events) override {
    in_.frame(v.keyframe, v.timestamp_ms, v.annexb, lane0, events);
  }
  void set_codec(proto::VideoCodec codec) override { in_.set_codec(codec); }

private:
  VideoIn in_;
};

}  // namespace

base::Task<void> receive_video(VideoDatagrams datagrams, std::shared_ptr<Cells> cells, Lane lane0, EventSender events,
                               FrameGate gate, RecordSlot slot, base::Clock& clock) {
  using base::operator||;
  Receiver receiver(std::move(cells), std::move(lane0), std::move(events), std::move(gate), std::move(slot), clock);
  // Ticks travel on the datagram channel itself, so that waiting never races two receives
  // (a receive that loses a race could take a datagram with it). The ticker ends with the
  // receiver.
  co_await (take_datagrams(datagrams, receiver) || tick(datagrams, clock));
}

std::unique_ptr<StreamVideo> stream_video_in(FrameGate gate, RecordSlot slot, base::Clock& clock) {
  return std::make_unique<StreamVideoIn>(std::move(gate), std::move(slot), clock);
}

void install_video(Seams& seams, RecordSlot slot) {
  base::Clock* clock = seams.clock;
  if (!seams.receive_video)
    seams.receive_video = [clock, slot](VideoDatagrams datagrams, std::shared_ptr<Cells> cells, Lane lane0,
                                        EventSender events, FrameGate gate) {
      return receive_video(std::move(datagrams), std::move(cells), std::move(lane0), std::move(events),
                           std::move(gate), slot, *clock);
    };
  if (!seams.stream_video)
    seams.stream_video = [clock, slot](FrameGate gate) { return stream_video_in(std::move(gate), slot, *clock); };
}

}  // namespace core::viewer
