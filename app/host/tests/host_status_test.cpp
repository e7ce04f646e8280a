// The host's status for the pages: what one pump's screen shows while server-side changes and a
// session overlap, the JSON of each kind, and which statuses give an online ID.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/program/app_state.hpp"
#include "app/host/status.hpp"
#include "proto/keys.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using app::HostStatus;

HostStatus online(std::string id) { return HostStatus{HostStatus::Online{std::move(id)}}; }
HostStatus offline(std::string error) { return HostStatus{HostStatus::Offline{std::move(error)}}; }
HostStatus in_session(std::string id, std::string viewer, std::uint64_t since) {
  return HostStatus{HostStatus::InSession{std::move(id), std::move(viewer), since}};
}

TEST(HostScreen, ASessionHidesTheServerSideWithoutForgettingIt) {
  app::HostScreen screen;
  EXPECT_EQ(screen.server(HostStatus{HostStatus::Connecting{}}), HostStatus{});
  EXPECT_EQ(screen.server(online("123-456-789")), online("123-456-789"));
  const auto viewer = app::viewer_label(555666777, "Ann");
  EXPECT_EQ(viewer, "555-666-777 \u00b7 Ann");
  EXPECT_EQ(screen.session(app::ShownSession{viewer, 1000}), in_session("123-456-789", viewer, 1000));
  // The server link is lost during the session: still in session.
  EXPECT_EQ(screen.server(offline("timeout")), in_session("123-456-789", viewer, 1000));
  // A new ID during the session shows at once, still in session.
  EXPECT_EQ(screen.server(online("987-654-321")), in_session("987-654-321", viewer, 1000));
  EXPECT_EQ(screen.server(offline("timeout")), in_session("987-654-321", viewer, 1000));
  // The session ends: the server-side status it held on to shows at once.
  EXPECT_EQ(screen.session(std::nullopt), offline("timeout"));
}

TEST(HostScreen, ASessionBeforeAnyOnlineStatusHasNoId) {
  app::HostScreen screen;
  EXPECT_EQ(screen.session(app::ShownSession{"v", 7}), in_session("", "v", 7));
}

TEST(HostStatus, JsonOfEachKind) {
  const std::vector<std::pair<HostStatus, std::string>> cases = {
      {HostStatus{}, R"({"kind":"connecting"})"},
      {online("123-456-789"), R"({"kind":"online","id":"123-456-789"})"},
      {offline("server_unreachable"), R"({"kind":"offline","error":"server_unreachable"})"},
      {HostStatus{HostStatus::Disabled{""}}, R"({"kind":"disabled","id":""})"},
      {in_session("1", "v", 1700000000123), R"({"kind":"inSession","id":"1","viewer":"v","since":1700000000123})"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.json().dump(), text);
}

class HostStatusState : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
  }
  std::shared_ptr<app::AppState> state_;
};

TEST_F(HostStatusState, OnlyAnOnlineStatusGivesAnId) {
  const std::vector<std::pair<HostStatus, std::optional<std::uint64_t>>> cases = {
      {online("123-456-789"), 123456789},
      {online("012-345-678"), 12345678},
      {online(""), std::nullopt},
      {online("99999999999999999999"), std::nullopt},  // beyond 64 bits
      {in_session("123-456-789", "v", 1), std::nullopt},
      {HostStatus{HostStatus::Disabled{"123-456-789"}}, std::nullopt},
      {HostStatus{}, std::nullopt},
  };
  for (const auto& [status, id] : cases) {
    SCOPED_TRACE(status.json().dump());
    *state_->host_status.lock() = status;
    EXPECT_EQ(app::online_id(*state_), id);
  }
}

TEST_F(HostStatusState, InfoWithoutARunningHost) {
  *state_->host_status.lock() = HostStatus{HostStatus::Disabled{"123-456-789"}};
  state_->settings.lock()->unattended_password = "secret";
  const auto info = app::host_info(*state_);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "unattended", "unsupported", "requests"}));
  // No host core runs: no ID of its own, whatever the status shows, and no request waits.
  EXPECT_EQ(info["id"], "");
  EXPECT_EQ(info["requests"], nlohmann::ordered_json::array());
  EXPECT_EQ(info["status"].dump(), R"({"kind":"disabled","id":"123-456-789"})");
  EXPECT_EQ(info["unattended"], true);
}

}  // namespace
