#include "app/viewer/connect_commands.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/ai/frames.hpp"
#include "app/shell/app.hpp"
#include "app/viewer/connect_report.hpp"
#include "app/viewer/cooldown.hpp"
#include "app/viewer/pump.hpp"
#include "app/viewer/recent_commands.hpp"
#include "app/sound/tones.hpp"
#include "app/viewer/video_relay.hpp"
#include "base/log.hpp"
#include "base/short_code.hpp"
#include "core/services/desktop/device_name.hpp"
#include "proto/id.hpp"
#include "proto/session_json.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;
using core::viewer::ViewerHandle;

namespace {

// Takes the session out of `slot`, if any.
std::optional<ViewerHandle> take_viewer(std::optional<ViewerHandle>& slot) {
  std::optional<ViewerHandle> out;
  if (slot) {
    out.emplace(std::move(*slot));
    slot.reset();
  }
  return out;
}

// Raises the cancel watch to `m` when it is lower, waking its watchers.
void raise_generation(AppState& state, std::uint64_t m) {
  if (state.connect_generation.value() < m) {
    state.connect_generation.modify([m](std::uint64_t& g) { g = std::max(g, m); });
  }
}

// Completes once attempt `n` is cancelled (or the watch closes).
base::Task<> until_cancelled(AppState& state, std::uint64_t n) {
  for (;;) {
    const auto [value, version] = state.connect_generation.get();
    if (value >= n) co_return;
    auto next = state.connect_generation.changed(version);
    auto changed = co_await std::move(next);
    if (!changed) co_return;
  }
}

// Starts the relay and pump of session `n` with host `host_id`; the session's end of its road is
// returned.
VideoRoad start_relay_and_pump(shell::Application& app, const std::shared_ptr<AppState>& state,
                               asio::any_io_executor ex, std::uint64_t n, std::uint32_t token, shell::Channel page,
                               std::uint64_t host_id, std::shared_ptr<SessionCounts> counts,
                               std::optional<std::string> remember_password) {
  VideoRoad road = open_video_road(*state, ex, n, token);
  ViewerPumpStart pump{&app,    state,   std::move(page), road.pump_events, road.pump, std::move(counts),
                       host_id, n,       token,           std::move(remember_password)};
  (void)state->viewer_tasks.spawn(ex, run_viewer_pump(std::move(pump)), "viewer event pump");
  return road;
}

// The real connection, over the program's server context.
base::Task<base::Result<ViewerHandle>> connect_for_real(AppState& state, core::viewer::EventSender events,
                                                         core::viewer::ConnectOptions options) {
  core::viewer::ConnectSeams seams;
  const auto ex = co_await asio::this_coro::executor;
  if (state.executors.blocking == nullptr) co_return base::fail("no blocking pool");
  seams.session.executors = {ex, state.executors.blocking->get_executor()};
  seams.open_direct = core::viewer::route_open(state.server.timings);
  auto connect = core::viewer::connect(std::move(events), std::move(options), std::move(seams));
  co_return co_await std::move(connect);
}

// Stops the attempt's dial tone however the connection ends, also when the task is dropped.
struct ToneGuard {
  AppState* state;
  std::uint64_t n;
  bool armed = true;
  ToneGuard(AppState* s, std::uint64_t attempt) : state(s), n(attempt) {}
  ToneGuard(const ToneGuard&) = delete;
  ToneGuard& operator=(const ToneGuard&) = delete;
  ~ToneGuard() {
    if (armed) stop_busy(*state, n);
  }
  // The connection has settled: the dial tone is stopped, and a busy tone may follow.
  void settle() {
    stop_busy(*state, n);
    armed = false;
  }
};

struct ConnectArgs {
  std::string id;
  std::optional<std::string> password;
  bool remember = false;
  proto::StreamSettings settings;
  // The host sizes the picture to the screens ("source"): the page's answer, which also
  // decides it for every later change of the stream.
  bool auto_size = false;
  shell::Channel events;
  std::uint32_t video_token = 0;
  bool grant = false;
  bool program = false;
};

base::Result<ConnectArgs> read_connect_args(const Args& a) {
  TL_TAKE(id, a.get<std::string>("id"));
  TL_TAKE(password, a.optional<std::string>("password"));
  TL_TAKE(remember, a.get<bool>("remember"));
  TL_TAKE(settings, a.read<proto::StreamSettings>("settings", false, [](const nlohmann::json& v) {
    return proto::json_form::read_stream_settings(v);
  }));
  TL_TAKE(auto_size, a.optional<bool>("autoSize"));
  TL_TAKE(events, a.channel("events"));
  TL_TAKE(token, a.get<std::uint32_t>("videoToken"));
  TL_TAKE(grant, a.optional<bool>("grant"));
  TL_TAKE(program, a.optional<bool>("program"));
  return ConnectArgs{std::move(id), std::move(password), remember, settings, auto_size.value_or(false),
                     std::move(events), token, grant.value_or(false), program.value_or(false)};
}

base::Task<Answer> viewer_connect(Args a) {
  TL_CO_TAKE(st, a.state());
  const std::shared_ptr<AppState> keep = st;
  AppState& state = *keep;
  TL_CO_TAKE(args, read_connect_args(a));
  auto& app = a.handle();

  // Screened: nothing changes on a refusal.
  const auto id = proto::id::parse_id(args.id);
  if (!id) co_return base::fail("invalid_id");
  if (!args.grant && state.cooldown.lock()->seconds_left(state.clock->now()) != 0) co_return base::fail("cooldown");

  // Installed: the running session closes, this attempt takes its number and cancels the earlier ones.
  {
    std::optional<ViewerHandle> running = take_viewer(*state.viewer.lock());
    if (running) state.retire_viewer(std::move(*running));
  }
  auto counts = std::make_shared<SessionCounts>();
  *state.session_counts.lock() = counts;
  std::uint64_t n = 0;
  std::optional<ViewerHandle> previous;
  std::optional<VideoOut> previous_out;
  {
    auto viewer = state.viewer.lock();
    if (*viewer) {
      previous.emplace(std::move(**viewer));
      viewer->reset();
    }
    n = state.next_attempt();
    raise_generation(state, n - 1);
    stop_busy(state, n - 1);
    auto out = state.video_out.lock();
    previous_out = std::exchange(*out, VideoOut{args.video_token, n});
  }
  {
    const std::int64_t wall = ai::wall_seconds(*state.clock);
    const auto now = state.clock->now();
    state.ai_frames.lock()->session_started(*id, n, wall, now);
  }
  previous_out.reset();
  if (previous) state.retire_viewer(std::move(*previous));

  // Prepared.
  const ViewerDefaults defaults = state.settings.lock()->viewer;
  std::optional<std::string> password;
  bool saved_password = false;
  if (args.password && !args.password->empty()) {
    password = args.password;
  } else if (args.remember) {
    auto recent = state.recent.lock();
    const auto it = std::ranges::find_if(*recent, [&](const RecentDevice& d) { return d.id == *id; });
    if (it != recent->end() && it->password) {
      password = it->password;
      saved_password = true;
    }
  }
  // A typed password with "remember" is for the event pump to keep once the host accepts it. An
  // empty one counts as none typed: keeping it would replace the saved password just used, or
  // be sent next time as a password the host refuses.
  std::optional<std::string> remember_password;
  if (args.remember && args.password && !args.password->empty()) remember_password = args.password;

  const auto ex = co_await asio::this_coro::executor;
  VideoRoad road = start_relay_and_pump(app, keep, ex, n, args.video_token, args.events, *id, counts,
                                        std::move(remember_password));
  core::viewer::EventSender session_events = road.session_events;

  auto trace = std::make_shared<core::route::diag::ConnectTrace>(*state.clock);
  base::Channel<std::string> chat;
  {
    std::optional<std::pair<std::uint32_t, base::Channel<std::string>>> earlier(std::pair{args.video_token, chat});
    std::swap(*state.viewer_chat.lock(), earlier);
    if (earlier) earlier->second.close();
  }

  core::viewer::ConnectOptions options;
  options.password = password;
  if (state.ticket_source) options.tickets = state.ticket_source(*id);
  options.server = state.server.rendezvous;
  options.name = own_device_name(state);
  options.host_id = *id;
  options.pins = &state.pins;
  options.frame_gate = road.video_backlog;
  options.trace = trace.get();
  options.chat = chat;
  options.identity = &state.identity;
  options.stream = args.settings;
  options.host_audio = defaults.host_audio;
  options.show_cursor = defaults.show_cursor;
  options.auto_fps = defaults.auto_fps;
  options.auto_size = args.auto_size;
  options.record = state.recordings.recorder;
  {
    // Held until the page knows the recording policy lets the session run.
    auto account = state.account.lock();
    options.hold = account->token.has_value() || account->recording_policy.has_value();
  }
  state.viewer_hold = options.hold;

  // The dial tone, and when the answer may come at the earliest.
  bool call_sounds = false;
  bool dial_tones = false;
  {
    auto s = state.settings.lock();
    call_sounds = s->call_sounds;
    dial_tones = s->dial_tones;
  }
  const bool dial = call_sounds && !args.grant;
  const std::string digits = dial_tones ? dial_digits(*id) : std::string();
  const float dial_seconds = static_cast<float>(digits.size()) * 0.15f + 0.08f + 0.25f;
  const auto dial_deadline =
      state.clock->now() + std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<float>(dial_seconds));
  const auto [tone, volume] = sound_choice(state, false);
  ToneGuard guard{&state, n};
  if (dial && !args.program) {
    start_busy(state, n, [&state, &digits, tone = tone, volume = volume] { return state.audio.dial(digits, tone, volume); });
  }

  // Connecting: cancellation wins when both are ready.
  using namespace asio::experimental::awaitable_operators;
  std::optional<base::Result<ViewerHandle>> outcome;
  {
    auto cancel = until_cancelled(state, n);
    auto connect = state.viewer_core ? state.viewer_core(session_events, std::move(options))
                                     : connect_for_real(state, session_events, std::move(options));
    auto race = std::move(cancel) || std::move(connect);
    auto got = co_await std::move(race);
    if (got.index() == 1) {
      auto result = std::move(std::get<1>(got));
      if (!state.attempt_cancelled(n)) {
        outcome.emplace(std::move(result));
      } else if (result) {
        state.retire_viewer(std::move(*result));
      }
    }
  }
  if (outcome && !*outcome && dial) {
    auto cancel = until_cancelled(state, n);
    auto wait = state.clock->sleep_until(dial_deadline);
    auto race = std::move(cancel) || std::move(wait);
    auto got = co_await std::move(race);
    if (got.index() == 0 || state.attempt_cancelled(n)) outcome.reset();
  }
  guard.settle();

  if (!outcome) {
    session_events.close();
    clear_viewer_chat(state, args.video_token);
    co_return base::fail("cancelled");
  }
  if (!*outcome) {
    session_events.close();
    clear_viewer_chat(state, args.video_token);
    const std::string code(base::short_code(outcome->error()));
    send_connect_report(app, state, ex, *trace, code);
    if (cooldown::counts_for(code, args.grant)) state.cooldown.lock()->failed(state.clock->now());
    if (dial) {
      start_busy(state, n, [&state] {
        const auto [busy_tone, busy_volume] = sound_choice(state, false);
        (void)busy_tone;
        return state.audio.play(core::audio::Tone::Busy, std::make_shared<std::atomic<bool>>(false), false,
                                busy_volume);
      });
    }
    if (code == "wrong_password" && saved_password) {
      (void)set_recent_password(app, state, *id, std::nullopt);
      co_return base::fail("saved_password_wrong");
    }
    co_return base::fail(code);
  }

  // Connected: kept only while this is still the current attempt.
  std::optional<ViewerHandle> handle(std::move(**outcome));
  const bool relayed = handle->relayed();
  {
    auto recordings = state.recordings.registry.lock();
    auto viewer = state.viewer.lock();
    if (state.connect_attempt.load() == n) {
      // A recording already open shows the host its badge from the start.
      if (recordings->current) handle->set_recording(true);
      // The hold wanted now, which the page may have changed while the attempt ran.
      handle->cells()->held.store(state.viewer_hold.load());
      viewer->emplace(std::move(*handle));
      handle.reset();
    }
  }
  if (handle) {
    state.retire_viewer(std::move(*handle));
    co_return base::fail("cancelled");
  }
  // The first picture shown, or the session's end, sends its report.
  *state.connect_trace.lock() = std::pair{n, trace};
  state.cooldown.lock()->reset();
  if (!args.program) session_sound(state, core::audio::Tone::Connected);
  co_return relayed;
}

Answer viewer_cancel_connect(Args& a) {
  TL_TAKE(state, a.state());
  (void)state->cancel_connect();
  return nullptr;
}

Answer viewer_abandon(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(token, a.get<std::uint32_t>("token"));
  AppState& state = *st;
  std::optional<ViewerHandle> taken;
  std::optional<VideoOut> out_taken;
  {
    auto viewer = state.viewer.lock();
    auto out = state.video_out.lock();
    if (!*out || (*out)->token != token) return nullptr;
    (void)state.cancel_connect();
    if (*viewer) {
      taken.emplace(std::move(**viewer));
      viewer->reset();
    }
    out_taken = std::exchange(*out, std::nullopt);
  }
  out_taken.reset();
  if (taken) state.retire_viewer(std::move(*taken));
  return nullptr;
}

Answer viewer_cooldown(Args& a) {
  TL_TAKE(state, a.state());
  const auto now = state->clock->now();
  return state->cooldown.lock()->seconds_left(now);
}

constexpr dispatch::Command connect_rows[] = {
    dispatch::async("viewer_connect", viewer_connect),
    dispatch::sync("viewer_cancel_connect", viewer_cancel_connect),
    dispatch::sync("viewer_abandon", viewer_abandon),
    dispatch::sync("viewer_cooldown", viewer_cooldown),
};

}  // namespace

void clear_viewer_chat(AppState& state, std::uint32_t token) {
  std::optional<std::pair<std::uint32_t, base::Channel<std::string>>> gone;
  {
    auto slot = state.viewer_chat.lock();
    if (*slot && (*slot)->first == token) std::swap(gone, *slot);
  }
  if (gone) gone->second.close();
}

std::string own_device_name(const AppState& state) {
  return core::device_name::own_from(state.machine_info, core::device_name::system_host_name());
}

std::string dial_digits(std::uint64_t id) { return std::to_string(id); }

std::span<const dispatch::Command> connect_commands() { return connect_rows; }

}  // namespace app
