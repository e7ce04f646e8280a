#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "core/services/clipboard/clipboard_png.hpp"
#include "core/services/clipboard/clipboard_sync.hpp"
#include "core/services/clipboard/tests/clipboard_fake_board.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace clipboard_test;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A watcher on a board in memory, on virtual time: each step moves the clock to the next tick
// and runs until the watcher sleeps again.
struct Harness {
  ~Harness() {
    io.stop();
    pool.join();
  }

  template <typename P>
  void until(P done) {
    // The context stops whenever it runs out of work, here when the last guard went away.
    if (io.stopped()) io.restart();
    auto work = asio::make_work_guard(io);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      io.run_for(1ms);
      if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("the watcher did not settle");
    }
  }
  // The watcher has finished a tick when it sleeps towards a deadline still ahead.
  void settle() {
    until([&] {
      const auto d = clock.next_deadline();
      return ended || (d && *d > clock.now());
    });
  }
  void step(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      clock.advance(500ms);
      settle();
    }
  }

  static base::Task<bool> record(Harness* t, cb::Change c) {
    t->changes.push_back(std::move(c));
    co_return t->keep_going;
  }
  static base::Task<> watcher(Harness* t, cb::ClipboardSync s, bool send_initial) {
    auto watching = s.watch(send_initial, [t](cb::Change c) { return record(t, std::move(c)); });
    co_await std::move(watching);
    t->ended = true;
  }
  void start(bool send_initial) {
    asio::co_spawn(io, watcher(this, sync.clone(), send_initial), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    settle();
  }

  template <typename T>
  T run(base::Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    until([&] { return out.has_value(); });
    return std::move(*out);
  }
  void run(base::Task<> task) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    until([&] { return done; });
  }

  void hold_text(std::string s) { board->hold({std::nullopt, std::nullopt, std::move(s), std::nullopt}); }

  asio::io_context io;
  asio::thread_pool pool{2};
  base::VirtualClock clock;
  std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
  cb::ClipboardSync sync{board, clock, pool.get_executor()};
  std::vector<cb::Change> changes;
  bool keep_going = true;
  bool ended = false;
};

struct Sync : ::testing::Test, Harness {};

TEST_F(Sync, StartContentIsSentOnlyWithSendInitial) {
  for (bool send_initial : {false, true}) {
    Harness t;
    t.hold_text("at start");
    t.start(send_initial);
    std::vector<cb::Change> want;
    if (send_initial) want.push_back(cb::change::Text{"at start"});
    EXPECT_EQ(t.changes, want) << send_initial;
    t.hold_text("later");
    t.step();
    want.push_back(cb::change::Text{"later"});
    EXPECT_EQ(t.changes, want) << send_initial;
  }
}

TEST_F(Sync, SameTextTwiceGivesOneCall) {
  start(true);
  EXPECT_TRUE(changes.empty());  // an empty clipboard converts to no change
  hold_text("same");
  step();
  hold_text("same");
  step(4);  // the fourth tick is a forced full read
  EXPECT_EQ(changes, std::vector<cb::Change>{cb::change::Text{"same"}});
}

TEST_F(Sync, FilesThenTextGiveAnEmptyFileListThenTheText) {
  start(false);
  board->hold({cb::Paths{"/tmp/a"}, std::nullopt, std::nullopt, std::nullopt});
  step();
  hold_text("t");
  step();
  const std::vector<cb::Change> want{cb::change::Files{{"/tmp/a"}}, cb::change::Files{}, cb::change::Text{"t"}};
  EXPECT_EQ(changes, want);
}

TEST_F(Sync, APutIsNotEchoedEvenThroughAClone) {
  for (bool through_clone : {false, true}) {
    Harness t;
    t.start(true);
    cb::ClipboardSync other = through_clone ? t.sync.clone() : t.sync;
    EXPECT_TRUE(t.run(other.put(cb::Text{"from the peer"})));
    t.step(4);
    EXPECT_TRUE(t.changes.empty()) << through_clone;
    t.hold_text("copied here");
    t.step();
    EXPECT_EQ(t.changes, std::vector<cb::Change>{cb::change::Text{"copied here"}}) << through_clone;
  }
}

TEST_F(Sync, AFailedPutKeepsTheFingerprint) {
  hold_text("a");
  start(true);
  board->refuse_sets(true);
  EXPECT_FALSE(run(sync.put(cb::Text{"b"})));
  step(4);  // the forced read finds "a" again: not sent a second time
  EXPECT_EQ(changes, std::vector<cb::Change>{cb::change::Text{"a"}});
}

TEST_F(Sync, FalseFromTheCallbackEndsTheWatcher) {
  keep_going = false;
  start(false);
  hold_text("x");
  step();
  EXPECT_TRUE(ended);
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(Sync, TextLimitsBothWays) {
  struct Row {
    std::size_t size;
    bool passes;
  };
  for (const Row r : {Row{0, false}, Row{1, true}, Row{1'048'576, true}, Row{1'048'577, false}}) {
    const std::string text(r.size, 'q');
    auto c = run(cb::to_change(cb::Text{text}, pool.get_executor()));
    EXPECT_EQ(c.has_value(), r.passes) << r.size;
    if (c) {
      EXPECT_EQ(*c, cb::Change(cb::change::Text{text}));
    }
    const auto before = board->sets().size();
    run(sync.apply(text));
    EXPECT_EQ(board->sets().size(), before + (r.passes ? 1 : 0)) << r.size;
  }
}

TEST_F(Sync, HtmlLimitsBothWays) {
  const std::string big(600 * 1024, 'h');
  EXPECT_EQ(run(cb::to_change(cb::Html{big, "ten bytes!"}, pool.get_executor())),
            std::optional<cb::Change>(cb::change::Text{"ten bytes!"}));
  EXPECT_EQ(run(cb::to_change(cb::Html{"<b>x</b>", ""}, pool.get_executor())),
            std::optional<cb::Change>(cb::change::Html{"<b>x</b>", ""}));

  struct Row {
    std::string html, text;
    bool applied;
  };
  const Row rows[] = {{big, "t", false},
                      {"", "t", false},
                      {"<b>x</b>", std::string(1'048'577, 't'), false},
                      {std::string(524'288, 'h'), std::string(1'048'576, 't'), true}};
  for (const auto& r : rows) {
    const auto before = board->sets().size();
    run(sync.apply_item(proto::ClipItem(proto::ClipItem::Html{r.html, r.text})));
    EXPECT_EQ(board->sets().size(), before + (r.applied ? 1 : 0)) << r.html.size() << "/" << r.text.size();
  }
}

TEST_F(Sync, ReceivedPictureUpToEightMebibytesIsDecoded) {
  const auto pic = picture(3, 2);
  auto png = cb::encode_png(pic);
  ASSERT_TRUE(png);
  // Bytes after the end chunk are not read: the PNG still decodes at exactly the limit.
  Bytes at_limit = *png;
  at_limit.resize(8'388'608, 0);
  Bytes over = at_limit;
  over.push_back(0);

  LogCapture log;
  run(sync.apply_item(proto::ClipItem(proto::ClipItem::Image{over})));
  EXPECT_TRUE(board->sets().empty());
  EXPECT_FALSE(log.contains("[clipboard]"));

  run(sync.apply_item(proto::ClipItem(proto::ClipItem::Image{Bytes{1, 2, 3}})));
  EXPECT_TRUE(board->sets().empty());
  EXPECT_TRUE(log.contains("[clipboard] unreadable picture dropped"));

  run(sync.apply_item(proto::ClipItem(proto::ClipItem::Image{at_limit})));
  EXPECT_EQ(board->sets(), std::vector<cb::Content>{cb::Image{pic}});
}

TEST_F(Sync, APictureTooLargeToSendIsLoggedOnce) {
  cb::Rgba noise{1600, 1400, Bytes(1600u * 1400 * 4)};
  std::mt19937 rng(5);
  for (auto& b : noise.pixels) b = std::uint8_t(rng());
  LogCapture log;
  start(false);
  board->hold({std::nullopt, std::nullopt, std::nullopt, noise});
  step(5);
  EXPECT_TRUE(changes.empty());
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[clipboard] picture too large to send"); }),
            1);
  EXPECT_TRUE(log.contains("[clipboard] watching (change counter None)"));
}

TEST_F(Sync, FilesPutOnlyWhenThereAreAny) {
  EXPECT_FALSE(run(sync.apply_files({})));
  EXPECT_TRUE(board->sets().empty());
  EXPECT_TRUE(run(sync.apply_files({"/tmp/x"})));
  EXPECT_EQ(board->sets(), std::vector<cb::Content>{cb::Files{{"/tmp/x"}}});
}

TEST_F(Sync, LocalFilesScansWhatTheBoardHolds) {
  const auto path = std::filesystem::temp_directory_path() / ("clipboard-sync-" + std::to_string(::getpid()));
  std::ofstream(path) << "12345";
  board->hold({cb::Paths{path, "/no/such/file"}, std::nullopt, std::nullopt, std::nullopt});
  const auto scan = run(sync.local_files());
  std::filesystem::remove(path);
  EXPECT_EQ(scan, (cb::FileScan{{{path, 5}}, 0, false}));
  board->busy({.files = true});
  EXPECT_EQ(run(sync.local_files()), cb::FileScan{});
}

// A board whose reads and writes first wait until it is let go (at most 30 s), like the system
// board on an X server that stopped answering, and then go to the board in memory.
class StuckBoard final : public cb::Board {
public:
  explicit StuckBoard(std::shared_ptr<FakeBoard> inner) : inner_(std::move(inner)) {}
  std::optional<std::uint64_t> change_count() override { return inner_->change_count(); }
  std::unique_ptr<cb::Formats> open() override {
    stall();
    return inner_->open();
  }
  bool set(const cb::Content& c) override {
    stall();
    return inner_->set(c);
  }
  void let_go() { go_.set_value(); }
  std::atomic<int> waiting{0};  // reads and writes that are waiting now
  std::atomic<bool> entered{false};

private:
  void stall() {
    entered = true;
    ++waiting;
    (void)go_future_.wait_for(30s);
    --waiting;
  }
  std::shared_ptr<FakeBoard> inner_;
  std::promise<void> go_;
  std::shared_future<void> go_future_ = go_.get_future().share();
};

base::Task<bool> note_change(std::shared_ptr<std::vector<cb::Change>> changes, cb::Change c) {
  changes->push_back(std::move(c));
  co_return true;
}

base::Task<> watch_recording(cb::ClipboardSync sync, std::shared_ptr<std::vector<cb::Change>> changes) {
  auto watching = sync.watch(true, [changes](cb::Change c) { return note_change(changes, std::move(c)); });
  co_await std::move(watching);
}

base::Task<> put_text(cb::ClipboardSync sync, std::shared_ptr<std::vector<cb::Change>>) {
  auto putting = sync.put(cb::Text{"from the peer"});
  (void)co_await std::move(putting);
}

TEST(SyncOnAStuckBoard, ACancelledWatcherOrPutReturnsWithoutWaitingForTheBoard) {
  struct Row {
    const char* what;
    base::Task<> (*run)(cb::ClipboardSync, std::shared_ptr<std::vector<cb::Change>>);
  };
  const Row rows[] = {{"watcher", watch_recording}, {"put", put_text}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    asio::io_context io;
    asio::thread_pool pool{1};
    auto inner = std::make_shared<FakeBoard>();
    inner->hold({std::nullopt, std::nullopt, std::string("on the board"), std::nullopt});
    auto board = std::make_shared<StuckBoard>(inner);
    base::VirtualClock clock;
    cb::ClipboardSync sync(board, clock, pool.get_executor());
    auto changes = std::make_shared<std::vector<cb::Change>>();
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> ended;
    asio::co_spawn(io, r.run(sync.clone(), changes),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { ended = e; }));
    const auto run_until = [&](auto done) {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (!done() && std::chrono::steady_clock::now() < limit) {
        io.restart();
        io.run_for(1ms);
      }
    };
    run_until([&] { return board->entered.load(); });
    ASSERT_TRUE(board->entered);
    cancel.emit(asio::cancellation_type::terminal);
    run_until([&] { return ended.has_value(); });
    ASSERT_TRUE(ended);
    EXPECT_EQ(board->waiting, 1);  // the board's work still waits, without its caller
    board->let_go();
    pool.join();
    io.restart();
    io.poll();
    EXPECT_TRUE(changes->empty());  // what the read found went nowhere
  }
}

using Msg = std::variant<std::string, proto::ClipItem>;

TEST(SendChange, MessagesPerKindOfChange) {
  struct Row {
    cb::Change change;
    std::vector<Msg> sent;
  };
  const Row rows[] = {
      {cb::change::Text{"t"}, {std::string("t")}},
      {cb::change::Html{"<b>h</b>", "h"}, {std::string("h"), proto::ClipItem(proto::ClipItem::Html{"<b>h</b>", "h"})}},
      {cb::change::Html{"<b>h</b>", ""}, {proto::ClipItem(proto::ClipItem::Html{"<b>h</b>", ""})}},
      {cb::change::Html{"<b>h</b>", std::string(1'048'577, 'x')},
       {proto::ClipItem(proto::ClipItem::Html{"<b>h</b>", std::string(1'048'577, 'x')})}},
      {cb::change::Image{{1, 2}}, {proto::ClipItem(proto::ClipItem::Image{{1, 2}})}},
      {cb::change::Files{{"/a"}}, {}},
  };
  asio::io_context io;
  auto text_msg = [](std::string s) { return Msg(std::move(s)); };
  auto item_msg = [](proto::ClipItem i) { return Msg(std::move(i)); };
  for (const auto& r : rows) {
    base::Channel<Msg> queue(8);
    std::optional<bool> ok;
    asio::co_spawn(io, cb::send_change(r.change, queue, text_msg, item_msg), [&](std::exception_ptr, bool v) { ok = v; });
    io.restart();
    io.run();
    EXPECT_EQ(ok, true);
    std::vector<Msg> got;
    while (auto m = queue.try_recv()) got.push_back(std::move(*m));
    EXPECT_EQ(got, r.sent) << r.change.index();
  }
  base::Channel<Msg> closed(8);
  closed.close();
  std::optional<bool> ok;
  asio::co_spawn(io, cb::send_change(cb::change::Text{"t"}, closed, text_msg, item_msg),
                 [&](std::exception_ptr, bool v) { ok = v; });
  io.restart();
  io.run();
  EXPECT_EQ(ok, false);
}

}  // namespace
