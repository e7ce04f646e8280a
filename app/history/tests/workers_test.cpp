// The history-sharing worker and the team audit log's sender against account-lab: what reaches
// "/v1/connections", "/v1/team/log" and "/v1/team/log/start", what is marked in the history,
// and how start requests meet a running worker.
#include <gtest/gtest.h>

#include <string>

#include "app/account/client.hpp"
#include "app/program/app_state.hpp"
#include "app/history/workers.hpp"
#include "app/shell/app.hpp"
#include "app/testing/account_lab_fixture.hpp"
#include "testing/log_capture.hpp"

namespace {

using json = nlohmann::json;
using app::history::Entry;
using namespace std::chrono_literals;

constexpr const char* kMe = "me@example.org";
constexpr const char* kShare = "/v1/connections";
constexpr const char* kLog = "/v1/team/log";
constexpr auto kLimit = 60s;

class HistoryWorkers : public tl_test::AccountLabTest {
 protected:
  void SetUp() override {
    AccountLabTest::SetUp();
    app::account::Stored stored;
    stored.email = kMe;
    stored.token = "T0ken-Marker";
    stored.audit_log = true;
    app::Settings settings;
    settings.share_history_account = kMe;
    settings.share_history_since = 1000;
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             std::move(settings), std::move(stored));
    state_->client = client(1.0);
    ASSERT_TRUE(app_.manage(state_));
    lab_.script(kShare, {.status = 200, .body = "{}"});
    lab_.script(kLog, {.status = 200, .body = "{}"});
    lab_.script("/v1/team/log/start", {.status = 200, .body = "{}"});
  }
  void TearDown() override {
    wait(state_->background.stop());
    EXPECT_FALSE(app::share_flags::running.load());
    EXPECT_FALSE(app::audit_flags::running.load());
    AccountLabTest::TearDown();
  }

  // Entries 1…n that ended at `ended`, earmarked for the account, put newest first.
  void add(std::uint64_t from, std::uint64_t to, std::uint64_t ended = 1500) {
    auto list = state_->history.lock();
    for (std::uint64_t id = from; id <= to; ++id) {
      Entry e;
      e.id = id;
      e.peer_id = 500 + id;
      e.started = 900;
      e.ended = ended;
      e.share_to = kMe;
      e.audit_to = kMe;
      list->insert(list->begin(), std::move(e));
    }
  }
  // Waits until the workers have ended.
  void settle() { wait(state_->background.wait()); }
  // The ids of the sessions of each request to `path`, in order.
  std::vector<std::vector<std::uint64_t>> sent(const std::string& path, const char* key) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const auto& r : lab_.requests()) {
      if (r.target != path) continue;
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.headers.at("authorization"), "Bearer T0ken-Marker");
      const auto body = json::parse(r.body);
      EXPECT_EQ(body["deviceKey"].get<std::string>().size(), 64u);
      EXPECT_TRUE(body["deviceName"].is_string());
      auto& ids = out.emplace_back();
      for (const auto& s : body["sessions"]) ids.push_back(s[key].get<std::uint64_t>());
    }
    return out;
  }
  // The ids whose `flag` is set, in "history.json", oldest first.
  std::vector<std::uint64_t> on_disk(bool Entry::*flag) {
    std::vector<std::uint64_t> out;
    auto list = app::history::load(state_->history_path);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if ((*it).*flag) out.push_back(it->id);
    return out;
  }
  static std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
  }
  static int lines_with(const LogCapture& log, std::string_view text) {
    int n = 0;
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Only the sharing worker: the audit sender finds nothing due.
  void no_audit() {
    for (auto& e : *state_->history.lock()) e.audit_to.reset();
  }

  app::shell::Application app_{app::shell::Config{}, {"history-workers-test"}};
  std::shared_ptr<app::AppState> state_;
};

TEST_F(HistoryWorkers, SharingSendsWhatEndedSinceItWasSwitchedOn) {
  add(1, 1, 999);
  add(2, 2, 1000);
  no_audit();
  app::spawn_share_history(app_);
  settle();
  EXPECT_EQ(sent(kShare, "id"), (std::vector<std::vector<std::uint64_t>>{{2}}));
  EXPECT_EQ(on_disk(&Entry::shared), (std::vector<std::uint64_t>{2}));
}

TEST_F(HistoryWorkers, SharingGoesInBatchesOfFiftyOldestFirst) {
  add(1, 120);
  no_audit();
  app::spawn_share_history(app_);
  settle();
  EXPECT_EQ(sent(kShare, "id"), (std::vector<std::vector<std::uint64_t>>{range(1, 50), range(51, 100), range(101, 120)}));
  EXPECT_EQ(on_disk(&Entry::shared), range(1, 120));
}

TEST_F(HistoryWorkers, ARefusedBatchLeavesItAndTheLaterOnesWaiting) {
  add(1, 120);
  no_audit();
  lab_.script_once(kShare, {.status = 200, .body = "{}"});
  lab_.script_once(kShare, {.status = 503, .body = R"({"error":"busy"})"});
  LogCapture log;
  app::spawn_share_history(app_);
  settle();
  EXPECT_EQ(sent(kShare, "id").size(), 2u);
  EXPECT_EQ(on_disk(&Entry::shared), range(1, 50));
  EXPECT_EQ(lines_with(log, "[history] sharing waits: busy"), 1);
  // The next start sends what waits.
  app::spawn_share_history(app_);
  settle();
  EXPECT_EQ(on_disk(&Entry::shared), range(1, 120));
}

// Three start requests while a batch is held make exactly one more pass: an entry added during
// that pass is left for a later one.
TEST_F(HistoryWorkers, StartRequestsDuringAPassMakeOneMorePass) {
  add(1, 1);
  no_audit();
  lab_.hold(kShare);
  app::spawn_share_history(app_);
  ASSERT_TRUE(lab_.wait_held(kShare, 1, kLimit));
  add(2, 2);
  no_audit();
  for (int i = 0; i < 3; ++i) app::spawn_share_history(app_);
  lab_.release(kShare);
  ASSERT_TRUE(lab_.wait_requests(2, kLimit));
  ASSERT_TRUE(lab_.wait_held(kShare, 1, kLimit));
  add(3, 3);
  no_audit();
  lab_.open(kShare);
  settle();
  EXPECT_EQ(sent(kShare, "id"), (std::vector<std::vector<std::uint64_t>>{{1}, {2}}));
  EXPECT_EQ(on_disk(&Entry::shared), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(HistoryWorkers, SwitchingSharingOffStopsThePassBeforeItsNextBatch) {
  add(1, 60);
  no_audit();
  lab_.hold(kShare);
  app::spawn_share_history(app_);
  ASSERT_TRUE(lab_.wait_held(kShare, 1, kLimit));
  {
    auto settings = state_->settings.lock();
    settings->share_history_account.reset();
    settings->share_history_since.reset();
  }
  lab_.open(kShare);
  settle();
  EXPECT_EQ(sent(kShare, "id").size(), 1u);
  EXPECT_EQ(on_disk(&Entry::shared), range(1, 50));
}

// An address that differs only in case is another account: new entries get no "shareTo" and
// nothing is sent.
TEST_F(HistoryWorkers, AnAccountDifferingInCaseIsAnother) {
  state_->settings.lock()->share_history_account = "Me@example.org";
  EXPECT_EQ(app::share_account(*state_), std::nullopt);
  EXPECT_FALSE(app::share_target(*state_));
  state_->settings.lock()->share_history_account = kMe;
  EXPECT_EQ(app::share_account(*state_), kMe);
  state_->account.lock()->email = "Me@example.org";
  add(1, 3);
  no_audit();
  app::spawn_share_history(app_);
  settle();
  EXPECT_TRUE(sent(kShare, "id").empty());
}

TEST_F(HistoryWorkers, TheAuditAccountFollowsTheTeamPolicy) {
  EXPECT_EQ(app::audit_account(*state_), kMe);
  state_->account.lock()->audit_log = false;
  EXPECT_EQ(app::audit_account(*state_), std::nullopt);
  {
    auto account = state_->account.lock();
    account->audit_log = true;
    account->email.reset();
  }
  EXPECT_EQ(app::audit_account(*state_), std::nullopt);
}

TEST_F(HistoryWorkers, TheAuditSenderMarksTheBatchesTakenAndStopsAtARefusal) {
  add(1, 70);
  lab_.script_once(kLog, {.status = 200, .body = "{}"});
  lab_.script_once(kLog, {.status = 500, .body = "oops"});
  LogCapture log;
  app::spawn_audit_log(app_);
  settle();
  EXPECT_EQ(sent(kLog, "entryId"), (std::vector<std::vector<std::uint64_t>>{range(1, 50), range(51, 70)}));
  EXPECT_EQ(on_disk(&Entry::audited), range(1, 50));
  EXPECT_EQ(lines_with(log, "[audit] log waits: server_error"), 1);
  EXPECT_TRUE(on_disk(&Entry::shared).empty());
}

TEST_F(HistoryWorkers, AnUnreachableServerLeavesEverythingWaiting) {
  add(1, 3);
  // A port nobody listens on.
  auto closed = lab_settings(1.0);
  closed.origin = "https://127.0.0.1:1";
  auto unreachable = app::account::Client::create(runtime_.executor(), closed);
  ASSERT_TRUE(unreachable);
  state_->client = *unreachable;
  LogCapture log;
  app::spawn_audit_log(app_);
  settle();
  EXPECT_EQ(lines_with(log, "[audit] log waits: server_unreachable"), 1);
  auto list = *state_->history.lock();
  for (const auto& e : list) EXPECT_FALSE(e.audited);
}

TEST_F(HistoryWorkers, OneAuditSenderAtATime) {
  add(1, 3);
  lab_.hold(kLog);
  app::spawn_audit_log(app_);
  ASSERT_TRUE(lab_.wait_held(kLog, 1, kLimit));
  app::spawn_audit_log(app_);
  app::spawn_share_history(app_);  // a new sharing worker starts no second sender either
  lab_.open(kLog);
  settle();
  EXPECT_EQ(sent(kLog, "entryId"), (std::vector<std::vector<std::uint64_t>>{{1, 2, 3}}));
  EXPECT_EQ(on_disk(&Entry::audited), range(1, 3));
}

TEST_F(HistoryWorkers, TheSessionStartReportGoesOnceWithTheWholeName) {
  const std::string name(100, 'n');
  app::spawn_audit_start(app_, 77, 501, name, 1234);
  settle();
  lab_.script("/v1/team/log/start", {.status = 500, .body = "{}"});
  LogCapture log;
  app::spawn_audit_start(app_, 78, 501, name, 1235);
  settle();
  EXPECT_EQ(lines_with(log, "[audit] session start not sent: server_error"), 1);
  state_->account.lock()->token.reset();
  app::spawn_audit_start(app_, 79, 501, name, 1236);
  settle();
  const auto seen = lab_.requests();
  ASSERT_EQ(seen.size(), 2u);
  const auto body = json::parse(seen[0].body);
  EXPECT_EQ(seen[0].target, "/v1/team/log/start");
  EXPECT_EQ(body["entryId"], 77);
  EXPECT_EQ(body["peerId"], 501);
  EXPECT_EQ(body["peerName"], name);
  EXPECT_EQ(body["started"], 1234);
}

}  // namespace
