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
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/account/store.hpp"
#include "app/shell/config.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "tools/account-lab/lab.hpp"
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
  tools::account_lab::Lab account;
  ASSERT_TRUE(account.start());
  const fs::path ca = fs::path(std::getenv("HOME")) / "account-ca.pem";
  std::ofstream(ca) << account.ca_pem();
  ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", account.base_url().c_str(), 1);
  ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
  account.script("/v1/account/policy",
                 {.status = 200, .body = R"({"recording_policy":"optional","recording_upload":false,"recording_team":7})"});
  app::account::Stored signed_in;
  signed_in.email = "tech@x";
  signed_in.token = "tok-road";
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier;
  ASSERT_TRUE(app::account::save(config / "account.json", signed_in));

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
    if (!viewer.wait_home(180s)) return give_up("the viewer's home screen did not show");
    if (!tl_test::pump_until([&] { return !(id = host.id()).empty(); }, 120s))
      return give_up("the host did not come online\n" + host.log());
    (void)screens->host->run("xdotool search --onlyvisible --name '^Tessaline$' windowmove 0 0");
    (void)viewer.type_and_connect(id, road_password);
    session = viewer.wait_picture(120s);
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
  bool asked = false;
  for (const auto& r : account.requests())
    asked = asked || (r.target == "/v1/account/policy" && r.headers.count("authorization") &&
                      r.headers.at("authorization") == "Bearer tok-road");
  EXPECT_TRUE(asked);
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_SIGNED_IN_ROAD_SESSION", .folder_prefix = "tl-signed-in-road", .plain_language = true});
  return true;
}();

}  // namespace
