#include "core/host/admission/prompt.hpp"

#include <atomic>
#include <exception>

#include "base/log.hpp"
#include "base/task_group.hpp"
#include "core/trust/pins.hpp"

namespace core::host {

using namespace asio::experimental::awaitable_operators;

using proto::HostMsg;
using proto::ViewerMsg;

// Each function below waits for several things at once in one way only: helper tasks put what
// they receive on one queue, and only the function itself takes from it. A value is therefore
// never received by a wait that lost a race and then dropped.

namespace {

base::Task<void> send_control(HostOutbox& out, HostMsg m) {
  // A closed outbox means the connection is going; the line is dropped with it.
  (void)co_await out.send(outbox::Lane::Control, std::move(m));
}

// --- the answer wait ------------------------------------------------------------------------

struct GotAnswer {
  std::optional<Answer> answer;
};
struct StillDeciding {};
struct Deadline {};
using WaitEvent = std::variant<GotAnswer, StillDeciding, Deadline>;

struct Waiting {
  base::Channel<WaitEvent> events;
  base::Clock::Mono deadline;
};

base::Task<void> take_answer(Waiting& w, base::Oneshot<Answer>::Receiver& answer) {
  auto a = co_await answer.recv();  // nothing: the sender went without answering
  w.events.try_send(GotAnswer{std::move(a)});
}

base::Task<void> take_signals(Waiting& w, base::Channel<std::monostate>& signals) {
  // A closed signal channel is simply no longer waited on.
  // (No co_await in a loop condition: GCC 12 loses the frame's references there.)
  for (;;) {
    auto s = co_await signals.recv();
    if (!s) break;
    w.events.try_send(StillDeciding{});
  }
}

base::Task<void> keep_deadline(Waiting& w, base::Clock& clock) {
  for (;;) {
    const auto d = w.deadline;
    co_await clock.sleep_until(d);
    if (clock.now() >= w.deadline) break;  // else it moved while this slept
  }
  w.events.try_send(Deadline{});
}

base::Task<std::optional<Answer>> decide(Waiting& w, std::shared_ptr<std::atomic<bool>>& waiting, HostOutbox& out,
                                         base::Clock& clock) {
  for (;;) {
    auto ev = co_await w.events.recv();
    if (!ev) co_return std::nullopt;
    if (auto* a = std::get_if<GotAnswer>(&*ev)) co_return std::move(a->answer);
    if (std::holds_alternative<Deadline>(*ev)) co_return std::nullopt;
    w.deadline = clock.now() + kStillDecidingWait;
    if (waiting->load()) {
      HostMsg m{HostMsg::StillDeciding{static_cast<std::uint32_t>(kStillDecidingWait.count())}};
      co_await send_control(out, std::move(m));
    }
  }
}

// --- the chat while waiting -----------------------------------------------------------------

struct Done {
  std::optional<Answer> answer;
};
struct Frame {
  base::Result<proto::codec::Bytes> bytes;
};
struct Line {
  std::string text;
};
using ChatEvent = std::variant<Done, Frame, Line>;

base::Task<void> finish_wait(base::Channel<ChatEvent>& events, base::Task<std::optional<Answer>> wait) {
  auto a = co_await std::move(wait);
  events.try_send(Done{std::move(a)});
}

base::Task<void> read_frames(base::Channel<ChatEvent>& events, FrameSource& frames) {
  for (;;) {
    auto f = co_await frames();
    const bool failed = !f;
    events.try_send(Frame{std::move(f)});
    if (failed) break;
  }
}

base::Task<void> read_lines(base::Channel<ChatEvent>& events, base::Channel<std::string>& chat) {
  // A closed chat channel is no longer waited on.
  for (;;) {
    auto l = co_await chat.recv();
    if (!l) break;
    events.try_send(Line{std::move(*l)});
  }
}

// The local user's line: straight to a viewer that has chatted, else held.
// (Arguments of awaited calls are named values here: GCC 12 mishandles temporaries that live
// across a co_await.)
base::Task<void> local_line(std::string line, PreChat& pre, HostOutbox& out) {
  if (!pre.open) {
    pre.hold(std::move(line));
    co_return;
  }
  HostMsg m{HostMsg::Chat{std::move(line)}};
  co_await send_control(out, std::move(m));
}

base::Task<void> send_held(PreChat& pre, HostOutbox& out) {
  auto held = pre.take_held();
  for (auto& l : held) {
    HostMsg m{HostMsg::Chat{std::move(l)}};
    co_await send_control(out, std::move(m));
  }
}

base::Task<std::optional<Answer>> converse(base::Channel<ChatEvent>& events, PreChat& pre, HostOutbox& out,
                                           EventSender& app, base::Clock& clock) {
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev) co_return std::nullopt;
    if (auto* d = std::get_if<Done>(&*ev)) co_return std::move(d->answer);
    if (std::holds_alternative<Line>(*ev)) {
      auto text = std::move(std::get<Line>(*ev).text);
      co_await local_line(std::move(text), pre, out);
      continue;
    }
    auto& f = std::get<Frame>(*ev).bytes;
    if (!f) co_return std::nullopt;  // the viewer's stream failed: no answer
    auto m = ViewerMsg::decode(*f);
    if (!m) continue;
    if (m->is<ViewerMsg::Waiting>()) {
      pre.waiting->store(true);
      continue;
    }
    auto* chat = m->get_if<ViewerMsg::Chat>();
    if (!chat) continue;
    auto line = pre.viewer(chat->text, clock.now());
    if (!line) continue;
    app.try_send(HostEvent::Chat{std::move(*line)});
    pre.open = true;
    co_await send_held(pre, out);
  }
}

// --- the request ------------------------------------------------------------------------------

// The answer, or nothing once the viewer's connection closes. The chat gives up on this wait
// when the viewer's stream fails first (a leaving viewer's stream and connection end together):
// both sides are then cancelled, which `||` reports as multiple exceptions, and the abandoned
// wait ends as no answer.
base::Task<std::optional<Answer>> answer_or_closed(base::Task<std::optional<Answer>> answer,
                                                   std::function<base::Task<void>()> closed) {
  auto either = std::move(answer) || closed();
  std::exception_ptr failed;
  try {
    auto r = co_await std::move(either);
    if (r.index() == 1) co_return std::nullopt;  // the viewer went: no answer
    co_return std::get<0>(std::move(r));
  } catch (const asio::multiple_exceptions& both) {
    failed = both.first_exception();
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) std::rethrow_exception(failed);
  co_return std::nullopt;
}

std::atomic<std::uint64_t> next_guard{1};

}  // namespace

base::Task<std::optional<Answer>> await_answer(base::Oneshot<Answer>::Receiver answer,
                                               base::Channel<std::monostate> signals,
                                               std::shared_ptr<std::atomic<bool>> waiting, HostOutbox out,
                                               base::Clock& clock) {
  Waiting w{base::Channel<WaitEvent>(), clock.now() + kAnswerWait};
  base::TaskGroup helpers(co_await asio::this_coro::executor);
  helpers.spawn(take_answer(w, answer), "answer wait");
  helpers.spawn(take_signals(w, signals), "still-deciding signals");
  helpers.spawn(keep_deadline(w, clock), "answer deadline");
  co_return co_await base::helped_by(helpers, decide(w, waiting, out, clock));
}

base::Task<std::optional<Answer>> chat_while_waiting(base::Task<std::optional<Answer>> wait, FrameSource frames,
                                                     base::Channel<std::string> chat, PreChat& pre, HostOutbox out,
                                                     EventSender events, base::Clock& clock) {
  base::Channel<ChatEvent> queue;
  base::TaskGroup helpers(co_await asio::this_coro::executor);
  helpers.spawn(finish_wait(queue, std::move(wait)), "answer wait");
  helpers.spawn(read_frames(queue, frames), "waiting viewer's frames");
  helpers.spawn(read_lines(queue, chat), "local chat lines");
  auto r = co_await base::helped_by(helpers, converse(queue, pre, out, events, clock));
  // A line the local user typed as the wait ended is kept like any other.
  for (;;) {
    auto ev = queue.try_recv();
    if (!ev) break;
    if (!std::holds_alternative<Line>(*ev)) continue;
    auto text = std::move(std::get<Line>(*ev).text);
    co_await local_line(std::move(text), pre, out);
  }
  co_return r;
}

base::Task<PromptOutcome> ask(std::shared_ptr<Shared> shared, Asker asker, std::function<base::Task<void>()> closed,
                              FrameSource frames, HostOutbox out, base::Channel<std::string> chat, PreChat& pre) {
  auto& clock = shared->wiring.clock();
  const auto id = shared->next_request.fetch_add(1);
  auto answer_slot = base::Oneshot<Answer>::make();
  shared->requests.lock()->insert_or_assign(id, std::move(answer_slot.first));
  // Both ways back are in place before the request is shown: a "still deciding" that comes at
  // once must reach this wait.
  base::Channel<std::monostate> signals;
  shared->deciding_senders.lock()->insert_or_assign(id, signals);
  shared->send(HostEvent::Request{asker.name, pins::fingerprint(asker.key), id, asker.viewer_id});
  auto waiting = pre.waiting;

  auto early = std::exchange(pre.early, {});
  for (auto& line : early) shared->send(HostEvent::Chat{std::move(line)});
  if (!early.empty()) {
    pre.open = true;
    co_await send_held(pre, out);
  }

  auto wait = answer_or_closed(await_answer(std::move(answer_slot.second), signals, waiting, out, clock), std::move(closed));
  auto answer = co_await chat_while_waiting(std::move(wait), std::move(frames), std::move(chat), pre, out,
                                            shared->events, clock);

  shared->requests.lock()->erase(id);
  shared->deciding_senders.lock()->erase(id);
  signals.close();  // a late still-deciding signal finds no one
  shared->send(HostEvent::RequestClosed{id});
  if (!answer) co_return PromptOutcome{PromptOutcome::NoAnswer{}};
  if (!*answer) co_return PromptOutcome{PromptOutcome::Refused{}};
  co_return PromptOutcome{PromptOutcome::Accepted{**answer}};
}

base::Task<base::Result<proto::AccessTicket>> read_ticket(FrameSource frames, PreChat& pre, base::Clock& clock) {
  for (;;) {
    auto f = co_await frames();
    if (!f) co_return base::fail(std::move(f).error());
    auto m = ViewerMsg::decode(*f);
    if (!m) continue;
    if (auto* t = m->get_if<ViewerMsg::AccessTicket>()) co_return std::move(t->ticket);
    if (auto* c = m->get_if<ViewerMsg::Chat>()) {
      if (auto line = pre.viewer(c->text, clock.now())) pre.early.push_back(std::move(*line));
      continue;
    }
    if (m->is<ViewerMsg::Waiting>()) pre.waiting->store(true);
  }
}

ChatOpen ChatOpen::open(base::Guarded<std::optional<ChatSlot>>& slot, base::Channel<std::string> lines) {
  const auto guard = next_guard.fetch_add(1);
  *slot.lock() = ChatSlot{guard, lines};  // an earlier admission's line is dropped from the box
  return ChatOpen(&slot, guard, std::move(lines));
}

ChatOpen::ChatOpen(ChatOpen&& o) noexcept
    : slot_(o.slot_), guard_(std::exchange(o.guard_, 0)), lines_(o.lines_) {}

ChatOpen::~ChatOpen() {
  if (guard_ == 0) return;
  {
    // Also through a broken lock: only this guard's own entry is taken out.
    auto s = slot_->lock_anyway();
    if (*s && (*s)->guard == guard_) s->reset();  // another admission's box is left alone
  }
  lines_.close();  // no sender of this admission's lines remains
}

}  // namespace core::host
