// The connect box and the recent devices of the real program against a real host: the program
// in-process with its main page on a private desktop (Xvfb 1280x720, a private session bus and
// folders), a host core with a password on rendezvous-lab. The page is driven as a user would:
// the ID, the password and the remember switch are typed and clicked, and what the page shows
// is read back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "app/testing/embedded_pages.hpp"
#include "app/testing/live_pages.hpp"
#include "core/e2e/tests/live_host.hpp"
#include "core/services/desktop/device_name.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

PagesScreen* const connect_screen = tl_test::add_screen(new PagesScreen("1280x720x24"));

// Page helpers: typing into the connect box's fields, pressing its buttons, reading its lines.
constexpr const char* kBoxHelpers = R"(
  const box = () => document.querySelector('[data-connect-box]');
  const type = (label, text) => {
    const field = [...box().querySelectorAll('input')].find((i) => i.labels?.[0]?.textContent.trim() === label);
    field.focus();
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
    return field;
  };
  const button = (text) => [...box().querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const line = (mark) => box()?.querySelector(mark)?.textContent.trim() ?? null;
)";

json page(WebKitWebView* view, const std::string& body, std::chrono::seconds limit = 120s) {
  return tl_test::page_script(view, kBoxHelpers, body, limit);
}

// Types `id` and `password` into the box, sets the remember switch, presses Connect and waits
// until the attempt is over; then tells what the box and the session show.
std::string attempt(const std::string& id, const std::string& password, bool remember) {
  return "await wait(() => box() && button('Connect'), 30000);"
         "type('Remote ID', '" + id + "'); type('Password (optional)', '" + password + "');"
         "const sw = box().querySelector('[role=switch]');"
         "if ((sw.getAttribute('aria-checked') === 'true') !== " + (remember ? "true" : "false") + ") sw.click();"
         "await new Promise((r) => setTimeout(r, 50));"
         "button('Connect').click();"
         "const s = window.__tlSession;"
         "await wait(() => s.connecting, 5000);"
         "await wait(() => !s.connecting, 60000);"
         "await new Promise((r) => setTimeout(r, 300));"
         "return {active: s.active, error: line('[data-connect-error]'), cooldown: line('[data-connect-cooldown]'),"
         " connectDisabled: box() ? !!button('Connect')?.disabled : null};";
}

constexpr const char* kLeave =
    "const s = window.__tlSession; await s.leave();"
    "await wait(() => box(), 30000); return {active: s.active};";

TEST(EmbeddedPages, ConnectBoxAndRecentDevicesAgainstARealHost) {
  ASSERT_TRUE(connect_screen->desktop);
  LogCapture host_log;  // first in, last out: the host's threads log until they are joined
  live_test::LiveHost host("secret");
  const std::string id = std::to_string(host.id);
  json first, left, card, again, wrong, cooled, offline;

  const int status = tl_test::run_program(host.server(), [&](tl_test::LiveProgram program) {
    WebKitWebView* view = program.view();
    ASSERT_TRUE(tl_test::page_shows(view, "window.__tlSession && document.querySelector('[data-connect-box]')"));

    first = page(view, attempt(id, "secret", true));
    left = page(view, kLeave);
    // Back home, the host is a saved device: its card is in the unattended group.
    card = page(view, "const c = await wait(() => document.querySelector('[data-group=unattended] [data-device=\"" + id +
                          "\"]'), 30000);"
                          "return c && {name: c.querySelector('[data-name]').textContent.trim()};");
    // The host may still be closing the first session for a moment: then it answers "busy"
    // and the card is pressed again, as a user would.
    again = page(view,
                 "const s = window.__tlSession; const until = Date.now() + 60000;"
                 "const open = () => s.active || document.querySelector('[role=dialog]');"
                 "do {"
                 "  document.querySelector('[data-device=\"" + id + "\"] button[title=Connect]').click();"
                 "  await wait(() => s.connecting || open(), 5000);"
                 "  await wait(() => !s.connecting || open(), 60000);"
                 "  if (!open()) await new Promise((r) => setTimeout(r, 1000));"
                 "} while (!open() && Date.now() < until);"
                 "const r = {active: s.active, dialog: !!document.querySelector('[role=dialog]')};"
                 "if (s.active) { await s.leave(); await wait(() => box(), 30000); }"
                 "return r;");

    for (int i = 0; i < 3; ++i) wrong = page(view, attempt(id, "wrong", false));
    cooled = page(view,
                  "const started = Date.now();"
                  "await wait(() => !button('Connect').disabled, 120000);"
                  "return {waited: Date.now() - started, connectDisabled: button('Connect').disabled};",
                  180s);
    offline = page(view, attempt(id == "999999999" ? "999999998" : "999999999", "", false));
  });
  ASSERT_EQ(status, 0);

  EXPECT_EQ(first.value("active", false), true) << first;
  EXPECT_EQ(left.value("active", true), false) << left;
  ASSERT_TRUE(card.is_object()) << "no saved card for the host";
  EXPECT_EQ(card.value("name", ""), core::device_name::host_name()) << card;
  EXPECT_EQ(again, (json{{"active", true}, {"dialog", false}}));

  // The host locks the key out after the third wrong password: the box shows the host's own
  // wait and no clock of its own, and Connect waits out the viewer's cool-down unseen.
  EXPECT_EQ(wrong.value("error", ""), "Too many wrong passwords. Try again in a minute.") << wrong;
  EXPECT_TRUE(wrong["cooldown"].is_null()) << wrong;
  EXPECT_EQ(wrong.value("connectDisabled", false), true) << wrong;
  EXPECT_GT(cooled.value("waited", 0), 5000) << cooled;
  EXPECT_EQ(cooled.value("connectDisabled", true), false) << cooled;

  EXPECT_EQ(offline.value("active", true), false) << offline;
  EXPECT_EQ(offline.value("error", ""), "The remote device is offline or the ID is wrong") << offline;
}

// Before main: the test program runs itself again under dbus-run-session with private folders.
const bool in_private_session = [] {
  tl_test::rerun_in_private_session(
      {.marker = "TL_PAGES_CONNECT_LIVE", .folder_prefix = "tl-pages-connect-live", .plain_language = true});
  return true;
}();

}  // namespace
