#include "app/viewer/errand_records.hpp"

#include <algorithm>
#include <utility>

#include "app/viewer/page_events.hpp"
#include "core/services/files/files.hpp"
#include "proto/describe_json.hpp"

namespace app {

using nlohmann::ordered_json;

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

}  // namespace app
