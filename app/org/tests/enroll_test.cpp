// Deploy enrolment on a virtual clock against account-lab's organisation: the answers and what
// they leave in the settings, the log and the host; the task's life; the host's policy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/account/client.hpp"
#include "app/account/team.hpp"
#include "app/org/enroll.hpp"
#include "app/testing/host_rig.hpp"
#include "app/program/version.hpp"
#include "base/runtime.hpp"
#include "testing/log_capture.hpp"
#include "tools/account-lab/org.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tools::account_lab::enroll_path;
using tools::account_lab::Script;
using namespace std::chrono_literals;

constexpr std::uint64_t device = 123456789;
constexpr const char* deploy_key = "dk-9f31-77c2";

TEST(ParseEnroll, ReadsThePolicy) {
  const std::vector<std::pair<std::string, std::optional<app::OrgPolicy>>> rows = {
      {R"({"org":9,"requireTicket":true})", app::OrgPolicy{9, true}},
      {R"({"org":0,"requireTicket":false,"extra":1})", app::OrgPolicy{0, false}},
      {R"({"org":18446744073709551615,"requireTicket":false})", app::OrgPolicy{18446744073709551615ull, false}},
      {R"({"org":-1,"requireTicket":true})", std::nullopt},
      {R"({"org":9.5,"requireTicket":true})", std::nullopt},
      {R"({"org":"9","requireTicket":true})", std::nullopt},
      {R"({"org":9,"requireTicket":1})", std::nullopt},
      {R"({"org":9})", std::nullopt},
      {R"({"requireTicket":true})", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, policy] : rows) EXPECT_EQ(app::account::parse_enroll(json::parse(text)), policy) << text;
}

TEST(ParseEnroll, ReasonPhrases) {
  EXPECT_EQ(app::account::reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(app::account::reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(app::account::reason_phrase(418), "");
}

class Enrolment : public tl_test::HostRig {
protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(lab_.start());
    put(dir_ / "lab-ca.pem", lab_.ca_pem());
    app::account::ClientSettings s;
    s.origin = lab_.base_url();
    s.ca_file = (dir_ / "lab-ca.pem").string();
    s.timeout_scale = 0.1;
    auto client = app::account::Client::create(runtime_.executor(), s);
    ASSERT_TRUE(client);
    app::account::attach(*state_, *client);
    ::setenv("TESSALINE_TEST_ORG_KEY", org_.public_key_hex().c_str(), 1);
    org_.add_deploy_key(deploy_key, 9, true);
    put(dir_ / "machine-info", "PRETTY_HOSTNAME=\"Front Desk\"\n");
    state_->machine_info = dir_ / "machine-info";
    auto seams = std::make_shared<app::HostSeams>(*seams_);
    seams->account.enroll_loop = app::org::enroll_loop;
    seams->account.deploy_key = [this]() -> std::optional<std::string> {
      if (!key_) return std::nullopt;
      return std::string(key_);
    };
    state_->host_seams = seams;
  }
  void TearDown() override {
    app::stop_host(*state_);
    state_->host_generation.fetch_add(1);
    clock_.advance(600s);  // the enrolment tasks wake, see the generation gone and end
    settle();
    state_->client.reset();  // its transfers run on this fixture's runtime
    state_->post_diagnostics = nullptr;
    ::unsetenv("TESSALINE_TEST_ORG_KEY");
    lab_.stop();
    HostRig::TearDown();
  }

  // Runs the pumps and the enrolment until `done` holds; false after 30 s.
  template <typename F>
  bool until(F done) {
    for (int i = 0; i < 3000; ++i) {
      settle();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Starts the host and announces `id`; returns once the first pass is over (its task asleep),
  // with the sleepers then in `asleep_`.
  void online(std::uint64_t id = device) {
    app::start_host(app_, *state_);
    const auto sleeping = clock_.sleepers();
    host_sends(core::host::HostEvent::Online{id});
    ASSERT_TRUE(until([&] { return clock_.sleepers() > sleeping; }));
    asleep_ = clock_.sleepers();
  }
  // Lets 600 s pass; returns once `done` holds.
  template <typename F>
  void next_pass(F done) {
    clock_.advance(600s);
    ASSERT_TRUE(until(done));
  }
  // The enrolment task's pass is over and it sleeps again.
  [[nodiscard]] bool asleep() const { return clock_.sleepers() == asleep_; }
  [[nodiscard]] std::optional<proto::AccessPolicy> host_policy() const { return *shared_->access_policy.lock(); }
  static std::vector<std::string> deploy_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (auto l : log.lines()) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.starts_with("[deploy]")) out.push_back(std::move(l));
    }
    return out;
  }

  tools::account_lab::Lab lab_;
  tools::account_lab::Org org_{lab_};
  base::Runtime runtime_{2, 1};
  const char* key_ = deploy_key;
  std::size_t asleep_ = 0;
};

TEST_F(Enrolment, TheAnswers) {
  struct Row {
    const char* name;
    std::optional<Script> script;  // none: the organisation answers
    bool lab_down;
    std::optional<std::string> enrolled, refused;
    std::optional<app::OrgPolicy> policy;
    std::vector<std::string> lines;
  };
  const app::OrgPolicy nine{9, true};
  const std::vector<Row> rows = {
      {"filed", std::nullopt, false, deploy_key, std::nullopt, nine,
       {"[deploy] filed in the team's address book", "[deploy] team 9 lets in members with a ticket only"}},
      {"the same 600 s later", std::nullopt, false, deploy_key, std::nullopt, nine, {}},
      {"not JSON", Script{.status = 200, .body = "<html>", .content_type = "text/html"}, false, deploy_key,
       std::nullopt, nine, {}},
      {"removed", Script{.status = 410, .body = ""}, false, deploy_key, std::nullopt, std::nullopt,
       {"[deploy] taken out of the team's address book"}},
      {"filed again", std::nullopt, false, deploy_key, std::nullopt, nine,
       {"[deploy] team 9 lets in members with a ticket only"}},
      {"refused", Script{.status = 404, .body = R"({"error":"unknown_key"})"}, false, deploy_key, deploy_key,
       std::nullopt, {"[deploy] the deploy key was refused"}},
      {"filed as before", Script{.status = 200, .body = R"({"org":9,"requireTicket":false})"}, false, deploy_key,
       deploy_key, app::OrgPolicy{9, false}, {"[deploy] team 9 lets in as before"}},
      {"server error", Script{.status = 500, .body = R"({"error":"boom"})"}, false, deploy_key, deploy_key,
       app::OrgPolicy{9, false}, {"[deploy] enroll: server_error 500 Internal Server Error"}},
      {"lab down", std::nullopt, true, deploy_key, deploy_key, app::OrgPolicy{9, false},
       {"[deploy] enroll: server_unreachable"}},
  };
  bool first = true;
  std::size_t asked = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lab_.clear_scripts();
    if (row.script) lab_.script(std::string(enroll_path), *row.script);
    if (row.lab_down) lab_.stop();
    LogCapture log;
    if (first) {
      online();
      first = false;
    } else {
      next_pass([&] {
        return asleep() && (row.lab_down ? !deploy_lines(log).empty() : lab_.requests().size() > asked);
      });
    }
    if (!row.lab_down) {
      const auto seen = lab_.requests();
      ASSERT_EQ(seen.size(), asked + 1);
      asked = seen.size();
      EXPECT_EQ(seen.back().method, "POST");
      EXPECT_EQ(seen.back().target, enroll_path);
      EXPECT_FALSE(seen.back().headers.contains("authorization"));
      EXPECT_EQ(seen.back().body, json({{"key", deploy_key},
                                        {"name", "Front Desk"},
                                        {"os", "linux"},
                                        {"peerId", "123456789"},
                                        {"version", app::version}})
                                      .dump());
    }
    const auto settings = *state_->settings.lock();
    EXPECT_EQ(settings.enrolled_key, row.enrolled);
    EXPECT_EQ(settings.refused_enroll_key, row.refused);
    EXPECT_EQ(settings.org_policy, row.policy);
    // Saved as they stand.
    const auto saved = json::parse(read(state_->settings_path));
    EXPECT_EQ(saved.at("org_policy"),
              row.policy ? json({{"org", row.policy->org}, {"requireTicket", row.policy->require_ticket}}) : json());
    // The host demands tickets of organisation 9, checked against the lab's key, only while
    // the policy says members with a ticket only.
    const auto access = host_policy();
    ASSERT_EQ(access.has_value(), row.policy && row.policy->require_ticket);
    if (access) {
      EXPECT_EQ(access->org, 9u);
      EXPECT_EQ(access->key, org_.public_key());
    }
    EXPECT_EQ(deploy_lines(log), row.lines);
    for (const auto& l : log.lines()) EXPECT_EQ(l.find(deploy_key), std::string::npos) << l;
  }
}

TEST_F(Enrolment, WithoutAKeyNothingIsSent) {
  key_ = nullptr;
  online();
  next_pass([&] { return asleep(); });
  next_pass([&] { return asleep(); });
  EXPECT_TRUE(lab_.requests().empty());
  EXPECT_FALSE(state_->settings.lock()->enrolled_key);
}

TEST_F(Enrolment, OneTaskPerHostRunAndDevice) {
  online();
  ASSERT_EQ(lab_.requests().size(), 1u);
  // A reconnection under the same ID starts no second task.
  host_sends(core::host::HostEvent::Online{device});
  settle();
  EXPECT_TRUE(asleep());
  next_pass([&] { return lab_.requests().size() == 2 && asleep(); });
  EXPECT_EQ(lab_.requests().size(), 2u);
  // Another ID: the old task ends at its check, a new one runs for the new ID.
  host_sends(core::host::HostEvent::Online{device + 1});
  ASSERT_TRUE(until([&] { return lab_.requests().size() == 3 && clock_.sleepers() == asleep_ + 1; }));
  next_pass([&] { return lab_.requests().size() == 4 && asleep(); });
  EXPECT_EQ(json::parse(lab_.requests().back().body).at("peerId"), std::to_string(device + 1));
}

TEST_F(Enrolment, APassOfAnOldHostRunStoresNothing) {
  online();
  ASSERT_EQ(state_->settings.lock()->org_policy, (app::OrgPolicy{9, true}));
  const auto sleeping = clock_.sleepers();
  lab_.script(std::string(enroll_path), Script{.status = 404, .body = ""});
  LogCapture log;
  // The next pass sends its request; the host restarts before the answer is taken (the pass
  // goes on only when the test runs the rig's executor).
  clock_.advance(600s);
  settle();
  ASSERT_TRUE(lab_.wait_requests(2, 30s));
  app::start_host(app_, *state_);
  ASSERT_TRUE(until([&] { return clock_.sleepers() == sleeping; }));
  EXPECT_FALSE(state_->settings.lock()->refused_enroll_key);
  EXPECT_EQ(state_->settings.lock()->org_policy, (app::OrgPolicy{9, true}));
  EXPECT_TRUE(deploy_lines(log).empty());
  // At its next check it ends: no more requests.
  clock_.advance(600s);
  ASSERT_TRUE(until([&] { return clock_.sleepers() == sleeping - 1; }));
  clock_.advance(600s);
  settle();
  EXPECT_EQ(lab_.requests().size(), 2u);
}

TEST_F(Enrolment, AFailedSaveKeepsThePolicyInMemory) {
  fs::create_directories(state_->settings_path);  // "settings.json" cannot be written
  LogCapture log;
  online();
  EXPECT_EQ(state_->settings.lock()->org_policy, (app::OrgPolicy{9, true}));
  const auto lines = deploy_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines.back().starts_with("[deploy] not saved: ")) << lines.back();
  ASSERT_TRUE(host_policy());
  EXPECT_EQ(host_policy()->org, 9u);
}

TEST_F(Enrolment, TheHostPolicy) {
  struct Row {
    std::optional<app::OrgPolicy> policy;
    bool capture, privacy, password_only;
    bool demanded;
  };
  const std::vector<Row> rows = {
      {std::nullopt, true, false, true, false},
      {app::OrgPolicy{9, false}, false, true, false, false},
      {app::OrgPolicy{9, true}, true, true, true, true},
      {app::OrgPolicy{4, true}, false, false, false, true},
  };
  // No host: nothing happens.
  state_->settings.lock()->org_policy = app::OrgPolicy{9, true};
  app::sync_host_policy(*state_);
  key_ = nullptr;
  app::start_host(app_, *state_);
  for (const auto& row : rows) {
    {
      auto s = state_->settings.lock();
      s->org_policy = row.policy;
      s->allow_capture = row.capture;
      s->allow_privacy = row.privacy;
      s->password_only = row.password_only;
    }
    app::sync_host_policy(*state_);
    EXPECT_EQ(shared_->allow_capture.load(), row.capture);
    EXPECT_EQ(shared_->allow_privacy.load(), row.privacy);
    EXPECT_EQ(shared_->password_only.load(), row.password_only);
    const auto access = host_policy();
    ASSERT_EQ(access.has_value(), row.demanded);
    if (access) {
      EXPECT_EQ(access->org, row.policy->org);
      EXPECT_EQ(access->key, org_.public_key());
    }
  }
}

}  // namespace
