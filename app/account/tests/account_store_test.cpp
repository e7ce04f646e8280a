// "account.json": loading, the file a save writes, and `save_account` with its event.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>

#include "app/account/store.hpp"
#include "app/program/app_state.hpp"
#include "app/shell/app.hpp"
#include "testing/log_capture.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using app::account::Stored;

class AccountStore : public tl_test::ScratchDir {
protected:
  fs::path path() const { return dir_ / "account.json"; }
};

TEST_F(AccountStore, UnusableFilesLoadAsSignedOut) {
  const char* valid_email = R"("email": "a@b.c")";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"numeric token", fmt::format(R"({{{}, "token": 5}})", valid_email)},
      {"duplicate key", fmt::format(R"({{{}, "token": "t", "token": "u"}})", valid_email)},
      {"trailing text", fmt::format(R"({{{}, "token": "t"}} x)", valid_email)},
      {"null for a flag", fmt::format(R"({{{}, "token": "t", "audit_log": null}})", valid_email)},
      {"team out of range", fmt::format(R"({{{}, "recording_team": 9223372036854775808}})", valid_email)},
      {"an array", "[]"},
      {"empty", ""},
  };
  for (const auto& [what, text] : rows) {
    SCOPED_TRACE(what);
    put(path(), text);
    EXPECT_EQ(app::account::load(path()), Stored{});
  }
  fs::remove(path());
  EXPECT_EQ(app::account::load(path()), Stored{});
}

TEST_F(AccountStore, ASaveWritesTheFileWholeAndDropsUnknownKeys) {
  put(path(), R"({"email":"a@b.c","token":"tok","later":{"x":1},"recording_team":-3,"ai_summary":true}  )" "\n");
  Stored s = app::account::load(path());
  EXPECT_EQ(s.email, "a@b.c");
  EXPECT_EQ(s.token, "tok");
  EXPECT_EQ(s.recording_team, -3);
  EXPECT_TRUE(s.ai_summary);
  s.recording_policy = "required";
  s.policy_for = "a@b.c";
  ASSERT_TRUE(app::account::save(path(), s));
  EXPECT_EQ(read(path()),
            "{\n"
            "  \"email\": \"a@b.c\",\n"
            "  \"token\": \"tok\",\n"
            "  \"audit_log\": false,\n"
            "  \"recording_policy\": \"required\",\n"
            "  \"recording_upload\": false,\n"
            "  \"recording_team\": -3,\n"
            "  \"ai_summary\": true,\n"
            "  \"policy_for\": \"a@b.c\"\n"
            "}\n");
  EXPECT_EQ(mode(path()), 0600u);
  EXPECT_EQ(app::account::load(path()), s);

  s.forget_token();
  Stored signed_out;
  signed_out.email = "a@b.c";
  EXPECT_EQ(s, signed_out);
}

class SaveAccount : public tl_test::ScratchDir {
protected:
  void SetUp() override {
    ScratchDir::SetUp();
    state_ = std::make_shared<app::AppState>(app::AppPaths::in(dir_, std::nullopt), proto::SigningKey::generate(),
                                             app::Settings{}, app::account::Stored{});
    ASSERT_TRUE(app_.manage(state_));
    app_.listen("account-changed", [this](const json& payload) {
      EXPECT_TRUE(payload.is_null());
      ++told_;
    });
  }
  int told() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return std::exchange(told_, 0);
  }

  app::shell::Application app_{app::shell::Config{}, {"account-store-test"}};
  std::shared_ptr<app::AppState> state_;
  int told_ = 0;
};

TEST_F(SaveAccount, ViewTokenAndSave) {
  EXPECT_EQ(app::account::account_view(*state_).dump(), R"({"signedIn":false,"email":null})");
  EXPECT_EQ(app::account::account_token(*state_).error().message(), "signed_out");
  {
    auto a = state_->account.lock();
    a->email = "me@x.y";
    a->token = "tok";
  }
  EXPECT_EQ(app::account::account_view(*state_).dump(), R"({"signedIn":true,"email":"me@x.y"})");
  EXPECT_EQ(*app::account::account_token(*state_), "tok");
  app::account::save_account(app_, *state_);
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(app::account::load(state_->account_path), *state_->account.lock());
}

TEST_F(SaveAccount, AFailedWriteIsLoggedAndStillTold) {
  LogCapture log;
  fs::create_directories(state_->account_path);  // a folder where the file goes
  state_->account.lock()->email = "me@x.y";
  app::account::save_account(app_, *state_);
  EXPECT_EQ(told(), 1);
  EXPECT_TRUE(log.contains("[account] cannot save: ")) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_EQ(state_->account.lock()->email, "me@x.y");
}

TEST_F(SaveAccount, SavesAtOnceEachWriteAWholeCopy) {
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([this, i] {
      for (int round = 0; round < 20; ++round) {
        {
          auto a = state_->account.lock();
          a->email = fmt::format("user{}-{}@x.y", i, round);
          a->token = std::string(200 + 50 * i, static_cast<char>('a' + i));
        }
        app::account::save_account(app_, *state_);
      }
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(told(), 160);
  // The file holds one whole copy, and it is the last one taken.
  const auto text = read(state_->account_path);
  EXPECT_EQ(text, app::account::to_text(*state_->account.lock()));
  for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_EQ(entry.path().filename(), "account.json");
}

}  // namespace
