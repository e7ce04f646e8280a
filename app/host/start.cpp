#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/program/app_state.hpp"
#include "app/program/commands_settings.hpp"
#include "app/host/host.hpp"
#include "app/host/id_while_off.hpp"
#include "app/host/pump.hpp"
#include "app/host/seams.hpp"
#include "app/host/status.hpp"
#include "app/host/warm_up.hpp"
#include "app/host/org_key.hpp"
#include "app/shell/app.hpp"
#include "base/log.hpp"
#include "core/host/kit/kit.hpp"
#include "core/host/session/session.hpp"
#include "core/trust/identity.hpp"
#include "proto/id.hpp"

namespace app {

asio::any_io_executor host_executor(const AppState& state) {
  const auto& seams = seams_of(state);
  return seams.executor ? seams.executor : state.executors.runtime;
}

namespace {

// The host core as the program runs it: on the shared runtime, its server links with the
// program's TLS trust, its sessions with every part, never sending the device key.
core::host::HostHandle program_core(AppState& state, core::host::HostConfig config, core::host::EventSender events) {
  core::host::Wiring w;
  w.executor = host_executor(state);
  warm_up_host(state, w.executor);
  w.blocking = state.executors.blocking;
  w.link = state.server.timings;
  w.hand_off = core::host::session_hand_off(core::host::full_kit({state.config_dir / "host.key"}));
  return core::host::start(std::move(config), std::move(events), std::move(w));
}

std::optional<HostLink> take_host(AppState& state) {
  auto slot = state.host.lock();
  return std::exchange(*slot, std::nullopt);
}

}  // namespace

void stop_host(AppState& state) {
  if (auto old = take_host(state)) old->stop();
}

void start_host(shell::Application& app, AppState& state) {
  auto serial = state.host_start.lock();
  const auto [accept, last_id] = state.settings.with([](Settings& s) { return std::pair(s.accept_incoming, s.last_id); });
  if (accept) {
    auto password = state.settings.with([](Settings& s) { return s.unattended_password; });
    core::host::HostConfig config{std::string(state.server.rendezvous), std::move(password),
                                  state.config_dir / "known-viewers.txt", state.identity};
    const auto generation = state.host_generation.fetch_add(1) + 1;
    stop_host(state);
    core::host::EventSender events;
    const auto& seams = seams_of(state);
    auto handle = std::make_shared<core::host::HostHandle>(seams.core ? seams.core(std::move(config), events)
                                                                      : program_core(state, std::move(config), events));
    HostLink link(handle, [handle, events]() mutable {
      handle->stop();
      events.close();  // the pump of this start ends once it has seen what was queued
    });
    {
      auto slot = state.host.lock();
      *slot = std::move(link);
    }
    sync_host_policy(state);
    (void)state.host_tasks.spawn(host_executor(state), host_pump(app, std::move(events), generation), "host event pump");
    return;
  }
  const auto generation = state.host_generation.fetch_add(1) + 1;
  stop_host(state);
  const std::string id = last_id ? proto::id::format_id(*last_id) : std::string();
  show_status(app, state, HostStatus{HostStatus::Disabled{id}});
  if (!last_id) (void)state.host_tasks.spawn(host_executor(state), show_id_while_off(app, generation), "host id while off");
}

bool session_busy(shell::Application& app) {
  const auto state = state_of(app);
  if (!state) return true;
  if (state->host_entry.lock()->has_value()) return true;
  if (state->viewer_entry.lock()->has_value()) return true;
  if (state->viewer.lock()->has_value()) return true;
  return !state->ringers.lock()->empty();
}

base::Status security_unlocked(AppState& state) {
  if (state.host_status.lock()->is<HostStatus::InSession>()) return base::fail("locked_in_session");
  return {};
}

void remember_id(AppState& state, std::uint64_t id) {
  {
    auto settings = state.settings.lock();
    if (settings->last_id == id) return;
    settings->last_id = id;
  }
  if (auto saved = save_settings(state); !saved) base::log::warn("[host] keeping the id: {}", saved.error());
}

void sync_host_policy(AppState& state) {
  struct Flags {
    bool capture, privacy, password_only;
    std::optional<OrgPolicy> org;
  };
  const auto flags = state.settings.with(
      [](Settings& s) { return Flags{s.allow_capture, s.allow_privacy, s.password_only, s.org_policy}; });
  // Tickets are demanded only by an organisation that lets in members with a ticket only.
  std::optional<proto::AccessPolicy> access;
  if (flags.org && flags.org->require_ticket)
    if (const auto key = org::verification_key()) access = proto::AccessPolicy{*key, flags.org->org};
  auto host = state.host.lock();
  if (!*host) return;
  auto& handle = (*host)->handle();
  auto& shared = *handle.shared;
  shared.allow_capture.store(flags.capture);
  shared.allow_privacy.store(flags.privacy);
  shared.password_only.store(flags.password_only);
  handle.set_access_policy(access);
}

// ---- commands ----

namespace {

using dispatch::Answer;
using dispatch::Args;

// Runs `f` on the running host's handle; nothing without one.
template <typename F>
void with_host(AppState& state, F&& f) {
  auto host = state.host.lock();
  if (*host) f((*host)->handle());
}

Answer host_reconnect(Args& a) {
  TL_TAKE(st, a.state());
  start_host(a.handle(), *st);
  return nullptr;
}

Answer set_accept_incoming(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(enabled, a.get<bool>("enabled"));
  if (auto unlocked = security_unlocked(*st); !unlocked) return base::fail(unlocked.error().message());
  {
    auto settings = st->settings.lock();
    if (settings->accept_incoming == enabled) return nullptr;
    settings->accept_incoming = enabled;
  }
  // The host follows the value in memory even when it could not be saved: a host left running
  // after incoming connections were switched off would go on admitting viewers.
  auto saved = save_settings(*st);
  start_host(a.handle(), *st);
  if (!saved) return base::fail(saved.error().message());
  return nullptr;
}

Answer host_new_key(Args& a) {
  TL_TAKE(st, a.state());
  if (auto unlocked = security_unlocked(*st); !unlocked) return base::fail(unlocked.error().message());
  if (auto replaced = core::identity::replace_key(st->config_dir / "host.key"); !replaced)
    return base::fail(replaced.error().message());
  base::log::info("[host] new key after the id was taken elsewhere");
  st->settings.lock()->last_id.reset();
  if (auto saved = save_settings(*st); !saved) base::log::warn("[host] forgetting the old id: {}", saved.error());
  stop_host(*st);
  const auto& desk = seams_of(*st).desk;
  if (desk.restart) {
    desk.restart(a.handle());
    return nullptr;
  }
  const auto& args = a.handle().args();
  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  if (auto restarted = a.handle().restart(rest); !restarted) return base::fail(restarted.error().message());
  return nullptr;
}

Answer host_info_command(Args& a) {
  TL_TAKE(st, a.state());
  return host_info(*st);
}

Answer host_answer(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("requestId"));
  TL_TAKE(permissions, a.read<std::optional<proto::Permissions>>("permissions", true, [](const nlohmann::json& v) {
    return proto::json_form::read_optional_permissions(v);
  }));
  with_host(*st, [&](core::host::HostHandle& h) { h.answer(id, permissions); });
  return nullptr;
}

Answer host_still_deciding(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("requestId"));
  bool reached = false;
  with_host(*st, [&](core::host::HostHandle& h) { reached = h.still_deciding(id); });
  if (reached) return 120u;
  return nullptr;
}

Answer host_mute_request(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(id, a.get<std::uint64_t>("requestId"));
  stop_ringing(*st, id);
  return nullptr;
}

Answer host_disconnect_viewer(Args& a) {
  TL_TAKE(st, a.state());
  with_host(*st, [](core::host::HostHandle& h) { h.shared->kick.modify([](std::uint64_t& n) { ++n; }); });
  return nullptr;
}

Answer host_set_viewer_muted(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(muted, a.get<bool>("muted"));
  with_host(*st, [&](core::host::HostHandle& h) { h.shared->viewer_volume->store(muted ? 0.0f : 1.0f); });
  return nullptr;
}

// Characters as Unicode scalar values: every byte but the continuation bytes of UTF-8.
std::size_t scalar_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Answer set_unattended_password(Args& a) {
  TL_TAKE(st, a.state());
  TL_TAKE(given, a.optional<std::string>("password"));
  if (auto unlocked = security_unlocked(*st); !unlocked) return base::fail(unlocked.error().message());
  if (given && given->empty()) given.reset();
  if (given && scalar_count(*given) < 4) return base::fail("password_too_short");
  st->settings.lock()->unattended_password = given;
  // The host gets the new value even when it could not be saved: a cleared password must not
  // go on admitting viewers.
  auto saved = save_settings(*st);
  with_host(*st, [&](core::host::HostHandle& h) { h.set_password(given); });
  if (!saved) return base::fail(saved.error().message());
  return nullptr;
}

Answer host_new_id(Args& a) {
  TL_TAKE(st, a.state());
  if (!security_unlocked(*st)) return nullptr;
  bool running = false;
  with_host(*st, [&](core::host::HostHandle& h) {
    running = true;
    h.shared->new_id.modify([](std::uint64_t& n) { ++n; });
  });
  if (running) return nullptr;
  if (!st->host_status.lock()->is<HostStatus::Disabled>()) return nullptr;
  (void)st->host_tasks.spawn(host_executor(*st), new_id_while_off(a.handle(), st->host_generation.load()),
                             "host new id while off");
  return nullptr;
}

constexpr dispatch::Command rows[] = {
    dispatch::sync("host_reconnect", host_reconnect),
    dispatch::sync("set_accept_incoming", set_accept_incoming),
    dispatch::sync("host_new_key", host_new_key),
    dispatch::sync("host_info", host_info_command),
    dispatch::sync("host_answer", host_answer),
    dispatch::sync("host_still_deciding", host_still_deciding),
    dispatch::sync("host_mute_request", host_mute_request),
    dispatch::sync("host_disconnect_viewer", host_disconnect_viewer),
    dispatch::sync("host_set_viewer_muted", host_set_viewer_muted),
    dispatch::sync("set_unattended_password", set_unattended_password),
    dispatch::sync("host_new_id", host_new_id),
};

}  // namespace

std::span<const dispatch::Command> host_commands() { return rows; }

}  // namespace app
