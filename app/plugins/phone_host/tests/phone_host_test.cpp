// The phone-host extension as the real main page reaches it: the program runs in this process on
// a private desktop, and the page calls the eight commands through the shell.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/testing/live_pages.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Screen : ::testing::Environment {
  void SetUp() override {
    ASSERT_NO_THROW(desktop = std::make_unique<tl_test::Desktop>("1280x800x24"));
    ::setenv("DISPLAY", desktop->display().c_str(), 1);
  }
  void TearDown() override { desktop.reset(); }
  std::unique_ptr<tl_test::Desktop> desktop;
};
Screen* const screen = tl_test::add_screen(new Screen);

TEST(PhoneHost, TheDesktopAnswersOfTheEightCommands) {
  ASSERT_TRUE(screen->desktop);
  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  json answers;
  const int status = tl_test::run_program(server, [&](tl_test::LiveProgram p) {
    if (!tl_test::page_shows(p.view(), "window.__TESSALINE__ && document.querySelector('main[data-screen=\"home\"]')")) {
      ADD_FAILURE() << "the home screen did not show";
      return;
    }
    answers = tl_test::page_script(p.view(), R"(
      const ask = async (cmd, args) => {
        try { return { ok: await window.__TESSALINE__.invoke('plugin:phone-host|' + cmd, args) }; }
        catch (e) { return { err: String(e) }; }
      };)",
                                   R"(return [
        await ask('status', {}),
        await ask('broadcast', {}),
        await ask('enable_voice', {}),
        await ask('keep_screen_on', { on: true }),
        await ask('keep_screen_on', { on: false }),
        await ask('keep_screen_on', {}),
        await ask('set_broadcast_mic', { on: true }),
        await ask('set_broadcast_mic', { on: 'x' }),
        await ask('set_broadcast_speaker_muted', { muted: false }),
        await ask('stop_broadcast', {}),
        await ask('open_accessibility_settings', {}),
        await ask('take_over', {}),
        JSON.stringify((await ask('status', {})).ok),
      ];)",
                                   60s);
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(answers.is_array() && answers.size() == 13) << answers;
  EXPECT_EQ(answers[0], json({{"ok", {{"platform", ""}, {"canShare", false}, {"canControl", false}}}}));
  // As the page reads it, its keys in order.
  EXPECT_EQ(answers[12], R"({"platform":"","canShare":false,"canControl":false})");
  EXPECT_EQ(answers[1], json({{"ok", nullptr}}));
  EXPECT_EQ(answers[2], json({{"ok", false}}));
  EXPECT_EQ(answers[3], json({{"ok", nullptr}}));
  EXPECT_EQ(answers[4], json({{"ok", nullptr}}));
  EXPECT_EQ(answers[5], json({{"err", "invalid args `on` for command `plugin:phone-host|keep_screen_on`: command "
                                      "plugin:phone-host|keep_screen_on missing required key on"}}));
  EXPECT_EQ(answers[6], json({{"err", "unsupported"}}));
  EXPECT_TRUE(answers[7]["err"].get<std::string>().starts_with("invalid args `on`")) << answers[7];
  EXPECT_EQ(answers[8], json({{"err", "unsupported"}}));
  EXPECT_EQ(answers[9], json({{"err", "unsupported"}}));
  EXPECT_EQ(answers[10], json({{"err", "unsupported"}}));
  // A ninth name is no command of the extension: the shell refuses it before it gets there.
  EXPECT_EQ(answers[11], json({{"err", "Command plugin:phone-host|take_over not allowed by ACL"}}));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PHONE_HOST_SESSION", .folder_prefix = "tl-phone-host"});
  return true;
}();

}  // namespace
