// The viewer's transfer table on a real outbox: ids across both directions, cancels, waiters,
// requests that cannot be queued, uploads waiting their turn and ended by the host's word, and
// the loop's reception of downloads into a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"
#include "core/viewer/transfers.hpp"
#include "testing/run_task.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using namespace std::chrono_literals;
using core::viewer::TransferOutcome;
using core::viewer::Transfers;
using proto::FileMsg;
using proto::ViewerMsg;
namespace tu = core::files::transfer_update;

class TransfersTest : public tl_test::ScratchDir {
protected:
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<base::TaskGroup> group = std::make_shared<base::TaskGroup>(io.get_executor());
  core::viewer::EventSender events;
  std::pair<core::viewer::Outbox, core::viewer::Inbox> lanes = core::outbox::outbox<ViewerMsg>();
  Transfers transfers{lanes.first, events, core::viewer::SessionTasks(group), pool.get_executor()};

  // Runs the io_context until `p` holds (bounded).
  template <typename P>
  bool run_until(P p) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!p() && std::chrono::steady_clock::now() < end) {
      io.restart();
      if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);  // the pool is reading
    }
    return p();
  }
  // Every message queued so far, by lane priority.
  std::vector<ViewerMsg> queued() {
    std::vector<ViewerMsg> out;
    while (auto m = lanes.second.try_next()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<core::viewer::event::Transfer> transfer_events() {
    std::vector<core::viewer::event::Transfer> out;
    while (auto e = events.try_recv())
      if (auto* t = std::get_if<core::viewer::event::Transfer>(&*e)) out.push_back(*t);
    return out;
  }
  static ViewerMsg cancel_msg(std::uint32_t id) { return ViewerMsg(ViewerMsg::File{FileMsg(FileMsg::Cancel{id})}); }
  std::optional<TransferOutcome> wait(core::viewer::Waiters::Receiver& r) {
    return tl_test::run(io, r.recv());
  }
};

TEST_F(TransfersTest, IdsRunAcrossBothDirectionsAndAFinishedUploadCancelsNothing) {
  put(dir_ / "a.txt", "abc");
  auto up = transfers.upload(dir_ / "a.txt", true);
  auto down = transfers.download("/host/b.txt", false);
  auto up2 = transfers.upload(dir_ / "missing", false);
  EXPECT_EQ(up.id, 1u);
  EXPECT_EQ(down.id, 2u);
  EXPECT_EQ(up2.id, 3u);
  EXPECT_TRUE(transfers.expected()->with([](auto& ids) { return ids.contains(2u); }));

  ASSERT_TRUE(up.waiter);
  std::vector<ViewerMsg> seen;
  ASSERT_TRUE(run_until([&] {
    for (auto& m : queued()) seen.push_back(std::move(m));
    return seen.size() >= 5;  // Download; Start, Chunk, End of 1; Error of 3
  }));
  EXPECT_TRUE(transfers.host_word(FileMsg::End{1}));  // the host has it
  auto outcome = wait(*up.waiter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, TransferOutcome(std::nullopt));
  EXPECT_EQ(seen[0], ViewerMsg(ViewerMsg::Download{2, "/host/b.txt"}));
  std::vector<ViewerMsg> of_one;
  std::optional<FileMsg> of_three;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    auto& f = seen[i].get_if<ViewerMsg::File>()->msg;
    if (auto* e = f.get_if<FileMsg::Error>(); e && e->id == 3) of_three = f;
    else of_one.push_back(seen[i]);
  }
  EXPECT_EQ(of_one, (std::vector<ViewerMsg>{ViewerMsg(ViewerMsg::File{FileMsg(FileMsg::Start{1, "a.txt", 3})}),
                                            ViewerMsg(ViewerMsg::File{FileMsg(FileMsg::Chunk{1, {'a', 'b', 'c'}})}),
                                            ViewerMsg(ViewerMsg::File{FileMsg(FileMsg::End{1})})}));
  EXPECT_TRUE(of_three);

  // Upload events carry the upload mark.
  auto evs = transfer_events();
  ASSERT_FALSE(evs.empty());
  for (const auto& e : evs) EXPECT_TRUE(e.upload);
  EXPECT_TRUE(std::any_of(evs.begin(), evs.end(), [](const auto& e) {
    return e.update == core::files::TransferUpdate(tu::Started{1, "a.txt", 3});
  }));

  // The finished upload's entry goes without a word to the host; the second cancel of the same
  // id, like an id never used, asks the host to cancel.
  transfers.cancel(1);
  EXPECT_TRUE(queued().empty());
  transfers.cancel(1);
  transfers.cancel(99);
  EXPECT_EQ(queued(), (std::vector<ViewerMsg>{cancel_msg(1), cancel_msg(99)}));
}

TEST_F(TransfersTest, CancelledUploadFailsItsWaiter) {
  // Big enough that the lane (4 messages) holds it back until the test reads.
  {
    std::ofstream f(dir_ / "big.bin", std::ios::binary);
    std::string block(65536, 'x');
    for (int i = 0; i < 16; ++i) f << block;
  }
  auto up = transfers.upload(dir_ / "big.bin", true);
  std::vector<ViewerMsg> seen;
  ASSERT_TRUE(run_until([&] {
    if (auto m = lanes.second.try_next()) seen.push_back(std::move(*m));
    return !seen.empty();
  }));
  transfers.cancel(up.id);
  ASSERT_TRUE(run_until([&] {
    while (auto m = lanes.second.try_next()) seen.push_back(std::move(*m));
    return transfers.waiters().size() == 0;
  }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), cancel_msg(up.id));
  auto outcome = wait(*up.waiter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, TransferOutcome(std::unexpected(std::string("cancelled"))));
}

TEST_F(TransfersTest, UploadsStoppedWithTheSessionFailSessionClosedOnce) {
  put(dir_ / "small.txt", "abc");
  auto done = transfers.upload(dir_ / "small.txt", true);
  bool sent = false;
  ASSERT_TRUE(run_until([&] {
    for (const auto& m : queued()) sent |= m == ViewerMsg(ViewerMsg::File{FileMsg(FileMsg::End{done.id})});
    return sent;
  }));
  EXPECT_TRUE(transfers.host_word(FileMsg::End{done.id}));
  ASSERT_TRUE(wait(*done.waiter));
  // Larger than the lane holds: its task waits on the lane, with no end told, when it stops.
  {
    std::ofstream f(dir_ / "big.bin", std::ios::binary);
    std::string block(65536, 'x');
    for (int i = 0; i < 16; ++i) f << block;
  }
  auto cut = transfers.upload(dir_ / "big.bin", true);
  bool started = false;
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : transfer_events()) started |= std::holds_alternative<tu::Started>(e.update);
    return started;
  }));
  auto stopping = [](std::shared_ptr<base::TaskGroup> g) -> base::Task<bool> {
    co_await g->stop();
    co_return true;
  };
  ASSERT_TRUE(tl_test::run(io, stopping(group)));

  transfers.fail_unfinished_uploads();
  transfers.fail_unfinished_uploads();
  std::vector<core::viewer::event::Transfer> ends;
  for (auto& e : transfer_events())
    if (std::holds_alternative<tu::Finished>(e.update) || std::holds_alternative<tu::Failed>(e.update)) ends.push_back(e);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_TRUE(ends[0].upload);
  EXPECT_EQ(ends[0].update, core::files::TransferUpdate(tu::Failed{cut.id, "session closed"}));
  auto outcome = wait(*cut.waiter);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, TransferOutcome(std::unexpected(std::string("session closed"))));
}

// Twelve uploads started together (a drop of many files): eight are sent at once, as many as
// the host takes in; each of the others starts only after one before it has sent its end, so
// that the host never holds more than eight. All twelve finish once the host has them.
TEST_F(TransfersTest, AtMostEightUploadsAreSentAtOnceAndTheOthersWaitTheirTurn) {
  const std::string content(4 * 65536, 'x');  // four chunks each
  std::vector<Transfers::Started> ups;
  for (int i = 0; i < 12; ++i) {
    put(dir_ / fmt::format("f{}.bin", i), content);
    ups.push_back(transfers.upload(dir_ / fmt::format("f{}.bin", i), true));
  }
  // The host's side of the stream: what it holds open, at most, and its word on each end.
  std::set<std::uint32_t> open, ended;
  std::size_t most = 0;
  ASSERT_TRUE(run_until([&] {
    for (const auto& m : queued()) {
      const auto& f = m.get_if<ViewerMsg::File>()->msg;
      if (const auto* start = f.get_if<FileMsg::Start>()) open.insert(start->id);
      if (const auto* end = f.get_if<FileMsg::End>()) {
        open.erase(end->id);
        ended.insert(end->id);
        EXPECT_TRUE(transfers.host_word(FileMsg::End{end->id}));
      }
      most = std::max(most, open.size());
    }
    return ended.size() == 12;
  }));
  EXPECT_EQ(most, Transfers::max_uploads);
  for (auto& up : ups) EXPECT_EQ(wait(*up.waiter), std::optional(TransferOutcome(std::nullopt))) << up.id;
  std::size_t finished = 0;
  for (const auto& e : transfer_events()) finished += std::holds_alternative<tu::Finished>(e.update);
  EXPECT_EQ(finished, 12u);
}

// An upload ends by the host's word: End, or Error with its reason (the host refused the file
// at its start, or lost it on the way or at its end). Until then none is finished, and one the
// host refused never is.
TEST_F(TransfersTest, TheHostsWordEndsAnUpload) {
  {
    std::ofstream f(dir_ / "big.bin", std::ios::binary);
    std::string block(65536, 'x');
    for (int i = 0; i < 16; ++i) f << block;
  }
  put(dir_ / "small.txt", "abc");
  struct Case {
    const char* what;
    const char* file;
    bool word_after_end;            // else while it is still sending
    std::optional<FileMsg> word;    // none: the session ends first
    TransferOutcome outcome;
  };
  const std::vector<Case> cases{
      {"confirmed", "small.txt", true, FileMsg(FileMsg::End{0}), TransferOutcome(std::nullopt)},
      {"refused at its start", "big.bin", false, FileMsg(FileMsg::Error{0, "name taken"}),
       TransferOutcome(std::unexpected(std::string("name taken")))},
      {"refused at its end", "small.txt", true, FileMsg(FileMsg::Error{0, "not enough disk space"}),
       TransferOutcome(std::unexpected(std::string("not enough disk space")))},
      {"no word before the session's end", "small.txt", true, std::nullopt,
       TransferOutcome(std::unexpected(std::string("session closed")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto up = transfers.upload(dir_ / c.file, true);
    auto word = c.word;
    if (word) std::visit([&](auto& v) { v.id = up.id; }, word->value);
    std::vector<ViewerMsg> seen;
    const ViewerMsg end(ViewerMsg::File{FileMsg(FileMsg::End{up.id})});
    if (c.word_after_end) {
      // Sent whole and its task ended: still no end told.
      ASSERT_TRUE(run_until([&] {
        for (auto& m : queued()) seen.push_back(std::move(m));
        return !seen.empty() && seen.back() == end && group->running() == 0;
      }));
      EXPECT_EQ(transfers.waiters().size(), 1u);
    } else {
      ASSERT_TRUE(run_until([&] {
        for (auto& m : queued()) seen.push_back(std::move(m));
        return !seen.empty();
      }));
    }
    if (word) {
      EXPECT_TRUE(transfers.host_word(*word));
    } else {
      transfers.fail_unfinished_uploads();
    }
    EXPECT_EQ(wait(*up.waiter), std::optional(c.outcome));
    // A refused upload stops sending; a later word changes nothing.
    ASSERT_TRUE(run_until([&] {
      for (auto& m : queued()) seen.push_back(std::move(m));
      return group->running() == 0;
    }));
    if (!c.word_after_end) {
      EXPECT_EQ(seen.back(), ViewerMsg(ViewerMsg::File{FileMsg(FileMsg::Cancel{up.id})}));
      EXPECT_TRUE(std::find(seen.begin(), seen.end(), end) == seen.end());
    }
    EXPECT_TRUE(transfers.host_word(FileMsg::End{up.id}));
    std::vector<core::files::TransferUpdate> ends;
    for (const auto& e : transfer_events())
      if (std::holds_alternative<tu::Finished>(e.update) || std::holds_alternative<tu::Failed>(e.update))
        ends.push_back(e.update);
    ASSERT_EQ(ends.size(), 1u);
    if (c.outcome) {
      EXPECT_EQ(ends[0], core::files::TransferUpdate(tu::Finished{up.id, std::nullopt}));
    } else {
      EXPECT_EQ(ends[0], core::files::TransferUpdate(tu::Failed{up.id, c.outcome.error()}));
    }
  }
  // Words on ids that are no uploads are the downloads' own.
  EXPECT_FALSE(transfers.host_word(FileMsg::Error{999, "not_allowed"}));
  EXPECT_FALSE(transfers.host_word(FileMsg::Start{1, "x", 1}));
}

// One whose turn has not come is cancelled at once and never sent; closing the session from
// this side cancels the waiting ones the same way.
TEST_F(TransfersTest, WaitingUploadsAreCancelledWithoutAWordToTheHost) {
  put(dir_ / "small.txt", "abc");
  std::vector<Transfers::Started> ups;
  for (int i = 0; i < 11; ++i) ups.push_back(transfers.upload(dir_ / "small.txt", true));
  // Told at once, before any of them has run.
  const std::optional cancelled(TransferOutcome(std::unexpected(std::string("cancelled"))));
  transfers.cancel(ups[8].id);
  EXPECT_EQ(ups[8].waiter->try_recv(), cancelled);
  transfers.cancel_uploads();
  for (int i : {9, 10}) EXPECT_EQ(ups[i].waiter->try_recv(), cancelled);
  std::set<std::uint32_t> started;
  ASSERT_TRUE(run_until([&] {
    for (const auto& m : queued())
      if (const auto* s = m.get_if<ViewerMsg::File>()->msg.get_if<FileMsg::Start>()) started.insert(s->id);
    return group->running() == 0;
  }));
  for (int i : {8, 9, 10}) EXPECT_FALSE(started.contains(ups[i].id));
}

TEST_F(TransfersTest, ASecondWaiterClosesTheFirstAndAnUnknownIdChangesNothing) {
  auto& w = transfers.waiters();
  auto first = w.register_(5);
  auto second = w.register_(5);
  EXPECT_EQ(wait(first), std::nullopt);  // closed without a value
  w.update(tu::Progress{5, 10});         // not an end
  w.update(tu::Finished{6, std::nullopt});  // nobody waits for 6
  EXPECT_EQ(w.size(), 1u);
  w.update(tu::Finished{5, std::filesystem::path("/x/y")});
  EXPECT_EQ(wait(second), std::optional(TransferOutcome(std::filesystem::path("/x/y"))));

  auto third = w.register_(7);
  w.clear();
  EXPECT_EQ(wait(third), std::nullopt);
}

TEST_F(TransfersTest, ADownloadThatCannotBeQueuedFailsItsWaiterAtOnce) {
  // Lane 0 full (64 messages): "not sent".
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(lanes.first.try_send(core::outbox::Lane::Control, ViewerMsg(ViewerMsg::Bye{})));
  auto full = transfers.download("/host/a", true);
  ASSERT_TRUE(full.waiter);
  EXPECT_EQ(wait(*full.waiter), std::optional(TransferOutcome(std::unexpected(std::string("not sent")))));
  EXPECT_FALSE(transfers.expected()->with([&](auto& ids) { return ids.contains(full.id); }));

  // The writer gone: "session closed".
  { auto gone = std::move(lanes.second); }
  auto closed = transfers.download("/host/b", true);
  EXPECT_EQ(wait(*closed.waiter), std::optional(TransferOutcome(std::unexpected(std::string("session closed")))));
  EXPECT_TRUE(transfers.expected()->with([](auto& ids) { return ids.empty(); }));
}

TEST_F(TransfersTest, DownloadsLandOnlyWhenAskedFor) {
  core::files::ReceiverIo rio;
  rio.blocking = pool.get_executor();
  rio.free_space = [](const std::filesystem::path&) {
    return base::Result<std::optional<std::uint64_t>>(std::uint64_t{1} << 40);
  };
  core::viewer::Downloads downloads(transfers, dir_ / "in", rio);
  auto handle = [&](FileMsg msg) {
    auto apply = [](core::viewer::Downloads& d, FileMsg m) -> base::Task<bool> {
      co_await d.handle(std::move(m));
      co_return true;
    };
    tl_test::run(io, apply(downloads, std::move(msg)));
  };

  // A Start never asked for is ignored, and so is its data.
  handle(FileMsg::Start{42, "stray.txt", 2});
  handle(FileMsg::Chunk{42, {'h', 'i'}});
  EXPECT_TRUE(transfer_events().empty());
  EXPECT_EQ(downloads.in_progress(), 0u);

  auto asked = transfers.download("/host/note.txt", true);
  (void)queued();
  handle(FileMsg::Start{asked.id, "note.txt", 2});
  handle(FileMsg::Chunk{asked.id, {'h', 'i'}});
  handle(FileMsg::End{asked.id});
  const auto landed = dir_ / "in" / "note.txt";
  EXPECT_EQ(read(landed), "hi");
  EXPECT_EQ(wait(*asked.waiter), std::optional(TransferOutcome(landed)));
  auto evs = transfer_events();
  ASSERT_EQ(evs.size(), 3u);
  for (const auto& e : evs) EXPECT_FALSE(e.upload);
  EXPECT_EQ(evs.back().update, core::files::TransferUpdate(tu::Finished{asked.id, landed}));

  // The host's refusal fails the waiter with its reason; a teardown leaves no partial file.
  auto refused = transfers.download("/host/key", true);
  handle(FileMsg::Error{refused.id, "not_allowed"});
  EXPECT_EQ(wait(*refused.waiter), std::optional(TransferOutcome(std::unexpected(std::string("not_allowed")))));
  auto cut = transfers.download("/host/big", false);
  handle(FileMsg::Start{cut.id, "big.bin", 100});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "in" / "big.bin.part"));
  downloads.abort_all();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in" / "big.bin.part"));
}

}  // namespace
