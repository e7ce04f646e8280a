#include "app/recording/commands.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/recording/files.hpp"
#include "app/shell/app.hpp"
#include "app/viewer/viewer_history.hpp"
#include "base/asio.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "core/services/files/files.hpp"
#include "proto/session_json.hpp"

namespace app::recording {

namespace fs = std::filesystem;
using dispatch::Answer;
using dispatch::Args;
using Mono = base::Clock::Mono;

base::Result<Opening> read_opening(const nlohmann::json& v) {
  Opening o;
  auto field = [&o](std::string_view key, const nlohmann::json& x) -> base::Status {
    if (key == "at") {
      auto at = proto::json_form::read_scalar<std::uint64_t>(x);
      if (!at) return base::fail(base::Error(at.error()).context("at"));
      o.at = *at;
    } else if (key == "account") {
      if (x.is_null()) return {};
      if (!x.is_string()) return base::fail("invalid type for `account`: expected a string or null");
      o.account = x.get<std::string>();
    } else if (key == "team") {
      if (x.is_null()) return {};
      auto team = proto::json_form::read_scalar<std::int64_t>(x);
      if (!team) return base::fail(base::Error(team.error()).context("team"));
      o.team = *team;
    }
    return {};
  };
  if (v.is_object()) {
    for (const auto& [key, x] : v.items())
      if (auto r = field(key, x); !r) return base::fail(std::move(r.error()));
    return o;
  }
  if (v.is_array()) {
    static constexpr std::string_view order[] = {"at", "account", "team"};
    if (v.size() > 3) return base::failf("invalid length {}, expected at most 3 values", v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto r = field(order[i], v[i]); !r) return base::fail(std::move(r.error()));
    return o;
  }
  return base::fail("invalid type: expected an object or an array");
}

void recording_badge(AppState& state, bool on) {
  auto viewer = state.viewer.lock();
  if (*viewer) (*viewer)->set_recording(on);
}

void forget_recording(AppState& state, const std::string& id) { state.recording_meta.lock()->erase(id); }

namespace {

std::string path_text(const fs::path& p) { return core::files::lossy_utf8(p.native()); }

// Sleeps on `clock` until `t`; false when a stop was asked for first.
bool sleep_until(base::Clock& clock, Mono t, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (clock.now() >= t) return true;
  asio::io_context ctx;
  base::TaskGroup sleeping(ctx.get_executor());
  (void)sleeping.spawn(clock.sleep_until(t), "[recording] deadline");
  std::stop_callback wake(stop, [&ctx] { ctx.stop(); });
  ctx.run();
  return !stop.stop_requested();
}

// The open recording `id` once its deadline is not later than `now`: taken out, the badge off.
std::optional<Closed> expire(AppState& state, Registry& reg, const std::string& id, Mono now) {
  if (!reg.holds(id) || reg.current->rec.deadline > now) return std::nullopt;
  auto closed = reg.take();
  recording_badge(state, false);
  return closed;
}

// Deletes an expired recording that never received data; tells the pages when it stays.
void finish_closed_recording(shell::Application& app, const FileOps& ops, Closed c) {
  if (!remove_unconfirmed_recording(std::move(c.out), c.path, ops))
    app.emit(std::string(cleanup_failed_event), path_text(c.path));
}

void watch_recording(shell::Application& app, AppState& state, const std::string& id, const std::stop_token& stop) {
  auto& rs = state.recordings;
  std::optional<Closed> expired;
  for (;;) {
    std::optional<Mono> deadline;
    {
      auto reg = rs.registry.lock();
      expired = expire(state, *reg, id, state.clock->now());
      if (!expired && reg->holds(id)) deadline = reg->current->rec.deadline;
    }
    if (expired) break;
    if (!deadline) return;  // stopped, cancelled or replaced
    if (!sleep_until(*state.clock, *deadline, stop)) return;
  }
  const bool writing = expired->state == RecordingState::Writing;
  if (writing)
    base::log::warn("[viewer] recording {} got no chunk in time: closed and kept", id);
  else
    base::log::warn("[viewer] recording {} got no confirm or video in time: closed", id);
  if (writing || file_has_bytes(*expired->out))
    (void)close_as_incomplete(std::move(expired->out), expired->path, rs.files);
  else
    finish_closed_recording(app, rs.files, std::move(*expired));
  forget_recording(state, id);
}

void retire_recording(AppState& state, const std::string& id, Closed old) {
  auto& rs = state.recordings;
  if (old.state == RecordingState::Writing || file_has_bytes(*old.out))
    (void)close_as_incomplete(std::move(old.out), old.path, rs.files);
  else
    (void)remove_unconfirmed_recording(std::move(old.out), old.path, rs.files);
  forget_recording(state, id);
}

std::uint64_t peer_of(std::string_view digits) {
  std::uint64_t n = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

Answer start(shell::Application& app, AppState& state, const std::string& id, const std::string& ext,
             const std::string& partner, const std::optional<Opening>& opening) {
  auto& rs = state.recordings;
  const std::string extension = ext == "mp4" ? "mp4" : "webm";
  std::string digits;
  std::ranges::copy_if(partner, std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
  const std::time_t now_wall = std::chrono::system_clock::to_time_t(state.clock->wall());
  const std::tm local = rs.local_time(now_wall);
  char date[64];
  if (std::strftime(date, sizeof date, "%Y-%m-%d %H.%M.%S", &local) == 0) return base::fail("unknown");

  const fs::path folder = core::files::downloads_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(ec);
  const auto name = digits.empty() ? fmt::format("Tessaline {}.{}", date, extension)
                                   : fmt::format("Tessaline {} {}.{}", digits, date, extension);
  const auto path = core::files::unique_path(folder, name);
  if (!path) return base::fail("unknown");

  std::optional<std::pair<std::string, Closed>> replaced;
  {
    auto reg = rs.registry.lock();
    if (auto it = std::ranges::find(reg->cancelled, id); it != reg->cancelled.end()) {
      reg->cancelled.erase(it);
      return nullptr;
    }
    auto file = core::rec::FileSink::create(path->string());
    if (!file) return base::fail(std::move(file.error()));
    if (reg->current) {
      std::string old = reg->current->id;
      replaced.emplace(std::move(old), reg->take());
    }
    reg->current = CurrentRecording{
        id, OpenRecording{RecordingState::Opened, state.clock->now() + open_window, std::move(*file), *path, false}};
    recording_badge(state, true);
  }
  outgoing_event(app, "recording", nlohmann::json{{"on", true}});

  {
    const auto started = static_cast<std::uint64_t>(std::max<std::int64_t>(0, state.clock->unix_seconds()));
    RecordingMeta meta;
    meta.team = opening ? opening->team : std::nullopt;
    meta.path = *path;
    meta.peer_id = peer_of(digits);
    meta.started = started;
    meta.opened = opening ? std::min(opening->at, started) : 0;
    auto metas = state.recording_meta.lock();
    {
      auto account = state.account.lock();
      meta.account = account->email;
      meta.upload = account->recording_upload && account->token.has_value() && opening && opening->account &&
                    account->email && *opening->account == *account->email && opening->team.has_value();
    }
    (*metas)[id] = std::move(meta);
  }

  if (replaced) {
    auto shared = std::make_shared<std::pair<std::string, Closed>>(std::move(*replaced));
    rs.closers.spawn("recording retire", [&state, shared](std::stop_token) {
      retire_recording(state, shared->first, std::move(shared->second));
    });
  }
  rs.closers.spawn("recording watch",
                   [&app, &state, id](std::stop_token stop) { watch_recording(app, state, id, stop); });
  return path_text(*path);
}

Answer recording_start(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(id, a.get<std::string>("id"));
  TL_TAKE(ext, a.get<std::string>("ext"));
  TL_TAKE(partner, a.get<std::string>("partner"));
  TL_TAKE(opening, a.optional<Opening>("opening"));
  return start(a.handle(), *state, id, ext, partner, opening);
}

Answer recording_confirm(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(id, a.get<std::string>("id"));
  auto& rs = state->recordings;
  std::optional<Closed> late;
  {
    auto reg = rs.registry.lock();
    const Mono now = state->clock->now();
    if (!reg->holds(id)) return base::fail("unknown");
    late = expire(*state, *reg, id, now);
    if (!late) {
      auto& rec = reg->current->rec;
      if (rec.state == RecordingState::Opened) {
        rec.state = RecordingState::Confirmed;
        rec.deadline = now + open_window;
      }
      return nullptr;
    }
  }
  (void)remove_unconfirmed_recording(std::move(late->out), late->path, rs.files);
  forget_recording(*state, id);
  return base::fail("unknown");
}

bool header_text(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

Answer recording_chunk(Args& a) {
  TL_TAKE(state, a.state());
  const auto id = a.header("x-recording");
  if (!a.call().is_raw() || !id || !header_text(*id)) return base::fail("unknown");
  auto reg = state->recordings.registry.lock();
  const Mono now = state->clock->now();
  auto* rec = reg->live(*id, now);
  if (!rec || rec->state == RecordingState::Opened) return base::fail("unknown");
  const auto body = a.body();
  if (auto written = rec->out->write(body); !written) {
    rec->failed = true;
    return base::fail(std::move(written.error()));
  }
  if (!body.empty() || rec->state == RecordingState::Writing) {
    rec->state = RecordingState::Writing;
    rec->deadline = now + data_window;
  }
  return nullptr;
}

Answer recording_alive(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(id, a.get<std::string>("id"));
  auto reg = state->recordings.registry.lock();
  const Mono now = state->clock->now();
  auto* rec = reg->live(id, now);
  if (!rec) return base::fail("recording_closed");
  if (rec->state == RecordingState::Writing) rec->deadline = now + data_window;
  return nullptr;
}

Answer recording_cancel(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(id, a.get<std::string>("id"));
  auto& rs = state->recordings;
  std::optional<Closed> dropped;
  {
    auto reg = rs.registry.lock();
    if (reg->holds(id)) {
      dropped = reg->take();
      recording_badge(*state, false);
    } else if (std::ranges::find(reg->cancelled, id) == reg->cancelled.end()) {
      if (reg->cancelled.size() >= cancelled_kept) reg->cancelled.pop_front();
      reg->cancelled.push_back(id);
    }
  }
  if (dropped) {
    (void)remove_unconfirmed_recording(std::move(dropped->out), dropped->path, rs.files);
    forget_recording(*state, id);
  }
  return nullptr;
}

// The recorder's output for one recording: the registry's open file, while it is open.
class StreamSink final : public core::rec::Sink {
public:
  StreamSink(std::weak_ptr<AppState> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}

  base::Status write(std::span<const std::uint8_t> bytes) override {
    return with_file([&](core::rec::FileSink& f) { return f.write(bytes); });
  }
  base::Status patch(std::uint64_t position, std::span<const std::uint8_t> bytes) override {
    return with_file([&](core::rec::FileSink& f) { return f.patch(position, bytes); });
  }

private:
  template <typename F>
  base::Status with_file(F&& op) {
    auto state = state_.lock();
    if (!state) return base::fail("recording closed");
    auto reg = state->recordings.registry.lock();
    const Mono now = state->clock->now();
    auto* rec = reg->live(id_, now);
    if (!rec || rec->state == RecordingState::Opened) return base::fail("recording closed");
    if (auto done = op(*rec->out); !done) {
      rec->failed = true;
      return done;
    }
    rec->state = RecordingState::Writing;
    rec->deadline = now + data_window;
    return {};
  }

  std::weak_ptr<AppState> state_;
  std::string id_;
};

void ask_keyframe(AppState& state) {
  auto viewer = state.viewer.lock();
  if (*viewer) (*viewer)->send(proto::ViewerMsg{proto::ViewerMsg::RequestKeyframe{}});
}

Answer recording_stream(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(id, a.get<std::string>("id"));
  auto* app = &a.handle();
  state->recordings.recorder->start(std::make_unique<StreamSink>(state, id),
                                    [app, id] { app->emit(std::string(split_event), id); });
  ask_keyframe(*state);
  return nullptr;
}

Answer recording_stream_pause(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(paused, a.get<bool>("paused"));
  state->recordings.recorder->set_paused(paused);
  if (!paused) ask_keyframe(*state);
  return nullptr;
}

// Flushes and keeps the file as incomplete: "recording_incomplete" whether or not a copy was made.
base::Result<Stopped> kept_incomplete(AppState& state, Closed& c) {
  (void)close_as_incomplete(std::move(c.out), c.path, state.recordings.files);
  return base::fail("recording_incomplete");
}

// Stops the recorder, which finishes its stream into the open recording, then the recording,
// on the blocking pool.
base::Task<base::Result<Stopped>> stop_on_blocking(std::shared_ptr<AppState> state, std::string id, bool incomplete) {
  auto pool = state->blocking();
  return base::on_blocking(
      std::move(pool), [state = std::move(state), id = std::move(id), incomplete] {
        bool marked = incomplete;
        if (auto finished = state->recordings.recorder->stop(); finished && !*finished) {
          base::log::warn("[viewer] recording {} not finished: {}", id, finished->error().message());
          marked = true;
        }
        return stop_recording(*state, id, marked);
      },
      "recording stop");
}

base::Task<Answer> recording_stop(Args a) {
  TL_CO_TAKE(state, a.state());
  TL_CO_TAKE(id, a.get<std::string>("id"));
  TL_CO_TAKE(incomplete, a.optional<bool>("incomplete"));
  auto& app = a.handle();
  outgoing_event(app, "recording", nlohmann::json{{"on", false}});
  auto stopping = stop_on_blocking(state, id, incomplete.value_or(false));
  auto outcome = co_await std::move(stopping);
  if (!outcome) {
    forget_recording(*state, id);
    co_return base::fail(std::move(outcome.error()));
  }
  if (std::holds_alternative<Missing>(*outcome)) co_return base::fail("recording_closed");
  if (std::holds_alternative<Discarded>(*outcome)) {
    forget_recording(*state, id);
    co_return false;
  }
  const auto size = std::get<Saved>(*outcome).size;
  auto& rs = state->recordings;
  if (!rs.queue_upload) {
    forget_recording(*state, id);
  } else {
    rs.closers.spawn("recording upload", [hand_off = rs.queue_upload, &app, id, size](std::stop_token) {
      hand_off(app, id, size);
    });
  }
  co_return true;
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("recording_start", recording_start),
    dispatch::sync("recording_confirm", recording_confirm),
    dispatch::sync("recording_chunk", recording_chunk),
    dispatch::sync("recording_alive", recording_alive),
    dispatch::sync("recording_cancel", recording_cancel),
    dispatch::sync("recording_stream", recording_stream),
    dispatch::sync("recording_stream_pause", recording_stream_pause),
    dispatch::async("recording_stop", recording_stop),
};

}  // namespace

base::Result<Stopped> stop_recording(AppState& state, const std::string& id, bool incomplete) {
  Closed c;
  {
    auto reg = state.recordings.registry.lock();
    if (!reg->holds(id)) return Missing{};
    if (incomplete) reg->current->rec.failed = true;
    c = reg->take();
    recording_badge(state, false);
  }
  const auto size = c.out->size();
  const bool empty = !size || *size == 0;
  if (c.state != RecordingState::Writing) {
    if (empty || !c.failed) {
      auto removed = remove_unconfirmed_recording(std::move(c.out), c.path, state.recordings.files);
      if (!removed) return base::fail(std::move(removed.error()));
      return Discarded{};
    }
    return kept_incomplete(state, c);
  }
  if (c.failed) return kept_incomplete(state, c);
  if (auto synced = c.out->sync(); !synced) return base::fail(std::move(synced.error()));
  auto final_size = c.out->size();
  if (!final_size) return base::fail(std::move(final_size.error()));
  c.out.reset();
  return Saved{*final_size};
}

std::span<const dispatch::Command> recording_commands() { return rows; }

}  // namespace app::recording
