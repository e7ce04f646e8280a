// A viewer session made by the connect command against a real host core on rendezvous-lab
// (private Xvfb, the host's full kit), its page channel captured: what the page hears, what the
// history and the recent list keep, a chat line to the host, and the session's end when the
// host stops.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/live_app.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/pump.hpp"
#include "core/services/desktop/device_name.hpp"
#include "testing/log_capture.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class PumpLive : public tl_test::LiveApp {
protected:
  PumpLive() : LiveApp({app::connect_commands(), app::chat_commands()}) {}

  static json file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return text.empty() ? json() : json::parse(text);
  }
};

TEST_F(PumpLive, ASessionFromGreetingToTheHostsStop) {
  LogCapture log;  // first in, last out: the host's threads log until they are joined
  tl_test::Xvfb xvfb{"1280x720x24"};
  live_test::LiveHost host("secret");
  use_host(host);

  const auto answer = call("viewer_connect", json{{"id", std::to_string(host.id)},
                                                  {"password", "secret"},
                                                  {"remember", true},
                                                  {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                                                  {"autoSize", true},  // the page's answer under the default quality, "source"
                                                  {"events", {{"__channel", 7u}}},
                                                  {"videoToken", 3}});
  ASSERT_TRUE(answer.ok) << answer.body.dump();

  // The greeting, in order, with the host's own name.
  const auto greeted = page_until("hostVersion");
  ASSERT_TRUE(greeted);
  std::vector<std::string> order;
  json hello;
  for (const auto& e : *greeted) {
    if (e["kind"] == "permissions" || e["kind"] == "hello" || e["kind"] == "hostVersion") order.push_back(e["kind"]);
    if (e["kind"] == "hello") hello = e;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"permissions", "hello", "hostVersion"}));
  EXPECT_EQ(hello["hostName"], core::device_name::host_name());
  EXPECT_EQ(hello["os"], "linux");

  // The history's entry, with what the host granted; the empty offer of the start left no trace.
  const auto history = file(state_->history_path);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["direction"], "outgoing");
  EXPECT_EQ(history[0]["peerId"], host.id);
  EXPECT_TRUE(history[0]["permissions"].is_object());
  for (const auto& e : history[0]["events"]) EXPECT_NE(e["kind"], "clipboard");
  const auto recent = file(state_->recent_path);
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent[0]["id"], host.id);
  EXPECT_EQ(recent[0]["key"], hello["fingerprint"]);
  EXPECT_EQ(recent[0]["password"], "secret") << "kept once the host greeted";

  // A chat line, trimmed, reaches the host's user.
  (void)start("viewer_chat", json{{"token", 3}, {"text", " hi "}});
  const auto line = host.next<core::host::HostEvent::Chat>(30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "hi");

  // The host stops: "closed" comes last, the entry ends with its reason, the report goes out.
  host.handle->stop();
  const auto ended = page_until("closed");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->back()["reason"], "host_disconnected");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(page().back()["kind"], "closed");
  const auto closed = file(state_->history_path);
  EXPECT_EQ(closed[0]["endReason"], "host_disconnected");
  EXPECT_FALSE(closed[0]["ended"].is_null());
  EXPECT_TRUE(log.contains(R"("outcome":"host_disconnected")"));
  // The host's session has let its capture go before the X server goes away.
  EXPECT_TRUE(host.next<core::host::HostEvent::SessionEnded>(30s));
}

}  // namespace
