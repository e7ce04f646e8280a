#include "app/updater/updater.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/program/app_state.hpp"
#include "app/host/host.hpp"
#include "app/shell/app.hpp"
#include "app/shell/config.hpp"
#include "app/shell/tray.hpp"
#include "app/shell/window.hpp"
#include "app/tray/tray.hpp"
#include "app/program/version.hpp"
#include "base/blocking.hpp"
#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace app::updater {

namespace {

// The program's release server and signing key.
constexpr const char* updater_endpoint = "https://release.tessaline.app/release/latest/update-{{target}}-{{arch}}.json";
constexpr const char* updater_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjUyMUY4OUM0NTUxNTIyQQpSV1FxVWxGRm5QZ2hKWXlZY3hsYWswV1pUVmRidVYz"
    "TE1ZdG4rTW1CRU5HNW1JaUgxM0Zsb0J0Mgo=";

// Set while a check runs, in the whole process.
std::atomic<bool>& updater_checking() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Clears the flag when the check that set it ends, whichever way it ends.
struct CheckingHeld {
  CheckingHeld() = default;
  CheckingHeld(const CheckingHeld&) = delete;
  CheckingHeld& operator=(const CheckingHeld&) = delete;
  ~CheckingHeld() { updater_checking().store(false); }
};

// What the requests of one check need: the filled-in endpoint, the key and the client.
struct Facility {
  std::string endpoint;
  PublicKey key;
  FetchSettings fetch;
};

base::Result<Facility> updater_facility(const shell::Application& app) {
  const auto& config = app.config();
  if (config.update_endpoint.empty()) return base::fail("no update endpoint");
  auto key = PublicKey::parse(config.update_pubkey);
  if (!key) return base::fail(std::move(key.error()));
  Facility f{endpoint_for(config.update_endpoint), *key, {}};
  if (auto state = state_of(app)) f.fetch.client = state->client;
  if (auto u = updates_of(app)) {
    f.fetch.manifest_timeout = u->manifest_timeout;
    f.fetch.package_timeout = u->package_timeout;
  }
  return f;
}

base::Task<base::Result<std::optional<Release>>> updater_ask(const Facility& f) {
  auto asked = updater::check(f.endpoint, std::string(app::version), f.fetch);
  co_return co_await std::move(asked);
}

// The desk's own query or action, or the shell's.
bool updater_main_visible(shell::Application& app, const Desk* desk) {
  if (desk && desk->main_visible) return desk->main_visible(app);
  const auto* w = app.window(tray::icon_id);
  return w != nullptr && w->is_visible();
}

bool updater_has_tray(shell::Application& app, const Desk* desk) {
  if (desk && desk->has_tray) return desk->has_tray(app);
  return app.tray_icons && app.tray_icons->find(tray::icon_id) != nullptr;
}

// Runs `f` on the main thread and answers its result; false when the main loop drops it.
base::Task<bool> updater_ask_main(std::function<bool()> f) {
  auto [sender, receiver] = base::Oneshot<bool>::make();
  auto held = std::make_shared<base::Oneshot<bool>::Sender>(std::move(sender));
  shell::Application::run_on_main([held, f = std::move(f)] { held->send(f()); });
  auto got = receiver.recv();
  auto answer = co_await std::move(got);
  co_return answer.value_or(false);
}

base::Task<bool> updater_main_visible_now(shell::Application& app, std::shared_ptr<Updates> u) {
  auto asked = updater_ask_main([&app, u] { return updater_main_visible(app, u ? &u->desk : nullptr); });
  co_return co_await std::move(asked);
}

// The background task of an on-demand check.
base::Task<> updater_background_check(shell::Application& app) {
  auto checked = check(app);
  auto done = co_await std::move(checked);
  if (!done) base::log::info("[update] {}", done.error());
}

}  // namespace

nlohmann::ordered_json View::json() const {
  nlohmann::ordered_json j;
  j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  j["action"] = action ? nlohmann::ordered_json(*action) : nlohmann::ordered_json(nullptr);
  j["installing"] = installing;
  return j;
}

std::shared_ptr<Updates> updates_of(const shell::Application& app) {
  auto state = state_of(app);
  return state ? state->updates.load() : nullptr;
}

void configure(shell::Config& config) {
  config.update_endpoint = updater_endpoint;
  config.update_pubkey = updater_pubkey;
#ifdef TL_TESTS
  // Loopback only: a test build never trusts another server on the word of the environment.
  if (const char* v = std::getenv("TESSALINE_TEST_UPDATE_ENDPOINT");
      v != nullptr && (std::string_view(v).starts_with("https://127.0.0.1:") ||
                       std::string_view(v).starts_with("https://localhost:"))) {
    config.update_endpoint = v;
    if (const char* key = std::getenv("TESSALINE_TEST_UPDATE_PUBKEY")) config.update_pubkey = key;
  }
#endif
}

View view(const shell::Application& app) {
  auto u = updates_of(app);
  if (!u) return {};
  return u->inner.lock()->view;
}

void set_view(shell::Application& app, View v) {
  if (auto u = updates_of(app)) u->inner.lock()->view = v;
  app.emit(state_event, nlohmann::json(v.json()));
}

base::Task<> start(shell::Application& app) {
  const auto state = state_of(app);
  base::Clock& clock = state ? *state->clock : base::Clock::real();
  co_await clock.sleep(first_check);
  for (;;) {
    auto checked = check(app);
    auto done = co_await std::move(checked);
    if (!done) base::log::info("[update] {}", done.error());
    co_await clock.sleep(check_period);
  }
}

base::Task<base::Status> check(shell::Application& app) {
  if (updater_checking().exchange(true)) co_return base::Status{};
  CheckingHeld held;
  auto facility = updater_facility(app);
  if (!facility) co_return base::fail(std::move(facility.error()));
  auto asked = updater_ask(*facility);
  auto found = co_await std::move(asked);
  if (!found) co_return base::fail(std::move(found.error()));
  if (!*found) co_return base::Status{};
  Release release = std::move(**found);
  if (view(app).version == release.version) co_return base::Status{};

  const Mode m = mode();
  base::log::info("[update] {} available ({})", release.version, name_of(m));
  const View offer{release.version, "download", false};
  if (m == Mode::Manual) {
    set_view(app, offer);
    co_return base::Status{};
  }

  auto fetched = download(release, facility->key, facility->fetch);
  auto bytes = co_await std::move(fetched);
  if (!bytes) co_return base::fail(std::move(bytes.error()));
  if (auto u = updates_of(app)) u->inner.lock()->pending = Pending{release, std::move(*bytes)};

  const auto state = state_of(app);
  base::Clock& clock = state ? *state->clock : base::Clock::real();
  while (session_busy(app)) co_await clock.sleep(busy_retry);

  auto installing = install(app);
  auto installed = co_await std::move(installing);
  if (installed) co_return base::Status{};
  set_view(app, offer);
  co_return base::failf("silent install of {}: {}", release.version, installed.error().message());
}

base::Task<base::Result<std::optional<std::string>>> update_check(shell::Application& app) {
  auto facility = updater_facility(app);
  if (!facility) co_return base::fail(std::move(facility.error()));
  auto asked = updater_ask(*facility);
  auto found = co_await std::move(asked);
  if (!found) co_return base::fail(std::move(found.error()));
  if (!*found) co_return std::optional<std::string>{};
  std::string version = (*found)->version;
  if (view(app).version != version) {
    // Made by set-up, which starts the checks: there is no check without it.
    if (auto u = updates_of(app)) (void)u->tasks.spawn(updater_background_check(app), "update check");
  }
  co_return std::optional<std::string>(std::move(version));
}

base::Task<base::Status> install(shell::Application& app) {
  auto u = updates_of(app);
  if (!u) co_return base::fail("no update downloaded");
  Pending taken;
  View v;
  {
    auto inner = u->inner.lock();
    if (!inner->pending) co_return base::fail("no update downloaded");
    taken = std::move(*inner->pending);
    inner->pending.reset();
    v = inner->view;
  }
  v.installing = true;
  set_view(app, v);

  auto asked = updater_main_visible_now(app, u);
  const bool was_visible = co_await std::move(asked);

  auto put_in = [&]() -> base::Status {
    auto facility = updater_facility(app);
    if (!facility) return base::fail(std::move(facility.error()));
    const auto target = appimage();
    if (!target) return base::fail("no AppImage to replace");
    return updater::install(taken.release, facility->key, taken.bytes, *target);
  };
  const auto state = state_of(app);
  auto work = base::on_blocking(state ? state->blocking() : asio::any_io_executor(), put_in, "update install");
  auto done = co_await std::move(work);
  if (!done) {
    shell::Application::run_on_main([&app, was_visible] { recover_from_failed_install(app, was_visible); });
    auto inner = u->inner.lock();
    inner->pending = std::move(taken);
    inner->view.installing = false;
    app.emit(state_event, nlohmann::json(inner->view.json()));
    co_return base::fail(std::move(done.error()));
  }

  auto again = updater_main_visible_now(app, u);
  const bool visible_now = co_await std::move(again);
  co_return restart(app, !visible_now);
}

base::Status restart(shell::Application& app, bool hidden) {
  // The shell's restart puts the program path in front itself.
  const auto& recorded = app.args();
  std::vector<std::string> args(recorded.begin() + (recorded.empty() ? 0 : 1), recorded.end());
  std::erase(args, std::string("--hidden"));
  shell::Application::run_on_main([&app, args = std::move(args), hidden]() mutable {
    auto u = updates_of(app);
    if (hidden && updater_has_tray(app, u ? &u->desk : nullptr)) args.emplace_back("--hidden");
    if (auto restarted = app.restart(args); !restarted) base::log::error("[update] {}", restarted.error());
  });
  return {};
}

void recover_from_failed_install(shell::Application& app, bool was_visible) {
  auto u = updates_of(app);
  const Desk* desk = u ? &u->desk : nullptr;
  if (!updater_has_tray(app, desk)) {
    auto built = desk && desk->install_tray ? desk->install_tray(app) : tray::install(app);
    if (!built) base::log::warn("[update] tray after a failed install: {}", built.error());
  }
  if (!updater_has_tray(app, desk) || was_visible) {
    if (desk && desk->show_main)
      desk->show_main(app);
    else
      tray::show_main(app);
  }
}

base::Status update_apply(shell::Application& app) {
  if (view(app).action != "download") return base::fail("no update");
  return app.open_with_desktop(std::string(website));
}

namespace {

dispatch::Answer update_state_command(dispatch::Args& a) { return dispatch::Reply(view(a.handle()).json()); }

dispatch::Answer update_apply_command(dispatch::Args& a) {
  if (auto opened = update_apply(a.handle()); !opened) return base::fail(std::move(opened.error()));
  return nullptr;
}

base::Task<dispatch::Answer> update_check_command(dispatch::Args a) {
  auto asked = update_check(a.handle());
  auto found = co_await std::move(asked);
  if (!found) co_return base::fail(std::move(found.error()));
  if (!*found) co_return dispatch::Reply(nullptr);
  co_return dispatch::Reply(std::move(**found));
}

constexpr dispatch::Command update_rows[] = {
    dispatch::sync("update_state", update_state_command),
    dispatch::async("update_check", update_check_command),
    dispatch::sync("update_apply", update_apply_command),
};

}  // namespace

std::span<const dispatch::Command> update_commands() { return update_rows; }

}  // namespace app::updater
