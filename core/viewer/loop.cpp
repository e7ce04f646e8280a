#include "core/viewer/loop.hpp"

#include <algorithm>
#include <limits>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/short_code.hpp"
#include "core/trust/pins.hpp"
#include "core/viewer/print_job.hpp"
#include "core/viewer/tasks.hpp"

namespace core::viewer {

using namespace asio::experimental::awaitable_operators;
using proto::HostMsg;

std::vector<proto::MacAddress> wake_addresses(const std::vector<proto::MacAddress>& in) {
  std::vector<proto::MacAddress> out;
  for (const auto& m : in) {
    if (out.size() == wake_max) break;
    const bool zero = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; });
    if (zero || (m[0] & 1) != 0) continue;
    out.push_back(m);
  }
  return out;
}

std::uint32_t received_kbps(std::uint64_t bytes, double secs) {
  secs = std::max(secs, 0.001);
  const double v = static_cast<double>(bytes) * 8.0 / 1000.0 / secs;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

namespace {

struct Loop {
  explicit Loop(LoopParts parts) : p(std::move(parts)) {}

  LoopParts p;
  std::string fingerprint;
  std::optional<base::Clock::Mono> last_stats;
  std::optional<Downloads> downloads;
  // The player of stream sound, whether starting it has failed, and the volume it plays at.
  std::optional<audio::Player> player;
  bool player_failed = false;
  float player_volume = std::numeric_limits<float>::quiet_NaN();

  // Acts on one message; the close reason when it ends the session.
  std::optional<std::string> dispatch(HostMsg m) {
    auto& ev = p.events;
    return std::visit(
        [&](auto& v) -> std::optional<std::string> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, HostMsg::Bye>) {
            return std::string("host_disconnected");
          } else if constexpr (std::is_same_v<T, HostMsg::Hello>) {
            emit(ev, event::Hello{v.host_name, v.os, fingerprint});
          } else if constexpr (std::is_same_v<T, HostMsg::Video>) {
            if (!p.cells->video_arrived.load()) {
              p.cells->video_bytes.fetch_add(v.annexb.size());
              if (p.video) p.video->frame(v, p.lane0, ev);
            }
          } else if constexpr (std::is_same_v<T, HostMsg::AudioUnavailable>) {
            emit(ev, event::HostAudioUnavailable{});
          } else if constexpr (std::is_same_v<T, HostMsg::DirListing>) {
            emit(ev, event::DirListing{std::move(v.listing)});
          } else if constexpr (std::is_same_v<T, HostMsg::ScreenUnavailable>) {
            emit(ev, event::ScreenUnavailable{});
          } else if constexpr (std::is_same_v<T, HostMsg::Stats>) {
            rate_report(v);
          } else if constexpr (std::is_same_v<T, HostMsg::Permissions>) {
            emit(ev, event::Permissions{v.perms});
          } else if constexpr (std::is_same_v<T, HostMsg::HostVersion>) {
            emit(ev, event::HostVersion{std::move(v.version)});
          } else if constexpr (std::is_same_v<T, HostMsg::Cursor>) {
            emit(ev, event::Cursor{v.x, v.y, v.visible});
          } else if constexpr (std::is_same_v<T, HostMsg::CursorShape>) {
            emit(ev, event::CursorShape{std::move(v.shape)});
          } else if constexpr (std::is_same_v<T, HostMsg::Displays>) {
            emit(ev, event::Displays{std::move(v.displays)});
          } else if constexpr (std::is_same_v<T, HostMsg::VideoCodec>) {
            if (p.video) p.video->set_codec(v.codec);
          } else if constexpr (std::is_same_v<T, HostMsg::Capture>) {
            emit(ev, event::Capture{v.allowed});
          } else if constexpr (std::is_same_v<T, HostMsg::Manageable>) {
            emit(ev, event::Manageable{std::move(v.names)});
          } else if constexpr (std::is_same_v<T, HostMsg::ManageDone>) {
            emit(ev, event::ManageDone{v.id, v.ok, std::move(v.reason)});
          } else if constexpr (std::is_same_v<T, HostMsg::ReconnectGrant>) {
            emit(ev, event::ReconnectGrant{std::move(v.secret), v.valid_secs});
          } else if constexpr (std::is_same_v<T, HostMsg::ManageList>) {
            emit(ev, event::ManageList{v.id, std::move(v.rows)});
          } else if constexpr (std::is_same_v<T, HostMsg::TextFocus>) {
            emit(ev, event::TextFocus{v.field});
          } else if constexpr (std::is_same_v<T, HostMsg::Chat>) {
            auto text = proto::session::chat_text(v.text);
            if (!text.empty()) emit(ev, event::Chat{std::move(text)});
          } else if constexpr (std::is_same_v<T, HostMsg::WakeAddresses>) {
            emit(ev, event::WakeAddresses{wake_addresses(v.macs)});
          } else if constexpr (std::is_same_v<T, HostMsg::PrivacyOff>) {
            emit(ev, event::PrivacyOff{});
          } else if constexpr (std::is_same_v<T, HostMsg::PrivacyLost>) {
            emit(ev, event::PrivacyLost{});
          } else if constexpr (std::is_same_v<T, HostMsg::DeviceScreen>) {
            emit(ev, event::DeviceScreen{v.on});
          } else if constexpr (std::is_same_v<T, HostMsg::Windows>) {
            emit(ev, event::Windows{std::move(v.windows)});
          } else if constexpr (std::is_same_v<T, HostMsg::WindowPreview>) {
            emit(ev, event::WindowPreview{v.id, std::move(v.image)});
          } else if constexpr (std::is_same_v<T, HostMsg::Apps>) {
            emit(ev, event::Apps{std::move(v.apps)});
          } else if constexpr (std::is_same_v<T, HostMsg::ShownApp>) {
            emit(ev, event::ShownApp{std::move(v.app), std::move(v.title), std::move(v.icon)});
          } else if constexpr (std::is_same_v<T, HostMsg::Popups>) {
            emit(ev, event::Popups{v.main_width, v.main_height, std::move(v.list)});
          } else if constexpr (std::is_same_v<T, HostMsg::PopupImage>) {
            emit(ev, event::PopupImage{v.id, std::move(v.png)});
          } else if constexpr (std::is_same_v<T, HostMsg::ShownClosed>) {
            emit(ev, event::ShownClosed{});
          } else if constexpr (std::is_same_v<T, HostMsg::ShownSize>) {
            emit(ev, event::ShownSize{v.width, v.height});
          } else if constexpr (std::is_same_v<T, HostMsg::DeviceScreenRefused>) {
            emit(ev, event::DeviceScreenRefused{std::move(v.reason)});
          } else {
            // Admission answers (Accepted, Rejected, AccessRequired, StillDeciding), errand
            // replies, scratch text and reserved kinds are passed over. Stream sound, clipboard
            // contents and offers, paste answers, downloads and print jobs are taken before
            // this dispatch (they wait for blocking work or for the session's services).
          }
          return std::nullopt;
        },
        m.value);
  }

  void rate_report(const HostMsg::Stats& s) {
    const auto now = p.clock->now();
    const auto bytes = p.cells->video_bytes.exchange(0);
    const auto previous = last_stats;
    last_stats = now;
    if (!previous) return;
    const double secs = std::chrono::duration<double>(now - *previous).count();
    const auto kbps = received_kbps(bytes, secs);
    base::log::info("[rate] host target {} kbps, received {} kbps, rtt {} ms", s.bitrate_kbps, kbps, s.rtt_ms);
    emit(p.events, event::Stats{kbps, s.rtt_ms});
  }

  // Sound the host sends on the stream: recorded (without a capture stamp), written to the
  // analysis tap, then played by the loop's own player at the handle's volume. The player is
  // started once, on the blocking executor; a start that fails is not tried again.
  base::Task<void> stream_sound(proto::AudioPacket packet) {
    if (p.record) p.record->tap_audio(packet, std::nullopt);
    if (p.tap) {
      auto slot = p.tap->lock();
      if (*slot) {
        if (auto ok = (*slot)->push(packet); !ok) {
          base::log::warn("[viewer] analysis sound: {}", ok.error());
          slot->reset();
        }
      }
    }
    if (!player) {
      if (player_failed) co_return;
      auto started = co_await start_stream_player();
      if (!started) {
        base::log::info("[viewer] cannot play host sound: {}", started.error());
        player_failed = true;
        co_return;
      }
      player.emplace(std::move(*started));
    }
    const float v = p.cells->volume.load();
    // NaN never equals itself, so the first packet always sets the volume.
    if (!(v == player_volume)) {
      player->set_volume(v);
      player_volume = v;
    }
    (void)player->push_inner(packet);
  }

  base::Task<base::Result<audio::Player>> start_stream_player() {
    auto start = p.start_player ? p.start_player : std::function<base::Result<audio::Player>()>(&audio::Player::start);
    // A start that throws (logged) fails like one that cannot open the device.
    try {
      auto starting = base::on_blocking(p.blocking, std::move(start), "sound player start");
      co_return co_await std::move(starting);
    } catch (const std::exception& e) {
      co_return base::fail(e.what());
    }
  }
};

base::Task<void> teardown(Loop& l, std::string reason, base::TaskGroup& meter) {
  auto& p = l.p;
  co_await meter.stop();
  if (p.clip) p.clip->teardown();
  {
    auto slot = p.cells->mic.lock();
    p.cells->ended.store(true);
    p.cells->mic_generation.fetch_add(1);
    auto running = std::move(*slot);
    running.reset();
  }
  if (p.sound) p.sound->close();
  p.outbox.reset();
  if (l.downloads) l.downloads->abort_all();
  if (p.transfers) p.transfers->waiters().clear();
  l.player.reset();
  {
    auto done = p.writer_done.recv();
    auto limit = p.clock->sleep(writer_wait);
    (void)co_await (std::move(done) || std::move(limit));
  }
  p.connection.close(0, "bye");
  {
    // The endpoint is idle once the connection has finished closing.
    auto closed = p.connection.closed();
    auto limit = p.clock->sleep(idle_wait);
    (void)co_await (std::move(closed) || std::move(limit));
  }
  p.endpoint.close();
  co_await p.tasks.stop();
  emit(p.events, event::Closed{std::move(reason)});
}

// A print job the host offers: dropped while printing is off or when the job is not
// acceptable; otherwise the gate prints it, asks the user, or refuses it (an event only, the
// host gets no answer).
void offer_print(LoopParts& p, proto::PrintJob job) {
  if (!p.cells->printing.load() || !print::acceptable(job) || !p.transfers) return;
  auto offer = p.cells->print_gate.lock()->offer(std::move(job));
  switch (offer.kind) {
    case print::PrintOffer::Kind::Print:
      p.tasks.spawn(print_job(*p.transfers, p.events, std::move(offer.job), p.blocking), "print job");
      break;
    case print::PrintOffer::Kind::Ask:
      emit(p.events, event::PrintAsk{print_name(offer.job.name)});
      break;
    case print::PrintOffer::Kind::Refused:
      emit(p.events, event::Printed{print_name(offer.job.name), std::move(offer.reason)});
      break;
  }
}

}  // namespace

base::Task<void> session_loop(LoopParts parts) {
  Loop l(std::move(parts));
  auto& p = l.p;
  l.fingerprint = pins::fingerprint(p.host_key);
  if (p.transfers) {
    files::ReceiverIo io;
    io.blocking = p.blocking;
    io.clock = p.clock;
    l.downloads.emplace(*p.transfers, p.downloads_dir, std::move(io));
  }
  // The meter has a group of its own: the teardown ends it first, so no Throughput follows.
  base::TaskGroup meter(co_await asio::this_coro::executor);
  meter.spawn(measure_throughput(p.connection, p.events, *p.clock), "throughput meter");

  std::string reason;
  StreamReader reader{p.stream};
  for (;;) {
    if (p.cells->left.load()) {
      reason = "viewer_left";
      break;
    }
    auto frame = co_await p.receiver.recv(reader);
    if (!frame) {
      reason = p.cells->left.load() ? std::string("viewer_left") : std::string(base::short_code(frame.error()));
      break;
    }
    auto m = HostMsg::decode(*frame);
    if (!m) {
      base::log::debug("{}", proto::session::viewer_skipped_line);
      continue;
    }
    if (auto* f = m->get_if<HostMsg::File>(); f && l.downloads) {
      auto receiving = l.downloads->handle(std::move(f->msg));
      co_await std::move(receiving);
      continue;
    }
    if (auto* a = m->get_if<HostMsg::Audio>()) {
      auto playing = l.stream_sound(std::move(a->packet));
      co_await std::move(playing);
      continue;
    }
    if (auto* j = m->get_if<HostMsg::PrintJob>()) {
      offer_print(p, std::move(j->job));
      continue;
    }
    if (p.clip) {
      auto clipping = p.clip->handle(*m);
      const bool taken = co_await std::move(clipping);
      if (taken) continue;
    }
    if (auto r = l.dispatch(std::move(*m))) {
      reason = std::move(*r);
      break;
    }
  }
  co_await teardown(l, std::move(reason), meter);
}

}  // namespace core::viewer
