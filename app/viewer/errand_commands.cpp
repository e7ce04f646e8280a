#include "app/viewer/errand_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "app/shell/app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/errand_records.hpp"
#include "app/viewer/page_events.hpp"
#include "app/viewer/picked_path.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/short_code.hpp"
#include "core/route/punch.hpp"
#include "core/route/trace.hpp"
#include "core/services/files/files.hpp"
#include "core/viewer/connect.hpp"
#include "core/viewer/errand.hpp"
#include "proto/describe_json.hpp"
#include "proto/id.hpp"
#include "proto/secure.hpp"

namespace app {

using dispatch::Answer;
using dispatch::Args;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using namespace asio::experimental::awaitable_operators;
using Replies = base::Result<std::vector<proto::ErrandReply>>;

constexpr std::chrono::seconds errand_open_limit{75};
constexpr std::chrono::seconds errand_close_settle{1};

// Closes with `reason` and waits up to a second for the close to go out.
base::Task<void> close_errand_link(core::quic::Connection& connection, std::string_view reason, base::Clock& clock) {
  connection.close(0, reason);
  auto closed = connection.closed();
  auto limit = clock.sleep(errand_close_settle);
  (void)co_await (std::move(closed) || std::move(limit));
}

struct ErrandOutcome {
  Replies replies;
  bool exchanged = false;  // the failure, if any, came from the exchange with the host
};

// Removes the target of a fetch when the errand is dropped before its exchange ended (the
// program shutting down): a file cut short must not look whole.
class FetchTargetGuard {
public:
  explicit FetchTargetGuard(const std::optional<core::viewer::ErrandTransfer>& t) {
    if (t)
      if (auto* f = std::get_if<core::viewer::errand_transfer::Fetch>(&*t)) target_ = f->to;
  }
  FetchTargetGuard(const FetchTargetGuard&) = delete;
  FetchTargetGuard& operator=(const FetchTargetGuard&) = delete;
  ~FetchTargetGuard() {
    if (target_) ::unlink(target_->c_str());
  }
  // The exchange ended: what it left is its own outcome.
  void ended() { target_.reset(); }

private:
  std::optional<std::filesystem::path> target_;
};

// The direct path to the device, the key check, the exchange and the close.
base::Task<ErrandOutcome> run_errand(AppState& state, core::viewer::ErrandParams p) {
  auto& clock = *state.clock;
  core::route::diag::ConnectTrace trace(clock);
  const auto open = core::viewer::route_open(state.server.timings);
  auto opening = core::viewer::open_direct_retrying(state.server.rendezvous, p.host_id, state.identity, trace, open);
  auto limit = clock.sleep(errand_open_limit);
  auto got = co_await (std::move(opening) || std::move(limit));
  if (got.index() == 1)
    co_return ErrandOutcome{base::fail(core::route::punch::server_error(proto::ServerError::Timeout))};
  auto& opened = std::get<0>(got);
  if (!opened) co_return ErrandOutcome{base::fail(std::move(opened).error())};
  auto& connection = opened->connection;
  if (state.pins.check(p.host_id, opened->peer_key) == core::pins::PinCheck::Different) {
    auto refuse = close_errand_link(connection, "identity", clock);
    co_await std::move(refuse);
    co_return ErrandOutcome{base::fail(proto::secure::auth_error(proto::secure::AuthError::BadIdentity))};
  }
  p.host_key = opened->peer_key;
  FetchTargetGuard fetch_target(p.transfer);
  auto exchange = core::viewer::errand(connection, std::move(p));
  auto replies = co_await std::move(exchange);
  fetch_target.ended();
  auto done = close_errand_link(connection, "done", clock);
  co_await std::move(done);
  co_return ErrandOutcome{std::move(replies), true};
}

struct ErrandArgs {
  std::string id;
  std::vector<UiErrandAsk> asks;
  std::optional<std::string> install;
  std::optional<UiErrandTransfer> transfer;
};

base::Result<ErrandArgs> read_errand_args(const Args& a) {
  TL_TAKE(id, a.get<std::string>("id"));
  TL_TAKE(asks, a.read<std::vector<UiErrandAsk>>("asks", false, [](const json& v) -> base::Result<std::vector<UiErrandAsk>> {
    if (!v.is_array()) return base::failf("invalid type: {}, expected a sequence", v.type_name());
    std::vector<UiErrandAsk> out;
    for (const auto& e : v) {
      TL_TAKE(r, read_errand_ask(e));
      out.push_back(std::move(r));
    }
    return out;
  }));
  TL_TAKE(install, a.optional<std::string>("install"));
  TL_TAKE(transfer,
          a.read<std::optional<UiErrandTransfer>>(
              "transfer", true, [](const json& v) -> base::Result<std::optional<UiErrandTransfer>> {
                TL_TAKE(r, read_errand_transfer(v));
                return std::optional<UiErrandTransfer>(std::move(r));
              }));
  return ErrandArgs{std::move(id), std::move(asks), std::move(install), std::move(transfer)};
}

// The transfer of the call, or the code that ends it.
base::Result<std::optional<core::viewer::ErrandTransfer>> make_transfer(ErrandArgs& args) {
  namespace t = core::viewer::errand_transfer;
  using Out = std::optional<core::viewer::ErrandTransfer>;
  if (args.transfer) {
    if (auto* i = std::get_if<ui_errand::InstallFile>(&*args.transfer))
      return Out(t::Install{picked::picked_path(i->file)});
    if (auto* p = std::get_if<ui_errand::PutFile>(&*args.transfer))
      return Out(t::Put{picked::picked_path(p->file), std::move(p->dir)});
    auto& f = std::get<ui_errand::FetchFile>(*args.transfer);
    TL_TAKE(name, fetch_name(f.path));
    auto to = core::files::new_download(core::files::downloads_dir(), name);
    if (!to) return base::fail("not_saved");
    return Out(t::Fetch{std::move(f.path), std::move(*to)});
  }
  if (args.install) return Out(t::Install{picked::picked_path(*args.install)});
  return Out();
}

// Completes once the program shuts down (or the watch closes).
base::Task<> until_errands_stopped(AppState& state) {
  for (;;) {
    const auto [stopped, version] = state.errands_stopped.get();
    if (stopped) co_return;
    auto next = state.errands_stopped.changed(version);
    auto changed = co_await std::move(next);
    if (!changed) co_return;
  }
}

base::Task<Answer> errand_command(Args a) {
  TL_CO_TAKE(st, a.state());
  const std::shared_ptr<AppState> keep = st;
  AppState& state = *keep;
  TL_CO_TAKE(args, read_errand_args(a));

  const auto id = proto::id::parse_id(args.id);
  if (!id) co_return base::fail("invalid_id");
  std::vector<proto::ErrandAsk> asks;
  asks.reserve(args.asks.size());
  for (auto& ask : args.asks) {
    auto wire = errand_ask(std::move(ask));
    if (!wire) co_return base::fail("invalid_ask");
    asks.push_back(std::move(*wire));
  }
  std::optional<std::string> password;
  {
    auto recent = state.recent.lock();
    const auto it = std::ranges::find_if(*recent, [&](const RecentDevice& d) { return d.id == *id; });
    if (it != recent->end()) password = it->password;
  }
  if (!password) co_return base::fail("no_password");

  core::viewer::ErrandParams p;
  p.key = &state.identity;
  p.name = own_device_name(state);
  p.password = std::move(password);
  p.host_id = *id;
  if (state.ticket_source) p.tickets = state.ticket_source(*id);
  p.pins = &state.pins;
  p.asks = std::move(asks);
  p.clock = state.clock;
  TL_CO_TAKE(transfer, make_transfer(args));
  p.transfer = std::move(transfer);

  // Shut-down ends a running errand; a file being fetched goes with it.
  auto stopped = until_errands_stopped(state);
  auto run = run_errand(state, std::move(p));
  auto race = std::move(stopped) || std::move(run);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) co_return base::fail("cancelled");
  auto outcome = std::get<1>(std::move(raced));
  auto& replies = outcome.replies;
  if (!replies) {
    base::log::warn("[errand] {}: {}", *id, replies.error().message());
    if (outcome.exchanged && core::viewer::errand_unsupported(replies.error())) co_return base::fail("host_too_old");
    co_return base::fail(std::string(base::short_code(replies.error())));
  }
  ordered_json out = ordered_json::array();
  for (auto& r : *replies) out.push_back(errand_reply(std::move(r)));
  co_return dispatch::Reply(std::move(out));
}

constexpr dispatch::Command errand_rows[] = {
    dispatch::async("errand", errand_command),
};

}  // namespace

std::span<const dispatch::Command> errand_commands() { return errand_rows; }

}  // namespace app
