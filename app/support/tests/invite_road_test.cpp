// The support invitation from one program to another. The technician is the program in this
// process, signed in to a team with an address book, on a desktop of its own; the customer is the test build of the program on
// another, with no unattended password. The technician creates an invitation in the invite
// dialog; the customer's desktop opens its link with `gio open` in the customer's own session,
// which hands it to the running program; the customer's window shows the lab's brand and terms,
// and a click on "I accept" tells the lab the customer's ID. The technician's dialog then shows
// that ID, and Connect makes the customer's program ask its user.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/account/store.hpp"
#include "app/shell/config.hpp"
#include "app/testing/live_pages.hpp"
#include "app/testing/main_road.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/paths.hpp"
#include "tools/account-lab/invites.hpp"
#include "tools/account-lab/lab.hpp"
#include "tools/rendezvous-lab/lab.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tools::account_lab::Script;
using tools::account_lab::Seen;

constexpr const char* invite_code = "K7ZQ4MWN2P";
constexpr const char* org = "LAB234";
constexpr const char* brand_name = "Lab Support Desk";
constexpr std::array<int, 3> accent{0xb0, 0x12, 0x6e};
constexpr const char* invite_token = "tok-invite-road";

road::Screens* const screens = tl_test::add_screen(new road::Screens("1280x720x24", "1280x800x24"));

std::string digits(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell command that runs `command` with exactly the environment of process `pid`.
std::string in_environment_of(pid_t pid, const std::string& command) {
  const std::string environ_text = tl_test::read_file(fmt::format("/proc/{}/environ", pid));
  std::string out = "env -i";
  std::size_t from = 0;
  while (from < environ_text.size()) {
    auto to = environ_text.find('\0', from);
    if (to == std::string::npos) to = environ_text.size();
    if (to > from) out += " " + quoted(environ_text.substr(from, to - from));
    from = to + 1;
  }
  return out + " " + command;
}

// A screenshot of a desktop, as rows of RGB pixels.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  [[nodiscard]] bool near(int x, int y, std::array<int, 3> want, int tolerance) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    for (int i = 0; i < 3; ++i)
      if (std::abs(p[i] - want[i]) > tolerance) return false;
    return true;
  }
};

// The screen of `desktop` saved at `png`; no pixels when it could not be taken or read.
Shot shoot(const tl_test::Desktop& desktop, const fs::path& png) {
  Shot shot;
  const fs::path ppm = fs::path(png).replace_extension(".ppm");
  const bool taken = tl_test::beside_main_loop([&] {
    return desktop.screenshot(png) && std::system(fmt::format("convert '{}' '{}'", png.string(), ppm.string()).c_str()) == 0;
  });
  if (!taken) return shot;
  const std::string data = tl_test::read_file(ppm);
  int max = 0, used = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &shot.width, &shot.height, &max, &used) != 3 || max != 255) return {};
  const std::size_t start = static_cast<std::size_t>(used) + 1, size = static_cast<std::size_t>(shot.width) * shot.height * 3;
  if (data.size() < start + size) return {};
  shot.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.begin() + static_cast<std::ptrdiff_t>(start + size));
  return shot;
}

int count_near(const Shot& shot, std::array<int, 3> colour, int tolerance = 20) {
  int n = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) n += shot.near(x, y, colour, tolerance) ? 1 : 0;
  return n;
}

// The centre of the lowest band of rows holding `colour` (10 pixels or more each), with its
// size; null without one. On the support screen the lowest thing in the brand's colour is the
// "I accept" button.
json lowest_band(const Shot& shot, std::array<int, 3> colour) {
  const auto row = [&](int y, int& left, int& right) {
    int n = 0;
    left = shot.width;
    right = -1;
    for (int x = 0; x < shot.width; ++x)
      if (shot.near(x, y, colour, 20)) {
        ++n;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    return n >= 10;
  };
  int left = 0, right = 0, bottom = shot.height - 1;
  while (bottom >= 0 && !row(bottom, left, right)) --bottom;
  if (bottom < 0) return nullptr;
  int top = bottom, l = 0, r = 0;
  int band_left = left, band_right = right;
  while (top > 0 && row(top - 1, l, r)) {
    --top;
    band_left = std::min(band_left, l);
    band_right = std::max(band_right, r);
  }
  return {{"centre", {(band_left + band_right) / 2, (top + bottom) / 2}},
          {"size", {band_right - band_left + 1, bottom - top + 1}}};
}

TEST(InviteRoad, TheCustomerOpensTheLinkAcceptsAndIsAskedWhenTheTechnicianConnects) {
  ASSERT_TRUE(screens->host && screens->viewer);
  tl_test::Desktop& customer_screen = *screens->host;
  const fs::path shots = tl_test::binary_dir() / "test-output" / "invite-road";
  fs::create_directories(shots);

  tools::Lab rendezvous;
  ASSERT_TRUE(rendezvous.start());
  const std::string server = fmt::format("127.0.0.1:{}", rendezvous.port());
  ::setenv("TESSALINE_TEST_SERVER", server.c_str(), 1);
  // The programs' update checks stay on this machine (and find nothing there).
  ::setenv("TESSALINE_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);

  // One account server for both: the technician's team calls and the customer's lookups.
  tools::account_lab::Lab account;
  ASSERT_TRUE(account.start());
  const fs::path ca = fs::path(std::getenv("HOME")) / "account-ca.pem";
  std::ofstream(ca) << account.ca_pem();
  ::setenv("TESSALINE_TEST_ACCOUNT_SERVER", account.base_url().c_str(), 1);
  ::setenv("TESSALINE_TEST_ACCOUNT_CA", ca.c_str(), 1);
  account.script("/v1/account/policy",
                 {.status = 200, .body = R"({"recording_policy":"optional","recording_upload":false,"recording_team":7})"});
  // The technician's team: an address book, empty.
  account.script("/v1/team/book", {.status = 200, .body = R"({"entries":[],"folders":[],"canManage":false})"});
  tools::account_lab::Invites invites(account);
  invites.invitation(invite_code, fmt::format(R"({{"code":"{}","name":"Lab","technician":"Tech-1"}})", org));
  invites.brand(org, fmt::format(R"({{"name":"{}","color":"#{:02x}{:02x}{:02x}","message":"We help you now.",)"
                                 R"("agreement":"The technician sees your screen while you watch."}})",
                                 brand_name, accent[0], accent[1], accent[2]));
  const std::string link = fmt::format("tessaline://invite/{}", invite_code);
  const json created = {{"token", invite_token}, {"url", link}, {"left", 600}};
  account.script("/v1/team/invites", {.status = 200, .body = created.dump()});
  // The invitation's record names the customer once the customer's program has claimed it.
  account.handle(fmt::format("/v1/team/invites/{}", invite_token), [&invites, created](const Seen&) {
    json record = created;
    record["left"] = 500;
    for (const auto& claim : invites.claims()) {
      const json body = json::parse(claim.body, nullptr, false);
      if (body.is_object() && body.contains("peer")) record["peerId"] = body["peer"];
    }
    return Script{.status = 200, .body = record.dump()};
  });

  // The technician is signed in.
  app::account::Stored signed_in;
  signed_in.email = "tech@x";
  signed_in.token = "tok-road";
  const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME")) / app::shell::identifier;
  ASSERT_TRUE(app::account::save(config / "account.json", signed_in));

  // The customer's program, with no unattended password: every connection is asked about.
  road::HostProgram customer(fs::path(std::getenv("HOME")) / "customer-side", TL_TESSALINE, customer_screen.display(),
                             server, "");
  ASSERT_TRUE(customer.start()) << customer.log();

  std::string id;
  json menu, url, opened, brand_window, accept_at, shown_id, teal, request_at;
  int teal_before = -1, teal_after = -1;
  std::vector<tools::account_lab::Invites::Claim> claims;
  const int status = tl_test::run_program("", [&](tl_test::LiveProgram program) {
    const auto give_up = [&](const std::string& why) {
      ADD_FAILURE() << why;
      program.app.exit(1);
    };
    road::Viewer technician(program.view(), GTK_WIDGET(program.main.widget()), *screens->viewer);
    if (!technician.wait_home(180s)) return give_up("the technician's home screen did not show");
    if (!tl_test::pump_until([&] { return !(id = customer.id()).empty(); }, 120s))
      return give_up("the customer's program did not come online\n" + customer.log());

    // The technician creates the invitation from the settings menu, which offers the team's book.
    if (!technician.click(technician.js("return centre(document.querySelector('[data-settings-button]'));")))
      return give_up("no settings button");
    menu = technician.js("await wait(() => document.querySelector('[data-entry=book]'), 60000);"
                         "return [...document.querySelectorAll('[data-settings-menu] [data-entry]')].map((e) => e.dataset.entry);");
    if (!technician.click(technician.js("return centre(document.querySelector('[data-entry=invite]'));")))
      return give_up("no invite entry in the settings menu: " + menu.dump());
    url = technician.js("const u = await wait(() => document.querySelector('[data-invite] [data-invite-url]')?.value, 30000);"
                        "return u ?? null;");
    if (url != link) return give_up("the dialog shows no invitation link: " + url.dump());

    // The customer's desktop opens the link in the customer's session.
    const pid_t pid = customer.program_pid();
    if (pid <= 0) return give_up("the customer's program is not running");
    const fs::path gio_out = shots / "gio-open.txt";
    const int gio = road::run_pumping([&] {
      return std::system((in_environment_of(pid, "gio open " + quoted(link)) + " > '" + gio_out.string() + "' 2>&1").c_str());
    });
    opened = {{"status", gio}, {"output", tl_test::read_file(gio_out)}};

    // Its window takes the brand's name, and shows the terms in the brand's colour.
    tl_test::pump_until([&] { return !customer_screen.visible_window(brand_name).empty(); }, 60s);
    brand_window = customer_screen.visible_window(brand_name);
    if (brand_window.empty()) return give_up("no window titled with the brand's name\n" + customer.log());
    const bool terms_shown = tl_test::pump_until(
        [&] {
          accept_at = lowest_band(shoot(customer_screen, shots / "customer-terms.png"), accent);
          // A button's height: not the bar above the page nor the brand's icon.
          return accept_at.is_object() && accept_at["size"][1].get<int>() >= 16 && accept_at["size"][1].get<int>() <= 48;
        },
        30s);
    if (!terms_shown) return give_up("no button in the brand's colour on the customer's screen: " + accept_at.dump());
    if (customer_screen.run(fmt::format("xdotool mousemove {} {} click 1", accept_at["centre"][0].get<int>(),
                                        accept_at["centre"][1].get<int>())) != 0)
      return give_up("xdotool failed");

    // The technician's dialog names the customer.
    shown_id = technician.js("const c = await wait(() => document.querySelector('[data-invite] [data-customer]'), 90000);"
                             "return c ? c.textContent.trim() : null;",
                             120s);
    claims = invites.claims();
    if (!shown_id.is_string()) return give_up("the technician's dialog did not name the customer");

    // The request dialog's accept button is the page's teal, which the customer's support
    // screen (in the brand's colour) does not use.
    const json rgb = technician.js(
        "const c = document.createElement('canvas'); c.width = c.height = 1; const g = c.getContext('2d');"
        "g.fillStyle = getComputedStyle(document.querySelector('[data-invite] [data-connect]')).backgroundColor;"
        "g.fillRect(0, 0, 1, 1); const d = g.getImageData(0, 0, 1, 1).data; return [d[0], d[1], d[2]];");
    if (!rgb.is_array() || rgb.size() != 3) return give_up("no colour of the Connect button: " + rgb.dump());
    const std::array<int, 3> request_teal{rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()};
    teal = rgb;
    teal_before = count_near(shoot(customer_screen, shots / "customer-delivered.png"), request_teal);

    if (!technician.click(technician.js("return centre(document.querySelector('[data-invite] [data-connect]'));")))
      return give_up("no Connect button in the dialog");
    tl_test::pump_until(
        [&] {
          const Shot shot = shoot(customer_screen, shots / "customer-request.png");
          teal_after = count_near(shot, request_teal);
          request_at = lowest_band(shot, request_teal);
          return teal_after >= 400;
        },
        90s);
  });
  // Nothing asks about the invitation any more: its answers (which read `invites`) end here.
  account.stop();
  ASSERT_EQ(status, 0);
  customer.stop();

  EXPECT_TRUE(std::ranges::find(menu, json("book")) != menu.end()) << menu;
  EXPECT_EQ(opened.value("status", -1), 0) << opened;
  EXPECT_FALSE(brand_window.empty());
  // "I accept" told the lab the customer's ID, with the terms agreed.
  ASSERT_EQ(claims.size(), 1u) << customer.log();
  EXPECT_EQ(claims[0].code, invite_code);
  const json claim = json::parse(claims[0].body, nullptr, false);
  EXPECT_EQ(claim.value("agreed", false), true) << claims[0].body;
  EXPECT_EQ(claim.value("peer", ""), digits(id)) << claims[0].body;
  EXPECT_EQ(digits(shown_id.is_string() ? shown_id.get<std::string>() : ""), digits(id)) << shown_id;
  // Connect without a password: the customer's program asks its user.
  EXPECT_LT(teal_before, 100) << teal;
  EXPECT_GE(teal_after, 400) << teal << " " << request_at << "\n" << customer.log();
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_road_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_INVITE_ROAD_SESSION", .folder_prefix = "tl-invite-road", .plain_language = true});
  return true;
}();

}  // namespace
