// Test rig of links and invitations: the host side's rig (state on a scratch folder, virtual
// clock, scripted host core, the pumps on the rig's io_context) with account-lab on loopback as
// the account server, its invitations, brands and claims, the program's own invitation claim in
// the host seams, and a desk that notes raises and titles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/host/seams.hpp"
#include "app/support/desk.hpp"
#include "app/support/invite.hpp"
#include "app/support/show.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/host_rig.hpp"
#include "tools/account-lab/invites.hpp"
#include "tools/account-lab/lab.hpp"

namespace tl_test {

class SupportRig : public HostRig {
protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(lab_.start());
    const auto ca = dir_ / "lab-ca.pem";
    std::ofstream(ca) << lab_.ca_pem();
    ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", lab_.base_url().c_str(), 1);
    ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
    auto seams = std::make_shared<app::HostSeams>(*state_->host_seams);
    seams->account.claim_invite = app::support::claim_invite;
    seams->account.mark_delivered = app::support::mark_delivered;
    state_->host_seams = seams;
    auto desk = std::make_shared<app::support::LinkDesk>();
    desk->show_main = [this](app::shell::Application&) { note("main shown"); };
    desk->set_title = [this](app::shell::Application&, const std::string& title) { titles_.push_back(title); };
    desk->executor = io_.get_executor();
    state_->link_desk = desk;
    for (const char* name : {"support-brand", "deep-link"})
      app_.listen(name, [this, name](const nlohmann::json& payload) { emitted_.push_back({name, payload}); });
  }
  void TearDown() override {
    // The lookups and deliveries still running end before the state goes.
    auto stopping = state_->background.stop();
    bool stopped = false;
    asio::co_spawn(io_, [](base::Task<> t, bool& done) -> base::Task<> {
      co_await std::move(t);
      done = true;
    }(std::move(stopping), stopped), asio::detached);
    settle_until([&] { return stopped; });
    HostRig::TearDown();
    for (const char* name : {"TESSALINE_TEST_ACCOUNT_SERVER", "TESSALINE_TEST_ACCOUNT_CA"}) ::unsetenv(name);
  }

  // Runs the pumps, the lookups and the main loop until `done` holds; false after 20 s.
  bool settle_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    settle();
    return true;
  }
  // Runs everything until no task of the lookups is left.
  bool settle_lookups() { return settle_until([&] { return state_->background.running() == 0; }); }

  // A support command's answer (its error text on failure), run as the dispatcher runs it, with
  // everything it started run until it has answered.
  nlohmann::json command(const std::string& name) {
    static const std::span<const app::dispatch::Command> groups[] = {app::support::support_commands()};
    static const app::dispatch::Table table(groups);
    auto sent = CommandClient::make(name, nlohmann::json::object());
    EXPECT_TRUE(app::dispatch::invoke(table, io_.get_executor(), app_, sent.call)) << name;
    EXPECT_TRUE(settle_until([&] { return CommandClient::answer_of(sent).has_value(); })) << name;
    return CommandClient::answer_of(sent).value_or(CommandAnswer{}).body;
  }

  [[nodiscard]] std::optional<std::string> pending_code() const { return *state_->invite.lock(); }
  [[nodiscard]] nlohmann::json view() const { return nlohmann::json(app::support::to_json(*state_->support.lock())); }
  [[nodiscard]] std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : lab_.requests())
      if (r.target == path) ++n;
    return n;
  }

  tools::account_lab::Lab lab_;
  tools::account_lab::Invites invites_{lab_};
  std::vector<std::string> titles_;
};

}  // namespace tl_test
