// A viewer session closed by the program, against a real host core on rendezvous-lab (private
// Xvfb, the host's full kit): on every path that closes it (the Disconnect command, the page
// giving its attempt up, the program putting the session away, a new connection replacing it)
// the viewer's goodbye reaches the host, whose session ends with "viewer_left".
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/video_commands.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class ViewerCloseLive : public tl_test::LiveApp {
protected:
  ViewerCloseLive() : LiveApp({app::connect_commands(), app::video_commands()}) {}

  static json connect_args(std::uint64_t id, std::uint32_t token) {
    return json{{"id", std::to_string(id)},
                {"password", "secret"},
                {"remember", false},
                {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                {"autoSize", true},  // the page's answer under the default quality, "source"
                {"events", {{"__channel", 7u}}},
                {"videoToken", token}};
  }
};

TEST_F(ViewerCloseLive, EveryWayOfClosingLetsTheGoodbyeReachTheHost) {
  LogCapture log;  // first in, last out: the host's threads log until they are joined
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);

  struct Case {
    const char* name;
    std::function<void(std::uint32_t token)> close;
  };
  const Case cases[] = {
      {"the Disconnect command", [&](std::uint32_t token) {
         EXPECT_EQ(call("viewer_disconnect", json{{"token", token}}).body, nullptr);
       }},
      {"the page gives its attempt up", [&](std::uint32_t token) {
         EXPECT_EQ(call("viewer_abandon", json{{"token", token}}).body, nullptr);
       }},
      {"the program puts the session away", [&](std::uint32_t) { state_->close_viewer(); }},
      // The host may still be ending the first session when the new one knocks and answer it
      // "busy"; what counts here is how the first one ends.
      {"a new connection replaces it", [&](std::uint32_t token) {
         const auto next = call("viewer_connect", connect_args(host.id, token + 100));
         EXPECT_TRUE(next.ok || next.body == "busy") << next.body;
       }},
  };
  std::uint32_t token = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++token;
    const auto connected = call("viewer_connect", connect_args(host.id, token));
    ASSERT_TRUE(connected.ok) << connected.body;
    ASSERT_TRUE(host.next<core::host::HostEvent::SessionStarted>(30s));

    c.close(token);
    const auto end = host.next<core::host::HostEvent::SessionEnded>(30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->reason, "viewer_left") << "the host did not hear the viewer leave";

    // The closed session is let go once it has ended; a replacing one is closed in turn.
    EXPECT_TRUE(live_test::poll([&] { return state_->viewer_closing.running() == 0; }, 30s));
    if (state_->viewer.lock()->has_value()) {
      state_->close_viewer();
      const auto second = host.next<core::host::HostEvent::SessionEnded>(30s);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->reason, "viewer_left");
      EXPECT_TRUE(live_test::poll([&] { return state_->viewer_closing.running() == 0; }, 30s));
    }
  }
}

}  // namespace
