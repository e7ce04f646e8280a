#include "app/viewer/presence.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/program/app_state.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/net/wol.hpp"
#include "core/rendezvous/link.hpp"
#include "core/rendezvous/lookup.hpp"
#include "proto/codec.hpp"
#include "proto/frame.hpp"
#include "proto/rendezvous.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;

std::uint64_t presence_id(std::string_view text) {
  std::uint64_t id = 0;
  bool any = false;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    any = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    id = id * 10 + digit;
  }
  return any ? id : 0;
}

namespace {

using namespace asio::experimental::awaitable_operators;

base::Error presence_timeout() { return base::Error("server timeout"); }

// One run on a link of its own: the flags of `ids`, in order.
base::Task<base::Result<std::vector<bool>>> ask_run(const core::Rendezvous& rv, std::vector<std::uint64_t> ids,
                                                    const core::route::punch::Timings& t) {
  auto connecting = core::route::punch::connect(rv, t);
  auto limit = t.clock->sleep(presence_limit);
  auto linked = co_await (std::move(connecting) || std::move(limit));
  if (linked.index() == 1) co_return base::fail(presence_timeout());
  auto& link = std::get<0>(linked);
  if (!link) co_return base::fail(std::move(link).error());
  const std::size_t asked = ids.size();
  const proto::PeerToServer ask{proto::PeerToServer::Presence{std::move(ids)}};
  auto sent = co_await proto::frame::write_msg(*link, ask);
  if (!sent) co_return base::fail(std::move(sent).error());
  auto answer = co_await core::route::punch::read_within(*link, presence_limit, *t.clock);
  if (!answer) co_return base::fail(presence_timeout());
  if (!*answer) co_return base::fail(std::move(*answer).error());
  auto& m = **answer;
  if (auto* online = m.get_if<proto::ServerToPeer::Online>(); online && online->flags.size() == asked)
    co_return std::vector<bool>(online->flags.begin(), online->flags.end());
  if (auto* e = m.get_if<proto::ServerToPeer::Error>()) co_return base::fail(core::route::punch::server_error(e->value));
  co_return base::failf("unexpected presence answer {}", proto::codec::debug_string(m));
}

}  // namespace

base::Task<base::Result<std::vector<bool>>> ask_presence(std::string server, std::vector<std::uint64_t> ids,
                                                         core::route::punch::Timings timings) {
  std::vector<bool> out;
  if (ids.empty()) co_return out;
  auto rv = co_await core::Rendezvous::lookup(std::move(server));
  if (!rv) co_return base::fail(std::move(rv).error());
  out.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += presence_run) {
    const auto end = std::min(ids.size(), at + presence_run);
    std::vector<std::uint64_t> run(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto flags = co_await ask_run(*rv, std::move(run), timings);
    if (!flags) co_return base::fail(std::move(flags).error());
    out.insert(out.end(), flags->begin(), flags->end());
  }
  co_return out;
}

namespace {

base::Task<Answer> presence_command(Args a) {
  auto st = a.state();
  if (!st) co_return base::fail(std::move(st.error()));
  const std::shared_ptr<AppState> keep = *st;
  auto texts = a.read<std::vector<std::string>>("ids", false, [](const nlohmann::json& v) -> base::Result<std::vector<std::string>> {
    if (!v.is_array()) return base::failf("invalid type: {}, expected a sequence", v.type_name());
    std::vector<std::string> out;
    for (const auto& e : v) {
      auto s = proto::json_form::read_scalar<std::string>(e);
      if (!s) return base::fail(std::move(s.error()));
      out.push_back(std::move(*s));
    }
    return out;
  });
  if (!texts) co_return base::fail(std::move(texts.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(texts->size());
  for (const auto& t : *texts) ids.push_back(presence_id(t));
  auto asking = ask_presence(keep->server.rendezvous, std::move(ids), keep->server.timings);
  auto flags = co_await std::move(asking);
  // The page hears the outermost message only.
  if (!flags) co_return base::fail(base::Error(std::string(flags.error().message())));
  co_return dispatch::Reply(nlohmann::ordered_json(*flags));
}

base::Task<Answer> recent_wake(Args a) {
  auto st = a.state();
  if (!st) co_return base::fail(std::move(st.error()));
  const std::shared_ptr<AppState> keep = *st;
  auto id = a.get<std::uint64_t>("id");
  if (!id) co_return base::fail(std::move(id.error()));
  std::vector<std::string> texts;
  {
    auto recent = keep->recent.lock();
    const auto it = std::ranges::find_if(*recent, [&](const RecentDevice& d) { return d.id == *id; });
    if (it != recent->end()) texts = it->macs;
  }
  std::vector<core::wol::Mac> macs;
  for (const auto& t : texts)
    if (auto m = core::wol::parse_mac(t)) macs.push_back(*m);
  if (macs.empty()) co_return base::fail("no_address");
  if (keep->executors.blocking == nullptr) co_return base::fail("no blocking pool");
  auto sending = base::offload(*keep->executors.blocking, [macs = std::move(macs)] {
    bool any = false;
    for (const auto& m : macs) {
      auto sent = core::wol::send(m);
      if (sent) any = true;
      else base::log::info("[wake] {}: {}", core::wol::format_mac(m), sent.error().message());
    }
    return any;
  });
  const bool any = co_await std::move(sending);
  if (!any) co_return base::fail("failed");
  co_return nullptr;
}

constexpr dispatch::Command presence_rows[] = {
    dispatch::async("presence", presence_command),
    dispatch::async("recent_wake", recent_wake),
};

}  // namespace

std::span<const dispatch::Command> presence_commands() { return presence_rows; }

}  // namespace app
