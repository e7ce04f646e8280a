// The viewer session's clipboard on a real outbox and transfer table, an in-memory board and a
// virtual clock: the local-change callback, the loop's clipboard rows, and the file batches
// against a scripted host that reads the outbox, confirms each upload and answers through the
// loop's rows.
#include "core/viewer/clipboard.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/tests/memory_board.hpp"
#include "testing/log_capture.hpp"
#include "testing/panic_lines.hpp"
#include "testing/run_task.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using clip_test::MemBoard;
using core::viewer::BatchRun;
using core::viewer::ClipFilesResult;
using core::viewer::ClipLoop;
using core::viewer::ClipShared;
using proto::HostMsg;
using proto::ViewerMsg;
namespace clip = core::clipboard;
namespace tu = core::files::transfer_update;

// A 2x2 picture all of one shade.
clip::Rgba shade(std::uint8_t v) { return clip::Rgba{2, 2, std::vector<std::uint8_t>(16, v)}; }

std::vector<std::uint8_t> grey_png(std::uint8_t v = 0x80) { return *clip::encode_png(shade(v)); }

class ViewerClipboard : public tl_test::ScratchDir {
protected:
  LogCapture log;
  base::VirtualClock clock;
  asio::io_context io;
  asio::thread_pool pool{1};
  std::shared_ptr<base::TaskGroup> group = std::make_shared<base::TaskGroup>(io.get_executor());
  core::viewer::SessionTasks tasks{group};
  std::shared_ptr<MemBoard> board = std::make_shared<MemBoard>();
  core::viewer::EventSender events;
  std::pair<core::viewer::Outbox, core::viewer::Inbox> lanes = core::outbox::outbox<ViewerMsg>();
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
  ClipShared clip{clip::ClipboardSync(board, clock, io.get_executor()), held};
  core::viewer::Transfers transfers{lanes.first.clone(), events, tasks, pool.get_executor()};
  std::unique_ptr<ClipLoop> rows = std::make_unique<ClipLoop>(clip, lanes.first.clone(), events, tasks);
  std::vector<ViewerMsg> got;  // what reached the host, in order
  // The scripted host's answer to each download request: a file's local path or a failure.
  std::function<core::files::TransferUpdate(const ViewerMsg::Download&)> serve_download;

  ~ViewerClipboard() override {
    rows.reset();
    settle();
  }

  // Runs the loop's context (and the pool's file reads) until nothing moves for a while; the
  // host side reads every queued message and answers downloads.
  void settle() {
    int idle = 0;
    for (int i = 0; i < 5000 && idle < 20; ++i) {
      io.restart();
      const auto ran = io.poll();
      bool read = false;
      while (auto m = lanes.second.try_next()) {
        read = true;
        if (auto* d = m->get_if<ViewerMsg::Download>(); d && serve_download)
          transfers.waiters().update(serve_download(*d));
        // Each upload that arrives whole is confirmed, as the host does.
        if (auto* f = m->get_if<ViewerMsg::File>())
          if (auto* end = f->msg.get_if<proto::FileMsg::End>()) transfers.host_word(proto::FileMsg(*end));
        got.push_back(std::move(*m));
      }
      if (ran == 0 && !read) {
        ++idle;
        std::this_thread::sleep_for(1ms);
      } else {
        idle = 0;
      }
    }
  }
  // A loop row, carried out and waited for.
  bool row(HostMsg m) {
    std::optional<bool> taken;
    tl_test::spawn(io, rows->handle(m), [&](bool t) { taken = t; });
    settle();
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(false);
  }
  BatchRun run() { return BatchRun{clip, transfers, lanes.first.clone(), &clock, nullptr}; }
  // Starts a batch; its result, once it has one.
  std::shared_ptr<std::optional<ClipFilesResult>> start(bool to_host, core::viewer::BatchBody body) {
    auto rx = std::make_shared<base::Oneshot<ClipFilesResult>::Receiver>(
        core::viewer::run_batch(run(), events, to_host, std::move(body), tasks));
    auto out = std::make_shared<std::optional<ClipFilesResult>>();
    asio::co_spawn(
        io,
        [](std::shared_ptr<base::Oneshot<ClipFilesResult>::Receiver> r,
           std::shared_ptr<std::optional<ClipFilesResult>> o) -> base::Task<void> {
          auto v = co_await r->recv();
          if (v) *o = std::move(*v);
        }(rx, out),
        asio::detached);
    settle();
    return out;
  }
  std::shared_ptr<std::optional<ClipFilesResult>> paste(std::vector<std::filesystem::path> paths) {
    const auto sent = got.size();
    auto out = start(true, [paths](BatchRun r) { return core::viewer::paste_paths(std::move(r), paths); });
    // The files are looked at on the blocking pool, which settle() does not watch: wait (at most
    // about ten seconds) for what follows, a result or a message to the host.
    for (int i = 0; i < 500 && !out->has_value() && got.size() == sent; ++i) settle();
    return out;
  }
  std::shared_ptr<std::optional<ClipFilesResult>> fetch(std::uint32_t n) {
    return start(false, [n](BatchRun r) { return core::viewer::get_offer(std::move(r), n); });
  }
  void advance(base::Clock::Duration d) {
    clock.advance(d);
    settle();
  }
  std::vector<std::filesystem::path> files(int n) {
    std::vector<std::filesystem::path> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(dir_ / fmt::format("f{}.txt", i));
      put(out.back(), fmt::format("file {}", i));
    }
    return out;
  }
  int count_sent(auto pred) {
    int n = 0;
    for (const auto& m : got)
      if (pred(m)) ++n;
    return n;
  }
  int batch_events() {
    int n = 0;
    while (auto e = events.try_recv())
      if (std::holds_alternative<core::viewer::event::ClipboardFilesResult>(*e)) ++n;
    return n;
  }
  static bool is_paste(const ViewerMsg& m) { return m.is<ViewerMsg::PasteFiles>(); }
  static bool is_upload_start(const ViewerMsg& m) {
    auto* f = m.get_if<ViewerMsg::File>();
    return f && f->msg.get_if<proto::FileMsg::Start>();
  }
  void offer(std::uint32_t id, int n) {
    proto::ClipFilesOffer o;
    o.offer = id;
    for (int i = 0; i < n; ++i) o.files.push_back({fmt::format("/host/f{}.txt", i), fmt::format("f{}.txt", i), 1});
    EXPECT_TRUE(row(HostMsg{HostMsg::ClipboardFiles{o}}));
  }
};

TEST_F(ViewerClipboard, LocalChangesGoToTheHostUnlessHeld) {
  auto send = core::viewer::viewer_clipboard_changed(lanes.first.clone(), held);
  auto deliver = [&](clip::Change c) {
    EXPECT_TRUE(tl_test::run(io, send(std::move(c))));
    settle();
  };
  held->store(true);
  deliver(clip::change::Text{"held back"});
  EXPECT_TRUE(got.empty());
  held->store(false);
  deliver(clip::change::Files{{"/tmp/a"}});
  EXPECT_TRUE(got.empty());
  deliver(clip::change::Html{"<b>x</b>", ""});
  deliver(clip::change::Html{"<i>y</i>", "y"});
  deliver(clip::change::Image{grey_png()});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].is<ViewerMsg::RichClipboard>());
  ASSERT_TRUE(got[1].is<ViewerMsg::Clipboard>());
  EXPECT_EQ(got[1].get_if<ViewerMsg::Clipboard>()->text, "y");
  EXPECT_TRUE(got[2].is<ViewerMsg::RichClipboard>());
  EXPECT_TRUE(got[3].get_if<ViewerMsg::RichClipboard>()->item.get_if<proto::ClipItem::Image>());
}

TEST_F(ViewerClipboard, LoopRowsPutContentsStoreOffersAndFollowControl) {
  struct Case {
    const char* what;
    std::size_t bytes;
    bool written;
  };
  for (const auto& c : {Case{"empty", 0, false}, Case{"1,048,576 bytes", 1'048'576, true},
                        Case{"1,048,577 bytes", 1'048'577, false}}) {
    const int before = board->sets();
    EXPECT_TRUE(row(HostMsg{HostMsg::Clipboard{std::string(c.bytes, 'a')}}));
    EXPECT_EQ(board->sets() - before, c.written ? 1 : 0) << c.what;
  }

  offer(7, 2);
  EXPECT_TRUE(clip.host_has_files->load());
  EXPECT_EQ((*clip.offer->lock())->offer, 7u);
  EXPECT_TRUE(log.contains("[clipboard] host offers 2 copied file(s)"));

  // Permissions are noted, then left to the loop; control runs the watcher.
  EXPECT_FALSE(row(HostMsg{HostMsg::Permissions{proto::Permissions{true, false, true, true, true, true}}}));
  EXPECT_TRUE(rows->watching());
  EXPECT_FALSE(clip.allowed().download);
  EXPECT_FALSE(row(HostMsg{HostMsg::Permissions{proto::Permissions{}}}));
  EXPECT_FALSE(rows->watching());
  EXPECT_FALSE(row(HostMsg{HostMsg::Permissions{proto::Permissions{true, true, true, true, true, true}}}));
  EXPECT_TRUE(rows->watching());
}

// However the session ends, the watcher ends as a stop: by the loop's teardown, or aborted with
// every task of the session when the handle is dropped right after its close (as the program's
// Disconnect does).
TEST_F(ViewerClipboard, TheWatcherEndsQuietlyHoweverTheSessionEnds) {
  PanicLines panics;
  struct Case {
    const char* what;
    bool aborted;  // else torn down
  };
  for (const auto& c : {Case{"teardown", false}, Case{"tasks aborted", true}}) {
    SCOPED_TRACE(c.what);
    group = std::make_shared<base::TaskGroup>(io.get_executor());
    tasks = core::viewer::SessionTasks{group};
    rows = std::make_unique<ClipLoop>(clip, lanes.first.clone(), events, tasks);
    board->set(clip::Text{"on the viewer"});
    EXPECT_FALSE(row(HostMsg{HostMsg::Permissions{proto::Permissions{true, true, true, true, true, true}}}));
    ASSERT_TRUE(rows->watching());
    ASSERT_EQ(group->running(), 1u);
    if (c.aborted) group->abort();
    else rows->teardown();
    for (int i = 0; i < 100 && group->running() > 0; ++i) settle();
    EXPECT_EQ(group->running(), 0u);
  }
  EXPECT_EQ(PanicLines::in(log), std::vector<std::string>{});
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

TEST_F(ViewerClipboard, TheLastPictureReceivedStays) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> shades;  // the pictures, back to back
    int sets;                          // how many reach the board
  };
  // The shade of the picture on the board; -1 for anything else.
  const auto on_board = [&] {
    const auto content = board->content();
    const auto* image = std::get_if<clip::Image>(&content);
    return image && image->rgba == shade(image->rgba.pixels.at(0)) ? int(image->rgba.pixels[0]) : -1;
  };
  // While the first decodes, the third takes the place of the second.
  for (const auto& c : {Case{"one alone", {0x20}, 1}, Case{"three back to back", {0x10, 0x80, 0xf0}, 2}}) {
    const int before = board->sets();
    int taken = 0;
    std::vector<HostMsg> pictures;  // the rows take them by reference
    for (auto v : c.shades) pictures.push_back(HostMsg{HostMsg::RichClipboard{proto::ClipItem::Image{grey_png(v)}}});
    for (const auto& picture : pictures) tl_test::spawn(io, rows->handle(picture), [&](bool t) { taken += t; });
    settle();
    EXPECT_EQ(taken, static_cast<int>(c.shades.size())) << c.what;
    EXPECT_EQ(board->sets() - before, c.sets) << c.what;
    EXPECT_EQ(on_board(), c.shades.back()) << c.what;
  }
  // The turn was given back: a later picture decodes at once.
  EXPECT_TRUE(row(HostMsg{HostMsg::RichClipboard{proto::ClipItem::Image{grey_png(0x40)}}}));
  EXPECT_EQ(on_board(), 0x40);
}

TEST_F(ViewerClipboard, PasteToAHostThatNeverAnswers) {
  // A host that never offered files may not know the request: 5 s.
  auto r = paste(files(2));
  EXPECT_EQ(count_sent(is_paste), 1);
  advance(4900ms);
  EXPECT_FALSE(*r);
  advance(100ms);
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (ClipFilesResult{true, false, "hostTooOld", 2, {}}));
  EXPECT_EQ(batch_events(), 1);
  EXPECT_TRUE(log.contains("[clipboard] file paste failed: hostTooOld (2 file(s) reached the host)"));

  // After an offer, 30 s.
  offer(1, 1);
  r = paste(files(1));
  advance(29s);
  EXPECT_FALSE(*r);
  advance(1s);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->reason, "noReply");
  EXPECT_EQ((*r)->count, 1u);
}

TEST_F(ViewerClipboard, PasteAnswersAndRefusals) {
  // A second batch while one runs: "busy" at once, and no event for it.
  auto first = paste(files(1));
  auto second = paste(files(1));
  ASSERT_TRUE(*second);
  EXPECT_EQ(**second, (ClipFilesResult{true, false, "busy", 0, {}}));
  EXPECT_FALSE(*first);
  EXPECT_TRUE(row(HostMsg{HostMsg::PasteFilesDone{false, "something odd"}}));
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->reason, "clipboardFailed");
  EXPECT_EQ(batch_events(), 1);

  EXPECT_FALSE(*paste(files(1)));
  EXPECT_TRUE(row(HostMsg{HostMsg::PasteFilesDone{false, "unknownFile"}}));
  auto ok = paste(files(3));
  EXPECT_TRUE(row(HostMsg{HostMsg::PasteFilesDone{true, std::nullopt}}));
  ASSERT_TRUE(*ok);
  EXPECT_EQ(**ok, (ClipFilesResult{true, true, std::nullopt, 3, {}}));
  EXPECT_TRUE(log.contains("[clipboard] 3 file(s) pasted on the host"));

  // Refused before any upload.
  const int starts = count_sent(is_upload_start);
  auto many = paste(files(101));
  ASSERT_TRUE(*many);
  EXPECT_EQ((*many)->reason, "tooMany");
  std::filesystem::create_directory(dir_ / "only");
  auto folders = paste({dir_ / "only"});
  ASSERT_TRUE(*folders);
  EXPECT_EQ((*folders)->reason, "noFiles");
  EXPECT_EQ(count_sent(is_upload_start), starts);

  // Cancelling with no batch does nothing; a cancel while the answer is awaited does not shorten
  // the wait.
  core::viewer::cancel_batch(clip, transfers);
  auto waiting = paste(files(1));
  core::viewer::cancel_batch(clip, transfers);
  settle();
  EXPECT_FALSE(*waiting);
  EXPECT_TRUE(row(HostMsg{HostMsg::PasteFilesDone{true, std::nullopt}}));
  ASSERT_TRUE(*waiting);
  EXPECT_TRUE((*waiting)->ok);

  // The session ends while the host has not answered.
  auto pending = paste(files(1));
  rows->teardown();
  settle();
  ASSERT_TRUE(*pending);
  EXPECT_EQ((*pending)->reason, "closed");
}

TEST_F(ViewerClipboard, FetchingAnOffer) {
  int asked = 0;
  serve_download = [&](const ViewerMsg::Download& d) -> core::files::TransferUpdate {
    if (++asked == 3) return tu::Failed{d.id, "disk full"};
    auto local = dir_ / fmt::format("got-{}", d.id);
    put(local, "x");
    return tu::Finished{d.id, local};
  };
  offer(4, 3);
  auto stale = fetch(3);
  ASSERT_TRUE(*stale);
  EXPECT_EQ((*stale)->reason, "noOffer");

  auto r = fetch(4);
  ASSERT_TRUE(*r);
  EXPECT_FALSE((*r)->ok);
  EXPECT_EQ((*r)->reason, "downloadFailed");
  EXPECT_EQ((*r)->count, 2u);
  ASSERT_EQ((*r)->paths.size(), 2u);
  EXPECT_EQ(read((*r)->paths[1]), "x");

  asked = 0;
  offer(5, 2);
  auto whole = fetch(5);
  ASSERT_TRUE(*whole);
  EXPECT_TRUE((*whole)->ok);
  auto content = board->content();
  auto* on_board = std::get_if<clip::Files>(&content);
  ASSERT_TRUE(on_board);
  EXPECT_EQ(on_board->paths, clip::Paths((*whole)->paths.begin(), (*whole)->paths.end()));

  // Without the download right.
  EXPECT_FALSE(row(HostMsg{HostMsg::Permissions{proto::Permissions{true, false, true, true, true, true}}}));
  auto refused = fetch(5);
  ASSERT_TRUE(*refused);
  EXPECT_EQ((*refused)->reason, "notAllowed");
}

TEST_F(ViewerClipboard, HeldSessionRefusesBatchesButInspects) {
  auto copied = files(2);
  board->set(clip::Files{clip::Paths(copied.begin(), copied.end())});
  held->store(true);
  auto r = paste(copied);
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->reason, "busy");
  auto f = fetch(1);
  ASSERT_TRUE(*f);
  EXPECT_EQ((*f)->reason, "busy");
  EXPECT_EQ(batch_events(), 0);
  auto scan = tl_test::run(io, clip.sync.clone().local_files());
  EXPECT_EQ(scan.files.size(), 2u);
}

TEST_F(ViewerClipboard, OfferedNamesAreShownSafe) {
  proto::ClipFilesOffer o;
  o.offer = 3;
  o.files.push_back({"/host/a", "invoice\xe2\x80\xae" "fdp.exe", 1});  // U+202E: would show as "invoiceexe.pdf"
  o.files.push_back({"/host/b", "doc\xe2\x80\x8b.txt", 1});           // U+200B: would look like "doc.txt"
  EXPECT_TRUE(row(HostMsg{HostMsg::ClipboardFiles{o}}));
  const auto stored = *clip.offer->lock();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->files.size(), 2u);
  EXPECT_EQ(stored->files[0].name, "invoice_fdp.exe");
  EXPECT_EQ(stored->files[1].name, "doc_.txt");
  EXPECT_EQ(stored->files[0].path, "/host/a") << "the host's path is kept to fetch the file";
  std::optional<core::viewer::event::ClipboardOffer> shown;
  while (auto e = events.try_recv())
    if (auto* c = std::get_if<core::viewer::event::ClipboardOffer>(&*e)) shown = *c;
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->offer.files[0].name, "invoice_fdp.exe");
}

}  // namespace
