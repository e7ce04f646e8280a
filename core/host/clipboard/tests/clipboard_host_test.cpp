// The host session's clipboard: what the watcher's callback sends for each change, and what the
// loop's handlers put on the board, over an in-memory board and the session's real dispatch.
#include "core/host/clipboard/clipboard_kit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdlib.h>

#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/tests/memory_board.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_task.hpp"

using core::host::HostOutbox;
using proto::HostMsg;
using proto::ViewerMsg;
namespace clip = core::clipboard;
using clip_test::MemBoard;

namespace {

// A folder of its own, removed at the end.
struct TempDir {
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "tl-clip-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

proto::Permissions all() { return {true, true, true, true, true, true}; }

// One session's state with its outbox, the clipboard handlers on an in-memory board, and a
// blocking pool that runs only when the test says so.
struct Session {
  LogCapture log;
  asio::io_context io;
  asio::io_context pool;
  std::shared_ptr<MemBoard> board = std::make_shared<MemBoard>();
  std::pair<HostOutbox, core::outbox::Inbox<HostMsg>> lanes = core::outbox::outbox<HostMsg>();
  core::host::SessionState s;
  core::host::ClipboardPart part;
  core::host::Handlers handlers = core::host::default_handlers();

  explicit Session(proto::Permissions p = all())
      : s{.permissions = p, .out = lanes.first.clone()}, part(parts_of(board, pool)) {
    part.handlers(handlers);
  }
  static core::host::ClipboardParts parts_of(std::shared_ptr<MemBoard> board, asio::io_context& pool) {
    core::host::ClipboardParts parts;
    parts.board = [b = std::move(board)] { return b; };
    parts.blocking = pool.get_executor();
    return parts;
  }

  // Dispatches one message, then runs both contexts until nothing is left to do.
  void send(ViewerMsg m) {
    bool done = false;
    tl_test::spawn(io, core::host::dispatch(s, handlers, std::move(m)), [&](core::host::Step) { done = true; });
    settle();
    EXPECT_TRUE(done);
  }
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      io.restart();
      pool.restart();
      if (io.poll() + pool.poll() == 0) return;
    }
  }
  std::vector<HostMsg> sent() {
    std::vector<HostMsg> out;
    while (auto m = lanes.second.try_next()) out.push_back(std::move(*m));
    return out;
  }
};

std::vector<std::uint8_t> grey_png() {
  clip::Rgba rgba{2, 2, std::vector<std::uint8_t>(16, 0x80)};
  return *clip::encode_png(rgba);
}

}  // namespace

TEST(HostClipboard, ChangesAreSentAndFilesOffered) {
  LogCapture log;
  asio::io_context io;
  TempDir dir;
  std::ofstream(dir.path / "a.txt") << "aa";
  std::ofstream(dir.path / "b.txt") << "bbb";
  std::filesystem::create_directory(dir.path / "folder");
  const clip::Paths three{dir.path / "a.txt", dir.path / "b.txt", dir.path / "folder"};

  auto [out, inbox] = core::outbox::outbox<HostMsg>();
  auto on_change = core::host::host_clipboard_changed(out.clone(), true, io.get_executor());
  auto deliver = [&](clip::Change c) { return tl_test::run(io, on_change(std::move(c))); };

  EXPECT_TRUE(deliver(clip::change::Files{three}));
  EXPECT_TRUE(log.contains("[clipboard] 3 path(s) copied here: offering 2 file(s), 1 folder(s) left out"));
  auto m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::ClipboardFiles>());
  const auto& offer = m->get_if<HostMsg::ClipboardFiles>()->offer;
  EXPECT_EQ(offer.offer, 1u);
  ASSERT_EQ(offer.files.size(), 2u);
  EXPECT_EQ(offer.files[0].name, "a.txt");
  EXPECT_EQ(offer.files[1].size, 3u);
  EXPECT_EQ(offer.skipped_dirs, 1u);

  // Files gone from the board: an empty offer, with the next id.
  EXPECT_TRUE(deliver(clip::change::Files{}));
  m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::ClipboardFiles>());
  EXPECT_EQ(m->get_if<HostMsg::ClipboardFiles>()->offer.offer, 2u);
  EXPECT_TRUE(m->get_if<HostMsg::ClipboardFiles>()->offer.files.empty());

  // HTML with its text: the text alone first; without text only the rich item.
  EXPECT_TRUE(deliver(clip::change::Html{"<b>x</b>", "x"}));
  m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::Clipboard>());
  EXPECT_EQ(m->get_if<HostMsg::Clipboard>()->text, "x");
  m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::RichClipboard>());
  EXPECT_TRUE(deliver(clip::change::Html{"<i>y</i>", ""}));
  m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::RichClipboard>());
  EXPECT_FALSE(inbox.try_next());

  // A picture travels on the files lane, behind control messages queued after it.
  EXPECT_TRUE(deliver(clip::change::Image{grey_png()}));
  EXPECT_TRUE(deliver(clip::change::Text{"after"}));
  m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::Clipboard>());
  m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::RichClipboard>());
  EXPECT_TRUE(m->get_if<HostMsg::RichClipboard>()->item.get_if<proto::ClipItem::Image>());

  // A closed outbox stops the watcher.
  inbox = core::outbox::Inbox<HostMsg>(nullptr);
  EXPECT_FALSE(deliver(clip::change::Text{"lost"}));
}

TEST(HostClipboard, FilesAreNotOfferedWithoutDownload) {
  LogCapture log;
  asio::io_context io;
  auto [out, inbox] = core::outbox::outbox<HostMsg>();
  auto on_change = core::host::host_clipboard_changed(out.clone(), false, io.get_executor());
  EXPECT_TRUE(tl_test::run(io, on_change(clip::change::Files{{"/tmp/a", "/tmp/b"}})));
  EXPECT_TRUE(log.contains("[clipboard] 2 copied path(s) not offered: the viewer may not take files"));
  EXPECT_FALSE(inbox.try_next());
  EXPECT_TRUE(tl_test::run(io, on_change(clip::change::Text{"still sent"})));
  auto m = inbox.try_next();
  ASSERT_TRUE(m && m->get_if<HostMsg::Clipboard>());
}

TEST(HostClipboard, TextAndHtmlFromTheViewerWithinTheirLimits) {
  struct Case {
    const char* what;
    ViewerMsg msg;
    bool written;
  };
  const Case cases[] = {
      {"empty text", ViewerMsg{ViewerMsg::Clipboard{""}}, false},
      {"1,048,576 bytes", ViewerMsg{ViewerMsg::Clipboard{std::string(1'048'576, 'a')}}, true},
      {"1,048,577 bytes", ViewerMsg{ViewerMsg::Clipboard{std::string(1'048'577, 'a')}}, false},
      {"HTML", ViewerMsg{ViewerMsg::RichClipboard{proto::ClipItem::Html{"<b>x</b>", "x"}}}, true},
      {"empty HTML with text", ViewerMsg{ViewerMsg::RichClipboard{proto::ClipItem::Html{"", "x"}}}, false},
  };
  for (const auto& c : cases) {
    Session t;
    t.send(c.msg);
    EXPECT_EQ(t.board->sets(), c.written ? 1 : 0) << c.what;
  }
  Session t(proto::Permissions{});
  t.send(ViewerMsg{ViewerMsg::Clipboard{"no control"}});
  EXPECT_EQ(t.board->sets(), 0);
}

TEST(HostClipboard, OnePictureAtATime) {
  Session t;
  // Only the loop's context runs: the first picture's decoding waits on the pool.
  int done = 0;
  for (int i = 0; i < 2; ++i) {
    auto picture = core::host::dispatch(t.s, t.handlers, ViewerMsg{ViewerMsg::RichClipboard{proto::ClipItem::Image{grey_png()}}});
    tl_test::spawn(t.io, std::move(picture), [&](core::host::Step) { ++done; });
    t.io.restart();
    t.io.poll();
  }
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(t.log.contains("[clipboard] picture dropped, one is still decoding"));
  t.settle();
  EXPECT_EQ(t.board->sets(), 1);
  auto content = t.board->content();
  auto* image = std::get_if<clip::Image>(&content);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba.pixels[0], 0x80);
  // The slot is free again; an unreadable picture is dropped with its line and frees it too.
  t.send(ViewerMsg{ViewerMsg::RichClipboard{proto::ClipItem::Image{{1, 2, 3}}}});
  EXPECT_TRUE(t.log.contains("[clipboard] unreadable picture dropped"));
  t.send(ViewerMsg{ViewerMsg::RichClipboard{proto::ClipItem::Image{grey_png()}}});
  EXPECT_EQ(t.board->sets(), 2);
}

TEST(HostClipboard, PasteOfUploadedFiles) {
  struct Case {
    const char* what;
    proto::Permissions perms;
    std::vector<std::uint32_t> ids;
    std::optional<std::string> reason;
  };
  std::vector<std::uint32_t> many(101);
  for (std::uint32_t i = 0; i < 101; ++i) many[i] = i + 1;
  const Case cases[] = {
      {"101 ids", all(), many, "tooMany"},
      {"none", all(), {}, "noFiles"},
      {"no upload right", proto::Permissions{true, true, false, true, true, true}, {1}, "notAllowed"},
      {"one unknown", all(), {1, 9}, "unknownFile"},
      {"known", all(), {2, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    Session t(c.perms);
    t.s.finished_uploads.push(1, "/tmp/one.txt");
    t.s.finished_uploads.push(2, "/tmp/two.txt");
    t.send(ViewerMsg{ViewerMsg::PasteFiles{c.ids}});
    auto sent = t.sent();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    auto* done = sent[0].get_if<HostMsg::PasteFilesDone>();
    ASSERT_TRUE(done) << c.what;
    EXPECT_EQ(done->ok, !c.reason) << c.what;
    EXPECT_EQ(done->reason, c.reason) << c.what;
    if (c.reason) {
      EXPECT_EQ(t.board->sets(), 0) << c.what;
      EXPECT_TRUE(t.log.contains(fmt::format("[clipboard] file paste of {} file(s) refused: {}", c.ids.size(), *c.reason)))
          << c.what;
    } else {
      auto content = t.board->content();
      auto* files = std::get_if<clip::Files>(&content);
      ASSERT_TRUE(files) << c.what;
      EXPECT_EQ(files->paths, (clip::Paths{"/tmp/two.txt", "/tmp/one.txt"}));
      EXPECT_TRUE(t.log.contains("[clipboard] 2 file(s) put on the clipboard to paste"));
    }
  }
}
