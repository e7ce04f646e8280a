// A viewer session against a real host core on rendezvous-lab (private Xvfb), signed in to an
// account on account-lab whose team keeps an audit log, with history sharing on: the session's
// start reaches the team's log at once, and after the host stops the entry reaches the shared
// history and the audit log and is marked so in "history.json".
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "app/account/client.hpp"
#include "app/history/workers.hpp"
#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"
#include "tools/account-lab/lab.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class HistoryLive : public tl_test::LiveApp {
protected:
  HistoryLive() : LiveApp({app::connect_commands()}) {}

  void SetUp() override {
    LiveApp::SetUp();
    ASSERT_TRUE(lab_.start());
    for (const char* path : {"/v1/connections", "/v1/team/log", "/v1/team/log/start"}) lab_.script(path, {});
    put(dir_ / "lab-ca.pem", lab_.ca_pem());
    app::account::ClientSettings settings;
    settings.origin = lab_.base_url();
    settings.ca_file = (dir_ / "lab-ca.pem").string();
    auto client = app::account::Client::create(runtime_.executor(), settings);
    ASSERT_TRUE(client);
    state_->client = *client;
    {
      auto account = state_->account.lock();
      account->email = "me@example.org";
      account->token = "T0ken-Marker";
      account->audit_log = true;
      account->policy_for = "me@example.org";
    }
    {
      auto s = state_->settings.lock();
      s->share_history_account = "me@example.org";
      s->share_history_since = 1;
    }
    state_->hooks.spawn_share_history = [this](app::AppState&) { app::spawn_share_history(app_); };
  }
  void TearDown() override {
    LiveApp::TearDown();
    auto stopped = asio::co_spawn(runtime_.executor(), state_->background.stop(), asio::use_future);
    stopped.get();
    state_->client.reset();  // before the runtime it runs on goes
    lab_.stop();
  }

  json history() const {
    std::ifstream in(state_->history_path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return text.empty() ? json::array() : json::parse(text);
  }
  // The sessions of the requests to `path`.
  std::vector<json> sessions(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : lab_.requests())
      if (r.target == path) out.push_back(json::parse(r.body));
    return out;
  }

  tools::account_lab::Lab lab_;
  base::Runtime runtime_{2, 1};
};

TEST_F(HistoryLive, ASessionReachesTheSharedHistoryAndTheAuditLog) {
  LogCapture log;
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);
  const auto answer = call("viewer_connect", json{{"id", std::to_string(host.id)},
                                                  {"password", "secret"},
                                                  {"remember", false},
                                                  {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                                                  {"autoSize", true},  // the page's answer under the default quality, "source"
                                                  {"events", {{"__channel", 7u}}},
                                                  {"videoToken", 3}});
  ASSERT_TRUE(answer.ok) << answer.body.dump();
  ASSERT_TRUE(page_until("hostVersion"));

  // The start, at once, with the entry's id.
  ASSERT_TRUE(lab_.wait_requests(1, 60s)) << history().dump();
  const auto started = history();
  ASSERT_EQ(started.size(), 1u);
  const auto id = started[0]["id"].get<std::uint64_t>();
  EXPECT_EQ(started[0]["shareTo"], "me@example.org");
  EXPECT_EQ(started[0]["auditTo"], "me@example.org");
  const auto starts = sessions("/v1/team/log/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["entryId"], id);
  EXPECT_EQ(starts[0]["peerId"], host.id);

  host.handle->stop();
  ASSERT_TRUE(page_until("closed"));
  const auto done = live_test::poll(
      [&]() -> std::optional<json> {
        auto h = history();
        if (h.size() == 1 && h[0]["shared"] == true && h[0]["audited"] == true) return h;
        return std::nullopt;
      },
      60s);
  ASSERT_TRUE(done) << history().dump();
  const auto shared = sessions("/v1/connections");
  ASSERT_EQ(shared.size(), 1u);
  ASSERT_EQ(shared[0]["sessions"].size(), 1u);
  EXPECT_EQ(shared[0]["sessions"][0]["id"], id);
  EXPECT_EQ(shared[0]["sessions"][0]["endReason"], "host_disconnected");
  const auto logged = sessions("/v1/team/log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["sessions"][0]["entryId"], id);
  EXPECT_FALSE(log.contains("T0ken-Marker"));
}

}  // namespace
