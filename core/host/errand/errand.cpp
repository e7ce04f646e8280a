#include "core/host/errand/errand.hpp"

#include <algorithm>
#include <array>

#include <boost/describe/enum_to_string.hpp>

#include "base/log.hpp"
#include "core/services/desktop/device_screen.hpp"
#include "core/host/errand/errand_files.hpp"
#include "core/services/files/files.hpp"
#include "core/host/errand/health.hpp"
#include "core/services/desktop/host_apps.hpp"
#include "core/services/manage/power.hpp"
#include "core/host/errand/screenshot.hpp"
#include "core/host/errand/sysupdate.hpp"
#include "proto/random.hpp"
#include "proto/reason.hpp"

namespace core::errand {

using proto::ErrandAsk;
using proto::ErrandReply;
using Done = ErrandReply::Done;

// ---------------------------------------------------------------------------------------------
// Small functions

bool permitted(const ErrandAsk& ask, const proto::Permissions& p, const std::vector<std::string>& offered) {
  if (!p.control) return false;
  auto offers = [&](std::string_view w) { return std::find(offered.begin(), offered.end(), w) != offered.end(); };
  return ask.visit([&](const auto& a) -> bool {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, ErrandAsk::Power>) return offers("restart");
    else if constexpr (std::is_same_v<A, ErrandAsk::Install>) return p.upload && p.admin;
    else if constexpr (std::is_same_v<A, ErrandAsk::Data> || std::is_same_v<A, ErrandAsk::Put> ||
                       std::is_same_v<A, ErrandAsk::Delete> || std::is_same_v<A, ErrandAsk::MakeDir>)
      return p.upload;
    else if constexpr (std::is_same_v<A, ErrandAsk::ListDir> || std::is_same_v<A, ErrandAsk::Fetch>)
      return p.download;
    else if constexpr (std::is_same_v<A, ErrandAsk::Manage>) {
      const auto& m = a.action;
      const bool kind = m.template is<proto::ManageAction::Programs>() ||
                        m.template is<proto::ManageAction::Uninstall>() ||
                        m.template is<proto::ManageAction::Upgrades>() || m.template is<proto::ManageAction::Upgrade>();
      return kind && offers(m.group());
    } else if constexpr (std::is_same_v<A, ErrandAsk::SystemUpdates> || std::is_same_v<A, ErrandAsk::SystemUpdate> ||
                         std::is_same_v<A, ErrandAsk::Packages>)
      return offers("restart") && p.admin;
    else return true;
  });
}

std::optional<ErrandReply> unknown_ask(std::span<const std::uint8_t> bytes) {
  if (proto::ViewerMsg::decode(bytes)) return std::nullopt;
  return ErrandReply{Done{false, std::string(proto::name_of(proto::Reason::unsupported))}};
}

std::string token() {
  std::array<std::uint8_t, 8> b{};
  proto::os_random(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return fmt::format("{:016x}", v);
}

std::string_view action_text(const ErrandAsk& ask) {
  if (ask.is<ErrandAsk::Data>()) return {};
  return ask.kind();
}

std::vector<RunningRow> running_list() {
  std::vector<RunningRow> rows;
  for (auto& a : device_screen::running()) rows.push_back(RunningRow{a.pid, std::move(a.name)});
  return rows;
}

std::vector<InstalledRow> installed_list(host_apps::Apps& apps) {
  std::vector<InstalledRow> rows;
  std::uint32_t i = 0;
  for (auto& a : apps.installed()) rows.push_back(InstalledRow{i++, std::move(a.key), std::move(a.name)});
  return rows;
}

// ---------------------------------------------------------------------------------------------
// The server

namespace {

std::vector<proto::RunningApp> running_with_usage() {
  auto apps = device_screen::running();
  std::vector<std::uint32_t> pids;
  for (const auto& a : apps) pids.push_back(a.pid);
  auto usage = health::usage_of(pids);
  for (std::size_t i = 0; i < apps.size() && i < usage.size(); ++i) {
    apps[i].memory = usage[i].memory;
    apps[i].cpu = usage[i].cpu;
    apps[i].runtime = usage[i].runtime;
  }
  return apps;
}

// The power actions after their 2 s grace; the errand's restart goes on whatever the errand's
// state.
base::Status power(proto::PowerAction a) {
  switch (a) {
    case proto::PowerAction::Restart: return manage::restart([] { return true; });
    case proto::PowerAction::ShutDown: return manage::power_off(false);
    case proto::PowerAction::Sleep: return manage::power_off(true);
  }
  return {};
}

std::string last_component(const std::string& path) {
  auto name = std::filesystem::path(path).filename().native();
  if (name.empty() || name == "." || name == "..") return {};
  return files::lossy_utf8(name);
}

struct Server {
  host::ErrandCall call;
  std::shared_ptr<const Config> config;
  base::Clock& clock;
  std::vector<RunningRow> running_rows;
  std::vector<InstalledRow> installed_rows;
  UploadSlot upload;
  Send send;

  // Runs `f` on the call's blocking pool; nothing when it threw (logged as "`what` failed").
  template <typename F>
  base::Task<std::optional<std::invoke_result_t<F&>>> blocking(F f, const char* what) {
    return try_blocking(call.blocking, std::move(f), what);
  }

  base::Task<bool> answer(ErrandReply& r) { return deliver(send, r); }

  std::function<std::vector<proto::RunningApp>()> running_fn() const {
    if (config->running) return config->running;
    return running_with_usage;
  }

  base::Task<std::optional<std::string>> program_of(const ErrandAsk& ask) {
    if (auto* q = ask.get_if<ErrandAsk::Quit>()) {
      auto list = [fn = running_fn()] {
        std::vector<RunningRow> rows;
        for (auto& a : fn()) rows.push_back(RunningRow{a.pid, std::move(a.name)});
        return rows;
      };
      auto rows = running_rows;
      const auto wanted = q->pid;
      auto task = blocking(
          [rows, wanted, list] { return known(rows, wanted, [](const RunningRow& r) { return r.pid; }, list); },
          "[errand] running programs");
      auto got = co_await std::move(task);
      if (!got) co_return std::nullopt;
      running_rows = std::move(got->second);
      if (got->first) co_return got->first->name;
      co_return std::nullopt;
    }
    if (auto* o = ask.get_if<ErrandAsk::Open>()) {
      auto rows = installed_rows;
      const auto wanted = o->id;
      auto task = blocking(
          [rows, wanted, apps = config->apps] {
            return known(rows, wanted, [](const InstalledRow& r) { return r.index; },
                         [&apps] { return installed_list(*apps); });
          },
          "[errand] installed programs");
      auto got = co_await std::move(task);
      if (!got) co_return std::nullopt;
      installed_rows = std::move(got->second);
      if (got->first) co_return got->first->name;
      co_return std::nullopt;
    }
    if (auto* i = ask.get_if<ErrandAsk::Install>()) co_return files::sanitize_name(i->name);
    if (auto* p = ask.get_if<ErrandAsk::Put>()) co_return files::sanitize_name(p->name);
    const std::string* path = nullptr;
    if (auto* f = ask.get_if<ErrandAsk::Fetch>()) path = &f->path;
    if (auto* d = ask.get_if<ErrandAsk::Delete>()) path = &d->path;
    if (path) {
      auto last = last_component(*path);
      if (!last.empty()) co_return last;
    }
    co_return std::nullopt;
  }

  base::Task<bool> screenshot_ask() {
    std::function<std::vector<std::uint8_t>()> fn = config->screenshot;
    if (!fn) fn = [] { return screenshot(); };
    auto task = blocking(fn, "[errand] screenshot");
    auto png = co_await std::move(task);
    ErrandReply r = ErrandReply::Screenshot{png ? std::move(*png) : proto::codec::Bytes{}};
    co_return co_await answer(r);
  }

  base::Task<bool> running_ask() {
    auto task = blocking(running_fn(), "[errand] running programs");
    auto apps = co_await std::move(task);
    std::vector<proto::RunningApp> list = apps ? std::move(*apps) : std::vector<proto::RunningApp>{};
    running_rows.clear();
    for (const auto& a : list) running_rows.push_back(RunningRow{a.pid, a.name});
    ErrandReply r = ErrandReply::Running{std::move(list)};
    co_return co_await answer(r);
  }

  base::Task<bool> installed_ask() {
    auto task = blocking([apps = config->apps] { return apps->installed(); }, "[errand] installed programs");
    auto apps = co_await std::move(task);
    std::vector<proto::HostApp> out;
    installed_rows.clear();
    if (apps) {
      std::uint32_t i = 0;
      for (auto& a : *apps) {
        installed_rows.push_back(InstalledRow{i, a.key, a.name});
        out.push_back(proto::HostApp{i, a.name, a.icon});
        ++i;
      }
    }
    ErrandReply r = ErrandReply::Installed{std::move(out)};
    co_return co_await answer(r);
  }

  base::Task<bool> quit_ask(std::uint32_t pid) {
    ErrandReply r = Done{false, "unknown"};
    if (std::any_of(running_rows.begin(), running_rows.end(), [&](const RunningRow& row) { return row.pid == pid; })) {
      std::function<bool(std::uint32_t)> fn = config->quit;
      if (!fn) fn = device_screen::quit_program;
      auto task = blocking([fn, pid] { return fn(pid); }, "[errand] quit");
      auto closed = co_await std::move(task);
      r = closed && *closed ? Done{true, ""} : Done{false, "not_closed"};
    }
    co_return co_await answer(r);
  }

  base::Task<bool> open_ask(std::uint32_t id) {
    ErrandReply r = Done{false, "not_opened"};
    auto it = std::find_if(installed_rows.begin(), installed_rows.end(),
                           [&](const InstalledRow& row) { return row.index == id; });
    if (it != installed_rows.end()) {
      auto task = blocking([apps = config->apps, key = it->key] { return apps->open(key); }, "[errand] open");
      auto opened = co_await std::move(task);
      if (opened && *opened) r = Done{true, ""};
    }
    co_return co_await answer(r);
  }

  base::Task<bool> power_ask(proto::PowerAction action) {
    ErrandReply r = Done{true, ""};
    if (!co_await answer(r)) co_return false;
    std::function<base::Status(proto::PowerAction)> fn = config->power;
    if (!fn) fn = power;
    asio::post(call.blocking, [fn, action] {
      auto done = fn(action);
      if (!done) base::log::warn("[errand] {} failed: {}", boost::describe::enum_to_string(action, "?"),
                                 done.error().message());
    });
    co_return true;
  }

  base::Task<bool> health_ask() {
    std::function<proto::Health()> fn = config->health;
    if (!fn) fn = [] { return health::now(); };
    auto task = blocking(fn, "[errand] health");
    auto h = co_await std::move(task);
    ErrandReply r = ErrandReply::Health{h ? *h : proto::Health{}};
    co_return co_await answer(r);
  }

  base::Task<bool> system_updates_ask() {
    auto look = config->updates->look();
    ErrandReply r = Done{true, "searching"};
    if (auto* rows = std::get_if<sysupdate::Found::Rows>(&look)) r = ErrandReply::Rows{std::move(rows->rows)};
    else if (auto* code = std::get_if<sysupdate::Found::Code>(&look)) r = Done{false, code->code};
    co_return co_await answer(r);
  }

  base::Task<bool> system_update_ask(std::vector<std::string> keys) {
    auto task = blocking([updates = config->updates, keys] { return updates->apply(keys); }, "[errand] system update");
    auto applied = co_await std::move(task);
    ErrandReply r = Done{false, "failed"};
    if (applied) r = *applied ? Done{true, ""} : Done{false, std::string(proto::reason_code(applied->error()))};
    co_return co_await answer(r);
  }

  base::Task<bool> packages_ask(std::vector<std::string> ids) {
    auto task = blocking([ids] { return sysupdate::packages(ids); }, "[errand] packages");
    auto rows = co_await std::move(task);
    ErrandReply r = Done{false, "failed"};
    if (rows && *rows) r = ErrandReply::Rows{std::move(**rows)};
    else if (rows) r = Done{false, std::string(proto::reason_code(rows->error()))};
    co_return co_await answer(r);
  }

  // Runs the ask's handler; false once the outgoing queue is closed.
  base::Task<bool> handle(ErrandAsk& ask) {
    if (ask.is<ErrandAsk::Screenshot>()) co_return co_await screenshot_ask();
    if (ask.is<ErrandAsk::Running>()) co_return co_await running_ask();
    if (ask.is<ErrandAsk::Installed>()) co_return co_await installed_ask();
    if (auto* q = ask.get_if<ErrandAsk::Quit>()) co_return co_await quit_ask(q->pid);
    if (auto* o = ask.get_if<ErrandAsk::Open>()) co_return co_await open_ask(o->id);
    if (auto* p = ask.get_if<ErrandAsk::Power>()) co_return co_await power_ask(p->action);
    if (ask.is<ErrandAsk::Health>()) co_return co_await health_ask();
    if (auto* l = ask.get_if<ErrandAsk::ListDir>()) {
      auto task = list_dir(call.blocking, l->path, send);
      co_return co_await std::move(task);
    }
    if (auto* f = ask.get_if<ErrandAsk::Fetch>()) {
      auto refused = config->refused;
      refused.insert(refused.end(), call.refused.begin(), call.refused.end());
      auto task = fetch(call.blocking, f->path, refused, send);
      co_return co_await std::move(task);
    }
    if (auto* p = ask.get_if<ErrandAsk::Put>()) {
      auto task = put(call.blocking, std::move(*p), upload, send);
      co_return co_await std::move(task);
    }
    if (auto* i = ask.get_if<ErrandAsk::Install>()) {
      auto task = install_ask(call.blocking, std::move(*i), upload, send);
      co_return co_await std::move(task);
    }
    if (auto* d = ask.get_if<ErrandAsk::Delete>()) {
      auto task = remove(call.blocking, d->path);
      ErrandReply r = co_await std::move(task);
      co_return co_await answer(r);
    }
    if (auto* m = ask.get_if<ErrandAsk::MakeDir>()) {
      auto task = make_dir(call.blocking, m->path);
      ErrandReply r = co_await std::move(task);
      co_return co_await answer(r);
    }
    if (ask.is<ErrandAsk::SystemUpdates>()) co_return co_await system_updates_ask();
    if (auto* u = ask.get_if<ErrandAsk::SystemUpdate>()) {
      auto task = system_update_ask(u->keys);
      co_return co_await std::move(task);
    }
    if (auto* k = ask.get_if<ErrandAsk::Packages>()) {
      auto task = packages_ask(k->ids);
      co_return co_await std::move(task);
    }
    // Manage asks are refused by the rights check before they get here.
    ErrandReply r = Done{false, std::string(proto::name_of(proto::Reason::not_allowed))};
    co_return co_await answer(r);
  }
};

base::Status queue_closed() { return base::fail("the errand's outgoing queue is closed"); }

}  // namespace

base::Task<base::Status> serve(host::ErrandCall call, std::shared_ptr<const Config> config) {
  using namespace asio::experimental::awaitable_operators;
  if (!call.blocking) co_return base::fail("the errand has no blocking pool");
  auto& clock = config->clock ? *config->clock : base::Clock::real();
  Server s{std::move(call), config, clock, {}, {}, {}, {}};
  auto out = s.call.out.lane(outbox::Lane::Control);
  s.send = [out](ErrandReply r) mutable -> base::Task<bool> {
    proto::HostMsg m{proto::HostMsg::Errand{std::move(r)}};
    auto task = out.send(std::move(m));
    co_return co_await std::move(task);
  };
  for (;;) {
    auto race = s.call.frames() || clock.sleep(kSilence);
    auto got = co_await std::move(race);
    if (got.index() == 1) co_return base::Status{};
    auto bytes = std::move(std::get<0>(got));
    if (!bytes) co_return base::fail(std::move(bytes).error());
    if (auto answer = unknown_ask(*bytes)) {
      if (!co_await s.answer(*answer)) co_return queue_closed();
      continue;
    }
    auto msg = proto::ViewerMsg::decode(*bytes);
    if (!msg) continue;
    auto* errand = msg->get_if<proto::ViewerMsg::Errand>();
    if (!errand) continue;
    auto ask = std::move(errand->ask);
    if (!permitted(ask, s.call.permissions, s.call.manage)) {
      ErrandReply refused = Done{false, std::string(proto::name_of(proto::Reason::not_allowed))};
      if (!co_await s.answer(refused)) co_return queue_closed();
      continue;
    }
    if (auto* data = ask.get_if<ErrandAsk::Data>()) {
      auto task = chunk(data->bytes, s.upload, s.send);
      if (!co_await std::move(task)) co_return queue_closed();
      continue;
    }
    auto program = co_await s.program_of(ask);
    host::HostEvent event = host::HostEvent::Errand{s.call.name, std::string(action_text(ask)), std::move(program),
                                                    s.call.viewer_id};
    (void)s.call.events.try_send(std::move(event));
    if (!co_await s.handle(ask)) co_return queue_closed();
  }
}

host::ErrandServe server(std::shared_ptr<const Config> config) {
  return [config](host::ErrandCall call) { return serve(std::move(call), config); };
}

host::ErrandServe errands(std::vector<std::filesystem::path> refused, base::Clock* clock,
                          std::shared_ptr<host_apps::Apps> apps) {
  auto config = std::make_shared<Config>();
  config->clock = clock;
  config->refused = std::move(refused);
  if (clock) {
    config->updates = std::make_shared<sysupdate::Searches>(*clock);
    config->apps = std::make_shared<host_apps::Apps>(*clock);
  }
  if (apps) config->apps = std::move(apps);
  return server(std::move(config));
}

}  // namespace core::errand
