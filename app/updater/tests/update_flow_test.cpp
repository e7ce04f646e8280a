// The updater as the program runs it, against release-lab on loopback with packages signed by
// the minisign tool, on a virtual clock: the manual offer, the silent replacement of an AppImage
// (a script in a scratch folder) and the real restart of it, the wait for a busy session, the
// refused packages, a failed installation and the times of the checks. The main window and the
// tray are the test's (the desk seam); the browser opener is a script on PATH.
#include "app/updater/updater.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/shell/config.hpp"
#include "app/testing/command_client.hpp"
#include "app/updater/tests/update_signer.hpp"
#include "app/program/version.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "proto/keys.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "tools/release-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tools::release_lab::Fault;

constexpr const char* manifest_path = "/release/latest/update-linux-x86_64.json";
constexpr const char* package_path = "/pkg/tessaline-2.2.0.AppImage";
const std::string good_comment = "tessaline 2.2.0 linux-x86_64";

// An environment variable set for one test, put back after it.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  void set(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string update_base64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

json view_json(std::optional<std::string> version, std::optional<std::string> action, bool installing) {
  return {{"version", version ? json(*version) : json(nullptr)},
          {"action", action ? json(*action) : json(nullptr)},
          {"installing", installing}};
}

class UpdateFlow : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    signer_.emplace(dir_ / "keys");
    signer_->make_key("release");
    signer_->make_key("other");
    lab_.emplace(dir_ / "site");
    ASSERT_TRUE(lab_->start());
    put(dir_ / "ca.pem", lab_->ca_pem());
    image_ = dir_ / "apps" / "Tessaline.AppImage";
    put_image();
    put(dir_ / "bin" / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (dir_ / "opened").string() + "'\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms(0755));
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    publish(package_, signer_->sign(package_, good_comment));
  }
  void TearDown() override {
    drop();
    lab_.reset();
    ScratchDir::TearDown();
  }

  // A program started with `args`: its state (on the virtual clock, its HTTP client trusting the
  // lab), the updater state with the test's desk, and the "update-state" events it sends.
  void make(std::vector<std::string> args = {"/opt/Tessaline", "--flag"}) {
    drop();
    app::shell::Config config;
    config.update_endpoint = lab_->base_url() + "/release/latest/update-{{target}}-{{arch}}.json";
    config.update_pubkey = update_base64(signer_->public_text());
    app_.emplace(std::move(config), std::move(args));
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "config", std::nullopt),
                                             proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    app::account::ClientSettings trusting_lab;
    trusting_lab.ca_file = (dir_ / "ca.pem").string();
    auto client = app::account::Client::create(runtime_.executor(), trusting_lab);
    ASSERT_TRUE(client);
    state_->client = std::move(*client);
    updates_ = std::make_shared<app::updater::Updates>(runtime_.executor());
    auto& desk = updates_->desk;
    desk.main_visible = [this](app::shell::Application&) { return visible_; };
    desk.has_tray = [this](app::shell::Application&) { return tray_; };
    desk.install_tray = [this](app::shell::Application&) -> base::Status {
      desk_calls_.push_back("install tray");
      if (!tray_comes_back_) return base::fail("no indicator");
      tray_ = true;
      return {};
    };
    desk.show_main = [this](app::shell::Application&) { desk_calls_.push_back("show main"); };
    state_->updates.store(updates_);
    ASSERT_TRUE(app_->manage(state_));
    app_->listen(app::updater::state_event, [this](const json& payload) { events_.push_back(payload); });
    events_.clear();
    desk_calls_.clear();
  }
  // Ends what the last program runs and drops it.
  void drop() {
    group_.abort();
    wait_until([&] { return group_.running() == 0; });
    group_ = base::TaskGroup(runtime_.executor());
    pump();
    if (state_) state_->client.reset();
    updates_.reset();
    state_.reset();
    app_.reset();
  }

  void put_image() {
    fs::remove_all(image_);
    put(image_, old_);
    fs::permissions(image_, fs::perms(0755));
    fs::remove(image_.parent_path() / "marker");
  }
  // Puts `bytes` at the package path and a manifest of `version` for them.
  void publish(const std::string& bytes, const std::string& signature, std::optional<std::uint64_t> size = {},
               std::optional<std::string> url = {}, const std::string& version = "2.2.0") {
    put(dir_ / "site" / std::string(package_path).substr(1), bytes);
    json m = {{"version", version},
              {"url", url.value_or(lab_->base_url() + package_path)},
              {"size", size.value_or(bytes.size())},
              {"signature", signature}};
    put(dir_ / "site" / std::string(manifest_path).substr(1), m.dump());
  }
  [[nodiscard]] std::size_t asked(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : lab_->requests()) n += r.target == path;
    return n;
  }

  static void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  template <typename T>
  T run(base::Task<T> task) {
    auto done = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
    EXPECT_TRUE(wait_until([&] { return done.wait_for(0s) == std::future_status::ready; }));
    pump();
    return done.get();
  }
  base::Status check() { return run(app::updater::check(*app_)); }
  // A check left running in the background; `background()` gives its result once it ended.
  void check_in_background() {
    background_.lock()->reset();
    auto task = [](UpdateFlow* self) -> base::Task<> {
      auto checked = app::updater::check(*self->app_);
      auto r = co_await std::move(checked);
      self->background_.lock()->emplace(std::move(r));
    };
    group_.spawn(task(this), "check");
  }
  // A command of the updater as the page calls it.
  tl_test::CommandAnswer call(const std::string& name) {
    auto sent = tl_test::CommandClient::make(name, json::object());
    EXPECT_TRUE(app::dispatch::invoke(table_, runtime_.executor(), *app_, sent.call)) << name;
    EXPECT_TRUE(wait_until([&] { return tl_test::CommandClient::answer_of(sent).has_value(); })) << name;
    return tl_test::CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  [[nodiscard]] std::optional<base::Status> background() { return *background_.lock(); }
  [[nodiscard]] bool pending() const { return updates_->inner.lock()->pending.has_value(); }
  [[nodiscard]] bool deadline_in(base::Clock::Duration d) const { return clock_.next_deadline() == clock_.now() + d; }
  void busy(bool on) { *state_->viewer_entry.lock() = on ? std::optional<std::uint64_t>(7) : std::nullopt; }

  base::Runtime runtime_{2, 1};
  base::TaskGroup group_{runtime_.executor()};
  base::VirtualClock clock_;
  std::optional<tl_test::UpdateSigner> signer_;
  std::optional<tools::release_lab::Lab> lab_;
  std::optional<ScopedEnv> path_;
  ScopedEnv appimage_{"APPIMAGE", std::nullopt};
  fs::path image_;
  std::optional<app::shell::Application> app_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::updater::Updates> updates_;
  std::vector<json> events_;
  std::vector<std::string> desk_calls_;
  bool visible_ = false, tray_ = true, tray_comes_back_ = true;
  base::Guarded<std::optional<base::Status>> background_{"background"};
  const std::span<const app::dispatch::Command> groups_[1] = {app::updater::update_commands()};
  const app::dispatch::Table table_{groups_};
  const std::string old_ = "#!/bin/sh\necho old > \"$(dirname \"$0\")/marker\"\n";
  const std::string package_ = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/marker\"\n" + std::string(200'000, '#') + "\n";
};

TEST_F(UpdateFlow, ManualOffersANewerVersionForDownload) {
  make();
  LogCapture log;
  const json offer = view_json("2.2.0", "download", false);
  EXPECT_EQ(call("update_state").body, view_json({}, {}, false));
  const auto nothing = call("update_apply");
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.body, "no update");

  ASSERT_TRUE(check());
  ASSERT_TRUE(wait_until([&] { return !events_.empty(); }));
  EXPECT_EQ(events_, std::vector<json>{offer});
  EXPECT_EQ(call("update_state").body, offer);
  auto announced = [&] {
    return std::ranges::count_if(log.lines(), [](const std::string& l) {
      return l.substr(0, l.find_last_not_of("\r\n") + 1) == "[update] 2.2.0 available (Manual)";
    });
  };
  EXPECT_EQ(announced(), 1);
  EXPECT_EQ(asked(package_path), 0u);

  // The same release again, periodically and on demand: nothing changes, nothing is logged.
  ASSERT_TRUE(check());
  const auto again = call("update_check");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.body, "2.2.0");
  pump();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(announced(), 1);

  const auto applied = call("update_apply");
  EXPECT_TRUE(applied.ok) << applied.body;
  EXPECT_TRUE(wait_until([&] { return read(dir_ / "opened") == std::string(app::updater::website) + "\n"; }))
      << read(dir_ / "opened");
}

TEST_F(UpdateFlow, ManualOnDemandCheckOffersInTheBackground) {
  make();
  const auto answer = call("update_check");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.body, "2.2.0");
  ASSERT_TRUE(wait_until([&] { return !events_.empty(); }));
  EXPECT_EQ(events_, std::vector<json>{view_json("2.2.0", "download", false)});
}

TEST_F(UpdateFlow, TheSameOrAnOlderVersionIsNoUpdate) {
  for (const std::string& version : {std::string(app::version), std::string("2.0.0")}) {
    SCOPED_TRACE(version);
    make();
    publish(package_, signer_->sign(package_, "tessaline " + version + " linux-x86_64"), {}, {}, version);
    ASSERT_TRUE(check());
    const auto answer = call("update_check");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, nullptr);
    pump();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(call("update_state").body, view_json({}, {}, false));
  }
}

TEST_F(UpdateFlow, SilentReplacesTheAppImageAndRestartsIt) {
  appimage_.set(image_.string());
  const auto marker = image_.parent_path() / "marker";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool visible, tray, legacy;
    const char* restarted_with;
  } cases[] = {
      {"main hidden, with a tray", {"/opt/Tessaline", "--flag"}, false, true, false, "--flag --hidden"},
      {"started hidden, still hidden, with a tray", {"/opt/Tessaline", "--hidden", "--flag", "--hidden"}, false, true,
       true, "--flag --hidden"},
      {"main visible after a hidden start", {"/opt/Tessaline", "--hidden", "--flag"}, true, true, false, "--flag"},
      {"main hidden, no tray", {"/opt/Tessaline", "--flag"}, false, false, false, "--flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_image();
    publish(package_, signer_->sign(package_, good_comment, "release", c.legacy));
    make(c.args);
    visible_ = c.visible;
    tray_ = c.tray;
    LogCapture log;
    const auto ok = check();
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_TRUE(wait_until([&] { return fs::exists(marker) && read(marker).ends_with("\n"); }));
    EXPECT_EQ(read(marker), std::string(c.restarted_with) + "\n");
    EXPECT_EQ(read(image_), package_);
    EXPECT_EQ(mode(image_), 0755u);
    EXPECT_TRUE(log.contains("[update] 2.2.0 available (Silent)"));
    EXPECT_EQ(events_, std::vector<json>{view_json({}, {}, true)});
    EXPECT_FALSE(pending());
  }
}

TEST_F(UpdateFlow, ARestartThatCannotStartTheProgramIsLogged) {
  appimage_.set(image_.string());
  const std::string unrunnable(1000, '\x01');  // no program format the system knows
  publish(unrunnable, signer_->sign(unrunnable, good_comment));
  make();
  LogCapture log;
  ASSERT_TRUE(check());
  EXPECT_TRUE(wait_until([&] { return log.contains("[update] restart: start " + image_.string()); }));
  EXPECT_EQ(read(image_), unrunnable);
}

TEST_F(UpdateFlow, SilentWaitsWhileASessionIsBusy) {
  appimage_.set(image_.string());
  make();
  busy(true);
  check_in_background();
  ASSERT_TRUE(wait_until([&] { return pending() && deadline_in(60s); }));
  EXPECT_EQ(asked(package_path), 1u);

  // Asked meanwhile: the version, and nothing else changes.
  const auto answer = call("update_check");
  EXPECT_EQ(answer.body, "2.2.0");
  clock_.advance(60s);
  ASSERT_TRUE(wait_until([&] { return deadline_in(60s); }));
  pump();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(asked(package_path), 1u);
  EXPECT_EQ(read(image_), old_);
  EXPECT_FALSE(background());

  busy(false);
  clock_.advance(59s);
  pump();
  EXPECT_EQ(read(image_), old_);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return background().has_value(); }));
  EXPECT_TRUE(*background()) << background()->error().message();
  EXPECT_EQ(read(image_), package_);
  EXPECT_TRUE(wait_until([&] { return fs::exists(image_.parent_path() / "marker"); }));
}

TEST_F(UpdateFlow, RefusedReleasesLeaveEverythingAsItWas) {
  appimage_.set(image_.string());
  std::string flipped = package_;
  flipped[1000] ^= 0x20;
  const std::string good_sig = signer_->sign(package_, good_comment);
  const std::string plain = "http://127.0.0.1:" + std::to_string(lab_->port()) + package_path;
  struct Case {
    const char* name;
    std::string bytes, signature;
    std::optional<std::uint64_t> size;
    std::optional<std::string> url;
    std::optional<Fault> fault;
    std::size_t downloads;  // package requests of one check
    const char* why;
  } cases[] = {
      {"bad signature", package_, signer_->sign("something else", good_comment), {}, {}, {}, 1, "does not match the data"},
      {"another key", package_, signer_->sign(package_, good_comment, "other"), {}, {}, {}, 1, "made with another key"},
      {"one flipped byte", flipped, good_sig, {}, {}, {}, 1, "does not match the data"},
      {"a comment naming 2.1.0", package_, signer_->sign(package_, "tessaline 2.1.0 linux-x86_64"), {}, {}, {}, 1,
       "trusted comment \"tessaline 2.1.0 linux-x86_64\""},
      {"600 MiB", package_, good_sig, 600ull << 20, {}, {}, 0, "package of 629145600 bytes"},
      {"an http:// url", package_, good_sig, {}, plain, {}, 0, "not an https address"},
      {"a 302 to http", package_, good_sig, {}, {}, Fault::redirect_to(plain), 1, "HTTP 302"},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_->clear_faults();
    lab_->clear_requests();
    publish(c.bytes, c.signature, c.size, c.url);
    if (c.fault) lab_->fault(package_path, *c.fault);
    for (int round = 1; round <= 2; ++round) {
      const auto r = check();
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.why), std::string::npos) << r.error().message();
      EXPECT_EQ(asked(package_path), c.downloads * round);
    }
    pump();
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(call("update_state").body, view_json({}, {}, false));
    EXPECT_FALSE(pending());
    EXPECT_EQ(read(image_), old_);
  }
}

TEST_F(UpdateFlow, AFailedInstallOffersTheDownloadAndRestoresTheDesk) {
  appimage_.set(image_.string());
  struct Case {
    const char* name;
    bool visible, tray, tray_comes_back;
    std::vector<std::string> desk;
    bool tray_warning;
  } cases[] = {
      {"main visible, with a tray", true, true, true, {"show main"}, false},
      {"main hidden, with a tray", false, true, true, {}, false},
      {"main hidden, the tray comes back", false, false, true, {"install tray"}, false},
      {"main hidden, no tray to be had", false, false, false, {"install tray", "show main"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_image();
    make();
    visible_ = c.visible;
    tray_ = c.tray;
    tray_comes_back_ = c.tray_comes_back;
    LogCapture log;
    busy(true);
    check_in_background();
    ASSERT_TRUE(wait_until([&] { return pending() && deadline_in(60s); }));
    // The AppImage cannot be replaced any more.
    fs::remove(image_);
    put(image_ / "keep", "x");
    busy(false);
    clock_.advance(60s);
    ASSERT_TRUE(wait_until([&] { return background().has_value(); }));
    const auto failed = *background();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("silent install of 2.2.0: install ")) << failed.error().message();
    ASSERT_TRUE(wait_until([&] { return events_.size() == 3 && desk_calls_ == c.desk; })) << events_.size();
    EXPECT_EQ(events_[0], view_json({}, {}, true));
    EXPECT_EQ(events_[1], view_json({}, {}, false));
    EXPECT_EQ(events_[2], view_json("2.2.0", "download", false));
    EXPECT_EQ(log.contains("[update] tray after a failed install: no indicator"), c.tray_warning);
    EXPECT_TRUE(pending());

    // Later checks of the same release do nothing.
    ASSERT_TRUE(check());
    pump();
    EXPECT_EQ(events_.size(), 3u);
    EXPECT_EQ(asked(package_path), 1u);
    EXPECT_EQ(read(image_ / "keep"), "x");
    lab_->clear_requests();
  }
}

TEST_F(UpdateFlow, ChecksAMinuteAfterTheStartThenSixHoursAfterEachCheckEnds) {
  // Silent, and the install fails, so that the first check takes virtual time: it waits for a
  // busy session before it ends.
  appimage_.set(image_.string());
  fs::remove(image_);
  put(image_ / "keep", "x");
  make();
  busy(true);
  LogCapture log;
  const auto started = clock_.now();
  group_.spawn(app::updater::start(*app_), "updater");
  ASSERT_TRUE(wait_until([&] { return clock_.sleepers() == 1; }));
  EXPECT_EQ(clock_.next_deadline(), started + 60s);
  clock_.advance(59s);
  pump();
  EXPECT_EQ(asked(manifest_path), 0u);

  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return pending() && deadline_in(60s); }));
  EXPECT_EQ(asked(manifest_path), 1u);
  busy(false);
  clock_.advance(60s);
  const auto ended = clock_.now();
  ASSERT_TRUE(wait_until([&] { return clock_.next_deadline() == ended + 21600s; }));
  EXPECT_TRUE(log.contains("[update] silent install of 2.2.0: install ")) << fmt::format("{}", fmt::join(log.lines(), "\n"));

  clock_.advance(21599s);
  pump();
  EXPECT_EQ(asked(manifest_path), 1u);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return asked(manifest_path) == 2 && deadline_in(21600s); }));
  EXPECT_EQ(asked(package_path), 1u);
}

// The program's own release server and key, and the test build's loopback seam.
TEST(UpdateConfig, TheProgramCarriesItsReleaseServerAndKey) {
  ScopedEnv endpoint("TESSALINE_TEST_UPDATE_ENDPOINT", std::nullopt);
  ScopedEnv key("TESSALINE_TEST_UPDATE_PUBKEY", "bG9vcGJhY2sga2V5");
  const std::string builtin = "https://release.tessaline.app/release/latest/update-linux-x86_64.json";
  struct Case {
    std::optional<std::string> asked;
    std::string endpoint;
    bool own_key;
  } cases[] = {
      {std::nullopt, builtin, true},
      {"https://127.0.0.1:4443/u-{{target}}.json", "https://127.0.0.1:4443/u-linux.json", false},
      {"https://release.example.com/u.json", builtin, true},
      {"http://127.0.0.1:4443/u.json", builtin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked.value_or("none"));
    endpoint.set(c.asked);
    app::shell::Config config;
    app::updater::configure(config);
    EXPECT_EQ(app::updater::endpoint_for(config.update_endpoint), c.endpoint);
    if (!c.own_key) {
      EXPECT_EQ(config.update_pubkey, "bG9vcGJhY2sga2V5");
      continue;
    }
    EXPECT_EQ(config.update_pubkey.size(), 152u);
    const auto parsed = app::updater::PublicKey::parse(config.update_pubkey);
    EXPECT_TRUE(parsed) << parsed.error().message();
  }
}

}  // namespace
