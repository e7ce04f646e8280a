// Test fixture: the program's state and commands against a real host core on rendezvous-lab.
// The state runs its commands on two I/O threads of its own, its sounds are silent, and every
// event its commands send to the page (on any page channel) is kept, in order, as the page
// would read it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "app/testing/command_client.hpp"
#include "base/thread.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/route/tests/loopback_lab.hpp"
#include "testing/scratch_dir.hpp"

namespace tl_test {

class LiveApp : public ScratchDir {
protected:
  // The commands the test calls, by group.
  LiveApp(std::initializer_list<std::span<const app::dispatch::Command>> groups) : groups_(groups), table_(groups_) {}

  void SetUp() override {
    ScratchDir::SetUp();
    before_state();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(config_dir(), std::nullopt),
                                             proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    state_->executors = {io_.get_executor(), &blocking_};
    state_->audio.dial = [](std::string_view, core::audio::Tone, float) { return silent(); };
    state_->audio.play = [](core::audio::Tone, core::audio::StopFlag, bool, float) { return silent(); };
    ASSERT_TRUE(app_.manage(state_));
    hub_ = std::make_shared<app::shell::ChannelHub>(nullptr);
    hub_->sink = [this](const std::string& record) {
      auto r = nlohmann::json::parse(record, nullptr, false);
      if (!r.is_array() || r.size() < 3 || !r[2].is_object()) return;
      std::lock_guard l(mutex_);
      page_.push_back(std::move(r[2]));
    };
    for (int i = 0; i < 2; ++i) threads_.emplace_back("live-app", [this] { io_.run(); });
  }
  void TearDown() override {
    // A closed session is kept until it has said its goodbye.
    state_->close_viewer();
    (void)live_test::poll([&] { return state_->viewer_closing.running() == 0; }, limit_);
    work_.reset();
    io_.stop();
    threads_.clear();
    ScratchDir::TearDown();
  }

  // Runs in the scratch folder's set-up, before the state is made.
  virtual void before_state() {}
  // Where the state's files are; the scratch folder itself unless a test wants another.
  [[nodiscard]] virtual std::filesystem::path config_dir() const { return dir_; }

  static core::audio::Ringer silent() {
    return core::audio::Ringer(std::make_shared<std::atomic<bool>>(false), base::Thread{});
  }
  // A lab on loopback ("127.0.0.1:port") as the program's server.
  void use_server(std::string address) {
    state_->server.rendezvous = std::move(address);
    state_->server.timings = route_test::loopback_timings();
  }
  // The lab of `host` as the program's server.
  void use_host(const live_test::LiveHost& host) { use_server(host.server()); }

  CommandClient::Sent start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto sent = CommandClient::make(name, std::move(args));
    sent.state->hub = hub_;
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call)) << name;
    return sent;
  }
  // The answer of `sent` within the time limit.
  CommandAnswer wait(const CommandClient::Sent& sent) {
    auto a = live_test::poll([&] { return CommandClient::answer_of(sent); }, limit_);
    if (!a) ADD_FAILURE() << sent.state->command << ": no answer in time";
    return a.value_or(CommandAnswer{});
  }
  CommandAnswer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return wait(start(name, std::move(args)));
  }

  // The page events so far.
  std::vector<nlohmann::json> page() {
    std::lock_guard l(mutex_);
    return page_;
  }
  // The first page event at or after `from` that `match` accepts, within the time limit, and
  // where the next search may start.
  template <typename F>
  std::optional<std::pair<nlohmann::json, std::size_t>> page_event(std::size_t from, F match) {
    return live_test::poll(
        [&]() -> std::optional<std::pair<nlohmann::json, std::size_t>> {
          std::lock_guard l(mutex_);
          for (std::size_t i = from; i < page_.size(); ++i)
            if (match(page_[i])) return std::pair{page_[i], i + 1};
          return std::nullopt;
        },
        limit_);
  }
  // The page events so far, up to the first of `kind`, within the time limit.
  std::optional<std::vector<nlohmann::json>> page_until(const std::string& kind) {
    auto found = page_event(0, [&](const nlohmann::json& e) { return e["kind"] == kind; });
    if (!found) return std::nullopt;
    auto all = page();
    all.resize(found->second);
    return all;
  }

  // How long a command's answer or a page event may take.
  std::chrono::milliseconds limit_ = std::chrono::seconds(60);
  // The blocking work of the state's commands.
  asio::thread_pool blocking_{2};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<base::Thread> threads_;
  app::shell::Application app_{app::shell::Config{}, {"live-app-test"}};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::shell::ChannelHub> hub_;

private:
  std::mutex mutex_;
  std::vector<nlohmann::json> page_;
  std::vector<std::span<const app::dispatch::Command>> groups_;

protected:
  const app::dispatch::Table table_;
};

}  // namespace tl_test
