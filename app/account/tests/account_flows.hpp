// Test fixture for the sign-in, policy and site commands: the account-lab on loopback, a program
// state whose client trusts it, the commands called through the dispatcher as a page would, a
// stand-in desktop opener first on PATH that records what it is given, and the log of the whole
// test, checked for secrets at its end.
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/account/policy.hpp"
#include "app/account/sign_in.hpp"
#include "app/account/site.hpp"
#include "app/account/store.hpp"
#include "app/account/team.hpp"
#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "app/testing/command_client.hpp"
#include "testing/log_capture.hpp"

namespace tl_test {

// An answer expected from a command: ok with this body, or refused with this text.
inline void expect_answer(const CommandAnswer& a, bool ok, const nlohmann::json& body) {
  EXPECT_EQ(a.ok, ok) << a.body.dump();
  EXPECT_EQ(a.body, body);
}

class AccountFlows : public AccountLabTest {
protected:
  using json = nlohmann::json;

  static const app::dispatch::Table& table() {
    static const std::span<const app::dispatch::Command> groups[] = {
        app::account_commands(), app::sign_in_commands(), app::policy_commands(), app::site_commands()};
    static const app::dispatch::Table t(groups);
    return t;
  }

  void SetUp() override {
    AccountLabTest::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    app::account::attach(*state_, client());
    state_->hooks.security_unlocked = [this](app::AppState&) -> base::Status {
      if (in_session_) return base::fail("locked_in_session");
      return {};
    };
    state_->hooks.spawn_share_history = [this](app::AppState&) { ++share_nudges_; };
    ASSERT_TRUE(app_.manage(state_));
    app_.listen("account-changed", [this](const json&) { ++changed_; });
    const auto bin = dir_ / "bin";
    put(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir_ / "opened").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    // Stop the policy refreshes a sign-in left behind before the lab goes.
    wait(state_->background.stop());
    ::setenv("PATH", old_path_.c_str(), 1);
    for (const auto& line : log_.lines())
      for (const auto& secret : secrets_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    state_.reset();
    AccountLabTest::TearDown();
  }

  // Calls `name` as a page would and waits for its answer, turning the main loop meanwhile.
  CommandAnswer call(std::string name, json args = json::object()) {
    auto sent = CommandClient::make(std::move(name), std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table(), runtime_.executor(), app_, sent.call));
    for (int i = 0; i < 6000; ++i) {
      if (auto a = CommandClient::answer_of(sent)) {
        turn();
        return *a;
      }
      turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  static void turn() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Whether `f` holds within 30 s, turning the main loop meanwhile.
  template <typename F>
  static bool eventually(F f) {
    for (int i = 0; i < 3000; ++i) {
      turn();
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The lines the stand-in opener was given, once `count` have arrived.
  std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    eventually([&] {
      lines.clear();
      if (!fs::exists(dir_ / "opened")) return count == 0;
      std::string text = read(dir_ / "opened");
      for (std::size_t from = 0; from < text.size();) {
        const auto end = text.find('\n', from);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
      }
      return lines.size() >= count;
    });
    return lines;
  }
  // The JSON body of the lab's `i`th request.
  json body(std::size_t i) const {
    const auto seen = lab_.requests();
    if (i >= seen.size()) return "no request";
    return json::parse(seen[i].body, nullptr, false);
  }
  app::account::Stored stored() { return *state_->account.lock(); }

  // Texts that must never reach the log.
  std::vector<std::string> secrets_ = {"tok-S3CRET", "pend-S3CRET", "918273", "req-S3CRET"};
  LogCapture log_;
  app::shell::Application app_{app::shell::Config{}, {"account-flows-test"}};
  std::shared_ptr<app::AppState> state_;
  std::atomic<bool> in_session_{false};
  std::atomic<int> share_nudges_{0};
  int changed_ = 0;
  std::string old_path_;
};

}  // namespace tl_test
