#include "app/ai/commands.hpp"

#include <algorithm>
#include <limits>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "proto/session_json.hpp"

namespace app {

namespace {

using dispatch::Answer;
using dispatch::Args;

// "sessions": a list of [start, end] pairs of whole seconds.
base::Result<std::vector<ai::Span>> read_sessions(const nlohmann::json& v) {
  if (!v.is_array()) return base::fail("expected a list of [start, end] pairs");
  std::vector<ai::Span> out;
  out.reserve(v.size());
  for (const auto& pair : v) {
    if (!pair.is_array() || pair.size() != 2) return base::fail("expected a list of [start, end] pairs");
    auto start = proto::json_form::read_scalar<std::int64_t>(pair[0]);
    if (!start) return base::fail(std::move(start.error()));
    auto end = proto::json_form::read_scalar<std::int64_t>(pair[1]);
    if (!end) return base::fail(std::move(end.error()));
    out.emplace_back(*start, *end);
  }
  return out;
}

base::Result<std::vector<ai::Span>> sessions_arg(const Args& a) {
  return a.read<std::vector<ai::Span>>("sessions", false, read_sessions);
}

Answer ai_frame(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(peer_id, a.get<std::string>("peerId"));
  TL_TAKE(at, a.get<std::int64_t>("at"));
  TL_TAKE(jpeg, a.get<std::string>("jpeg"));
  std::string email;
  {
    auto account = state->account.lock();
    if (!account->ai_summary || !account->token) return base::fail("ai_off");
    email = account->email.value_or("");
  }
  const auto host = ai::parse_device_id(peer_id);
  if (!host) return base::fail("invalid_id");
  const auto arrived = state->clock->now();
  auto frames = state->ai_frames.lock();
  if (email.empty() || !ai::jpeg_text_ok(jpeg) || frames->in_secret(*host, at)) return base::fail("invalid_frame");
  if (frames->owner != email) {
    frames->frames.clear();
    frames->owner = std::move(email);
  }
  frames->prune(arrived);
  frames->add(*host, at, arrived, std::move(jpeg));
  return nullptr;
}

Answer ai_forget(Args& a) {
  TL_TAKE(state, a.state());
  TL_TAKE(peer_id, a.get<std::string>("peerId"));
  TL_TAKE(sessions, sessions_arg(a));
  if (const auto host = ai::parse_device_id(peer_id)) state->ai_frames.lock()->forget(*host, sessions);
  return nullptr;
}

Answer ai_enabled(Args& a) {
  TL_TAKE(state, a.state());
  return state->account.lock()->ai_summary;
}

base::Task<Answer> ai_summary(Args a) {
  TL_CO_TAKE(state, a.state());
  TL_CO_TAKE(peer_id, a.get<std::string>("peerId"));
  TL_CO_TAKE(peer_name, a.get<std::string>("peerName"));
  TL_CO_TAKE(sessions, sessions_arg(a));
  TL_CO_TAKE(lang, a.get<std::string>("lang"));
  std::string token, email;
  {
    auto account = state->account.lock();
    if (!account->token) co_return base::fail("signed_out");
    token = *account->token;
    email = account->email.value_or("");
  }
  const auto host = ai::parse_device_id(peer_id);
  if (!host) co_return base::fail("invalid_id");
  std::vector<std::pair<std::int64_t, std::string>> picked;
  {
    const auto now = state->clock->now();
    const auto wall = account::now(*state->clock);
    auto frames = state->ai_frames.lock();
    frames->prune_wall(now, static_cast<std::int64_t>(std::min<std::uint64_t>(wall, std::numeric_limits<std::int64_t>::max())));
    picked = frames->pick(email, *host, sessions, now);
  }
  if (!state->client) co_return base::fail("http client");
  account::Request request;
  request.method = "POST";
  request.path = "/v1/team/ai/summary";
  request.token = std::move(token);
  request.body = ai::summary_body(*host, peer_name, sessions, lang, picked);
  request.timeout = ai::summary_timeout;
  auto sent = state->client->call(std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) co_return base::fail(account::code_of(answer.error()));
  co_return std::move(*answer);
}

constexpr dispatch::Command ai_rows[] = {
    dispatch::sync("ai_frame", ai_frame),
    dispatch::sync("ai_forget", ai_forget),
    dispatch::sync("ai_enabled", ai_enabled),
    dispatch::async("ai_summary", ai_summary),
};

}  // namespace

std::span<const dispatch::Command> ai_commands() { return ai_rows; }

}  // namespace app

namespace app::ai {

nlohmann::json summary_body(std::uint64_t peer_id, const std::string& peer_name, const std::vector<Span>& sessions,
                            const std::string& lang, const std::vector<std::pair<std::int64_t, std::string>>& frames) {
  std::int64_t started = 0, ended = 0;
  if (!sessions.empty()) {
    started = std::ranges::min(sessions, {}, &Span::first).first;
    ended = std::ranges::max(sessions, {}, &Span::second).second;
  }
  nlohmann::json spans = nlohmann::json::array();
  for (const auto& [start, end] : sessions) spans.push_back({start, end});
  nlohmann::json pictures = nlohmann::json::array();
  for (const auto& [at, jpeg] : frames) pictures.push_back({{"at", at}, {"jpeg", jpeg}});
  // nlohmann::json keeps an object's members sorted by name.
  return {{"ended", ended},     {"frames", std::move(pictures)}, {"lang", lang},        {"peerId", peer_id},
          {"peerName", peer_name}, {"sessions", std::move(spans)}, {"started", started}};
}

}  // namespace app::ai
