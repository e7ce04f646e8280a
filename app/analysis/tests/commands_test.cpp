// The analysis commands as the pages call them, with a viewer session without a network and a
// virtual wall clock, and the sending of captures against account-lab's analyses: what reaches
// the lab, the status every window is told, and that the capture's files are gone afterwards.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/account/client.hpp"
#include "app/analysis/commands.hpp"
#include "app/analysis/files.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "app/store/history_change.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "app/testing/command_client.hpp"
#include "app/testing/viewer_rig.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "tools/account-lab/analyses.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::analysis::Status;
using tl_test::CommandClient;
using namespace std::chrono_literals;

constexpr const char* kToken = "T0ken-Marker";

class AnalysisCommands : public tl_test::AccountLabTest {
protected:
  void SetUp() override {
    AccountLabTest::SetUp();
    app::account::Stored stored;
    stored.email = "me@example.org";
    stored.token = kToken;
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_ / "config", dir_ / "cache"),
                                             proto::SigningKey::generate(), app::Settings{}, std::move(stored));
    fs::create_directories(dir_ / "config");
    state_->client = client(1.0);
    state_->clock = &clock_;
    ASSERT_TRUE(app_.manage(state_));
    app_.listen(app::analysis::analysis_event, [this](const json& p) { told_.push_back(p); });
    app_.listen(app::history_changed_event, [this](const json&) { ++history_told_; });
  }
  void TearDown() override {
    wait(state_->background.stop());
    state_->viewer.lock()->reset();
    AccountLabTest::TearDown();
  }

  tl_test::CommandAnswer call(const std::string& name, json args, bool raw = false, std::string body = {}) {
    auto sent = CommandClient::make(name, std::move(args), raw, app::shell::Bytes(body.begin(), body.end()));
    EXPECT_TRUE(app::dispatch::invoke(table_, runtime_.executor(), app_, sent.call)) << name;
    return CommandClient::answer_of(sent).value_or(tl_test::CommandAnswer{});
  }
  tl_test::CommandAnswer start(std::string peer_name = "Desk", std::string kind = "analiz",
                               std::string peer = "123456789") {
    return call("analysis_start", {{"kind", kind}, {"peerId", peer}, {"peerName", peer_name}, {"lang", "en"}});
  }
  tl_test::CommandAnswer chunk(const std::string& bytes) { return call("analysis_chunk", nullptr, true, bytes); }
  tl_test::CommandAnswer stop(bool send = true) { return call("analysis_stop", {{"lang", "de"}, {"send", send}}); }

  // Waits for the sending tasks, then hands out the events they sent.
  void settle() {
    wait(state_->background.wait());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  [[nodiscard]] fs::path folder() const { return state_->analysis_dir; }
  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  [[nodiscard]] std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& r : lab_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  const app::dispatch::Table& table_ = table();
  static const app::dispatch::Table& table() {
    static const std::span<const app::dispatch::Command> groups[] = {app::analysis_commands()};
    static const app::dispatch::Table t(groups);
    return t;
  }

  tools::account_lab::Analyses model_{lab_};
  base::VirtualClock clock_;
  app::shell::Application app_{app::shell::Config{}, {"analysis-test"}};
  std::shared_ptr<app::AppState> state_;
  viewer_rig::Session session_{{base::Runtime::shared().executor(), base::Runtime::shared().blocking_pool().get_executor()}};
  std::vector<json> told_;
  int history_told_ = 0;
};

TEST_F(AnalysisCommands, StartRefusesBadRequests) {
  session_.install(*state_);
  auto a = start("Desk", "Ultra");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "invalid_kind");
  for (const auto* peer : {"123-456-789", "", "+", "-1", "99999999999999999999", "12 3"}) {
    a = start("Desk", "analiz", peer);
    EXPECT_FALSE(a.ok) << peer;
    EXPECT_EQ(a.body, "invalid_id") << peer;
  }
  EXPECT_TRUE(start("Desk", "ultra", "+123456789").ok);
  state_->account.lock()->token.reset();
  a = start();
  EXPECT_EQ(a.body, "signed_out");
}

TEST_F(AnalysisCommands, StartWithoutSessionLeavesNoVideo) {
  const auto a = start();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "no_session");
  const auto names = files();
  EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const auto& n) { return n.ends_with(".video"); }));
  EXPECT_EQ(chunk("x").body, "not_capturing");
}

TEST_F(AnalysisCommands, StartMakesPrivateFilesAndCutsTheName) {
  session_.install(*state_);
  std::string name;
  for (int i = 0; i < 100; ++i) name += (i % 2 ? "ü" : "€");
  ASSERT_TRUE(start(name).ok);
  const auto names = files();
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_EQ(mode(folder() / n), 0600u) << n;
  const auto meta = json::parse(read(folder() / names[0]));
  EXPECT_EQ(names[0].substr(names[0].size() - 5), ".json");
  const auto cut = meta["peerName"].get<std::string>();
  EXPECT_EQ(cut, name.substr(0, 32 * (3 + 2)));  // 64 characters, none split
  EXPECT_EQ(meta["kind"], "analiz");
  EXPECT_EQ(meta["peerId"], 123456789);
}

TEST_F(AnalysisCommands, ASecondStartDropsTheFirstCaptureUnsent) {
  session_.install(*state_);
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(chunk("first").ok);
  const auto first = files();
  clock_.advance(1s);
  ASSERT_TRUE(start().ok);
  for (const auto& n : first) EXPECT_FALSE(fs::exists(folder() / n)) << n;
  EXPECT_EQ(files().size(), 3u);
  clock_.set_wall(clock_.wall() + 30s);
  ASSERT_TRUE(stop(false).ok);
  settle();
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(AnalysisCommands, ChunksGoOnlyToARunningCapture) {
  session_.install(*state_);
  EXPECT_EQ(chunk("x").body, "not_capturing");
  ASSERT_TRUE(start().ok);
  EXPECT_EQ(call("analysis_chunk", {{"bytes", "x"}}).body, "unknown");
  ASSERT_TRUE(chunk("abc").ok);
  ASSERT_TRUE(chunk("def").ok);
  const auto names = files();
  EXPECT_EQ(read(folder() / names[1]), "abcdef");  // the ".video" file
  ASSERT_TRUE(stop(false).ok);
  EXPECT_EQ(chunk("x").body, "not_capturing");
  EXPECT_TRUE(stop().body.is_null());
  EXPECT_TRUE(call("analysis_status", {{"peerId", "abc"}}).body.is_null());
  EXPECT_TRUE(call("analysis_status", {{"peerId", "123456789"}}).body.is_null());
}

TEST_F(AnalysisCommands, StopSendsOnlyWhatIsLongEnough) {
  session_.install(*state_);
  struct Case {
    std::chrono::seconds length;
    std::uint32_t minimum;
    bool send;
    bool chunk;
    bool sent;
  };
  for (const auto c : {Case{9s, 0, true, true, false}, Case{10s, 0, true, true, true}, Case{299s, 5, true, true, false},
                       Case{300s, 5, true, true, true}, Case{600s, 0, false, true, false},
                       Case{600s, 0, true, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.length.count() << " s, minimum " << c.minimum << ", send " << c.send);
    lab_.clear_requests();
    told_.clear();
    state_->settings.lock()->viewer.analysis_min_minutes = c.minimum;
    ASSERT_TRUE(start().ok);
    const auto started = clock_.unix_seconds();
    if (c.chunk) {
      ASSERT_TRUE(chunk("webm").ok);
    }
    clock_.set_wall(clock_.wall() + c.length);
    const auto a = stop(c.send);
    ASSERT_TRUE(a.ok);
    settle();
    EXPECT_TRUE(files().empty());
    if (!c.sent) {
      EXPECT_TRUE(a.body.is_null());
      EXPECT_TRUE(requests().empty());
      EXPECT_TRUE(told_.empty());
      continue;
    }
    EXPECT_EQ(a.body, (json{{"peerId", 123456789}, {"state", "uploading"}, {"id", nullptr}, {"error", nullptr},
                            {"started", started}, {"ended", started + c.length.count()}, {"kind", "analiz"}}));
    ASSERT_EQ(told_.size(), 2u);
    EXPECT_EQ(told_[0], a.body);
    EXPECT_EQ(told_[1]["state"], "running");
    const auto seen = requests();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "POST /v1/ai/analyses");
    const auto id = told_[1]["id"].get<std::int64_t>();
    EXPECT_EQ(seen[1], "PUT /v1/ai/analyses/" + std::to_string(id) + "/video");
    EXPECT_EQ(seen.back(), "POST /v1/ai/analyses/" + std::to_string(id) + "/run");
    const auto created = model_.all().back();
    EXPECT_EQ(created.parts.at("video").bytes, "webm");
    EXPECT_EQ(created.created["lang"], "de");  // the stop's language
    EXPECT_EQ(call("analysis_status", {{"peerId", "123456789"}}).body, told_[1]);
  }
}

// The sending of one capture against the lab.
class SendCapture : public AnalysisCommands {
protected:
  // A capture's three files; its status "uploading".
  Status capture(bool sound = true) {
    fs::create_directories(folder());
    std::tie(video_, wav_) = app::analysis::paths(folder(), 1000);
    put(video_, "video-bytes");
    put(wav_, std::string(44 + 32000, 's'));
    put(app::analysis::meta_path(video_), "{}");
    (void)sound;
    return Status{77, "uploading", std::nullopt, std::nullopt, 1000, 1100, "ultra"};
  }
  json send(bool has_audio) {
    auto status = capture();
    wait(app::analysis::send_capture(app_, status, video_, wav_, has_audio, "Desk", "en"));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(told_.size(), 1u);
    return told_.empty() ? json() : told_.back();
  }
  fs::path video_, wav_;
};

TEST_F(SendCapture, NegativeIdsNameTheAnalysis) {
  model_.script_create(R"({"id":-5})");
  const auto status = send(true);
  EXPECT_EQ(status["state"], "running");
  EXPECT_EQ(status["id"], -5);
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /v1/ai/analyses", "PUT /v1/ai/analyses/-5/video",
                                                  "PUT /v1/ai/analyses/-5/audio", "POST /v1/ai/analyses/-5/run"}));
  const auto body = json::parse(lab_.requests()[0].body);
  EXPECT_EQ(lab_.requests()[0].body,
            R"({"ended":1100,"kind":"ultra","lang":"en","peerId":77,"peerName":"Desk","started":1000})");
  EXPECT_EQ(lab_.requests()[0].headers.at("authorization"), std::string("Bearer ") + kToken);
  const auto a = model_.all().at(0);
  EXPECT_TRUE(a.running);
  EXPECT_EQ(a.parts.at("video").bytes, "video-bytes");
  EXPECT_EQ(a.parts.at("audio").size, 44u + 32000u);
}

TEST_F(SendCapture, AnAnswerWithoutAWholeIdFails) {
  for (const auto* answer : {R"({"id":"12"})", R"({})", R"({"id":1.5})", "[]"}) {
    SCOPED_TRACE(answer);
    lab_.clear_requests();
    told_.clear();
    model_.script_create(answer);
    LogCapture log;
    const auto status = send(true);
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["error"], "server_error");
    EXPECT_TRUE(status["id"].is_null());
    EXPECT_EQ(requests(), (std::vector<std::string>{"POST /v1/ai/analyses"}));
    EXPECT_TRUE(log.contains("[analysis] not sent: server_error"));
  }
}

TEST_F(SendCapture, NoSoundNoAudioPart) {
  const auto status = send(false);
  EXPECT_EQ(status["state"], "running");
  const auto seen = requests();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const auto& r) { return r.ends_with("/audio"); }));
}

TEST_F(SendCapture, AFailedUploadDeletesTheAnalysis) {
  model_.script_create(R"({"id":-5})");
  model_.fail_once("PUT", "/v1/ai/analyses/-5/audio", {.status = 500, .body = R"({"error":"disk_full"})"});
  LogCapture log;
  const auto status = send(true);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "disk_full");
  EXPECT_TRUE(status["id"].is_null());
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /v1/ai/analyses", "PUT /v1/ai/analyses/-5/video",
                                                  "PUT /v1/ai/analyses/-5/audio", "DELETE /v1/ai/analyses/-5"}));
  EXPECT_TRUE(model_.all().at(0).deleted);
  EXPECT_TRUE(log.contains("[analysis] not sent: disk_full"));
}

TEST_F(SendCapture, SignedOutDuringTheUploadsDeletesNothing) {
  model_.script_create(R"({"id":8})");
  model_.on_request([this](const tools::account_lab::Seen& s) {
    if (s.target.ends_with("/video")) state_->account.lock()->token.reset();
  });
  model_.fail_once("PUT", "/v1/ai/analyses/8/video", {.status = 401, .body = R"({"error":"unauthorized"})"});
  const auto status = send(true);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "unauthorized");
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /v1/ai/analyses", "PUT /v1/ai/analyses/8/video"}));
}

TEST_F(SendCapture, SignedOutSendsNothing) {
  state_->account.lock()->token.reset();
  LogCapture log;
  const auto status = send(true);
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["error"], "signed_out");
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log.contains("[analysis] not sent: signed_out"));
}

// The history's correction by a leftover of peer 77 that started at 1000.
TEST(AnalysisHistory, OnlyTheEntryThatStartedWithinTwoMinutesBeforeGetsTheEnd) {
  auto entry = [](std::uint64_t id, std::uint64_t started, std::optional<std::uint64_t> ended,
                  const char* reason = "app_closed", std::uint64_t peer = 77) {
    app::history::Entry e;
    e.id = id;
    e.peer_id = peer;
    e.started = started;
    e.ended = ended;
    e.end_reason = reason;
    return e;
  };
  struct Case {
    app::history::Entry e;
    std::optional<std::uint64_t> ended;
  };
  for (const auto& c : {Case{entry(1, 940, 1001), 1100}, Case{entry(1, 879, 1001), 1001}, Case{entry(1, 1000, std::nullopt), 1100},
                        Case{entry(1, 1001, 1001), 1001}, Case{entry(1, 940, 1200), 1200},
                        Case{entry(1, 940, 1001, "bye"), 1001}, Case{entry(1, 940, 1001, "app_closed", 78), 1001}}) {
    app::history::List list{c.e};
    app::analysis::fix_history(list, 77, 1000, 1100);
    EXPECT_EQ(list[0].ended, c.ended) << c.e.started << " " << *c.e.end_reason;
  }
  // Only the newest that fits changes; none for negative times.
  app::history::List two{entry(2, 950, 1001), entry(1, 960, 1001)};
  app::analysis::fix_history(two, 77, 1000, 1100);
  EXPECT_EQ(two[0].ended, 1100u);
  EXPECT_EQ(two[1].ended, 1001u);
  app::history::List neg{entry(1, 940, 1001)};
  app::analysis::fix_history(neg, 77, 1000, -1);
  EXPECT_EQ(neg[0].ended, 1001u);
  auto incoming = entry(1, 940, 1001);
  incoming.direction = app::history::Direction::incoming;
  app::history::List in{incoming};
  app::analysis::fix_history(in, 77, 1000, 1100);
  EXPECT_EQ(in[0].ended, 1001u);
}

// Leftovers found in the folder, sent by the background loop's first step.
class Leftovers : public AnalysisCommands {
protected:
  // A capture of peer 77 started at `started` whose video was last written at `ended`.
  void leave(const std::string& stem, std::int64_t started, std::int64_t ended, std::size_t sound = 32000) {
    fs::create_directories(folder());
    const auto video = folder() / (stem + ".video");
    put(video, "left-video");
    std::string wav(44 + sound, '\0');
    std::memcpy(wav.data(), "RIFF", 4);
    std::memcpy(wav.data() + 36, "data", 4);
    put(folder() / (stem + ".wav"), wav);
    put(folder() / (stem + ".json"), app::analysis::meta_text({"analiz", 77, "Desk", started, "fr"}));
    fs::last_write_time(video, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
                                   std::chrono::seconds(ended))));
  }
  void scan() { *state_->leftovers.lock() = app::analysis::leftovers(folder(), 0); }
  void run_leftovers() {
    wait(app::analysis::send_leftovers(app_));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST_F(Leftovers, SentWithTheirRepairedSoundAfterTheHistoryIsCorrected) {
  app::history::Entry e;
  e.id = 1;
  e.peer_id = 77;
  e.started = 1'000'000 - 60;
  e.ended = 1'000'005;
  e.end_reason = "app_closed";
  state_->history.lock()->push_back(e);
  leave("analysis-1000000-0", 1'000'000, 1'000'030);
  scan();
  LogCapture log;
  run_leftovers();
  EXPECT_TRUE(log.contains("[analysis] sending one left from an earlier run: 30 s"));
  EXPECT_TRUE(files().empty());
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[0]["state"], "uploading");
  EXPECT_EQ(told_[0]["ended"], 1'000'030);
  EXPECT_EQ(told_[1]["state"], "running");
  EXPECT_EQ(history_told_, 1);
  EXPECT_EQ(state_->history.lock()->at(0).ended, 1'000'030u);
  EXPECT_EQ(app::history::load(state_->history_path).at(0).ended, 1'000'030u);
  const auto a = model_.all().at(0);
  EXPECT_EQ(a.created["lang"], "fr");
  EXPECT_EQ(a.created["peerId"], 77);
  EXPECT_EQ(a.parts.at("video").bytes, "left-video");
  const auto wav = a.parts.at("audio").bytes;
  ASSERT_EQ(wav.size(), 44u + 32000u);
  EXPECT_EQ(static_cast<unsigned char>(wav[40]) | static_cast<unsigned char>(wav[41]) << 8, 32000);
}

TEST_F(Leftovers, AnEntryTooEarlyStaysYetTheHistoryIsWritten) {
  app::history::Entry e;
  e.id = 1;
  e.peer_id = 77;
  e.started = 1'000'000 - 121;
  e.ended = 1'000'005;
  e.end_reason = "app_closed";
  state_->history.lock()->push_back(e);
  leave("analysis-1000000-0", 1'000'000, 1'000'030, 100);
  scan();
  run_leftovers();
  EXPECT_EQ(history_told_, 1);
  EXPECT_EQ(app::history::load(state_->history_path).at(0).ended, 1'000'005u);
  // Under a second of sound: no "audio" part.
  EXPECT_FALSE(model_.all().at(0).parts.contains("audio"));
  EXPECT_TRUE(files().empty());
}

TEST_F(Leftovers, ShorterThanTheMinimumAreDeletedUnsent) {
  state_->settings.lock()->viewer.analysis_min_minutes = 5;
  leave("analysis-1000000-0", 1'000'000, 1'000'240);
  scan();
  ASSERT_EQ(state_->leftovers.lock()->size(), 1u);
  run_leftovers();
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(told_.empty());
  EXPECT_TRUE(state_->leftovers.lock()->empty());
}

}  // namespace
