// The main road with a signed-in viewer: the viewer's account store holds a token, so its
// sessions start held, and account-lab states the team's policy ("optional"). The host is the
// test build of the program on a desktop of its own; the viewer is the program in this process,
// driven with xdotool. Once the page has learnt the policy the hold is lifted, and a click on
// the picture reaches the host's screen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "app/testing/signed_in_road.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* road_password = "road-Sg9w";
constexpr std::array<int, 3> ground{0x20, 0x80, 0x40};

road::Screens* const screens = tl_test::add_screen(new road::Screens("1280x720x24", "1280x800x24"));

TEST(SignedInRoad, AClickReachesTheHostOnceThePolicyIsKnown) {
  ASSERT_TRUE(screens->host && screens->viewer);
  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  ASSERT_EQ(screens->host->run(fmt::format("xsetroot -solid '#{:02x}{:02x}{:02x}'", ground[0], ground[1], ground[2])), 0);

  // The viewer is signed in; the account server states an optional recording.
  road::SignedIn account;
  ASSERT_TRUE(account.start("tech@x", "tok-road"));
  account.lab.script("/v1/account/policy",
                     {.status = 200, .body = R"({"recording_policy":"optional","recording_upload":false,"recording_team":7})"});

  road::HostProgram host(fs::path(std::getenv("HOME")) / "host-side", TL_TESSALINE, screens->host->display(), server,
                         road_password);
  ASSERT_TRUE(host.start()) << host.log();

  std::string id;
  json session, policy, clicks;
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer viewer(program.view(), GTK_WIDGET(program.main.widget()), *screens->viewer);
    session = viewer.open_session(host, *screens->host, road_password, id);
    if (session.contains("error")) return give_up(session["error"].get<std::string>());
    // The hold is lifted once the page knows the policy.
    policy = viewer.js("const s = window.__tlSession; await wait(() => !s.inputHeld, 30000);"
                       "return {held: s.inputHeld};");
    clicks = viewer.click_twice(*screens->host, 1280, 720, std::uint32_t(ground[0] << 16 | ground[1] << 8 | ground[2]));
  });
  ASSERT_EQ(status, 0);
  host.stop();

  EXPECT_EQ(session.value("picture", false), true) << session;
  EXPECT_EQ(policy, json({{"held", false}}));
  ASSERT_FALSE(clicks.contains("error")) << clicks;
  const auto near = [](const json& got, const json& want) {
    if (!got.is_array() || got.size() != 2) return false;
    return std::abs(got[0].get<int>() - want[0].get<int>()) <= 3 && std::abs(got[1].get<int>() - want[1].get<int>()) <= 3;
  };
  EXPECT_TRUE(near(clicks["press"], clicks["want"]["quarter"])) << clicks;
  // The program asked for the team's policy with the stored token.
  EXPECT_TRUE(account.asked_with("/v1/account/policy", "tok-road"));
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SIGNED_IN_ROAD_SESSION", .folder_prefix = "tl-signed-in-road", .plain_language = true});
  return true;
}();

}  // namespace
