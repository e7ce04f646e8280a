#include "app/viewer/errand_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "app/shell/app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/page_events.hpp"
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

// ---- picked paths ----

namespace {

int picked_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string picked_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = picked_hex_digit(s[i + 1]), lo = picked_hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool picked_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  boost::system::error_code ec;
  (void)asio::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

bool picked_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(x) == low(y);
  });
}

}  // namespace

namespace picked {

std::filesystem::path picked_path(std::string_view text) {
  constexpr std::string_view scheme = "file://";
  if (text.size() < scheme.size() || !picked_iequal(text.substr(0, scheme.size()), scheme))
    return std::filesystem::path(std::string(text));
  std::string_view rest = text.substr(scheme.size());
  const auto end = rest.find_first_of("?#");
  const std::string_view body = rest.substr(0, end);
  const auto slash = body.find('/');
  if (slash == std::string_view::npos) return std::filesystem::path(std::string(text));
  const std::string_view host = body.substr(0, slash);
  if (!host.empty() && (picked_ip_host(host) || !picked_iequal(host, "localhost")))
    return std::filesystem::path(std::string(text));
  return std::filesystem::path(picked_decoded(body.substr(slash)));
}

}  // namespace picked

// ---- reading the page records ----

namespace {

// The members of one variant: by name from an object, by position from an array.
class ErrandMembers {
public:
  ErrandMembers(const json& v, std::size_t count) : v_(v), count_(count) {}

  template <typename T>
  base::Result<T> get(std::size_t position, std::string_view name) const {
    const json* m = nullptr;
    if (v_.is_array()) {
      m = &v_[position + 1];
    } else {
      const auto it = v_.find(name);
      if (it == v_.end()) return base::failf("missing field `{}`", name);
      m = &*it;
    }
    auto r = read<T>(*m);
    if (!r) return base::fail(std::move(r.error()).context(fmt::format("field `{}`", name)));
    return r;
  }
  // An array form must carry exactly the variant's members.
  [[nodiscard]] base::Status shape() const {
    if (v_.is_array() && v_.size() != count_ + 1)
      return base::failf("invalid length {}, expected {} elements", v_.size(), count_ + 1);
    return {};
  }

private:
  template <typename T>
  static base::Result<T> read(const json& m) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!m.is_array()) return base::failf("invalid type: expected a sequence, got {}", m.type_name());
      std::vector<std::string> out;
      for (const auto& e : m) {
        TL_TAKE(s, proto::json_form::read_scalar<std::string>(e));
        out.push_back(std::move(s));
      }
      return out;
    } else {
      return proto::json_form::read_scalar<T>(m);
    }
  }

  const json& v_;
  std::size_t count_;
};

template <typename T>
struct ErrandKind;
#define TL_ERRAND_KIND(T, NAME, COUNT, ...)                                        \
  template <>                                                                      \
  struct ErrandKind<ui_errand::T> {                                                \
    using R = ui_errand::T;                                                        \
    static constexpr std::string_view name = NAME;                                 \
    static constexpr std::size_t count = COUNT;                                    \
    static base::Result<R> read([[maybe_unused]] const ErrandMembers& m) { __VA_ARGS__ } \
  };

TL_ERRAND_KIND(Screenshot, "screenshot", 0, return R{};)
TL_ERRAND_KIND(Running, "running", 0, return R{};)
TL_ERRAND_KIND(Installed, "installed", 0, return R{};)
TL_ERRAND_KIND(Quit, "quit", 1, {
  TL_TAKE(pid, m.get<std::uint32_t>(0, "pid"));
  return R{pid};
})
TL_ERRAND_KIND(Open, "open", 1, {
  TL_TAKE(id, m.get<std::uint32_t>(0, "id"));
  return R{id};
})
TL_ERRAND_KIND(Power, "power", 1, {
  TL_TAKE(action, m.get<std::string>(0, "action"));
  return R{std::move(action)};
})
TL_ERRAND_KIND(Health, "health", 0, return R{};)
TL_ERRAND_KIND(ListDir, "listDir", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
TL_ERRAND_KIND(Delete, "delete", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
TL_ERRAND_KIND(MakeDir, "makeDir", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
TL_ERRAND_KIND(Programs, "programs", 0, return R{};)
TL_ERRAND_KIND(Uninstall, "uninstall", 1, {
  TL_TAKE(key, m.get<std::string>(0, "key"));
  return R{std::move(key)};
})
TL_ERRAND_KIND(Upgrades, "upgrades", 0, return R{};)
TL_ERRAND_KIND(Upgrade, "upgrade", 1, {
  TL_TAKE(keys, m.get<std::vector<std::string>>(0, "keys"));
  return R{std::move(keys)};
})
TL_ERRAND_KIND(SystemUpdates, "systemUpdates", 0, return R{};)
TL_ERRAND_KIND(SystemUpdate, "systemUpdate", 2, {
  TL_TAKE(keys, m.get<std::vector<std::string>>(0, "keys"));
  TL_TAKE(restart, m.get<bool>(1, "restart"));
  return R{std::move(keys), restart};
})
TL_ERRAND_KIND(Packages, "packages", 1, {
  TL_TAKE(ids, m.get<std::vector<std::string>>(0, "ids"));
  return R{std::move(ids)};
})
TL_ERRAND_KIND(InstallFile, "install", 1, {
  TL_TAKE(file, m.get<std::string>(0, "file"));
  return R{std::move(file)};
})
TL_ERRAND_KIND(PutFile, "put", 2, {
  TL_TAKE(file, m.get<std::string>(0, "file"));
  TL_TAKE(dir, m.get<std::string>(1, "dir"));
  return R{std::move(file), std::move(dir)};
})
TL_ERRAND_KIND(FetchFile, "fetch", 1, {
  TL_TAKE(path, m.get<std::string>(0, "path"));
  return R{std::move(path)};
})
#undef TL_ERRAND_KIND

// Reads the variant of `Variant` that the value's kind names.
template <typename Variant, std::size_t I = 0>
base::Result<Variant> read_kind_from(std::string_view kind, const json& v) {
  if constexpr (I == std::variant_size_v<Variant>) {
    std::string expected;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
      ((expected += (J ? ", `" : "`") + std::string(ErrandKind<std::variant_alternative_t<J, Variant>>::name) + "`"),
       ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    return base::failf("unknown variant `{}`, expected one of {}", kind, expected);
  } else {
    using T = std::variant_alternative_t<I, Variant>;
    if (kind != ErrandKind<T>::name) return read_kind_from<Variant, I + 1>(kind, v);
    const ErrandMembers m(v, ErrandKind<T>::count);
    if (auto s = m.shape(); !s) return base::fail(std::move(s.error()));
    TL_TAKE(r, ErrandKind<T>::read(m));
    return Variant(std::in_place_index<I>, std::move(r));
  }
}

template <typename Variant>
base::Result<Variant> read_errand_record(const json& v) {
  const json* kind = nullptr;
  if (v.is_object()) {
    const auto it = v.find("kind");
    if (it == v.end()) return base::fail("missing field `kind`");
    kind = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return base::fail("invalid length 0, expected the kind first");
    kind = &v[0];
  } else {
    return base::failf("invalid type: {}, expected an object or an array", v.type_name());
  }
  if (!kind->is_string()) return base::failf("invalid type: {}, expected the kind as a string", kind->type_name());
  return read_kind_from<Variant>(kind->get_ref<const std::string&>(), v);
}

}  // namespace

base::Result<UiErrandAsk> read_errand_ask(const json& v) { return read_errand_record<UiErrandAsk>(v); }
base::Result<UiErrandTransfer> read_errand_transfer(const json& v) { return read_errand_record<UiErrandTransfer>(v); }

// ---- conversions ----

std::optional<proto::ErrandAsk> errand_ask(UiErrandAsk ask) {
  using proto::ErrandAsk;
  using proto::ManageAction;
  using namespace ui_errand;
  return std::visit(
      [](auto&& a) -> std::optional<ErrandAsk> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Screenshot>) return ErrandAsk{ErrandAsk::Screenshot{}};
        else if constexpr (std::is_same_v<T, Running>) return ErrandAsk{ErrandAsk::Running{}};
        else if constexpr (std::is_same_v<T, Installed>) return ErrandAsk{ErrandAsk::Installed{}};
        else if constexpr (std::is_same_v<T, Quit>) return ErrandAsk{ErrandAsk::Quit{a.pid}};
        else if constexpr (std::is_same_v<T, Open>) return ErrandAsk{ErrandAsk::Open{a.id}};
        else if constexpr (std::is_same_v<T, Power>) {
          if (a.action == "restart") return ErrandAsk{ErrandAsk::Power{proto::PowerAction::Restart}};
          if (a.action == "shutdown") return ErrandAsk{ErrandAsk::Power{proto::PowerAction::ShutDown}};
          if (a.action == "sleep") return ErrandAsk{ErrandAsk::Power{proto::PowerAction::Sleep}};
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Health>) return ErrandAsk{ErrandAsk::Health{}};
        else if constexpr (std::is_same_v<T, ListDir>) return ErrandAsk{ErrandAsk::ListDir{std::move(a.path)}};
        else if constexpr (std::is_same_v<T, Delete>) return ErrandAsk{ErrandAsk::Delete{std::move(a.path)}};
        else if constexpr (std::is_same_v<T, MakeDir>) return ErrandAsk{ErrandAsk::MakeDir{std::move(a.path)}};
        else if constexpr (std::is_same_v<T, Programs>)
          return ErrandAsk{ErrandAsk::Manage{ManageAction{ManageAction::Programs{}}}};
        else if constexpr (std::is_same_v<T, Uninstall>)
          return ErrandAsk{ErrandAsk::Manage{ManageAction{ManageAction::Uninstall{std::move(a.key)}}}};
        else if constexpr (std::is_same_v<T, Upgrades>)
          return ErrandAsk{ErrandAsk::Manage{ManageAction{ManageAction::Upgrades{}}}};
        else if constexpr (std::is_same_v<T, Upgrade>)
          return ErrandAsk{ErrandAsk::Manage{ManageAction{ManageAction::Upgrade{std::move(a.keys)}}}};
        else if constexpr (std::is_same_v<T, SystemUpdates>) return ErrandAsk{ErrandAsk::SystemUpdates{}};
        else if constexpr (std::is_same_v<T, SystemUpdate>)
          return ErrandAsk{ErrandAsk::SystemUpdate{std::move(a.keys), a.restart}};
        else return ErrandAsk{ErrandAsk::Packages{std::move(a.ids)}};
      },
      std::move(ask));
}

namespace {

ordered_json errand_app(std::uint32_t id, const std::string& name, const proto::codec::Bytes& icon, std::uint64_t memory,
                        std::uint8_t cpu, std::uint64_t runtime) {
  ordered_json o;
  o["id"] = id;
  o["name"] = name;
  const auto url = icon_url(icon);
  o["icon"] = url ? ordered_json(*url) : ordered_json(nullptr);
  o["memory"] = memory;
  o["cpu"] = cpu;
  o["runtime"] = runtime;
  return o;
}

template <typename T>
ordered_json errand_or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json errand_done_reply(bool ok, std::string reason) {
  ordered_json o;
  o["kind"] = "done";
  o["ok"] = ok;
  o["reason"] = std::move(reason);
  return o;
}

}  // namespace

UiErrandReply errand_reply(proto::ErrandReply reply) {
  using proto::ErrandReply;
  ordered_json o;
  if (auto* s = reply.get_if<ErrandReply::Screenshot>()) {
    o["kind"] = "screenshot";
    o["picture"] = s->png.empty() ? ordered_json(nullptr) : ordered_json(data_url("image/png", s->png));
  } else if (auto* r = reply.get_if<ErrandReply::Running>()) {
    o["kind"] = "running";
    o["apps"] = ordered_json::array();
    for (const auto& a : r->apps) o["apps"].push_back(errand_app(a.pid, a.name, a.icon, a.memory, a.cpu, a.runtime));
  } else if (auto* i = reply.get_if<ErrandReply::Installed>()) {
    o["kind"] = "installed";
    o["apps"] = ordered_json::array();
    for (const auto& a : i->apps) o["apps"].push_back(errand_app(a.id, a.name, a.icon, 0, 0, 0));
  } else if (auto* h = reply.get_if<ErrandReply::Health>()) {
    const auto& f = h->health;
    o["kind"] = "health";
    o["cpu"] = f.cpu;
    o["ramUsed"] = f.ram_used;
    o["ramTotal"] = f.ram_total;
    o["gpu"] = errand_or_null(f.gpu);
    o["diskUsed"] = f.disk_used;
    o["diskTotal"] = f.disk_total;
    o["cpuTemp"] = errand_or_null(f.cpu_temp);
    o["gpuTemp"] = errand_or_null(f.gpu_temp);
    o["uptime"] = f.uptime;
  } else if (auto* d = reply.get_if<ErrandReply::Done>()) {
    o = errand_done_reply(d->ok, std::move(d->reason));
  } else if (auto* l = reply.get_if<ErrandReply::Dir>()) {
    o["kind"] = "dir";
    o["listing"] = proto::json_form::to_json(l->listing);
  } else if (auto* rows = reply.get_if<ErrandReply::Rows>()) {
    o["kind"] = "rows";
    o["rows"] = ordered_json::array();
    for (auto& row : rows->rows) {
      ordered_json r2;
      r2["key"] = std::move(row.key);
      r2["name"] = std::move(row.name);
      r2["detail"] = std::move(row.detail);
      o["rows"].push_back(std::move(r2));
    }
  } else {
    o = errand_done_reply(false, "unexpected");
  }
  return o;
}

base::Result<std::string> fetch_name(std::string_view host_path) {
  std::string copy(host_path);
  std::ranges::replace(copy, '\\', '/');
  // Components as a path splits them: empty ones (repeated or trailing slashes) and "." after
  // the first are left out; a leading root is a component of its own.
  std::vector<std::string_view> parts;
  if (copy.starts_with('/')) parts.emplace_back("/");
  std::string_view rest(copy);
  bool first = true;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." && !(first && parts.empty())) continue;
    first = false;
    parts.push_back(part);
  }
  if (parts.empty()) return base::fail("invalid_path");
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return base::fail("invalid_path");
  std::string name = core::files::sanitize_name(core::files::lossy_utf8(last));
  if (name.empty()) return base::fail("invalid_path");
  return name;
}

// ---- the command ----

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
