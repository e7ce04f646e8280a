// Test helper: viewer event pumps on a real shell application, the program's state on a scratch
// folder and a virtual clock, each pump fed by a scripted session and writing to a captured page
// channel. Sounds are recorded, not played.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/shell/hub.hpp"
#include "app/store/history_change.hpp"
#include "app/viewer/pump.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "testing/scratch_dir.hpp"

namespace tl_test {

class ViewerPumpTest : public ScratchDir {
protected:
  // One session's pump: the session's end of its event channel and its own counts.
  struct Session {
    core::viewer::EventSender events;
    std::shared_ptr<app::SessionCounts> counts = std::make_shared<app::SessionCounts>();
    std::uint64_t number = 0;
    std::uint32_t token = 0;
  };

  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    state_->audio.play = [this](core::audio::Tone tone, core::audio::StopFlag, bool, float) {
      sounds_.emplace_back(tone.debug());
      return core::audio::Ringer(std::make_shared<std::atomic<bool>>(false), base::Thread{});
    };
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::history_changed_event, [this](const nlohmann::json&) { ++history_told_; });
    hub_ = std::make_shared<app::shell::ChannelHub>(nullptr);
    hub_->sink = [this](const std::string& r) {
      std::lock_guard l(mutex_);
      records_.push_back(r);
    };
  }

  void TearDown() override {
    // The main loop's work queued by this test's application runs while it still exists.
    (void)history_told();
    ScratchDir::TearDown();
  }

  // Starts the pump of session `number` with the page's token `token`.
  Session start(std::uint64_t number = 1, std::uint32_t token = 5,
                std::optional<std::string> remember_password = std::nullopt) {
    Session s;
    s.number = number;
    s.token = token;
    app::ViewerPumpStart p;
    p.app = &app_;
    p.state = state_;
    p.page = app::shell::Channel(hub_, 7);
    p.events = s.events;
    p.counts = s.counts;
    p.host_id = host_id;
    p.session = number;
    p.token = token;
    p.remember_password = std::move(remember_password);
    base::spawn_logged(io_.get_executor(), app::run_viewer_pump(std::move(p)), "test pump");
    poll();
    return s;
  }
  void emit(Session& s, core::viewer::ViewerEvent e) {
    ASSERT_TRUE(s.events.try_send(std::move(e)));
    poll();
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  // The page events sent so far, each as its JSON text.
  std::vector<std::string> texts() {
    std::lock_guard l(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      const std::string head = "[7,0,";
      EXPECT_TRUE(r.starts_with(head) && r.ends_with("]")) << r;
      out.push_back(r.substr(head.size(), r.size() - head.size() - 1));
    }
    return out;
  }
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts()) out.push_back(nlohmann::json::parse(t));
    return out;
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["kind"]);
    return out;
  }
  // "history-changed" events sent since the last look.
  int history_told() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::exchange(history_told_, 0);
  }
  // The history as written to "history.json".
  nlohmann::json history_file() const {
    const auto text = read_file(state_->history_path);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static core::viewer::event::Hello hello(std::string name = "desk") {
    return core::viewer::event::Hello{std::move(name), "linux", "FP-1"};
  }

  const std::uint64_t host_id = 123456789;
  base::VirtualClock clock_{base::Clock::Wall(std::chrono::seconds(1'700'000'000))};
  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"viewer-pump-test"}};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::shell::ChannelHub> hub_;
  std::mutex mutex_;
  std::vector<std::string> records_;
  std::vector<std::string> sounds_;
  int history_told_ = 0;
};

}  // namespace tl_test
