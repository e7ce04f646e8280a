// The viewer's control and file commands through the program's dispatcher against a real host
// core (its full kit, rendezvous-lab on 127.0.0.1), on two private X displays: the host shares
// $DISPLAY, the viewer's clipboard is on the other. The session is made by `viewer_connect`;
// what the commands cause comes back as page events on the session's page channel, and on the
// host's display, files and clipboard.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "app/testing/live_app.hpp"
#include "app/viewer/clip_commands.hpp"
#include "app/viewer/connect_commands.hpp"
#include "app/viewer/control_commands.hpp"
#include "core/services/clipboard/x11_files.hpp"
#include "testing/log_capture.hpp"
#include "testing/xclient.hpp"
#include "testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using core::viewer::ViewerHandle;
namespace fs = std::filesystem;

constexpr auto kLimit = 90s;

std::string live_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string live_output(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

class CommandsLive : public tl_test::LiveApp {
protected:
  CommandsLive() : LiveApp({app::connect_commands(), app::control_commands(), app::clip_commands()}) {
    limit_ = kLimit;
  }
  void before_state() override {
    // Both sides keep what they receive in the downloads folder of this home.
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
  }
  [[nodiscard]] fs::path config_dir() const override { return dir_ / "config"; }
  std::size_t page_size() { return page().size(); }
};

TEST_F(CommandsLive, InputFilesManagementAndListingReachTheHost) {
  LogCapture log(50'000);  // first in, last out: the host's threads log until they are joined
  tl_test::Xvfb viewer_x;
  tl_test::Xvfb host_x{"1280x720x24"};
  ::setenv("DISPLAY", host_x.display().c_str(), 1);

  // With no session, the files copied here are looked at on a synchroniser of the system
  // clipboard ($DISPLAY).
  fs::create_directories(dir_ / "copied" / "folder");
  std::ofstream(dir_ / "copied" / "a.txt") << "aaaa";
  std::ofstream(dir_ / "uris") << core::x11_files::file_uri(dir_ / "copied" / "a.txt") << "\r\n"
                               << core::x11_files::file_uri(dir_ / "copied" / "folder") << "\r\n";
  ASSERT_EQ(host_x.run(fmt::format("xclip -selection clipboard -t text/uri-list -i < '{}'", (dir_ / "uris").string())),
            0);
  const auto inspected = call("viewer_clipboard_files_inspect");
  EXPECT_EQ(inspected.body, (json{{"count", 1}, {"totalBytes", 4}, {"skippedDirs", 1}, {"tooMany", false},
                                  {"needsConfirm", false}, {"maxFiles", 100}}));
  EXPECT_TRUE(log.contains("[clipboard] paste key: 1 file(s), 1 folder(s) copied here"));

  live_test::LiveHost host("secret");
  use_host(host);
  // The real connection, with the viewer's clipboard on its own display.
  state_->viewer_core = [this, board = viewer_x.display()](core::viewer::EventSender events,
                                                          core::viewer::ConnectOptions o)
      -> base::Task<base::Result<ViewerHandle>> {
    core::viewer::ConnectSeams seams;
    const auto ex = co_await asio::this_coro::executor;
    seams.session.executors = {ex, base::Runtime::shared().blocking_pool().get_executor()};
    seams.open_direct = core::viewer::route_open(state_->server.timings);
    seams.clipboard = std::make_shared<core::clipboard::System>(board);
    o.host_audio = false;
    auto connect = core::viewer::connect(std::move(events), std::move(o), std::move(seams));
    co_return co_await std::move(connect);
  };
  tl_test::XClient x;
  const auto window = x.window(0, 0, 1280, 720);
  x.sync();

  const json connect = {{"id", std::to_string(host.id)},
                        {"password", "secret"},
                        {"remember", false},
                        {"settings", {{"max_height", 720}, {"fps", 30}, {"bitrate_kbps", 4000}}},
                        {"autoSize", true},  // the page's answer under the default quality, "source"
                        {"events", {{"__channel", 7u}}},
                        {"videoToken", 1}};
  const auto connected = call("viewer_connect", connect);
  ASSERT_TRUE(connected.ok) << connected.body;
  ASSERT_TRUE(host.next<core::host::HostEvent::SessionStarted>(kLimit));
  // The host grants control once the session runs.
  ASSERT_TRUE(page_event(0, [](const json& e) { return e.value("kind", "") == "permissions"; }));

  // The pointer to the centre of the screen and a left click there.
  const auto counted = (*state_->session_counts.lock())->inputs.load();
  EXPECT_TRUE(call("viewer_input", {{"event", {{"PointerMove", {{"x", 0.5}, {"y", 0.5}}}}}}).ok);
  EXPECT_TRUE(call("viewer_input", {{"event", {{"PointerButton", {{"button", "Left"}, {"down", true}}}}}}).ok);
  EXPECT_TRUE(call("viewer_input", {{"event", {{"PointerButton", {{"button", "Left"}, {"down", false}}}}}}).ok);
  const auto seen = x.until([](const tl_test::XClient::Event& e) { return e.type == XCB_BUTTON_PRESS; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().detail, 1);
  EXPECT_EQ(seen.back().window, window);
  EXPECT_EQ(seen.back().root_x, 640);
  EXPECT_EQ(seen.back().root_y, 360);
  EXPECT_EQ((*state_->session_counts.lock())->inputs.load(), counted + 3);

  // An upload of 3 MiB: started, progress, finished, and the host's copy byte for byte.
  const fs::path big = dir_ / "big.bin";
  {
    std::mt19937 gen(7);
    std::string bytes(3u << 20, '\0');
    for (auto& b : bytes) b = char(gen());
    std::ofstream(big, std::ios::binary) << bytes;
  }
  // The page hears at most one progress event per 150 ms, counted from the session's start: a
  // loopback upload right after the connect could finish inside that first window.
  std::this_thread::sleep_for(200ms);
  auto from = page_size();
  const auto ids = call("viewer_upload", {{"paths", {big.string()}}});
  ASSERT_TRUE(ids.ok);
  ASSERT_EQ(ids.body.size(), 1u);
  const auto id = ids.body[0].get<std::uint32_t>();
  auto transfer = [id](const char* state) {
    return [id, state](const json& e) {
      return e.value("kind", "") == "transfer" && e.value("id", 0u) == id && e.value("state", "") == state;
    };
  };
  auto started = page_event(from, transfer("started"));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->first["upload"], true);
  EXPECT_EQ(started->first["size"], 3u << 20);
  EXPECT_TRUE(page_event(started->second, transfer("progress")));
  ASSERT_TRUE(page_event(started->second, transfer("finished")));
  const fs::path copy = dir_ / "home" / "Tessaline" / "big.bin";
  ASSERT_TRUE(live_test::poll([&] { return fs::exists(copy) && fs::file_size(copy) == (3u << 20); }, kLimit));
  EXPECT_TRUE(live_read(copy) == live_read(big)) << "the host's copy differs";

  // One file pasted onto the host's clipboard.
  std::ofstream(dir_ / "paste.txt") << "pasted";
  const auto pasted = call("viewer_files_paste", {{"paths", {(dir_ / "paste.txt").string()}}});
  EXPECT_EQ(pasted.body, (json{{"direction", "toHost"}, {"ok", true}, {"reason", nullptr}, {"count", 1},
                               {"paths", json::array()}}));
  EXPECT_TRUE(live_test::poll(
      [&] {
        const auto targets = live_output(fmt::format(
            "DISPLAY={} xclip -selection clipboard -o -t TARGETS 2>/dev/null", host_x.display()));
        return targets.find("text/uri-list") != std::string::npos;
      },
      kLimit));

  // The host's processes, and its start folders.
  from = page_size();
  EXPECT_TRUE(call("viewer_manage", {{"id", 41}, {"action", "processes"}, {"target", nullptr}, {"args", nullptr}}).ok);
  const auto listed = page_event(from, [](const json& e) { return e.value("kind", "") == "manageList"; });
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->first["id"], 41);
  EXPECT_FALSE(listed->first["rows"].empty());
  from = page_size();
  EXPECT_TRUE(call("viewer_list_dir", {{"path", ""}}).ok);
  const auto dir = page_event(from, [](const json& e) { return e.value("kind", "") == "dirListing"; });
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->first["path"], "");
  EXPECT_FALSE(dir->first["entries"].empty());
  EXPECT_TRUE(dir->first["error"].is_null());

  state_->close_viewer();
  EXPECT_TRUE(host.next<core::host::HostEvent::SessionEnded>(kLimit));
}

}  // namespace
