// The recording policy as the pages read it, the site and share addresses and their commands
// (with a stand-in desktop opener), the web origin the pages share, and which viewer sessions
// start held.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/account/tests/account_flows.hpp"
#include "app/shell/hub.hpp"
#include "app/viewer/connect_commands.hpp"
#include "proto/secure.hpp"
#include "testing/paths.hpp"

namespace {

using json = nlohmann::json;
using tl_test::CommandAnswer;
using tl_test::expect_answer;

class Flows : public tl_test::AccountFlows {};

TEST_F(Flows, RecordingPolicy) {
  // Exactly these members, in this order, for an empty store.
  EXPECT_EQ(call("recording_policy").body.dump(),
            R"({"account":null,"fresh":true,"known":true,"policy":null,"team":false,"teamId":null,"upload":false})");

  lab_.script("/v1/account/policy", {.status = 200, .body = R"({"recording_policy":"required","recording_upload":true,"recording_team":12})"});
  lab_.script("/v1/auth/verify", {.status = 200, .body = R"({"token":"tok-S3CRET"})"});
  expect_answer(call("account_verify", {{"email", "a@x"}, {"code", "918273"}}), true,
                json{{"signedIn", true}, {"email", "a@x"}});
  ASSERT_TRUE(eventually([&] { return stored().policy_for.has_value(); }));
  EXPECT_EQ(call("recording_policy").body,
            json::parse(R"({"account":"a@x","fresh":true,"known":true,"policy":"required","team":true,"teamId":12,"upload":true})"));

  // A policy received for another account is shown, but not known.
  state_->account.lock()->policy_for = "b@x";
  EXPECT_EQ(call("recording_policy").body,
            json::parse(R"({"account":"a@x","fresh":false,"known":false,"policy":"required","team":true,"teamId":12,"upload":true})"));
  state_->account.lock()->policy_for.reset();
  EXPECT_EQ(call("recording_policy").body["known"], false);
  state_->account.lock()->recording_team = -1;
  EXPECT_EQ(call("recording_policy").body["teamId"], -1);

  lab_.script("/v1/auth/logout", {.status = 204, .body = ""});
  expect_answer(call("account_logout"), true, nullptr);
  EXPECT_EQ(call("recording_policy").body.dump(),
            R"({"account":null,"fresh":true,"known":true,"policy":null,"team":false,"teamId":null,"upload":false})");
}

TEST(SiteAddresses, Table) {
  using app::account::site_page_url;
  const std::vector<std::tuple<std::string, std::string, std::string>> pages = {
      {"de", "help", "https://tessaline.app/de/wiki/"},
      {"en-GB", "home", "https://tessaline.app/en/"},
      {"ja", "terms", "https://tessaline.app/ja/terms/"},
      {"PT", "privacy", "https://tessaline.app/en/privacy/"},
      {"en", "about", "unknown_page"},
      {"de", "Help", "unknown_page"},
  };
  for (const auto& [lang, page, want] : pages) {
    const auto url = site_page_url(lang, page);
    EXPECT_EQ(url ? *url : url.error().message(), want) << lang << " " << page;
  }
  EXPECT_EQ(app::account::account_page_url("pt", "ai"), "https://tessaline.app/pt/account/#ai");
  EXPECT_EQ(app::account::account_page_url("pt", "AI"), "https://tessaline.app/pt/account/");
  EXPECT_EQ(app::account::account_page_url("xx", std::nullopt), "https://tessaline.app/en/account/");
  EXPECT_EQ(app::account::mailto_url("Hi there", "a&b"), "mailto:?subject=Hi%20there&body=a%26b");
  EXPECT_EQ(app::account::mailto_encode("caf\xc3\xa9\nA-z.0_9~+/"), "caf%C3%A9%0AA-z.0_9~%2B%2F");
  EXPECT_EQ(app::account::whatsapp_url("Hi there"), "https://wa.me/?text=Hi%20there");
}

TEST(SiteAddresses, ThePagesUseTheSameWebOrigin) {
  std::ifstream in(tl_test::source_dir() / "frontend/src/lib/home/hostStatus.ts");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch m;
  const std::string source = text.str();
  ASSERT_TRUE(std::regex_search(source, m, std::regex(R"(export const WEB_ORIGIN = '([^']*)';)")));
  EXPECT_EQ(m[1].str(), app::account::web_origin);
}

TEST_F(Flows, SiteCommandsOpenTheirAddresses) {
  expect_answer(call("open_site_page", {{"lang", "de"}, {"page", "help"}}), true, nullptr);
  expect_answer(call("open_site_page", {{"lang", "de"}, {"page", "about"}}), false, "unknown_page");
  expect_answer(call("open_account_page", {{"lang", "pt"}, {"section", "ai"}}), true, nullptr);
  expect_answer(call("open_account_page", {{"lang", "pt"}, {"section", nullptr}}), true, nullptr);
  expect_answer(call("share_by_email", {{"subject", "Hi there"}, {"body", "a&b"}}), true, nullptr);
  // In a host session the mail is refused; WhatsApp still opens.
  in_session_ = true;
  expect_answer(call("share_by_email", {{"subject", "x"}, {"body", "y"}}), false, "locked_in_session");
  expect_answer(call("share_by_whatsapp", {{"text", "caf\xc3\xa9"}}), true, nullptr);
  const std::vector<std::string> want = {
      "https://tessaline.app/de/wiki/",
      "https://tessaline.app/pt/account/#ai",
      "https://tessaline.app/pt/account/",
      "mailto:?subject=Hi%20there&body=a%26b",
      "https://wa.me/?text=caf%C3%A9",
  };
  // The opener runs on its own for each address, so they may arrive in any order.
  auto got = opened(want.size());
  std::ranges::sort(got);
  auto sorted = want;
  std::ranges::sort(sorted);
  EXPECT_EQ(got, sorted);
}

// `viewer_connect` with a connection that records whether the session starts held.
class HeldSessions : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    state_->settings.lock()->call_sounds = false;
    state_->audio.play = [](core::audio::Tone, core::audio::StopFlag, bool, float) {
      return core::audio::Ringer(std::make_shared<std::atomic<bool>>(false), base::Thread{});
    };
    state_->viewer_core = [this](core::viewer::EventSender, core::viewer::ConnectOptions o)
        -> base::Task<base::Result<core::viewer::ViewerHandle>> {
      held_.push_back(o.hold);
      co_return base::fail(base::Error(proto::secure::make_error_code(proto::secure::AuthError::Busy)));
    };
    ASSERT_TRUE(app_.manage(state_));
  }
  bool held_when_connecting(const app::account::Stored& stored) {
    *state_->account.lock() = stored;
    state_->cooldown.lock()->reset();
    held_.clear();
    auto sent = tl_test::CommandClient::make(
        "viewer_connect", json{{"id", "123456789"},
                               {"password", "secret"},
                               {"remember", false},
                               {"settings", {{"max_height", 1080}, {"fps", 30}, {"bitrate_kbps", 8000}}},
                               {"events", {{"__channel", 7u}}},
                               {"videoToken", ++token_}});
    sent.state->hub = std::make_shared<app::shell::ChannelHub>(nullptr);
    EXPECT_TRUE(app::dispatch::invoke(table_, io_.get_executor(), app_, sent.call));
    for (int i = 0; i < 1000 && !tl_test::CommandClient::answer_of(sent); ++i) {
      io_.restart();
      io_.poll();
    }
    EXPECT_EQ(tl_test::CommandClient::answer_of(sent).value_or(CommandAnswer{}).body, "busy");
    EXPECT_EQ(held_.size(), 1u);
    return !held_.empty() && held_[0] && state_->viewer_hold.load();
  }

  asio::io_context io_;
  app::shell::Application app_{app::shell::Config{}, {"held-sessions-test"}};
  std::shared_ptr<app::AppState> state_;
  std::vector<bool> held_;
  std::uint32_t token_ = 0;
  const std::span<const app::dispatch::Command> groups_[1] = {app::connect_commands()};
  const app::dispatch::Table table_{groups_};
};

TEST_F(HeldSessions, HeldWithATokenOrARecordingPolicy) {
  app::account::Stored only_email;
  only_email.email = "a@x";
  app::account::Stored token = only_email;
  token.token = "tok";
  app::account::Stored policy;
  policy.recording_policy = "off";
  EXPECT_FALSE(held_when_connecting({}));
  EXPECT_FALSE(held_when_connecting(only_email));
  EXPECT_TRUE(held_when_connecting(token));
  EXPECT_TRUE(held_when_connecting(policy));
}

}  // namespace
