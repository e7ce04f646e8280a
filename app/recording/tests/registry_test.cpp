// The recording registry and its commands on a virtual clock, in a scratch home: the windows of
// the two-step start and of the data, refused chunks, replaced and cancelled recordings, file
// names, the opening's reading and the upload flag, the stop with its upload hand-off, and the
// program's recorder writing into the open file. The running session is a handle whose
// recording flag (the host's badge) the tests read.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/program/dispatch.hpp"
#include "app/recording/commands.hpp"
#include "app/shell/app.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/viewer_rig.hpp"
#include "app/viewer/viewer_history.hpp"
#include "base/runtime.hpp"
#include "core/record/tests/units.hpp"
#include "core/services/files/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"
#include "testing/watched_clock.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using app::recording::RecordingState;
using tl_test::CommandAnswer;
using tl_test::CommandClient;
using tl_test::eventually;
namespace fs = std::filesystem;

// 2025-03-14 09:26:53 UTC, which the tests' time zone shows as it is.
constexpr auto t_start = std::chrono::system_clock::time_point(std::chrono::seconds(1741944413));
constexpr char date_text[] = "2025-03-14 09.26.53";

class Recording : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    downloads_ = core::files::downloads_dir();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "conf", std::nullopt),
                                             proto::SigningKey::generate(), app::Settings{}, app::account::Stored{});
    state_->clock = &clock_;
    state_->recordings.local_time = [](std::time_t t) {
      std::tm out{};
      ::gmtime_r(&t, &out);
      return out;
    };
    // No sound encoder: the recorder's pictures are what these tests look at.
    state_->recordings.recorder = std::make_shared<core::rec::Slot>(clock_, [] { return nullptr; });
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(std::string(app::recording::cleanup_failed_event), [this](const json& p) { cleanup_.push_back(p); });
    app_.listen(std::string(app::recording::split_event), [this](const json& p) { splits_.push_back(p); });
    session_.install(*state_);
    t0_ = clock_.now();
  }
  void TearDown() override {
    state_->recordings.closers.stop();
    state_.reset();
    ScratchDir::TearDown();
  }

  CommandAnswer call(const CommandClient::Sent& sent) {
    EXPECT_TRUE(app::dispatch::invoke(table_, base::Runtime::shared().executor(), app_, sent.call));
    std::optional<CommandAnswer> got;
    EXPECT_TRUE(eventually([&] {
      pump();
      got = CommandClient::answer_of(sent);
      return got.has_value();
    }));
    return got.value_or(CommandAnswer{});
  }
  CommandAnswer call(const std::string& name, json args) { return call(CommandClient::make(name, std::move(args))); }
  CommandAnswer start(const std::string& id, const std::string& partner = "123 456 789", json opening = nullptr,
                      const std::string& ext = "mp4") {
    return call("recording_start", json{{"id", id}, {"ext", ext}, {"partner", partner}, {"opening", opening}});
  }
  CommandAnswer confirm(const std::string& id) { return call("recording_confirm", json{{"id", id}}); }
  CommandAnswer alive(const std::string& id) { return call("recording_alive", json{{"id", id}}); }
  CommandAnswer cancel(const std::string& id) { return call("recording_cancel", json{{"id", id}}); }
  CommandAnswer stop(const std::string& id, json incomplete = nullptr) {
    return call("recording_stop", json{{"id", id}, {"incomplete", incomplete}});
  }
  CommandAnswer chunk(const std::string& id, const std::string& body) {
    return call(CommandClient::make("recording_chunk", nullptr, true, app::shell::Bytes(body.begin(), body.end()),
                                    {{"x-recording", id}}));
  }

  static void pump() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // The open recording's state, or none.
  std::optional<RecordingState> state_of(const std::string& id) {
    auto reg = state_->recordings.registry.lock();
    if (!reg->holds(id)) return std::nullopt;
    return reg->current->rec.state;
  }
  bool has_meta(const std::string& id) { return state_->recording_meta.lock()->contains(id); }
  std::optional<app::recording::RecordingMeta> meta(const std::string& id) {
    auto m = state_->recording_meta.lock();
    auto it = m->find(id);
    if (it == m->end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!fs::exists(downloads_)) return out;
    for (const auto& e : fs::directory_iterator(downloads_)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  // Moves the clock to `target` from one waiting sleeper's deadline to the next, so that each
  // move reaches a watcher that waits (and a watcher that sleeps again waits for the next).
  void advance_to(base::Clock::Mono target) {
    while (clock_.now() < target) {
      std::optional<base::Clock::Mono> next;
      ASSERT_TRUE(eventually([&] {
        next = virtual_.next_deadline();
        return next && *next > clock_.now();
      })) << "no watcher waits";
      virtual_.advance(std::min(*next, target) - clock_.now());
    }
  }
  bool logged(const std::string& line) {
    return eventually([&] { return log_.contains(line); });
  }
  std::vector<std::pair<std::string, json>> recording_events() {
    std::vector<std::pair<std::string, json>> out;
    auto history = state_->history.lock();
    for (const auto& e : history->front().events)
      if (e.kind == "recording") out.emplace_back(e.kind, e.detail);
    return out;
  }

  LogCapture log_;
  base::VirtualClock virtual_{t_start};
  tl_test::WatchedClock clock_{virtual_};
  base::Clock::Mono t0_;
  fs::path downloads_;
  app::shell::Application app_{app::shell::Config{}, {"recording-test"}};
  viewer_rig::Session session_{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  std::shared_ptr<app::AppState> state_;
  std::vector<json> cleanup_, splits_;
  const std::span<const app::dispatch::Command> groups_[1] = {app::recording::recording_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(Recording, ConfirmWithinTheOpenWindowOnly) {
  struct Case {
    base::Clock::Duration after;
    bool confirmed;
  };
  const Case cases[] = {{4900ms, true}, {5s, false}};
  for (const auto& c : cases) {
    const std::string id = c.confirmed ? "early" : "late";
    const auto started = start(id);
    ASSERT_TRUE(started.ok) << started.body;
    const fs::path path = started.body.get<std::string>();
    if (c.after < app::recording::open_window) {
      virtual_.advance(c.after);
    } else {
      // The watcher may take the recording out first; the confirmation is refused either way.
      advance_to(clock_.now() + app::recording::open_window);
    }
    const auto confirmed = confirm(id);
    if (c.confirmed) {
      EXPECT_TRUE(confirmed.ok) << confirmed.body;
      EXPECT_EQ(state_of(id), RecordingState::Confirmed);
      EXPECT_TRUE(fs::exists(path));
      EXPECT_TRUE(has_meta(id));
      EXPECT_TRUE(stop(id).ok);
    } else {
      EXPECT_EQ(confirmed.body, "unknown");
      EXPECT_TRUE(eventually([&] { return !fs::exists(path) && !has_meta(id); }));
      EXPECT_FALSE(state_of(id));
    }
  }
}

TEST_F(Recording, ConfirmedWithoutDataClosesAfterFiveSeconds) {
  ASSERT_TRUE(start("r").ok);
  const auto path = downloads_ / fmt::format("Tessaline 123456789 {}.mp4", date_text);
  virtual_.advance(1s);
  ASSERT_TRUE(confirm("r").ok);
  EXPECT_EQ(session_.recording.value(), true);
  // Keep-alives before the first data do not move the deadline.
  virtual_.advance(3s);
  EXPECT_TRUE(alive("r").ok);
  advance_to(t0_ + 1s + app::recording::open_window);
  EXPECT_TRUE(logged("[viewer] recording r got no confirm or video in time: closed"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(path) && !has_meta("r"); }));
  EXPECT_EQ(session_.recording.value(), false);
  EXPECT_EQ(alive("r").body, "recording_closed");
  EXPECT_TRUE(cleanup_.empty());
}

TEST_F(Recording, WritingThenTenSecondsSilentIsKeptIncomplete) {
  ASSERT_TRUE(start("r").ok);
  ASSERT_TRUE(confirm("r").ok);
  // An empty chunk right after the confirmation leaves the recording waiting for data.
  ASSERT_TRUE(chunk("r", "").ok);
  EXPECT_EQ(state_of("r"), RecordingState::Confirmed);
  virtual_.advance(2s);
  ASSERT_TRUE(chunk("r", "video").ok);
  EXPECT_EQ(state_of("r"), RecordingState::Writing);
  virtual_.advance(9s);
  ASSERT_TRUE(alive("r").ok);  // keeps it 10 s ahead again
  advance_to(t0_ + 11s + app::recording::data_window);
  EXPECT_TRUE(logged("[viewer] recording r got no chunk in time: closed and kept"));
  const auto kept = downloads_ / fmt::format("Tessaline 123456789 {}-incomplete.mp4", date_text);
  ASSERT_TRUE(eventually([&] { return fs::exists(kept) && !has_meta("r"); }));
  EXPECT_EQ(files(), std::vector<std::string>{kept.filename().string()});
  std::ifstream in(kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "video");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(session_.recording.value(), false);
}

TEST_F(Recording, RefusedChunks) {
  ASSERT_TRUE(start("r").ok);
  EXPECT_EQ(chunk("r", "x").body, "unknown") << "not confirmed yet";
  ASSERT_TRUE(confirm("r").ok);
  const std::string bytes = "x";
  const CommandClient::Sent refused[] = {
      CommandClient::make("recording_chunk", nullptr, true, app::shell::Bytes(bytes.begin(), bytes.end())),
      CommandClient::make("recording_chunk", nullptr, true, app::shell::Bytes(bytes.begin(), bytes.end()),
                          {{"x-recording", "r\x7F"}}),
      CommandClient::make("recording_chunk", json{{"data", "x"}}, false, {}, {{"x-recording", "r"}}),
      CommandClient::make("recording_chunk", nullptr, true, app::shell::Bytes(bytes.begin(), bytes.end()),
                          {{"x-recording", "other"}}),
  };
  for (const auto& sent : refused) EXPECT_EQ(call(sent).body, "unknown");
  EXPECT_EQ(state_of("r"), RecordingState::Confirmed);
  EXPECT_EQ(fs::file_size(downloads_ / fmt::format("Tessaline 123456789 {}.mp4", date_text)), 0u);
}

TEST_F(Recording, ANewStartReplacesTheOpenRecording) {
  struct Case {
    std::string data;  // what the older one received
    std::vector<std::string> left;
  };
  const auto first = fmt::format("Tessaline 123456789 {}.mp4", date_text);
  const auto second = fmt::format("Tessaline 123456789 {} (2).mp4", date_text);
  const Case cases[] = {
      {"older", {second, fmt::format("Tessaline 123456789 {}-incomplete.mp4", date_text)}},
      {"", {second}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start("old").ok);
    ASSERT_TRUE(confirm("old").ok);
    if (!c.data.empty()) {
      ASSERT_TRUE(chunk("old", c.data).ok);
    }
    const auto [on, version] = session_.recording.get();
    ASSERT_TRUE(on);
    const auto started = start("new");
    ASSERT_TRUE(started.ok) << started.body;
    EXPECT_EQ(fs::path(started.body.get<std::string>()).filename(), second);
    // The badge stays on: one more setting, to true, and none to false between.
    EXPECT_EQ(session_.recording.get(), std::pair(true, version + 1)) << c.data;
    EXPECT_TRUE(eventually([&] { return files() == c.left && !has_meta("old"); })) << c.data;
    EXPECT_TRUE(has_meta("new"));
    EXPECT_EQ(state_of("new"), RecordingState::Opened);
    EXPECT_EQ(stop("new").body, false);
    for (const auto& f : files()) fs::remove(downloads_ / f);
  }
}

TEST_F(Recording, CancelledIds) {
  ASSERT_TRUE(cancel("gone").ok);
  const auto events_before = state_->history.lock()->size();
  const auto refused = start("gone");
  ASSERT_TRUE(refused.ok);
  EXPECT_TRUE(refused.body.is_null());
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(state_->recordings.closers.running(), 0u);
  EXPECT_FALSE(has_meta("gone"));
  EXPECT_EQ(state_->history.lock()->size(), events_before);
  // Its next start works.
  const auto again = start("gone");
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.body.is_string());
  // Cancelling the open one deletes its file at once.
  ASSERT_TRUE(cancel("gone").ok);
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(has_meta("gone"));
  EXPECT_EQ(session_.recording.value(), false);

  // Seventeen unknown ids: the oldest is forgotten.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(cancel(fmt::format("c{}", i)).ok);
  EXPECT_TRUE(start("c0").body.is_string()) << "the oldest was dropped";
  EXPECT_TRUE(start("c1").body.is_null());
  EXPECT_TRUE(start("c16").body.is_null());
}

TEST_F(Recording, FileNames) {
  const auto a = start("a", "123 456 789", nullptr, "mp4");
  EXPECT_EQ(a.body, (downloads_ / "Tessaline 123456789 2025-03-14 09.26.53.mp4").string());
  const auto b = start("b", "123 456 789", nullptr, "mp4");
  EXPECT_EQ(b.body, (downloads_ / "Tessaline 123456789 2025-03-14 09.26.53 (2).mp4").string());
  const auto c = start("c", "no digits", nullptr, "x");
  EXPECT_EQ(c.body, (downloads_ / "Tessaline 2025-03-14 09.26.53.webm").string());
  // Readable by its owner only.
  EXPECT_EQ(fs::status(c.body.get<std::string>()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(meta("c")->peer_id, 0u);

  // A file where the downloads folder should be: the folder's error. The replaced recordings'
  // files are deleted by their own threads: the folder goes once they are gone.
  ASSERT_TRUE(stop("c").ok);
  ASSERT_TRUE(eventually([&] { return !fs::exists(a.body.get<std::string>()) && !fs::exists(b.body.get<std::string>()); }));
  fs::remove_all(downloads_);
  std::ofstream(downloads_) << "in the way";
  const auto blocked = start("d");
  EXPECT_FALSE(blocked.ok);
  EXPECT_FALSE(state_of("d"));
}

TEST_F(Recording, OpeningAndUpload) {
  struct Case {
    std::string opening;  // the JSON text of the argument
    std::optional<std::string> error;
    std::uint64_t at = 0;
    std::optional<std::string> account;
    std::optional<std::int64_t> team;
  };
  const auto now = static_cast<std::uint64_t>(clock_.unix_seconds());
  const Case cases[] = {
      {"{}", {}, 0, {}, {}},
      {"null", {}, 0, {}, {}},
      {R"([5, "a@x"])", {}, 5, "a@x", {}},
      {R"({"at": 7, "account": null, "team": -3, "other": 1})", {}, 7, {}, -3},
      {R"({"at": 99999999999})", {}, now, {}, {}},
      {R"({"at": -1})", "invalid args `opening`", 0, {}, {}},
      {R"({"team": 1.5})", "invalid args `opening`", 0, {}, {}},
      {R"([1, "a", 2, 3])", "invalid args `opening`", 0, {}, {}},
      {R"({"at": 1, "at": 2})", "duplicate field `at`", 0, {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto id = fmt::format("o{}", n++);
    const auto text = fmt::format(R"({{"id": "{}", "ext": "mp4", "partner": "1", "opening": {}}})", id, c.opening);
    const auto answer = call(CommandClient::make_text("recording_start", text));
    if (c.error) {
      EXPECT_FALSE(answer.ok) << c.opening;
      EXPECT_NE(answer.body.get<std::string>().find(*c.error), std::string::npos) << answer.body;
      EXPECT_FALSE(has_meta(id));
      continue;
    }
    ASSERT_TRUE(answer.ok) << c.opening << ": " << answer.body;
    const auto m = meta(id);
    ASSERT_TRUE(m) << c.opening;
    EXPECT_EQ(m->opened, c.at) << c.opening;
    EXPECT_EQ(m->team, c.team) << c.opening;
    EXPECT_EQ(m->started, now);
    EXPECT_EQ(m->peer_id, 1u);
    EXPECT_FALSE(m->upload);
  }

  // Upload only with the setting on, a token, the opening's account the stored one, and a team.
  struct Upload {
    bool setting;
    std::optional<std::string> token;
    json opening;
    bool upload;
  };
  const json full = {{"at", 1}, {"account", "me@x"}, {"team", 4}};
  const Upload uploads[] = {
      {true, "t", full, true},
      {false, "t", full, false},
      {true, {}, full, false},
      {true, "t", {{"at", 1}, {"account", "other@x"}, {"team", 4}}, false},
      {true, "t", {{"at", 1}, {"account", "me@x"}}, false},
      {true, "t", nullptr, false},
  };
  for (const auto& u : uploads) {
    {
      auto account = state_->account.lock();
      account->email = "me@x";
      account->token = u.token;
      account->recording_upload = u.setting;
    }
    const auto id = fmt::format("u{}", n++);
    ASSERT_TRUE(start(id, "1", u.opening).ok);
    EXPECT_EQ(meta(id)->upload, u.upload) << u.opening << " " << u.setting;
    EXPECT_EQ(meta(id)->account, "me@x");
  }
}

TEST_F(Recording, Stop) {
  std::mutex m;
  std::vector<std::tuple<std::string, std::uint64_t, std::thread::id>> handed;
  state_->recordings.queue_upload = [&](app::shell::Application&, const std::string& id, std::uint64_t size) {
    std::lock_guard l(m);
    handed.emplace_back(id, size, std::this_thread::get_id());
  };
  app::create_viewer_entry(app_, *state_, 123456789, "host", 1, std::nullopt);

  // Never started: closed, and the entry still hears of it.
  EXPECT_EQ(stop("none").body, "recording_closed");
  EXPECT_EQ(recording_events(), (std::vector<std::pair<std::string, json>>{{"recording", {{"on", false}}}}));

  // Before any data: nothing kept.
  ASSERT_TRUE(start("empty").ok);
  ASSERT_TRUE(confirm("empty").ok);
  EXPECT_EQ(stop("empty", false).body, false);
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(has_meta("empty"));

  // Data, stopped as incomplete: renamed.
  ASSERT_TRUE(start("partial").ok);
  ASSERT_TRUE(confirm("partial").ok);
  ASSERT_TRUE(chunk("partial", "abc").ok);
  EXPECT_EQ(stop("partial", true).body, "recording_incomplete");
  EXPECT_EQ(files(), std::vector<std::string>{fmt::format("Tessaline 123456789 {}-incomplete.mp4", date_text)});
  EXPECT_FALSE(has_meta("partial"));
  for (const auto& f : files()) fs::remove(downloads_ / f);

  // Data: kept under its name and handed to the upload queue once, on a thread of its own.
  const auto started = start("full");
  ASSERT_TRUE(confirm("full").ok);
  ASSERT_TRUE(chunk("full", "12345").ok);
  EXPECT_EQ(stop("full").body, true);
  EXPECT_TRUE(fs::exists(started.body.get<std::string>()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(m);
    return !handed.empty();
  }));
  EXPECT_TRUE(has_meta("full")) << "the upload queue takes it";
  EXPECT_EQ(stop("full").body, "recording_closed");
  {
    std::lock_guard l(m);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(std::get<0>(handed[0]), "full");
    EXPECT_EQ(std::get<1>(handed[0]), 5u);
    EXPECT_NE(std::get<2>(handed[0]), std::this_thread::get_id());
  }
  EXPECT_EQ(session_.recording.value(), false);
  const auto events = recording_events();
  EXPECT_EQ(std::ranges::count(events, std::pair<std::string, json>{"recording", {{"on", true}}}), 3);
}

// A sink that refuses every write.
struct BrokenSink final : core::rec::Sink {
  base::Status write(std::span<const std::uint8_t>) override { return base::fail("disk gone"); }
  base::Status patch(std::uint64_t, std::span<const std::uint8_t>) override { return base::fail("disk gone"); }
};

TEST_F(Recording, ARecorderThatCannotFinishMakesTheStopIncomplete) {
  ASSERT_TRUE(start("r").ok);
  ASSERT_TRUE(confirm("r").ok);
  ASSERT_TRUE(chunk("r", "page data").ok);
  auto& recorder = *state_->recordings.recorder;
  recorder.start(std::make_unique<BrokenSink>(), {});
  ASSERT_TRUE(recorder.wait_ready());
  const auto key = units::keyframe();
  recorder.with_tap([&](core::rec::RecordTap& tap) { tap.video(false, true, 0, key); });
  EXPECT_EQ(stop("r").body, "recording_incomplete");
  EXPECT_EQ(files(), std::vector<std::string>{fmt::format("Tessaline 123456789 {}-incomplete.mp4", date_text)});
}

TEST_F(Recording, TheRecorderWritesIntoTheOpenFile) {
  const auto started = start("r");
  ASSERT_TRUE(started.ok);
  ASSERT_TRUE(confirm("r").ok);
  ASSERT_TRUE(call("recording_stream", json{{"id", "r"}}).ok);
  auto& recorder = *state_->recordings.recorder;
  ASSERT_TRUE(recorder.wait_ready());
  // A keyframe is asked for at the start and on resuming, not on pausing.
  auto keyframes = [&] {
    return std::ranges::count_if(session_.sent(), [](const proto::ViewerMsg& msg) {
      return msg.is<proto::ViewerMsg::RequestKeyframe>();
    });
  };
  EXPECT_EQ(keyframes(), 1);
  ASSERT_TRUE(call("recording_stream_pause", json{{"paused", true}}).ok);
  EXPECT_EQ(keyframes(), 0);
  ASSERT_TRUE(call("recording_stream_pause", json{{"paused", false}}).ok);
  EXPECT_EQ(keyframes(), 1);

  const auto first = units::keyframe(units::make_sps(1280, 720), 1);
  const auto delta = units::delta(2);
  const auto other = units::keyframe(units::make_sps(640, 480), 3);
  recorder.with_tap([&](core::rec::RecordTap& tap) {
    tap.video(false, true, 0, first);
    tap.video(false, false, 40, delta);
  });
  ASSERT_TRUE(eventually([&] { return state_of("r") == RecordingState::Writing; }));
  // A second parameter set closes the stream: one split for this recording.
  recorder.with_tap([&](core::rec::RecordTap& tap) { tap.video(false, true, 80, other); });
  ASSERT_TRUE(eventually([&] {
    pump();
    return !splits_.empty();
  }));
  EXPECT_EQ(stop("r").body, true);
  EXPECT_EQ(splits_, std::vector<json>{"r"});
  EXPECT_GT(fs::file_size(started.body.get<std::string>()), 0u);

  // Writes after the stop are refused.
  ASSERT_TRUE(call("recording_stream", json{{"id", "r"}}).ok);
  ASSERT_TRUE(recorder.wait_ready());
  recorder.with_tap([&](core::rec::RecordTap& tap) { tap.video(false, true, 120, first); });
  EXPECT_TRUE(logged("[record] write: recording closed"));
}

}  // namespace
