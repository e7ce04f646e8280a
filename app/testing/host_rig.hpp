// Test rig of the host side: the program's state on a scratch folder and a virtual clock, a
// scripted host core (its real shared state and handle, its events sent by the test), sounds,
// windows and account tasks that only note what they were asked, and the page events as the
// shell delivers them to the program's listeners. The pumps run on the rig's own io_context.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/host/host.hpp"
#include "app/host/seams.hpp"
#include "app/host/status.hpp"
#include "app/shell/app.hpp"
#include "base/clock.hpp"
#include "proto/keys.hpp"
#include "testing/scratch_dir.hpp"

namespace tl_test {

// A sound the fake sound layer started.
struct HostSound {
  std::string tone;
  bool repeat = false;
  float volume = 0;
  core::audio::StopFlag flag;
  [[nodiscard]] bool stopped() const { return flag->load(); }
};

class HostRig : public ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->executors = {io_.get_executor(), &blocking_};
    state_->clock = &clock_;
    state_->audio.play = [this](core::audio::Tone tone, core::audio::StopFlag flag, bool repeat, float volume) {
      sounds_.push_back({std::string(tone.debug()), repeat, volume, flag});
      return core::audio::Ringer(flag, base::Thread{});
    };
    state_->hooks.spawn_share_history = [this](app::AppState&) { note("share history"); };
    auto seams = std::make_shared<app::HostSeams>();
    seams->executor = io_.get_executor();
    seams->core = [this](core::host::HostConfig config, core::host::EventSender events) {
      configs_.push_back(config.password);
      events_ = events;
      core::host::Wiring wiring;
      wiring.executor = io_.get_executor();
      shared_ = std::make_shared<core::host::Shared>(std::move(config), std::move(events), std::move(wiring));
      return core::host::HostHandle(shared_, base::Watch<bool>(false));
    };
    auto& w = seams->windows;
    w.session_glow = [this](app::shell::Application&, bool on) { note(fmt::format("glow {}", on)); };
    w.open_chat_window = [this](app::shell::Application&) { note("chat window"); };
    w.close_chat_window = [this](app::shell::Application&) { note("chat closed"); };
    w.open_recording_badge = [this](app::shell::Application&) { note("badge"); };
    w.close_recording_badge = [this](app::shell::Application&) { note("badge closed"); };
    seams->desk.bring_to_front = [this](app::shell::Application&) { note("main raised with attention"); };
    seams->desk.minimise_main = [this](app::shell::Application&) { note("main minimised"); };
    seams->desk.restart = [this](app::shell::Application&) { note("restart"); };
    seams->account.enroll_loop = [this](app::shell::Application&, std::uint64_t, auto, std::uint64_t id) {
      note(fmt::format("enroll {}", id));
    };
    seams->account.claim_invite = [this](app::AppState&, std::uint64_t id) -> base::Task<bool> {
      note(fmt::format("invitation {}", id));
      co_return false;
    };
    seams_ = seams;
    state_->host_seams = seams;
    ASSERT_TRUE(app_.manage(state_));
    for (const char* name : {"host-status", "host-request", "host-request-closed", "host-chat", "host-id-refused",
                             "host-recording", "host-ai", "host-privacy", "history-changed"})
      app_.listen(name, [this, name](const nlohmann::json& payload) { emitted_.push_back({name, payload}); });
  }
  void TearDown() override {
    app::stop_host(*state_);  // the pumps see their channel close and end
    settle();
    ScratchDir::TearDown();
  }

  void note(std::string what) { calls_.push_back(std::move(what)); }
  // Runs the pumps, then what they sent to the main loop.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      io_.restart();
      io_.poll();
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
  // Sends host events from the running host core and lets the pump handle them.
  template <typename... E>
  void host_sends(E... events) {
    (events_.try_send(core::host::HostEvent(std::move(events))), ...);
    settle();
  }
  // The page events named `name`, payloads in order, and forgets them.
  std::vector<nlohmann::json> take(const std::string& name) {
    std::vector<nlohmann::json> out;
    std::erase_if(emitted_, [&](const auto& e) {
      if (e.first != name) return false;
      out.push_back(e.second);
      return true;
    });
    return out;
  }
  [[nodiscard]] nlohmann::json status() const { return nlohmann::json(state_->host_status.lock()->json()); }

  base::VirtualClock clock_{base::Clock::Wall(std::chrono::milliseconds(1'700'000'000'250))};
  // The blocking work of the state's commands.
  asio::thread_pool blocking_{2};
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"host-test"}};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<const app::HostSeams> seams_;
  std::shared_ptr<core::host::Shared> shared_;
  core::host::EventSender events_;
  std::vector<std::optional<std::string>> configs_;  // the password of each start
  std::vector<HostSound> sounds_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, nlohmann::json>> emitted_;
};

}  // namespace tl_test
