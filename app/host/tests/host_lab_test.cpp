// The host side against rendezvous-lab on loopback: the device ID while incoming connections are
// off (learnt, renewed, refused, skipped answers, silence, a start in between), and the
// program's real host core on a private Xvfb, with viewers that ask, are admitted, are sent
// away and are refused.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/program/app_state.hpp"
#include "app/program/commands_settings.hpp"
#include "app/host/host.hpp"
#include "app/host/seams.hpp"
#include "app/host/status.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "base/runtime.hpp"
#include "base/thread.hpp"
#include "core/viewer/connect.hpp"
#include "proto/id.hpp"
#include "proto/secure.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/threads.hpp"
#include "testing/xvfb.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tl_test::CommandClient;

class HostLab : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ASSERT_TRUE(lab_.start());
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->executors = {io_.get_executor(), &blocking_};
    state_->server.rendezvous = fmt::format("127.0.0.1:{}", lab_.port());
    state_->hooks.security_unlocked = [](app::AppState& st) { return app::security_unlocked(st); };
    state_->hooks.sync_host_policy = [](app::AppState& st) { app::sync_host_policy(st); };
    state_->audio.play = [](core::audio::Tone, core::audio::StopFlag flag, bool, float) {
      return core::audio::Ringer(std::move(flag), base::Thread{});
    };
    seams_ = std::make_shared<app::HostSeams>();
    seams_->executor = io_.get_executor();
    seams_->desk.bring_to_front = [](app::shell::Application&) {};
    seams_->desk.minimise_main = [](app::shell::Application&) {};
    seams_->desk.restart = [this](app::shell::Application&) { ++restarts_; };
    state_->host_seams = seams_;
    ASSERT_TRUE(app_.manage(state_));
    for (const char* name : {"host-status", "host-request", "host-id-refused", "history-changed"})
      app_.listen(name, [this, name](const json& payload) { emitted_.push_back({name, payload}); });
  }
  void TearDown() override {
    app::stop_host(*state_);
    state_->host_generation.fetch_add(1);
    work_.reset();
    io_.stop();
    threads_.clear();
    ScratchDir::TearDown();
  }

  void run_io() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back("host-lab-io", [this] { io_.run(); });
  }
  // Turns the main loop until `done` holds or `limit` has passed.
  template <typename F>
  bool wait_for(F done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (const auto& [n, p] : emitted_)
      if (n == name) out.push_back(p);
    return out;
  }
  // The statuses shown so far, as compact JSON texts.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : events("host-status")) out.push_back(s.dump());
    return out;
  }
  bool wait_status(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return wait_for([&] { return !statuses().empty() && statuses().back() == text; }, limit);
  }
  tl_test::CommandAnswer call(const std::string& name, json args = json::object()) {
    auto sent = CommandClient::make(name, std::move(args));
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call)) << name;
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  [[nodiscard]] std::optional<std::uint64_t> lab_id() const { return lab_.id_of(state_->identity.public_key()); }
  static std::string disabled(const std::string& id) { return json{{"kind", "disabled"}, {"id", id}}.dump(); }
  void incoming(bool on, std::optional<std::uint64_t> last_id) {
    auto s = state_->settings.lock();
    s->accept_incoming = on;
    s->last_id = last_id;
  }

  // With incoming connections off and an ID stored, asks for a new one: it is shown, stored and
  // logged. The new ID.
  std::optional<std::uint64_t> new_id_shown() {
    LogCapture log;
    incoming(false, 1);
    app::start_host(app_, *state_);
    EXPECT_TRUE(wait_status(disabled("1"), 5s));
    EXPECT_TRUE(call("host_new_id").ok);
    EXPECT_TRUE(wait_for([&] { return statuses().size() == 2; }, 30s));
    const auto id = lab_id();
    EXPECT_TRUE(id && *id != 1u);
    if (!id) return id;
    EXPECT_EQ(statuses().back(), disabled(proto::id::format_id(*id)));
    EXPECT_EQ(state_->settings.lock()->last_id, id);
    EXPECT_TRUE(log.contains(fmt::format("[host] new id {} (incoming off)", *id)));
    return id;
  }

  tools::Lab lab_;
  // The blocking work of the state's commands.
  asio::thread_pool blocking_{2};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<base::Thread> threads_;
  app::shell::Application app_{app::shell::Config{}, {"host-lab-test"}};
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<app::HostSeams> seams_;
  std::vector<std::pair<std::string, json>> emitted_;
  int restarts_ = 0;
  const std::span<const app::dispatch::Command> groups_[2] = {app::host_commands(), app::settings_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(HostLab, OffWithoutAnIdShowsDisabledAtOnceThenTheLearntId) {
  run_io();
  incoming(false, std::nullopt);
  app::start_host(app_, *state_);
  ASSERT_TRUE(wait_for([&] { return !statuses().empty(); }, 5s));
  EXPECT_EQ(statuses().front(), disabled(""));
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 2; }, 30s));
  ASSERT_TRUE(lab_id());
  EXPECT_EQ(statuses().back(), disabled(proto::id::format_id(*lab_id())));
  EXPECT_EQ(state_->settings.lock()->last_id, lab_id());
  EXPECT_EQ(call("host_info").body["id"], "") << "no host core runs";
}

TEST_F(HostLab, OffWithAnIdNeverContactsTheServer) {
  run_io();
  incoming(false, 123456789);
  app::start_host(app_, *state_);
  ASSERT_TRUE(wait_status(disabled("123-456-789"), 5s));
  wait_for([] { return false; }, 500ms);  // a task that registered would have done so by now
  EXPECT_FALSE(lab_id());
  EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(HostLab, ANewIdWhileOffIsShownAndTheNextOneRefused) {
  run_io();
  const auto id = new_id_shown();
  // The key's next new ID is not due yet: refused, and the ID shown stays.
  EXPECT_TRUE(call("host_new_id").ok);
  ASSERT_TRUE(wait_for([&] { return !events("host-id-refused").empty(); }, 30s));
  EXPECT_EQ(state_->settings.lock()->last_id, id);
  EXPECT_EQ(statuses().size(), 2u);
}

TEST_F(HostLab, AnotherAnswerBeforeTheNewIdIsSkipped) {
  tools::Misbehaviour pong_first;
  pong_first.step = tools::Step::NewIdAnswer;
  pong_first.fault = tools::Fault::Before;
  pong_first.replacement = proto::ServerToPeer::Pong{};
  lab_.misbehave(pong_first);
  run_io();
  new_id_shown();
}

TEST_F(HostLab, AServerThatNeverAnswersANewIdIsGivenUpAfterTenSeconds) {
  tools::Misbehaviour silent;
  silent.step = tools::Step::NewIdAnswer;
  silent.fault = tools::Fault::Silence;
  lab_.misbehave(silent);
  run_io();
  LogCapture log;
  incoming(false, 1);
  app::start_host(app_, *state_);
  EXPECT_TRUE(call("host_new_id").ok);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return log.contains("[host] new id while off: "); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(statuses(), std::vector<std::string>{disabled("1")});
  EXPECT_EQ(state_->settings.lock()->last_id, 1u);
}

TEST_F(HostLab, AHostStartedMeanwhileKeepsItsStatus) {
  // The host core of this test never reports anything.
  seams_->core = [](core::host::HostConfig config, core::host::EventSender events) {
    auto shared = std::make_shared<core::host::Shared>(std::move(config), std::move(events), core::host::Wiring{});
    return core::host::HostHandle(shared, base::Watch<bool>(false));
  };
  incoming(false, std::nullopt);
  app::start_host(app_, *state_);  // the ID task waits for the runtime
  state_->settings.lock()->accept_incoming = true;
  *state_->host_status.lock() = app::HostStatus{app::HostStatus::Connecting{}};
  app::start_host(app_, *state_);
  run_io();
  ASSERT_TRUE(wait_for([&] { return state_->settings.lock()->last_id.has_value(); }, 30s));
  EXPECT_EQ(state_->settings.lock()->last_id, lab_id());
  wait_for([] { return false; }, 200ms);
  EXPECT_EQ(state_->host_status.lock()->json().dump(), R"({"kind":"connecting"})");
  EXPECT_EQ(statuses(), std::vector<std::string>{disabled("")});
}

// The program's host core on a private X display, reached by real viewers.
class HostLive : public HostLab {
protected:
  void SetUp() override {
    HostLab::SetUp();
    run_io();
  }
  void TearDown() override {
    HostLab::TearDown();
    // A session that ends leaves a capture thread slow to stop to end by itself; the X server it
    // reads must outlast it.
    EXPECT_EQ(tl_test::threads_named_settled("tessaline-captu", 0, 60s), 0u);
  }
  // Starts a viewer's connection to this device; the future holds its outcome.
  std::future<base::Result<core::viewer::ViewerHandle>> connect(std::optional<std::string> password) {
    core::viewer::ConnectOptions o;
    o.server = state_->server.rendezvous;
    o.name = "lab viewer";
    o.host_id = *lab_id();
    o.identity = &viewer_key_;
    o.password = std::move(password);
    o.stream = proto::StreamSettings{720, 30, 4000};
    core::viewer::ConnectSeams seams;
    seams.session.executors = {io_.get_executor(), base::Runtime::shared().blocking_pool().get_executor()};
    using Outcome = base::Result<core::viewer::ViewerHandle>;
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    auto body = [](base::Task<Outcome> t, std::shared_ptr<std::promise<Outcome>> out) -> base::Task<void> {
      out->set_value(co_await std::move(t));
    };
    auto task = core::viewer::connect(viewer_events_, std::move(o), std::move(seams));
    asio::co_spawn(asio::make_strand(io_), body(std::move(task), p), [p](std::exception_ptr e) {
      if (e) p->set_exception(e);
    });
    return f;
  }
  template <typename T>
  bool ready(std::future<T>& f, std::chrono::milliseconds limit) {
    return wait_for([&] { return f.wait_for(0s) == std::future_status::ready; }, limit);
  }

  tl_test::Xvfb xvfb_;
  proto::SigningKey viewer_key_ = proto::SigningKey::generate();
  core::viewer::EventSender viewer_events_;
};

TEST_F(HostLive, AViewerAskedAdmittedAndSentAway) {
  app::start_host(app_, *state_);
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 2; }, 30s));
  ASSERT_TRUE(lab_id());
  const auto online = json{{"kind", "online"}, {"id", proto::id::format_id(*lab_id())}}.dump();
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"kind":"connecting"})", online}));
  EXPECT_EQ(call("host_info").body["id"], proto::id::format_id(*lab_id()));

  auto viewer = connect(std::nullopt);
  ASSERT_TRUE(wait_for([&] { return !events("host-request").empty(); }, 60s));
  const auto request = events("host-request").front();
  EXPECT_EQ(request["viewerName"], "lab viewer");
  EXPECT_TRUE(app::session_busy(app_));
  EXPECT_EQ(call("host_still_deciding", {{"requestId", request["requestId"]}}).body, 120);
  EXPECT_TRUE(call("host_set_viewer_muted", {{"muted", true}}).ok);
  EXPECT_TRUE(call("host_answer", {{"requestId", request["requestId"]},
                                   {"permissions",
                                    {{"control", true},
                                     {"download", true},
                                     {"upload", true},
                                     {"sound", false},
                                     {"microphone", false},
                                     {"admin", false}}}})
                  .ok);
  ASSERT_TRUE(wait_for([&] { return json::parse(statuses().back())["kind"] == "inSession"; }, 60s));
  ASSERT_TRUE(ready(viewer, 60s));
  auto handle = viewer.get();
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(state_->host.lock()->value().handle().shared->viewer_volume->load(), 1.0f) << "a session starts unmuted";
  EXPECT_EQ(call("set_accept_incoming", {{"enabled", false}}).body, "locked_in_session");

  EXPECT_TRUE(call("host_disconnect_viewer").ok);
  ASSERT_TRUE(wait_status(online, 60s));
  const auto entry = state_->history.lock()->front();
  EXPECT_EQ(entry.direction, app::history::Direction::incoming);
  EXPECT_EQ(entry.peer_name, "lab viewer");
  EXPECT_TRUE(entry.ended.has_value());
  EXPECT_FALSE(app::session_busy(app_));

  // A restart: the old pump says nothing more, the new host comes online again.
  emitted_.clear();
  EXPECT_TRUE(call("host_reconnect").ok);
  ASSERT_TRUE(wait_status(online, 60s));
  EXPECT_EQ(statuses(), (std::vector<std::string>{R"({"kind":"connecting"})", online}));
}

TEST_F(HostLive, PasswordOnlyRefusesAViewerWithoutOne) {
  app::start_host(app_, *state_);
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 2; }, 30s));
  EXPECT_TRUE(call("set_unattended_password", {{"password", "secret"}}).ok);
  EXPECT_TRUE(call("set_password_only", {{"enabled", true}}).ok);
  auto viewer = connect(std::nullopt);
  ASSERT_TRUE(ready(viewer, 60s));
  auto outcome = viewer.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(proto::secure::find_auth_error(outcome.error()), proto::secure::AuthError::PasswordOnly) << outcome.error().message();
  EXPECT_TRUE(events("host-request").empty());
}

TEST_F(HostLive, ANewKeyForgetsTheIdAndAsksForARestart) {
  app::start_host(app_, *state_);
  ASSERT_TRUE(wait_for([&] { return state_->settings.lock()->last_id.has_value(); }, 30s));
  const auto key = state_->config_dir / "host.key";
  EXPECT_TRUE(call("host_new_key").ok);
  EXPECT_TRUE(std::filesystem::exists(key));
  EXPECT_FALSE(state_->settings.lock()->last_id.has_value());
  EXPECT_FALSE(state_->host.lock()->has_value());
  EXPECT_EQ(restarts_, 1);
}

}  // namespace
