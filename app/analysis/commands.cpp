#include "app/analysis/commands.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/account/store.hpp"
#include "app/analysis/files.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"

namespace app::analysis {

namespace fs = std::filesystem;
using dispatch::Answer;
using dispatch::Args;

nlohmann::ordered_json Status::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["peerId"] = peer_id;
  j["state"] = state;
  j["id"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
  j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  j["started"] = started;
  j["ended"] = ended;
  j["kind"] = kind;
  return j;
}

std::optional<std::uint64_t> parse_peer_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character begins at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

void analysis_told(shell::Application& app, const Status& status) {
  if (auto state = state_of(app)) (*state->analyses.lock()).statuses[status.peer_id] = status;
  app.emit(analysis_event, nlohmann::json::parse(status.json().dump()));
}

namespace {

std::int64_t wall_now(const AppState& state) {
  const auto s = state.clock->unix_seconds();
  return s < 0 ? 0 : s;
}

std::uint32_t min_minutes(AppState& state) { return state.settings.lock()->viewer.analysis_min_minutes; }

// Takes the finished sound out of a capture's tap slot, leaving none: the session's sound player
// stops feeding it.
std::optional<core::audio::WavTap> take_tap(const TapSlot& slot) {
  std::optional<core::audio::WavTap> out;
  if (!slot) return out;
  auto tap = slot->lock();
  if (*tap) out.emplace(std::move(**tap));
  tap->reset();
  return out;
}

base::Status send_steps_failed(const base::Error& e) { return base::fail(account::code_of(e)); }

}  // namespace

base::Task<> send_capture(shell::Application& app, Status status, fs::path video_path, fs::path wav_path,
                          bool has_audio, std::string peer_name, std::string lang) {
  auto state = state_of(app);
  std::optional<std::int64_t> id;
  base::Status outcome;
  if (!state) {
    outcome = base::fail("signed_out");
  } else if (auto token = account::account_token(*state); !token) {
    outcome = base::fail(std::move(token.error()));
  } else {
    auto& client = *state->client;
    nlohmann::json body = {{"ended", status.ended},         {"kind", status.kind},         {"lang", lang},
                           {"peerId", status.peer_id},      {"peerName", peer_name},       {"started", status.started}};
    auto created = co_await client.ai(*token, "POST", "/v1/ai/analyses", std::move(body));
    if (!created) {
      outcome = send_steps_failed(created.error());
    } else {
      const auto it = created->is_object() ? created->find("id") : created->end();
      const bool fits = it != created->end() && it->is_number_integer() &&
                        !(it->is_number_unsigned() &&
                          it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()));
      if (!fits) outcome = base::fail("server_error");
      else id = it->get<std::int64_t>();
    }
    if (id) {
      auto sent = co_await client.ai_upload(*token, *id, "video", video_path);
      if (sent && has_audio) sent = co_await client.ai_upload(*token, *id, "audio", wav_path);
      if (sent) sent = co_await client.ai(*token, "POST", fmt::format("/v1/ai/analyses/{}/run", *id), std::nullopt);
      if (!sent) outcome = send_steps_failed(sent.error());
    }
  }
  remove(video_path, wav_path);
  if (outcome) {
    status.state = "running";
    status.id = id;
    status.error.reset();
  } else {
    const auto text = outcome.error().message();
    base::log::warn("[analysis] not sent: {}", text);
    if (id && state) {
      if (auto token = account::account_token(*state))
        (void)co_await state->client->ai(*token, "DELETE", fmt::format("/v1/ai/analyses/{}", *id), std::nullopt);
    }
    status.state = "failed";
    status.id.reset();
    status.error = text;
  }
  analysis_told(app, status);
}

void fix_history(history::List& list, std::uint64_t peer, std::int64_t started, std::int64_t ended) {
  if (started < 0 || ended < 0) return;
  const auto start = static_cast<std::uint64_t>(started);
  const auto end = static_cast<std::uint64_t>(ended);
  for (auto& e : list) {
    if (e.direction != history::Direction::outgoing || e.peer_id != peer || e.end_reason != "app_closed") continue;
    if (e.started > start || start - e.started > 120) continue;
    if (!e.ended || *e.ended < end) e.ended = end;
    return;
  }
}

base::Task<> send_leftovers(shell::Application& app) {
  auto state = state_of(app);
  if (!state) co_return;
  const auto minimum = min_minutes(*state);
  std::vector<Leftover> list = std::exchange(*state->leftovers.lock(), {});
  if (list.empty()) co_return;
  struct Ready {
    Leftover leftover;
    bool has_audio = false;
  };
  auto checking = base::try_blocking(
      asio::any_io_executor(),
      [list = std::move(list), minimum] {
        std::vector<Ready> ready;
        for (const auto& l : list) {
          const auto length = l.ended - l.meta.started;
          if (length < 10 || length < std::int64_t(minimum) * 60) {
            remove(l.video_path, l.wav_path);
            continue;
          }
          const auto seconds = fix_wav(l.wav_path);
          ready.push_back(Ready{l, seconds && *seconds >= 1});
        }
        return ready;
      },
      "analysis leftovers");
  auto ready = co_await std::move(checking);
  if (!ready) co_return;
  for (auto& r : *ready) {
    const auto& l = r.leftover;
    base::log::info("[analysis] sending one left from an earlier run: {} s", l.ended - l.meta.started);
    Status status{l.meta.peer_id, "uploading", std::nullopt, std::nullopt, l.meta.started, l.ended, l.meta.kind};
    analysis_told(app, status);
    history_change(app, [&](history::List& h) { fix_history(h, l.meta.peer_id, l.meta.started, l.ended); });
    co_await send_capture(app, std::move(status), l.video_path, l.wav_path, r.has_audio, l.meta.peer_name, l.meta.lang);
  }
}

namespace {

Answer analysis_start(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(kind, a.get<std::string>("kind"));
  TL_TAKE(peer_text, a.get<std::string>("peerId"));
  TL_TAKE(peer_name, a.get<std::string>("peerName"));
  TL_TAKE(lang, a.get<std::string>("lang"));
  if (!valid_kind(kind)) return base::fail("invalid_kind");
  if (auto token = account::account_token(*st); !token) return base::fail(std::move(token.error()));
  const auto peer = parse_peer_id(peer_text);
  if (!peer) return base::fail("invalid_id");
  const auto started = wall_now(*st);
  std::error_code ec;
  fs::create_directories(st->analysis_dir, ec);
  if (ec) return base::fail(base::Error(ec));
  auto [video_path, wav_path] = paths(st->analysis_dir, started);
  auto video = create_private(video_path);
  if (!video) return base::fail(std::move(video.error()));
  Capture capture{std::move(kind), *peer, first_chars(peer_name, 64), first_chars(lang, 16), started,
                  video_path, wav_path, std::move(*video), 0, nullptr};
  if (auto meta = write_meta(meta_path(video_path),
                             Meta{capture.kind, capture.peer_id, capture.peer_name, capture.started, capture.lang});
      !meta)
    base::log::warn("[analysis] no meta: {}", meta.error());
  {
    auto viewer = st->viewer.lock();
    if (!*viewer) {
      fs::remove(video_path, ec);
      return base::fail("no_session");
    }
    if (auto tap = (*viewer)->start_audio_tap(wav_path); !tap)
      base::log::warn("[analysis] no sound: {}", tap.error());
    else
      capture.tap = (*viewer)->audio_tap();
  }
  std::optional<Capture> replaced;
  {
    auto analyses = st->analyses.lock();
    replaced = std::exchange(analyses->capture, std::move(capture));
  }
  if (replaced) {
    replaced->video.reset();
    remove(replaced->video_path, replaced->wav_path);
  }
  if (auto viewer = st->viewer.lock(); *viewer) (*viewer)->set_ai_analysis(true);
  return nullptr;
}

Answer analysis_chunk(Args& a) {
  TL_TAKE(st, a.state());
  if (!a.call().is_raw()) return base::fail("unknown");
  auto analyses = st->analyses.lock();
  if (!analyses->capture) return base::fail("not_capturing");
  const auto body = a.body();
  if (auto w = write_all(analyses->capture->video.get(), body); !w) return base::fail(std::move(w.error()));
  analyses->capture->bytes += body.size();
  return nullptr;
}

// Flushes and closes the video file, finishes the sound, then sends the capture.
base::Task<> finish_and_send(shell::Application& app, Capture capture, std::optional<core::audio::WavTap> tap,
                             Status status, std::string lang) {
  struct Files {
    base::Fd video;
    std::optional<core::audio::WavTap> tap;
  };
  auto files = std::make_shared<Files>(Files{std::move(capture.video), std::move(tap)});
  auto finishing = base::try_blocking(
      asio::any_io_executor(),
      [files] {
        while (::fsync(files->video.get()) != 0 && errno == EINTR) {
        }
        files->video.reset();
        if (!files->tap) return false;
        auto seconds = std::move(*files->tap).finish();
        files->tap.reset();
        return seconds && *seconds >= 1;
      },
      "analysis files");
  const auto has_audio = co_await std::move(finishing);
  co_await send_capture(app, std::move(status), capture.video_path, capture.wav_path, has_audio.value_or(false),
                        capture.peer_name, std::move(lang));
}

Answer analysis_stop(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(lang, a.get<std::string>("lang"));
  TL_TAKE(send, a.get<bool>("send"));
  std::optional<Capture> capture = std::exchange(st->analyses.lock()->capture, std::nullopt);
  if (!capture) return nullptr;
  if (auto viewer = st->viewer.lock(); *viewer) (*viewer)->set_ai_analysis(false);
  auto tap = take_tap(capture->tap);
  const auto ended = wall_now(*st);
  const auto minimum = min_minutes(*st);
  const auto length = ended - capture->started;
  if (send && capture->bytes != 0 && length > 9 && length >= std::int64_t(minimum) * 60) {
    Status status{capture->peer_id, "uploading", std::nullopt, std::nullopt, capture->started, ended, capture->kind};
    analysis_told(a.handle(), status);
    auto answer = status.json();
    (void)st->background.spawn(a.runtime(), finish_and_send(a.handle(), std::move(*capture), std::move(tap), status, lang),
                               "analysis send");
    return answer;
  }
  tap.reset();  // the sound written so far stays in the file, which goes now
  capture->video.reset();
  remove(capture->video_path, capture->wav_path);
  return nullptr;
}

Answer analysis_status(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(peer_text, a.get<std::string>("peerId"));
  const auto peer = parse_peer_id(peer_text);
  if (!peer) return nullptr;
  auto analyses = st->analyses.lock();
  const auto it = analyses->statuses.find(*peer);
  if (it == analyses->statuses.end()) return nullptr;
  return it->second.json();
}

Answer viewer_ai_analysis(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(on, a.get<bool>("on"));
  if (auto viewer = st->viewer.lock(); *viewer) (*viewer)->set_ai_analysis(on);
  return nullptr;
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("analysis_start", analysis_start),
    dispatch::sync("analysis_chunk", analysis_chunk),
    dispatch::sync("analysis_stop", analysis_stop),
    dispatch::sync("analysis_status", analysis_status),
    dispatch::sync("viewer_ai_analysis", viewer_ai_analysis),
};

}  // namespace

}  // namespace app::analysis

namespace app {

std::span<const dispatch::Command> analysis_commands() { return analysis::rows; }

}  // namespace app
