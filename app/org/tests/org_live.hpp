// The organisation-access fixture: a host started by the program (rendezvous-lab, private Xvfb)
// with the settings' organisation policy, and the program's viewer connect command fetching its
// access tickets from account-lab's organisation.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/account/client.hpp"
#include "app/account/team.hpp"
#include "app/host/host.hpp"
#include "app/host/seams.hpp"
#include "app/org/tickets.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/threads.hpp"
#include "testing/xvfb.hpp"
#include "tools/account-lab/org.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace org_live {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tools::account_lab::ticket_path;

constexpr const char* member = "tok-member-e2e";
constexpr const char* other_member = "tok-other-org";
constexpr const char* stranger = "tok-stranger";

class OrgLive : public tl_test::LiveApp {
protected:
  OrgLive() : LiveApp({app::connect_commands()}) {}

  void SetUp() override {
    LiveApp::SetUp();
    ::setenv("TESSALINE_TEST_ORG_KEY", org_.public_key_hex().c_str(), 1);
    // The account server, with a member of organisation 9 whose tickets admit the password's
    // unattended session but grant no upload, and one of organisation 4.
    ASSERT_TRUE(account_.start());
    put(dir_ / "lab-ca.pem", account_.ca_pem());
    app::account::ClientSettings s;
    s.origin = account_.base_url();
    s.ca_file = (dir_ / "lab-ca.pem").string();
    auto client = app::account::Client::create(base::Runtime::shared().executor(), s);
    ASSERT_TRUE(client);
    app::account::attach(*state_, *client);
    org_.add_member(member, 9, proto::AccessPerms{.control = true, .download = true, .sound = true, .unattended = true});
    org_.add_member(other_member, 4, proto::AccessPerms{.control = true, .download = true, .upload = true, .unattended = true});
    state_->ticket_source = [this](std::uint64_t id) { return std::optional(app::org::ticket_source(app_, id)); };

    // The host: the program's own host core on the rendezvous server, its organisation's policy
    // in its settings.
    ASSERT_TRUE(rendezvous_.start());
    use_server(fmt::format("127.0.0.1:{}", rendezvous_.port()));
    host_state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "host", std::nullopt),
                                                  proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    host_state_->executors = {io_.get_executor(), &blocking_};
    host_state_->server.rendezvous = state_->server.rendezvous;
    host_state_->server.timings = state_->server.timings;
    host_state_->audio.play = [](core::audio::Tone, core::audio::StopFlag, bool, float) { return silent(); };
    auto seams = std::make_shared<app::HostSeams>();
    seams->executor = io_.get_executor();
    seams->desk.bring_to_front = [](app::shell::Application&) {};
    seams->desk.minimise_main = [](app::shell::Application&) {};
    seams->desk.restart = [](app::shell::Application&) {};
    host_state_->host_seams = seams;
    {
      auto settings = host_state_->settings.lock();
      settings->unattended_password = "secret";
      settings->org_policy = app::OrgPolicy{9, true};
    }
    ASSERT_TRUE(host_app_.manage(host_state_));
    app::start_host(host_app_, *host_state_);
    const auto id = live_test::poll([&] { return host_state_->settings.lock()->last_id; }, 60s);
    ASSERT_TRUE(id);
    host_id_ = std::to_string(*id);
  }
  void TearDown() override {
    // The viewer leaves and the host's session ends before the host stops; a capture thread slow
    // to stop ends by itself, and the X server it reads must outlast it.
    state_->close_viewer();
    (void)live_test::poll(
        [&]() -> std::optional<bool> {
          if (state_->viewer_closing.running() != 0) return std::nullopt;
          if (host_state_->host_entry.lock()->has_value()) return std::nullopt;
          return true;
        },
        60s);
    app::stop_host(*host_state_);
    host_state_->host_generation.fetch_add(1);
    EXPECT_EQ(tl_test::threads_named_settled("tessaline-captu", 0, 60s), 0u);
    LiveApp::TearDown();
    state_->client.reset();
    state_->post_diagnostics = nullptr;
    account_.stop();
    ::unsetenv("TESSALINE_TEST_ORG_KEY");
  }

  void sign_in(const char* token) {
    auto a = state_->account.lock();
    a->email = "me@x.y";
    a->token = token;
  }
  json connect_args() const {
    return json{{"id", host_id_},
                {"password", "secret"},
                {"remember", false},
                {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                {"autoSize", true},  // the page's answer under the default quality, "source"
                {"events", {{"__channel", 7u}}},
                {"videoToken", 1}};
  }
  std::size_t ticket_requests() const {
    std::size_t n = 0;
    for (const auto& r : account_.requests()) n += r.target == ticket_path;
    return n;
  }
  // The permissions of the host's session, once its history entry is open.
  std::optional<proto::Permissions> host_session() {
    return live_test::poll(
        [&]() -> std::optional<proto::Permissions> {
          auto list = host_state_->history.lock();
          if (list->empty() || !list->front().permissions) return std::nullopt;
          return list->front().permissions;
        },
        60s);
  }

  tl_test::Xvfb xvfb_{"1280x720x24"};
  tools::account_lab::Lab account_;
  tools::account_lab::Org org_{account_};
  tools::Lab rendezvous_;
  app::shell::Application host_app_{app::shell::Config{}, {"org-live-host"}};
  std::shared_ptr<app::AppState> host_state_;
  std::string host_id_;
};

}  // namespace org_live
