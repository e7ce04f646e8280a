#include "core/host/session/dispatch.hpp"

#include <mutex>
#include <random>
#include <span>
#include <tuple>

#include "base/log.hpp"
#include "core/services/desktop/text_focus.hpp"

namespace core::host {

bool permitted(Need need, const proto::Permissions& p) {
  switch (need) {
    case Need::None:
    case Need::Own:
      return true;
    case Need::Control:
      return p.control;
    case Need::Download:
      return p.download;
    case Need::Upload:
      return p.upload;
    case Need::Microphone:
      return p.microphone;
    case Need::ControlAndUpload:
      return p.control && p.upload;
  }
  return false;
}

namespace {

// The session stream's reading side as the secure receiver reads it. The stream's own error is
// kept, so that the loop ends with it rather than with a bare code.
class ReadSide {
public:
  explicit ReadSide(quic::Stream& s) : s_(&s) {}

  template <typename Buffer, typename Token>
  base::Task<std::tuple<boost::system::error_code, std::size_t>> async_read_some(const Buffer& b, Token&&) {
    auto n = co_await s_->read_some(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
    if (!n) {
      error = std::move(n).error();
      co_return std::tuple(boost::system::error_code(asio::error::connection_aborted), std::size_t{0});
    }
    if (*n == 0) co_return std::tuple(boost::system::error_code(asio::error::eof), std::size_t{0});
    co_return std::tuple(boost::system::error_code{}, *n);
  }

  std::optional<base::Error> error;

private:
  quic::Stream* s_;
};

base::Task<Step> drop(SessionState&, proto::ViewerMsg) { co_return std::nullopt; }

base::Task<Step> bye(SessionState&, proto::ViewerMsg) { co_return std::string("viewer_left"); }

// Counted, then queued for the injector without waiting for it to be carried out.
base::Task<Step> input(SessionState& s, proto::ViewerMsg msg) {
  ++s.summary.input_events;
  if (auto* m = msg.get_if<proto::ViewerMsg::Input>(); m && s.injector) s.injector->send(std::move(m->event));
  co_return std::nullopt;
}

// Starts the text-focus watcher on lane 0 unless one runs already; it reports on its own.
base::Task<Step> watch_text_focus(SessionState& s, proto::ViewerMsg) {
  text_focus::on_watch(s.text_focus_stop, s.permissions.control, s.out.lane(outbox::Lane::Control));
  co_return std::nullopt;
}

base::Task<base::Result<proto::codec::Bytes>> read_frame(quic::Stream* stream,
                                                         proto::secure::SecureReceiver* receiver) {
  ReadSide reader(*stream);
  auto r = co_await receiver->recv(reader);
  if (!r && reader.error) co_return base::fail(std::move(*reader.error));
  co_return r;
}

}  // namespace

Handler dropping() { return drop; }

Handlers default_handlers() {
  Handlers h;
  h.on.fill(dropping());
  h.refused.fill(dropping());
  h.handle<proto::ViewerMsg::Bye>(bye);
  h.handle<proto::ViewerMsg::Input>(input);
  h.handle<proto::ViewerMsg::WatchTextFocus>(watch_text_focus);
  return h;
}

base::Task<Step> dispatch(SessionState& s, const Handlers& h, proto::ViewerMsg msg) {
  const auto tag = msg.index();
  const auto& rule = kRules[tag];
  if (permitted(rule.need, s.permissions)) co_return co_await h.on[tag](s, std::move(msg));
  if (rule.answers) co_return co_await h.refused[tag](s, std::move(msg));
  co_return std::nullopt;
}

namespace {

// A frame read that runs on as a task of `reads` while the loop takes follow ticks; the frame
// waits here until the loop takes it. The loop drops it only once the frame was read, or when
// the loop itself ends: the read then ends with the group.
class FrameAhead {
public:
  FrameAhead(base::TaskGroup& reads, const Frames& frames) : state_(std::make_shared<State>()) {
    seen_ = state_->done.version();
    reads.spawn(read(state_, frames), "session frame read");
  }
  FrameAhead(const FrameAhead&) = delete;
  FrameAhead& operator=(const FrameAhead&) = delete;

  // The frame, once it has been read.
  std::optional<base::Result<proto::codec::Bytes>> take() {
    std::lock_guard l(state_->m);
    return std::exchange(state_->frame, std::nullopt);
  }
  // Completes once the frame has been read.
  base::Task<void> read_done() { (void)co_await state_->done.changed(seen_); }

private:
  struct State {
    std::mutex m;
    std::optional<base::Result<proto::codec::Bytes>> frame;
    base::Watch<int> done{0};
  };
  static base::Task<void> read(std::shared_ptr<State> state, Frames frames) {
    auto frame = co_await frames();
    {
      std::lock_guard l(state->m);
      state->frame = std::move(frame);
    }
    state->done.set(1);
  }

  std::shared_ptr<State> state_;
  std::uint64_t seen_ = 0;
};

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

base::Task<base::Result<std::string>> message_loop(SessionState& s, const Handlers& h, Frames frames,
                                                   base::TaskGroup& reads) {
  using base::operator||;
  auto& clock = s.clock ? *s.clock : base::Clock::real();
  // The follow tick: due at once the first time it is wanted; a late tick is taken once.
  auto next_tick = clock.now();
  std::optional<FrameAhead> ahead;
  for (;;) {
    std::optional<base::Result<proto::codec::Bytes>> frame;
    const bool ticking = h.follow.wanted && h.follow.step && h.follow.wanted(s);
    if (ticking) {
      // When both are ready, either may go first, so that neither starves.
      if (clock.now() < next_tick || !coin()) {
        if (!ahead) ahead.emplace(reads, frames);
        frame = ahead->take();
        if (!frame) {
          const auto due = next_tick;
          (void)co_await (ahead->read_done() || clock.sleep_until(due));
          frame = ahead->take();
        }
      }
      if (!frame) {
        if (clock.now() >= next_tick) {
          co_await h.follow.step(s);
          next_tick = clock.now() + kFollowTick;
        }
        continue;
      }
      ahead.reset();
    } else if (ahead) {
      frame = ahead->take();
      if (!frame) {
        co_await ahead->read_done();
        frame = ahead->take();
      }
      ahead.reset();
      if (!frame) continue;
    } else {
      frame.emplace(co_await frames());
    }
    if (!*frame) co_return base::fail(std::move(*frame).error());
    auto msg = proto::ViewerMsg::decode(**frame);
    if (!msg) {
      base::log::debug("[host] skipped an unknown message");
      continue;
    }
    if (auto end = co_await dispatch(s, h, std::move(*msg))) co_return std::move(*end);
  }
}

Frames stream_frames(quic::Stream& stream, proto::secure::SecureReceiver& receiver) {
  return [stream = &stream, receiver = &receiver] { return read_frame(stream, receiver); };
}

}  // namespace core::host
