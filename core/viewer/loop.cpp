#include "core/viewer/loop.hpp"

#include <algorithm>
#include <limits>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/short_code.hpp"
#include "core/trust/pins.hpp"
#include "core/viewer/print_job.hpp"
#include "core/viewer/rate_log.hpp"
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

using StartPlayer = std::function<base::Result<audio::Player>()>;

// A start of the stream player under way: what it got, once it has ended, and whether the loop
// has gone meanwhile (a player that comes up then is dropped at once).
struct PlayerStart {
  std::optional<base::Result<audio::Player>> result;
  bool closed = false;
};
using SharedPlayerStart = std::shared_ptr<base::Guarded<PlayerStart>>;

// Opens the stream player on the blocking executor and leaves it in `slot` for the loop, which
// plays nothing until it is there. A start that fails is logged here, when it fails.
base::Task<void> open_stream_player(StartPlayer start, asio::any_io_executor blocking, SharedPlayerStart slot) {
  std::optional<base::Result<audio::Player>> got;
  // A start that throws (logged) fails like one that cannot open the device.
  try {
    auto starting = base::on_blocking(std::move(blocking), std::move(start), "sound player start");
    got.emplace(co_await std::move(starting));
  } catch (const std::exception& e) {
    got.emplace(base::fail(e.what()));
  } catch (...) {
    got.emplace(base::fail("sound player start failed"));
  }
  std::optional<base::Error> failed;
  {
    auto s = slot->lock();
    if (!s->closed) {
      if (!*got) failed = got->error();
      s->result = std::exchange(got, std::nullopt);
    }
  }
  if (failed) base::log::info("[viewer] cannot play host sound: {}", *failed);
  // A player that came up after the loop ended goes with `got`, outside the lock.
}

struct Loop {
  Loop(LoopParts parts, asio::any_io_executor ex) : p(std::move(parts)), player_tasks(std::move(ex)) {}

  LoopParts p;
  std::string fingerprint;
  std::optional<base::Clock::Mono> last_stats;
  std::optional<RateLog> rate_log;
  std::optional<Downloads> downloads;
  // The player of stream sound, its start while one is under way, whether starting it has
  // failed, and the volume it plays at. The start runs as a task of the loop's own group.
  std::optional<audio::Player> player;
  SharedPlayerStart player_start;
  bool player_failed = false;
  float player_volume = std::numeric_limits<float>::quiet_NaN();
  base::TaskGroup player_tasks;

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
            // this dispatch (most wait for blocking work or for the session's services).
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
    if (!previous) {
      rate_log.emplace(now);
      return;
    }
    const double secs = std::chrono::duration<double>(now - *previous).count();
    const auto kbps = received_kbps(bytes, secs);
    rate_log->report(now, s.bitrate_kbps, kbps, s.rtt_ms, p.cells->frames_lost.exchange(0));
    emit(p.events, event::Stats{kbps, s.rtt_ms});
  }

  // Sound the host sends on the stream: recorded (without a capture stamp), written to the
  // analysis tap, then played by the loop's own player at the handle's volume. Until that player
  // is up the packets are not played; the loop reads on meanwhile.
  void stream_sound(const proto::AudioPacket& packet) {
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
    if (!player_up()) return;
    const float v = p.cells->volume.load();
    // NaN never equals itself, so the first packet played always sets the volume.
    if (!(v == player_volume)) {
      player->set_volume(v);
      player_volume = v;
    }
    (void)player->push_inner(packet);
  }

  // Whether the stream player is up: takes the player of a start that has ended, or begins the
  // one start of the session when none has been made.
  bool player_up() {
    if (player) return true;
    if (player_failed) return false;
    if (!player_start) {
      player_start = std::make_shared<base::Guarded<PlayerStart>>("player start");
      auto start = p.start_player ? p.start_player : StartPlayer(&audio::Player::start);
      if (!player_tasks.spawn(open_stream_player(std::move(start), p.blocking, player_start), "stream player start"))
        player_failed = true;
      return false;
    }
    std::optional<base::Result<audio::Player>> got;
    {
      auto s = player_start->lock();
      got = std::exchange(s->result, std::nullopt);
    }
    if (!got) return false;
    player_start.reset();
    if (!*got) {
      player_failed = true;  // logged by the start
      return false;
    }
    player.emplace(std::move(**got));
    return true;
  }

  // Drops the player; a start still under way is left to end on its own, and what it opens is
  // dropped there.
  void drop_player() {
    player_tasks.abort();
    std::optional<base::Result<audio::Player>> late;
    if (player_start) {
      auto s = player_start->lock();
      s->closed = true;
      late = std::exchange(s->result, std::nullopt);
    }
    late.reset();
    player.reset();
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
  l.drop_player();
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
  if (p.transfers) p.transfers->fail_unfinished_uploads();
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
  const auto ex = co_await asio::this_coro::executor;
  Loop l(std::move(parts), ex);
  auto& p = l.p;
  l.fingerprint = pins::fingerprint(p.host_key);
  if (p.transfers) {
    files::ReceiverIo io;
    io.blocking = p.blocking;
    io.clock = p.clock;
    l.downloads.emplace(*p.transfers, p.downloads_dir, std::move(io));
  }
  // The meter has a group of its own: the teardown ends it first, so no Throughput follows.
  base::TaskGroup meter(ex);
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
    if (const auto* a = m->get_if<HostMsg::Audio>()) {
      l.stream_sound(a->packet);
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
