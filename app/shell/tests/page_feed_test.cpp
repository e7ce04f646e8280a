// The web process's end of the page feed against records that are wrong or too large: a real
// WebKitGTK window on an Xvfb (the test program runs itself again on a private session bus with
// private folders). The test stands in for the program's end: it answers the extension's ask
// with a socket of its own and writes the records by hand. A record that is too large, or whose
// bytes are missing, reaches the page as a dropped one (null) and the feed goes on; a record with
// a wrong head ends the feed. Either way the extension tells the program's end, which logs it, and
// the web process lives on.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/app.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/page_feed/feed.hpp"
#include "testing/desktop.hpp"
#include "testing/desktop_screen.hpp"
#include "testing/log_capture.hpp"
#include "testing/paths.hpp"

namespace app::shell {
const AssetTable& fixture_pages();
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using app::shell::Application;
using app::shell::RunEvent;
using app::shell::WindowSpec;
using namespace std::chrono_literals;

tl_test::DesktopScreen* const screen = tl_test::add_screen(new tl_test::DesktopScreen);

void put_le32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A record as the test writes it: its head's words, the bytes of its memory file (none: no
// file goes with it), and how many bytes of the head are sent.
struct Record {
  std::uint32_t magic = app::page_feed::magic;
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  std::uint32_t reserved = 0;
  std::optional<std::string> file;
  std::size_t head_bytes = app::page_feed::head_size;
};

Record good(std::uint32_t id, const std::string& bytes) {
  return {.id = id, .length = static_cast<std::uint32_t>(bytes.size()), .file = bytes};
}

// Writes one record; false when the socket refused it.
bool write_record(int socket, const Record& r) {
  unsigned char head[app::page_feed::head_size];
  put_le32(head, r.magic);
  put_le32(head + 4, r.id);
  put_le32(head + 8, r.length);
  put_le32(head + 12, r.reserved);
  int file = -1;
  if (r.file) {
    file = ::memfd_create("page-feed-test", MFD_CLOEXEC);
    if (file < 0 || ::write(file, r.file->data(), r.file->size()) != static_cast<ssize_t>(r.file->size())) return false;
  }
  iovec part{head, r.head_bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  if (file >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &file, sizeof(int));
  }
  const bool sent = ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(r.head_bytes);
  if (file >= 0) ::close(file);
  return sent;
}

// The program's end of the feeds the extension asked for, the newest last.
struct Feeds {
  std::vector<int> sockets;
  ~Feeds() {
    for (int s : sockets) ::close(s);
  }
  static gboolean asked(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (app::page_feed::log_note("main", message)) return TRUE;
    if (std::string(webkit_user_message_get_name(message)) != app::page_feed::ask_message) return FALSE;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return TRUE;
    static_cast<Feeds*>(self)->sockets.push_back(pair[0]);
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&pair[1], 1);
    webkit_user_message_send_reply(message, webkit_user_message_new_with_fd_list(app::page_feed::ask_message, nullptr, fds));
    g_object_unref(fds);
    return TRUE;
  }
};

std::string log_text(const LogCapture& log) {
  std::string text;
  for (const auto& line : log.lines()) text += line;
  return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The page's bridge replaced by one that notes what the feed hands it: [id, bytes as text or null].
constexpr const char* note_feed = R"(
  window.__fed = [];
  window.__TESSALINE__ = { __feed(id, record) {
    window.__fed.push([id, record === null ? null : new TextDecoder().decode(new Uint8Array(record))]); } };
  return true;)";

TEST(PageFeed, WrongAndOversizedRecordsAreDroppedAndTheWebProcessLivesOn) {
  ASSERT_TRUE(screen->desktop);
  LogCapture log;

  WindowSpec spec;
  spec.label = "main";
  spec.url = "index.html";
  spec.title = "page feed test";
  spec.width = 640;
  spec.height = 480;
  app::shell::Config config;
  config.windows = {spec};
  config.assets = &app::shell::fixture_pages();
  Application app(config, {"page-feed-test"});

  Feeds feeds;
  int ended = 0;
  json fed_first, fed_after_end, alive;
  std::vector<bool> each_ended;
  bool notes_in = false;
  app.on_run_event = [&](const RunEvent& e) {
    if (e.kind != RunEvent::Kind::Ready) return;
    WebKitWebView* view = app.window("main")->web_view();
    if (!tl_test::page_ready(view)) {
      ADD_FAILURE() << "no page";
      app.exit(1);
      return;
    }
    const auto count_end = +[](WebKitWebView*, int, gpointer n) { ++*static_cast<int*>(n); };
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(count_end), &ended);
    // The test takes the program's place for the feed (the window's own answer to the ask, connected
    // with the window as its data, is let go); the page loads again and asks anew.
    g_signal_handlers_disconnect_matched(view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                         g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr,
                                         app.window("main"));
    g_signal_connect(view, "user-message-received", G_CALLBACK(Feeds::asked), &feeds);
    const auto fresh_feed = [&] {
      const std::size_t before = feeds.sockets.size();
      webkit_web_view_reload(view);
      return tl_test::pump_until([&] { return feeds.sockets.size() > before; }, 60s) && tl_test::page_ready(view) &&
             tl_test::run_js(view, note_feed) == true;
    };
    const auto fed = [&](std::size_t count) {
      json seen;
      tl_test::pump_until([&] { return (seen = tl_test::run_js(view, "return window.__fed;")).size() >= count; }, 30s);
      return seen;
    };
    if (!fresh_feed()) {
      ADD_FAILURE() << "no feed";
      app.exit(1);
      return;
    }

    // Dropped records between good ones: the feed goes on.
    const int s = feeds.sockets.back();
    const Record first[] = {
        good(1, "before"),
        {.id = 2, .length = app::page_feed::max_record + 1, .file = std::string("tiny")},  // too large
        {.id = 3, .length = 100, .file = std::string(10, 'x')},                            // its bytes are missing
        good(4, "after"),
    };
    for (const auto& r : first) EXPECT_TRUE(write_record(s, r)) << r.id;
    fed_first = fed(4);

    // Wrong heads, each on a feed of its own: the feed ends, the page lives on.
    const Record wrong[] = {
        {.magic = 0x12345678, .id = 5, .length = 3, .file = std::string("abc")},
        {.id = 6, .length = 3, .file = std::nullopt},                         // no memory file
        {.id = 7, .length = 3, .file = std::string("abc"), .head_bytes = 8},  // a short head
        {.id = 8, .length = 3, .reserved = 1, .file = std::string("abc")},
    };
    for (const auto& r : wrong) {
      if (!fresh_feed()) {
        ADD_FAILURE() << "no feed for " << r.id;
        break;
      }
      const int socket = feeds.sockets.back();
      EXPECT_TRUE(write_record(socket, r)) << r.id;
      // The extension closes its end: the next read here sees the end of the feed.
      char byte;
      bool closed = tl_test::pump_until([&] { return ::recv(socket, &byte, 1, MSG_DONTWAIT) == 0; }, 30s);
      each_ended.push_back(closed);
      (void)write_record(socket, good(100 + r.id, "late"));
    }
    fed_after_end = tl_test::run_js(view, "return window.__fed;");
    alive = tl_test::run_js(view, "return 6 * 7;");
    // The notes come by another way than the records: waited for.
    notes_in = tl_test::pump_until([&] { return count_of(log_text(log), "wrong head") >= 4; }, 30s);
    app.exit(0);
  };
  ASSERT_EQ(app.run(), 0);

  EXPECT_EQ(fed_first, json::parse(R"([[1, "before"], [2, null], [3, null], [4, "after"]])"));
  EXPECT_EQ(each_ended, std::vector<bool>(4, true));
  EXPECT_EQ(fed_after_end, json::array()) << "nothing after a wrong head";
  EXPECT_EQ(alive, 42);
  EXPECT_EQ(ended, 0) << "the web process ended";
  EXPECT_TRUE(notes_in);
  const std::string text = log_text(log);
  EXPECT_EQ(count_of(text, "[page feed] main: a record too large for the page, dropped: 67108865"), 1u) << text;
  EXPECT_EQ(count_of(text, "[page feed] main: a record the page could not take, dropped: 100"), 1u) << text;
  EXPECT_EQ(count_of(text, "[page feed] main: a record with a wrong head: the feed ends"), 4u) << text;
}

const bool in_session = [] {
  tl_test::rerun_in_private_session({.marker = "TL_PAGE_FEED_SESSION", .folder_prefix = "tl-page-feed"});
  return true;
}();

}  // namespace
