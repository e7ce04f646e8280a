// The connection prompt on virtual time: the answer wait and its extensions, the chat with the
// viewer meanwhile (a scripted secure stream), the chat box guard, and the ticket read.
#include "core/host/admission/prompt.hpp"

#include <gtest/gtest.h>

#include "core/host/handle.hpp"
#include "core/host/tests/host_fixture.hpp"
#include "testing/log_capture.hpp"

using namespace std::chrono_literals;
using core::host::Answer;
using core::host::HostEvent;
using proto::HostMsg;
using proto::ViewerMsg;
namespace outbox = core::outbox;

namespace {

// The viewer's side of the secure stream, scripted: each pushed message is one opened frame;
// closing the script fails the next read.
struct Script {
  base::Channel<base::Result<proto::codec::Bytes>> frames;

  void say(const ViewerMsg& m) { frames.try_send(proto::codec::encode(m)); }
  void chat(std::string text) { say(ViewerMsg{ViewerMsg::Chat{std::move(text)}}); }
  void garbage() { frames.try_send(proto::codec::Bytes{0xff, 0xff, 0xff}); }
  void fail() { frames.try_send(base::fail("stream reset")); }

  static base::Task<base::Result<proto::codec::Bytes>> next(base::Channel<base::Result<proto::codec::Bytes>> ch) {
    auto f = co_await ch.recv();
    if (!f) co_return base::fail("end of stream");
    co_return std::move(*f);
  }
  core::host::FrameSource source() {
    return [ch = frames] { return next(ch); };
  }
};

// What the viewer got through the outbox, as chat lines and still-deciding notices.
std::vector<std::string> sent(outbox::Inbox<HostMsg>& inbox) {
  std::vector<std::string> out;
  while (auto m = inbox.try_next()) {
    if (auto* c = m->get_if<HostMsg::Chat>()) out.push_back(c->text);
    else if (auto* s = m->get_if<HostMsg::StillDeciding>()) out.push_back("still deciding " + std::to_string(s->secs));
    else out.push_back("other");
  }
  return out;
}

struct Wait {
  base::VirtualClock clock;
  asio::io_context io;
  base::Clock::Mono start = clock.now();
  std::optional<std::optional<Answer>> result;
  std::optional<base::Clock::Mono> ended;

  template <typename T>
  void run(base::Task<T> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      result = std::move(r);
      ended = clock.now();
    });
    host_test::settle(io);
  }
  // Seconds since the start at which the wait ended.
  [[nodiscard]] long ended_at() const {
    return ended ? std::chrono::duration_cast<std::chrono::seconds>(*ended - start).count() : -1;
  }
  void advance_to(std::chrono::seconds t) {
    host_test::drive(io, clock, [] { return false; }, start + t - clock.now());
    clock.advance(start + t - clock.now());
    host_test::settle(io);
  }
};

// Completes when the viewer's connection (the sender) goes.
base::Task<void> closes(std::shared_ptr<base::Oneshot<char>::Receiver> rx) { co_await rx->recv(); }

}  // namespace

TEST(AwaitAnswer, EndsAfterThirtySecondsOr120AfterTheLatestStillDeciding) {
  struct Case {
    const char* what;
    std::vector<int> signals_at;
    long ends_at;
  };
  const Case cases[] = {{"no answer", {}, 30}, {"one signal", {25}, 145}, {"two signals", {25, 100}, 220}};
  for (const auto& c : cases) {
    Wait w;
    auto [tx, rx] = base::Oneshot<Answer>::make();
    base::Channel<std::monostate> signals;
    auto [out, inbox] = outbox::outbox<HostMsg>();
    w.run(core::host::await_answer(std::move(rx), signals, std::make_shared<std::atomic<bool>>(false), out, w.clock));
    for (int at : c.signals_at) {
      w.advance_to(std::chrono::seconds(at));
      ASSERT_FALSE(w.result) << c.what;
      signals.try_send({});
      host_test::settle(w.io);
    }
    host_test::drive(w.io, w.clock, [&] { return w.result.has_value(); });
    ASSERT_TRUE(w.result) << c.what;
    EXPECT_FALSE(*w.result) << c.what;  // no answer
    EXPECT_EQ(w.ended_at(), c.ends_at) << c.what;
    EXPECT_TRUE(sent(inbox).empty()) << c.what;  // the viewer never said it waits
  }
}

TEST(AwaitAnswer, GivesTheAnswerAsItCameAndTellsAWaitingViewer) {
  Wait w;
  auto [tx, rx] = base::Oneshot<Answer>::make();
  base::Channel<std::monostate> signals;
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto [out, inbox] = outbox::outbox<HostMsg>();
  w.run(core::host::await_answer(std::move(rx), signals, waiting, out, w.clock));
  signals.try_send({});  // before Waiting: nothing to the viewer
  host_test::settle(w.io);
  waiting->store(true);
  signals.try_send({});
  host_test::settle(w.io);
  EXPECT_EQ(sent(inbox), std::vector<std::string>{"still deciding 120"});
  tx.send(std::nullopt);  // refused
  host_test::settle(w.io);
  ASSERT_TRUE(w.result && *w.result);
  EXPECT_FALSE(**w.result);
  EXPECT_EQ(w.ended_at(), 0);

  Wait gone;  // the application dropped the answer's sender: no answer
  {
    auto [tx2, rx2] = base::Oneshot<Answer>::make();
    gone.run(core::host::await_answer(std::move(rx2), base::Channel<std::monostate>(),
                                      std::make_shared<std::atomic<bool>>(false), out, gone.clock));
  }
  host_test::settle(gone.io);
  ASSERT_TRUE(gone.result);
  EXPECT_FALSE(*gone.result);
}

namespace {

struct Chat : ::testing::Test {
  Wait w;
  Script viewer;
  base::Channel<std::string> local;  // the local user's lines
  core::host::PreChat pre;
  std::pair<core::host::HostOutbox, outbox::Inbox<HostMsg>> box = outbox::outbox<HostMsg>();
  core::host::EventSender app;
  std::optional<base::Oneshot<std::optional<Answer>>::Sender> answer_tx;
  std::optional<base::Oneshot<std::optional<Answer>>::Receiver> answer_rx;

  Chat() {
    auto [tx, rx] = base::Oneshot<std::optional<Answer>>::make();
    answer_tx.emplace(std::move(tx));
    answer_rx.emplace(std::move(rx));
  }

  // The answer wait stands for await_answer: it ends when the test answers.
  static base::Task<std::optional<Answer>> answered(base::Oneshot<std::optional<Answer>>::Receiver rx) {
    auto a = co_await rx.recv();
    co_return a ? *a : std::nullopt;
  }
  void start() {
    w.run(core::host::chat_while_waiting(answered(std::move(*answer_rx)), viewer.source(), local, pre, box.first, app,
                                         w.clock));
  }
  std::vector<std::string> app_lines() {
    std::vector<std::string> out;
    for (auto& e : host_test::drain(app))
      if (auto* c = e.get_if<HostEvent::Chat>()) out.push_back(c->text);
    return out;
  }
};

}  // namespace

TEST_F(Chat, HeldLinesGoOutInOrderWhenTheViewerFirstChats) {
  start();
  for (int i = 1; i <= 21; ++i) local.try_send("host " + std::to_string(i));
  host_test::settle(w.io);
  EXPECT_TRUE(sent(box.second).empty());  // held until the viewer chats
  viewer.garbage();                       // skipped
  viewer.say(ViewerMsg{ViewerMsg::Waiting{}});
  viewer.chat("  hi there  ");
  host_test::settle(w.io);
  local.try_send("later");
  host_test::settle(w.io);
  std::vector<std::string> want;
  for (int i = 1; i <= 20; ++i) want.push_back("host " + std::to_string(i));  // the 21st was dropped
  want.push_back("later");
  EXPECT_EQ(sent(box.second), want);
  EXPECT_EQ(app_lines(), std::vector<std::string>{"hi there"});
  EXPECT_TRUE(pre.waiting->load());
  answer_tx->send(Answer(proto::Permissions{}));
  host_test::settle(w.io);
  ASSERT_TRUE(w.result && *w.result && **w.result);
}

TEST_F(Chat, AFailingStreamEndsTheWaitWithNoAnswer) {
  start();
  local.try_send("kept for later");
  viewer.chat("one");
  viewer.chat("too soon");  // less than a second after the first: ignored
  viewer.fail();
  host_test::settle(w.io);
  ASSERT_TRUE(w.result);
  EXPECT_FALSE(*w.result);
  EXPECT_EQ(app_lines(), std::vector<std::string>{"one"});
}

TEST_F(Chat, LinesOfAViewerThatNeverChatsStayHeld) {
  start();
  local.try_send("a");
  local.try_send("b");
  host_test::settle(w.io);
  answer_tx->send(std::nullopt);
  host_test::settle(w.io);
  ASSERT_TRUE(w.result);
  EXPECT_TRUE(sent(box.second).empty());
  EXPECT_EQ(pre.take_held(), (std::vector<std::string>{"a", "b"}));
}

TEST(ChatOpen, ALaterAdmissionTakesTheBoxOverAndKeepsIt) {
  base::Guarded<std::optional<core::host::ChatSlot>> slot("chat");
  base::Channel<std::string> first_lines, second_lines;
  auto send = [&](std::string line) {
    auto s = slot.lock();
    if (*s) (*s)->lines.try_send(std::move(line));
  };
  std::optional<core::host::ChatOpen> first(core::host::ChatOpen::open(slot, first_lines));
  send("to first");
  std::optional<core::host::ChatOpen> second(core::host::ChatOpen::open(slot, second_lines));
  send("to second");
  first.reset();  // the earlier guard leaves the later one in place
  EXPECT_TRUE(first_lines.closed());
  send("still second");
  EXPECT_EQ(first_lines.try_recv(), "to first");
  EXPECT_EQ(first_lines.try_recv(), std::nullopt);
  EXPECT_EQ(second_lines.try_recv(), "to second");
  EXPECT_EQ(second_lines.try_recv(), "still second");
  second.reset();
  EXPECT_FALSE(*slot.lock());
  EXPECT_TRUE(second_lines.closed());
}

TEST(ReadTicket, CollectsEarlyLinesUntilTheTicket) {
  Wait w;
  Script viewer;
  core::host::PreChat pre;
  std::optional<base::Result<proto::AccessTicket>> got;
  asio::co_spawn(w.io, core::host::read_ticket(viewer.source(), pre, w.clock),
                 [&](std::exception_ptr e, base::Result<proto::AccessTicket> r) {
                   if (e) std::rethrow_exception(e);
                   got = std::move(r);
                 });
  viewer.chat("hello");
  viewer.garbage();
  viewer.say(ViewerMsg{ViewerMsg::Waiting{}});
  host_test::settle(w.io);
  w.clock.advance(1s);
  viewer.chat("anyone?");
  proto::AccessTicket ticket;
  ticket.org = 77;
  viewer.say(ViewerMsg{ViewerMsg::AccessTicket{ticket}});
  host_test::settle(w.io);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->org, 77u);
  EXPECT_EQ(pre.early, (std::vector<std::string>{"hello", "anyone?"}));
  EXPECT_TRUE(pre.waiting->load());

  core::host::PreChat pre2;  // a stream that fails gives its error
  Script broken;
  got.reset();
  asio::co_spawn(w.io, core::host::read_ticket(broken.source(), pre2, w.clock),
                 [&](std::exception_ptr, base::Result<proto::AccessTicket> r) { got = std::move(r); });
  broken.fail();
  host_test::settle(w.io);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "stream reset");
}

TEST(Ask, RaisesTheRequestAndClosesItWithTheOutcome) {
  Wait w;
  core::host::EventSender events;
  auto shared = host_test::make_shared_state(w.clock, events);
  core::host::HostHandle handle(shared, base::Watch<bool>(false));
  Script viewer;
  core::host::PreChat pre;
  pre.early = {"early line"};
  pre.hold("held line");
  auto [out, inbox] = outbox::outbox<HostMsg>();
  base::Channel<std::string> local;
  auto [conn_tx, conn_rx] = base::Oneshot<char>::make();
  auto closed = [rx = std::make_shared<base::Oneshot<char>::Receiver>(std::move(conn_rx))] { return closes(rx); };
  core::host::Asker asker{proto::SigningKey::generate().public_key(), "Ada", 555};
  std::optional<core::host::PromptOutcome> outcome;
  asio::co_spawn(w.io, core::host::ask(shared, asker, closed, viewer.source(), out, local, pre),
                 [&](std::exception_ptr e, core::host::PromptOutcome o) {
                   if (e) std::rethrow_exception(e);
                   outcome = o;
                 });
  host_test::settle(w.io);
  auto events_now = host_test::drain(events);
  ASSERT_EQ(events_now.size(), 2u);
  auto* req = events_now[0].get_if<HostEvent::Request>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "Ada");
  EXPECT_EQ(req->request_id, 1u);
  EXPECT_EQ(req->viewer_id, 555u);
  EXPECT_EQ(req->fingerprint, core::pins::fingerprint(asker.key));
  ASSERT_TRUE(events_now[1].is<HostEvent::Chat>());  // the early line, then the held one to the viewer
  EXPECT_EQ(sent(inbox), std::vector<std::string>{"held line"});
  EXPECT_TRUE(handle.still_deciding(1));

  proto::Permissions p;
  p.download = true;
  handle.answer(1, p);
  host_test::settle(w.io);
  ASSERT_TRUE(outcome);
  auto* acc = std::get_if<core::host::PromptOutcome::Accepted>(&outcome->value);
  ASSERT_TRUE(acc);
  EXPECT_TRUE(acc->permissions.download);
  auto closing = host_test::drain(events);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].get_if<HostEvent::RequestClosed>()->request_id, 1u);
  EXPECT_FALSE(handle.still_deciding(1));
  EXPECT_TRUE(shared->requests.lock()->empty());

  // A viewer whose connection closes ends its request with no answer.
  outcome.reset();
  core::host::PreChat pre2;
  asio::co_spawn(w.io, core::host::ask(shared, asker, closed, viewer.source(), out, local, pre2),
                 [&](std::exception_ptr, core::host::PromptOutcome o) { outcome = o; });
  host_test::settle(w.io);
  { auto gone = std::move(conn_tx); }
  host_test::settle(w.io);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<core::host::PromptOutcome::NoAnswer>(outcome->value));
}

TEST(Ask, AViewerLeavingDuringThePromptIsNoAnswerAndNoError) {
  // Leaving fails the viewer's stream and closes its connection; either may be seen first.
  struct Case {
    const char* what;
    bool stream_first;
    bool apart;  // the second is seen only after the first has been dealt with
  };
  const Case cases[] = {{"stream, then connection", true, true},
                        {"connection, then stream", false, true},
                        {"both at once", true, false}};
  for (const auto& c : cases) {
    LogCapture log;
    spdlog::default_logger()->set_pattern("%l %v");
    Wait w;
    core::host::EventSender events;
    auto shared = host_test::make_shared_state(w.clock, events);
    Script viewer;
    core::host::PreChat pre;
    auto [out, inbox] = outbox::outbox<HostMsg>();
    auto [conn_tx, conn_rx] = base::Oneshot<char>::make();
    auto closed = [rx = std::make_shared<base::Oneshot<char>::Receiver>(std::move(conn_rx))] { return closes(rx); };
    core::host::Asker asker{proto::SigningKey::generate().public_key(), "Ada", 555};
    std::optional<core::host::PromptOutcome> outcome;
    asio::co_spawn(w.io, core::host::ask(shared, asker, closed, viewer.source(), out, base::Channel<std::string>(), pre),
                   [&](std::exception_ptr e, core::host::PromptOutcome o) {
                     if (e) std::rethrow_exception(e);
                     outcome = o;
                   });
    host_test::settle(w.io);
    std::optional<base::Oneshot<char>::Sender> connection(std::move(conn_tx));
    const auto leave = [&](bool stream) {
      if (stream) viewer.fail();
      else connection.reset();
      if (c.apart) host_test::settle(w.io);
    };
    leave(c.stream_first);
    leave(!c.stream_first);
    host_test::settle(w.io);
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_TRUE(std::holds_alternative<core::host::PromptOutcome::NoAnswer>(outcome->value)) << c.what;
    EXPECT_TRUE(shared->requests.lock()->empty()) << c.what;
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("error")) << c.what << ": " << line;
  }
}
