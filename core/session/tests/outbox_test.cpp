#include "core/session/outbox.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "proto/secure.hpp"
#include "proto/session.hpp"

using namespace core::outbox;
using proto::HostMsg;
using proto::InputEvent;
using proto::ViewerMsg;

namespace {

// Stands in for the sealed stream's sender: records every message it is given, in order, and
// counts frames in the "stream" (an int).
struct FakeSender {
  std::shared_ptr<std::vector<HostMsg>> written = std::make_shared<std::vector<HostMsg>>();
  std::function<void(const HostMsg&)> on_write;
  int fail_at = -1;  // the index of the write that fails

  base::Task<base::Status> send(int& stream, std::span<const std::uint8_t> bytes) {
    auto m = HostMsg::decode(bytes);
    EXPECT_TRUE(m);
    if (static_cast<int>(written->size()) == fail_at) co_return base::fail("stream reset");
    written->push_back(*m);
    ++stream;
    if (on_write) on_write(*m);
    co_return base::Status{};
  }
};

HostMsg chat(int i) { return HostMsg::Chat{std::to_string(i)}; }
HostMsg video(int i) { return HostMsg::Video{false, static_cast<std::uint32_t>(i), {}}; }
HostMsg chunk(int i) { return HostMsg::File{proto::FileMsg::Chunk{static_cast<std::uint32_t>(i), {1, 2}}}; }

bool host_last(const HostMsg& m) { return proto::session::is_final(m); }

// Spawns the writer and gives a slot that fills when it returns.
std::shared_ptr<std::optional<base::Result<int>>> spawn_writer(asio::io_context& io, Inbox<HostMsg> inbox,
                                                               FakeSender sender) {
  auto out = std::make_shared<std::optional<base::Result<int>>>();
  asio::co_spawn(io, run_writer(std::move(inbox), std::move(sender), 0, host_last),
                 [out](std::exception_ptr e, base::Result<int> r) {
                   if (e) std::rethrow_exception(e);
                   *out = std::move(r);
                 });
  return out;
}

}  // namespace

TEST(Outbox, StrictPriorityAtEveryPick) {
  asio::io_context io;
  auto [out, inbox] = outbox<HostMsg>();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(out.try_send(Lane::Files, chunk(i)));
  EXPECT_FALSE(out.try_send(Lane::Files, chunk(99)));  // lane 2 holds 4
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.try_send(Lane::Video, video(i)));
  EXPECT_FALSE(out.try_send(Lane::Video, video(99)));  // lane 1 holds 3
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(out.try_send(Lane::Control, chat(i)));
  EXPECT_FALSE(out.try_send(Lane::Control, chat(99)));  // lane 0 holds 64

  FakeSender sender;
  // While the first chunk is written, a chat and a frame arrive: both go before the next chunk.
  auto producer = std::make_shared<Outbox<HostMsg>>(out.clone());
  sender.on_write = [weak = std::weak_ptr(producer), done = false](const HostMsg& m) mutable {
    auto o = weak.lock();
    if (done || m != chunk(0) || !o) return;
    done = true;
    o->try_send(Lane::Files, chunk(4));
    o->try_send(Lane::Video, video(10));
    o->try_send(Lane::Control, chat(100));
  };
  auto result = spawn_writer(io, std::move(inbox), sender);
  io.poll();
  {
    auto drop = std::move(out);  // the test's own holder goes; the producer's clone remains
  }
  io.poll();
  EXPECT_FALSE(*result);  // the producer still holds the lanes
  producer.reset();
  io.run();
  ASSERT_TRUE(*result && **result);

  std::vector<HostMsg> expect;
  for (int i = 0; i < 64; ++i) expect.push_back(chat(i));
  for (int i = 0; i < 3; ++i) expect.push_back(video(i));
  expect.push_back(chunk(0));
  expect.push_back(chat(100));
  expect.push_back(video(10));
  for (int i = 1; i < 5; ++i) expect.push_back(chunk(i));
  EXPECT_EQ(*sender.written, expect);
  EXPECT_EQ(***result, static_cast<int>(expect.size()));
}

TEST(Outbox, WaitingProducersLoseNothingAndKeepTheirOrder) {
  asio::io_context io;
  auto [out, inbox] = outbox<HostMsg>();
  FakeSender sender;
  auto result = spawn_writer(io, std::move(inbox), sender);
  auto produce = [](Outbox<HostMsg> o, Lane lane, std::function<HostMsg(int)> make, int n) -> base::Task<void> {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(co_await o.send(lane, make(i)));
  };
  asio::co_spawn(io, produce(out.clone(), Lane::Files, chunk, 50), asio::detached);
  asio::co_spawn(io, produce(out.clone(), Lane::Video, video, 50), asio::detached);
  asio::co_spawn(io, produce(out.clone(), Lane::Control, chat, 200), asio::detached);
  { auto drop = std::move(out); }
  io.run();
  ASSERT_TRUE(*result && **result);
  ASSERT_EQ(sender.written->size(), 300u);
  int next_chat = 0, next_video = 0, next_chunk = 0;
  for (const auto& m : *sender.written) {
    if (m.is<HostMsg::Chat>()) {
      EXPECT_EQ(m, chat(next_chat++));
    } else if (m.is<HostMsg::Video>()) {
      EXPECT_EQ(m, video(next_video++));
    } else {
      EXPECT_EQ(m, chunk(next_chunk++));
    }
  }
}

TEST(Outbox, NothingIsWrittenAfterTheFinalMessage) {
  asio::io_context io;
  auto [out, inbox] = outbox<HostMsg>();
  for (int i = 0; i < 4; ++i) out.try_send(Lane::Files, chunk(i));
  out.try_send(Lane::Control, chat(1));
  out.try_send(Lane::Control, HostMsg::Rejected{proto::RejectReason::NoAnswer});
  out.try_send(Lane::Control, chat(2));
  FakeSender sender;
  auto result = spawn_writer(io, std::move(inbox), sender);
  io.run();  // returns although the outbox is still held
  ASSERT_TRUE(*result && **result);
  EXPECT_EQ(***result, 2);
  EXPECT_EQ(*sender.written, (std::vector<HostMsg>{chat(1), HostMsg::Rejected{proto::RejectReason::NoAnswer}}));
  // The lanes went with the writer.
  EXPECT_FALSE(out.try_send(Lane::Control, chat(3)));
  EXPECT_FALSE(out.try_send(Lane::Files, chunk(9)));
}

TEST(Outbox, LanesAreDrainedWhenEveryHolderIsGone) {
  asio::io_context io;
  auto [out, inbox] = outbox<HostMsg>();
  FakeSender sender;
  auto result = spawn_writer(io, std::move(inbox), sender);
  io.poll();  // the writer waits on empty lanes
  EXPECT_FALSE(*result);
  out.try_send(Lane::Files, chunk(1));
  out.try_send(Lane::Video, video(1));
  out.try_send(Lane::Control, chat(1));
  { auto drop = std::move(out); }
  io.run();
  ASSERT_TRUE(*result && **result);
  // All three arrived before the writer woke, so they leave by priority.
  EXPECT_EQ(*sender.written, (std::vector<HostMsg>{chat(1), video(1), chunk(1)}));
  EXPECT_EQ(***result, 3);
}

TEST(Outbox, WriterErrorEndsItAndWakesWaitingSenders) {
  asio::io_context io;
  auto [out, inbox] = outbox<HostMsg>();
  out.try_send(Lane::Control, chat(1));
  out.try_send(Lane::Control, chat(2));
  for (int i = 0; i < 3; ++i) out.try_send(Lane::Video, video(i));
  std::optional<bool> waiting_result;
  {
    auto holder = out.clone();  // the waiting send keeps the lane without its sender object
    asio::co_spawn(io, holder.send(Lane::Video, video(3)), [&](std::exception_ptr, bool ok) { waiting_result = ok; });
  }
  FakeSender sender;
  sender.fail_at = 1;
  auto result = spawn_writer(io, std::move(inbox), sender);
  io.run();
  ASSERT_TRUE(*result);
  ASSERT_FALSE(**result);
  EXPECT_EQ((*result)->error().message(), "stream reset");
  EXPECT_EQ(*sender.written, std::vector<HostMsg>{chat(1)});
  ASSERT_TRUE(waiting_result);
  EXPECT_FALSE(*waiting_result);
  EXPECT_FALSE(out.try_send(Lane::Control, chat(3)));
}

namespace {

// Session tasks whose frames hold both ends of the outbox, so that nothing outside can end
// their waits. `alive` lives in the frame and tells whether the frame was freed.
base::Task<void> writer_holding_its_senders([[maybe_unused]] std::shared_ptr<int> alive) {
  auto [out, inbox] = outbox<HostMsg>();
  co_await inbox.next();
}
base::Task<void> sender_on_a_full_lane([[maybe_unused]] std::shared_ptr<int> alive) {
  auto [out, inbox] = outbox<HostMsg>();
  for (int i = 0; i < 3; ++i) out.try_send(Lane::Video, video(i));
  co_await out.send(Lane::Video, video(3));
}
base::Task<void> forwarder_holding_its_spill([[maybe_unused]] std::shared_ptr<int> alive) {
  auto [out, inbox] = outbox<HostMsg>();
  auto [spill, forward] = Spill<HostMsg>::make(out.lane(Lane::Control));
  co_await std::move(forward);
}

}  // namespace

TEST(Outbox, WaitingTasksGoWithTheirIoContext) {
  for (auto task : {writer_holding_its_senders, sender_on_a_full_lane, forwarder_holding_its_spill}) {
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> seen = alive;
    {
      asio::io_context io;
      asio::co_spawn(io, task(std::move(alive)), asio::detached);
      io.poll();
      EXPECT_FALSE(seen.expired());
    }
    EXPECT_TRUE(seen.expired());
  }
}

// --- Spill ------------------------------------------------------------------------------------

namespace {
ViewerMsg vchat(int i) { return ViewerMsg::Chat{std::to_string(i)}; }
ViewerMsg move_to(float x) { return ViewerMsg::Input{InputEvent::PointerMove{x, 0.5f}}; }
ViewerMsg key(bool down) { return ViewerMsg::Input{InputEvent::Key{"a", down}}; }
void send(Spill<ViewerMsg>& s, ViewerMsg m) {
  bool keep = proto::session::keep_when_congested(m);
  s.send(std::move(m), keep);
}
}  // namespace

TEST(Spill, KeepsKeysAndDropsMovesWhenTheLaneIsFull) {
  asio::io_context io;
  auto [out, inbox] = outbox<ViewerMsg>();
  auto [spill, forwarder] = Spill<ViewerMsg>::make(out.lane(Lane::Control));
  bool forwarder_done = false;
  asio::co_spawn(io, std::move(forwarder), [&](std::exception_ptr) { forwarder_done = true; });

  for (int i = 0; i < 64; ++i) send(spill, vchat(i));  // fills lane 0 through the spill
  send(spill, move_to(0.1f));                          // dropped
  send(spill, key(true));                              // waits in the overflow
  EXPECT_EQ(spill.pending(), 1u);
  ASSERT_TRUE(inbox.try_next());  // room again in lane 0 ...
  send(spill, move_to(0.2f));     // ... but a key press still waits: dropped
  send(spill, key(false));        // kept, behind the first
  EXPECT_EQ(spill.pending(), 2u);

  std::vector<ViewerMsg> got;
  for (int rounds = 0; rounds < 1000 && (spill.pending() > 0 || got.size() < 65); ++rounds) {
    io.poll();
    while (auto m = inbox.try_next()) got.push_back(*m);
  }
  std::vector<ViewerMsg> expect;
  for (int i = 1; i < 64; ++i) expect.push_back(vchat(i));
  expect.push_back(key(true));
  expect.push_back(key(false));
  EXPECT_EQ(got, expect);
  EXPECT_EQ(spill.pending(), 0u);

  send(spill, move_to(0.3f));  // nothing waits any more: it goes through
  EXPECT_EQ(inbox.try_next(), std::optional<ViewerMsg>(move_to(0.3f)));

  // The forwarder ends once every spill copy is gone.
  auto copy = spill;
  { auto drop = std::move(spill); }
  io.poll();
  EXPECT_FALSE(forwarder_done);
  { auto drop = std::move(copy); }
  io.run();
  EXPECT_TRUE(forwarder_done);
}

TEST(Spill, ClosedLaneDropsEverything) {
  asio::io_context io;
  auto [out, inbox] = outbox<ViewerMsg>();
  auto [spill, forwarder] = Spill<ViewerMsg>::make(out.lane(Lane::Control));
  for (int i = 0; i < 64; ++i) send(spill, vchat(i));
  send(spill, key(true));
  EXPECT_EQ(spill.pending(), 1u);
  bool forwarder_done = false;
  asio::co_spawn(io, std::move(forwarder), [&](std::exception_ptr) { forwarder_done = true; });
  { auto drop = std::move(inbox); }  // the writer is gone: lane 0 closes
  io.run();
  EXPECT_TRUE(forwarder_done);
  send(spill, key(false));  // the overflow is closed: dropped without harm
  send(spill, move_to(0.5f));
  EXPECT_EQ(spill.pending(), 1u);
}

// --- The real sealed stream -------------------------------------------------------------------

TEST(Outbox, WritesSealedFramesThatTheReceiverOpens) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  std::array<std::uint8_t, 32> raw;
  raw.fill(9);
  proto::secure::Key key{std::span<const std::uint8_t, 32>(raw)};

  auto [out, inbox] = outbox<ViewerMsg>();
  out.try_send(Lane::Files, ViewerMsg::File{proto::FileMsg::Chunk{1, {1, 2, 3}}});
  out.try_send(Lane::Control, ViewerMsg::Stream{{1080, 30, 8000}});
  out.try_send(Lane::Control, ViewerMsg::Bye{});
  out.try_send(Lane::Control, vchat(1));  // after the final message: never written

  std::optional<bool> returned;
  auto last = [](const ViewerMsg& m) { return proto::session::is_final(m); };
  asio::co_spawn(
      io,
      [&, inbox = std::move(inbox)]() mutable -> base::Task<void> {
        auto r = co_await run_writer(std::move(inbox), proto::secure::SecureSender(key, 1), std::move(a), last);
        returned = r.has_value();
        if (r) r->close();  // the receiver then sees the end after the written frames
      },
      asio::detached);
  std::vector<ViewerMsg> got;
  asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        proto::secure::SecureReceiver receiver(key, 1);
        for (;;) {
          auto plain = co_await receiver.recv(b);
          if (!plain) co_return;
          auto m = ViewerMsg::decode(*plain);
          EXPECT_TRUE(m);
          got.push_back(*m);
        }
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(returned && *returned);
  EXPECT_EQ(got, (std::vector<ViewerMsg>{ViewerMsg::Stream{{1080, 30, 8000}}, ViewerMsg::Bye{}}));
}
