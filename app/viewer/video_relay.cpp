#include "app/viewer/video_relay.hpp"

#include <algorithm>
#include <limits>
#include <random>
#include <utility>

#include <boost/asio/experimental/parallel_group.hpp>

#include "app/program/app_state.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"

namespace app {

namespace {

using core::viewer::event::VideoFrame;

std::uint64_t road_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Subtracts `n` from `count`, stopping at 0; the value before.
std::uint64_t road_take(std::atomic<std::uint64_t>& count, std::uint64_t n) {
  std::uint64_t seen = count.load();
  while (!count.compare_exchange_weak(seen, seen > n ? seen - n : 0)) {
  }
  return seen;
}

void road_put_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

base::Task<> relay_frames(AppState* state, core::viewer::EventSender in, core::viewer::EventSender out,
                          std::shared_ptr<std::atomic<std::uint64_t>> backlog, std::shared_ptr<VideoFlight> flight) {
  bool dropping = false;
  for (;;) {
    auto next = in.recv();
    auto event = co_await std::move(next);
    if (!event) break;
    auto* frame = std::get_if<VideoFrame>(&*event);
    if (frame == nullptr) {
      if (!out.try_send(std::move(*event))) break;
      continue;
    }
    const std::uint64_t len = frame->data.size();
    (void)road_take(*backlog, len);
    if (out.closed()) break;
    const std::uint64_t frames = flight->frames_in_flight.load();
    const std::uint64_t bytes = flight->bytes_in_flight.load();
    if (frames >= relay_max_frames || (frames != 0 && road_saturating_add(bytes, len) > relay_max_bytes)) {
      dropping = true;
      continue;
    }
    if (dropping && !frame->key) {
      ask_keyframe(*state, *flight);
      continue;
    }
    dropping = false;
    flight->frames_in_flight.fetch_add(1);
    flight->bytes_in_flight.fetch_add(len);
    if (!out.try_send(std::move(*event))) {
      (void)road_take(flight->frames_in_flight, 1);
      (void)road_take(flight->bytes_in_flight, len);
      break;
    }
  }
  out.close();
}

// How one branch of a pull's wait ended; `none` for a branch that lost the race.
enum class PullEnd { none, records, stale, ended, idle };
struct PullOutcome {
  PullEnd end = PullEnd::none;
  std::vector<PullRecord> records;
};

// The branches of a pull's wait: the first to claim the answer gives it.
struct PullClaim {
  std::atomic<bool> taken{false};
  bool take() { return !taken.exchange(true); }
};

PullOutcome pull_claimed(PullClaim& claim, PullEnd end) { return claim.take() ? PullOutcome{end, {}} : PullOutcome{}; }

base::Task<PullOutcome> pull_until_newer(std::shared_ptr<base::Watch<std::uint64_t>> latest, std::uint64_t seq,
                                         std::shared_ptr<PullClaim> claim) {
  auto [value, version] = latest->get();
  while (value <= seq) {
    auto next = latest->changed(version);
    auto got = co_await std::move(next);
    if (!got) co_return PullOutcome{};
    std::tie(value, version) = *got;
  }
  co_return pull_claimed(*claim, PullEnd::stale);
}

base::Task<PullOutcome> pull_until_end(base::Watch<char> end, std::shared_ptr<PullClaim> claim) {
  auto version = end.version();
  for (;;) {
    auto next = end.changed(version);
    auto got = co_await std::move(next);
    if (!got) break;
    version = got->second;
  }
  co_return pull_claimed(*claim, PullEnd::ended);
}

base::Task<PullOutcome> pull_until_idle(base::Clock* clock, std::shared_ptr<PullClaim> claim) {
  auto wait = clock->sleep(pull_idle);
  co_await std::move(wait);
  co_return pull_claimed(*claim, PullEnd::idle);
}

base::Task<PullOutcome> pull_records(std::shared_ptr<PullQueue> queue, std::shared_ptr<base::Watch<std::uint64_t>> latest,
                                     std::uint64_t seq, std::shared_ptr<PullClaim> claim) {
  auto take = queue->lock.lock();
  auto hold = co_await std::move(take);
  std::vector<PullRecord> got(std::make_move_iterator(queue->pending.begin()),
                              std::make_move_iterator(queue->pending.end()));
  queue->pending.clear();
  if (got.empty()) {
    auto next = queue->records.recv();
    auto first = co_await std::move(next);
    if (!first) co_return pull_claimed(*claim, PullEnd::ended);
    got.push_back(std::move(*first));
  }
  while (auto more = queue->records.try_recv()) got.push_back(std::move(*more));
  const bool newer = latest->value() > seq;
  if (!newer && claim->take()) co_return PullOutcome{PullEnd::records, std::move(got)};
  // Handed back, in order, to the pull that answers next.
  for (auto it = got.rbegin(); it != got.rend(); ++it) queue->pending.push_front(std::move(*it));
  co_return newer ? pull_claimed(*claim, PullEnd::stale) : PullOutcome{};
}

std::vector<std::uint8_t> pull_answer(const std::vector<PullRecord>& records) {
  std::size_t size = 0;
  for (const auto& r : records) size += 4 + r.bytes.size();
  std::vector<std::uint8_t> out(size);
  std::uint8_t* at = out.data();
  for (const auto& r : records) {
    road_put_le32(at, static_cast<std::uint32_t>(r.bytes.size()));
    at = std::copy(r.bytes.begin(), r.bytes.end(), at + 4);
  }
  return out;
}

}  // namespace

bool KeyAsk::due() {
  const auto now = clock_->now();
  std::uint64_t ms = 0;
  if (now > start_) ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
  const std::uint64_t stamp = road_saturating_add(ms, 1);
  std::uint64_t last = last_ms_.load();
  if (last != 0 && (stamp > last ? stamp - last : 0) < static_cast<std::uint64_t>(key_ask_spacing.count())) return false;
  return last_ms_.compare_exchange_strong(last, stamp);
}

void ask_keyframe(AppState& state, VideoFlight& flight) {
  if (state.connect_attempt.load() != flight.session) return;
  if (!flight.key_ask.due()) return;
  auto viewer = state.viewer.lock();
  if (*viewer) (*viewer)->send(proto::ViewerMsg{proto::ViewerMsg::RequestKeyframe{}});
}

VideoRoad open_video_road(AppState& state, boost::asio::any_io_executor ex, std::uint64_t session, std::uint32_t token) {
  VideoRoad road;
  road.video_backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
  road.flight = std::make_shared<VideoFlight>(session, *state.clock);
  std::optional<base::Channel<PullRecord>> feed;
  std::shared_ptr<std::atomic<std::uint64_t>> waiting;
  {
    auto out = state.video_out.lock();
    if (*out && (*out)->session == session && (*out)->token == token) {
      feed = std::exchange((*out)->feed, std::nullopt);
      waiting = (*out)->waiting_bytes;
    }
  }
  if (!waiting) waiting = std::make_shared<std::atomic<std::uint64_t>>(0);
  road.pump = std::make_shared<PumpVideo>(road.flight, std::move(feed), std::move(waiting));
  (void)state.viewer_tasks.spawn(
      ex, relay_frames(&state, road.session_events, road.pump_events, road.video_backlog, road.flight),
      "viewer frame relay");
  return road;
}

void pump_video_frame(AppState& state, PumpVideo& pump, VideoFrame frame) {
  VideoFlight& flight = *pump.flight;
  const std::uint64_t len = frame.data.size();
  const std::uint64_t in_flight = road_take(flight.frames_in_flight, 1);
  (void)road_take(flight.bytes_in_flight, len);

  const std::uint64_t record_len = len + PullRecord::head_size;
  const std::uint64_t waiting = pump.waiting_bytes->load();
  const bool full = pump.feed && pump.feed->size() >= pull_max_records;
  if (full || (waiting != 0 && road_saturating_add(waiting, record_len) > pull_max_bytes)) {
    if (!pump.dropping) {
      base::log::warn("[viewer] webview behind: pull queue full ({} bytes waiting), frames dropped up to a keyframe",
                      waiting);
    }
    pump.dropping = true;
    ask_keyframe(state, flight);
    return;
  }
  if (frame.key) {
    pump.dropping = false;
  } else if (pump.dropping) {
    ask_keyframe(state, flight);
    return;
  } else if (in_flight > pump_max_in_flight) {
    pump.dropping = true;
    ask_keyframe(state, flight);
    return;
  }

  ++pump.seq;
  PullRecord record;
  record.bytes.resize(record_len);
  record.bytes[0] = frame.key ? 1 : 0;
  road_put_le32(record.bytes.data() + 1, frame.stamp);
  road_put_le32(record.bytes.data() + 5, pump.seq);
  std::copy(frame.data.begin(), frame.data.end(), record.bytes.begin() + PullRecord::head_size);
  pump.waiting_bytes->fetch_add(record_len);
  if (!pump.feed || !pump.feed->try_send(std::move(record))) (void)road_take(*pump.waiting_bytes, record_len);
}

base::Task<base::Result<std::vector<std::uint8_t>>> pull_video_frames(AppState& state, std::uint32_t token,
                                                                      std::uint64_t seq) {
  std::shared_ptr<PullQueue> queue;
  std::shared_ptr<std::atomic<std::uint64_t>> waiting;
  std::shared_ptr<base::Watch<std::uint64_t>> latest;
  std::optional<base::Watch<char>> end;
  {
    auto out = state.video_out.lock();
    if (!*out || (*out)->token != token) co_return base::fail("ended");
    queue = (*out)->queue;
    waiting = (*out)->waiting_bytes;
    latest = (*out)->latest_pull;
    end.emplace((*out)->end.watcher());
  }
  bool stale = false;
  latest->modify([&](std::uint64_t& v) {
    if (seq <= v) {
      stale = true;
    } else {
      v = seq;
    }
  });
  if (stale) co_return base::fail("stale");

  // The four ways the wait ends, started in a random order: of several ready at once, any one
  // may answer.
  const auto ex = co_await asio::this_coro::executor;
  auto claim = std::make_shared<PullClaim>();
  using Op = decltype(asio::co_spawn(ex, std::declval<base::Task<PullOutcome>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(4);
  ops.push_back(asio::co_spawn(ex, pull_until_newer(latest, seq, claim), asio::deferred));
  ops.push_back(asio::co_spawn(ex, pull_until_end(*end, claim), asio::deferred));
  ops.push_back(asio::co_spawn(ex, pull_records(queue, latest, seq, claim), asio::deferred));
  ops.push_back(asio::co_spawn(ex, pull_until_idle(state.clock, claim), asio::deferred));
  {
    thread_local std::minstd_rand shuffle_rng{std::random_device{}()};
    std::shuffle(ops.begin(), ops.end(), shuffle_rng);
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, errors, outcomes] = co_await std::move(wait);
  (void)order;
  (void)errors;
  PullOutcome outcome;
  for (auto& o : outcomes) {
    if (o.end != PullEnd::none) outcome = std::move(o);
  }
  switch (outcome.end) {
    case PullEnd::records: break;
    case PullEnd::stale: co_return base::fail("stale");
    case PullEnd::idle: co_return base::fail("idle");
    case PullEnd::none:
    case PullEnd::ended: co_return base::fail("ended");
  }
  std::uint64_t total = 0;
  for (const auto& r : outcome.records) total += r.bytes.size();
  (void)road_take(*waiting, total);
  co_return pull_answer(outcome.records);
}

void apply_hold(AppState& state) {
  auto viewer = state.viewer.lock();
  if (*viewer) (*viewer)->cells()->held.store(state.viewer_hold.load());
}

}  // namespace app
