// The page's video output of the current viewer session (`AppState::video_out`) and the pull
// queue behind it: the event pump puts pull records in, the page's `viewer_video_pull` takes
// them out. At most one video output exists; dropping it ends every pull waiting on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/channel.hpp"

namespace app {

// One video frame as queued for the page: keyframe flag (1 byte), capture stamp (u32 LE),
// record sequence (u32 LE), then the frame's data.
struct PullRecord {
  static constexpr std::size_t head_size = 9;
  std::vector<std::uint8_t> bytes;
};

// A mutex that a task waits for without blocking its thread. Taking it is cancellable; the
// holder's `Hold` gives it back when it goes.
class AsyncLock {
public:
  AsyncLock() { (void)token_.try_send(Token{}); }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  class Hold {
  public:
    Hold() = default;
    explicit Hold(base::Channel<char> token) : token_(std::move(token)) {}
    Hold(Hold&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (token_) (void)token_->try_send(Token{});
    }

  private:
    std::optional<base::Channel<char>> token_;
  };

  // Completes holding the lock; throws operation_aborted when cancelled while waiting.
  base::Task<Hold> lock() {
    auto next = token_.recv();
    auto got = co_await std::move(next);
    (void)got;
    co_return Hold(token_);
  }

private:
  using Token = char;
  base::Channel<char> token_{1};
};

// Waiting in the pull queue: a second of pictures at 60 a second, so the frames that arrive while
// a large keyframe is on its way to the page (hundreds of ms through the page scheme) wait
// behind it instead of being dropped.
inline constexpr std::size_t pull_max_records = 64;

// Where pulls take their records. `pending` and reading `records` belong to whoever holds
// `lock`; `records` is closed when the last share of the queue goes, so that the pump's puts
// fail once no page can take them.
struct PullQueue {
  PullQueue() = default;
  explicit PullQueue(base::Channel<PullRecord> r) : records(std::move(r)) {}
  PullQueue(const PullQueue&) = delete;
  PullQueue& operator=(const PullQueue&) = delete;
  ~PullQueue() { records.close(); }

  AsyncLock lock;
  // Records a pull took and handed back because a newer pull had arrived meanwhile.
  std::deque<PullRecord> pending;
  // From the event pump, in order.
  base::Channel<PullRecord> records{pull_max_records};
};

// A signal that nothing ever sends: its holder going away closes it, which wakes every watcher.
class EndSignal {
public:
  EndSignal() : watch_(std::in_place) {}
  EndSignal(EndSignal&& o) noexcept : watch_(std::exchange(o.watch_, std::nullopt)) {}
  EndSignal& operator=(EndSignal&& o) noexcept {
    if (this != &o) {
      if (watch_) watch_->close();
      watch_ = std::exchange(o.watch_, std::nullopt);
    }
    return *this;
  }
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;
  ~EndSignal() {
    if (watch_) watch_->close();
  }
  // A receiver: its `changed` completes with nothing once the signal has gone.
  [[nodiscard]] base::Watch<char> watcher() const { return *watch_; }

private:
  std::optional<base::Watch<char>> watch_;
};

// The page's video output of the running viewer session.
struct VideoOut {
  // The token that the page chose and passed to `viewer_connect`.
  std::uint32_t token = 0;
  // The number of the session that made it.
  std::uint64_t session = 0;
  std::shared_ptr<PullQueue> queue = std::make_shared<PullQueue>();
  // The length of the records queued and not yet answered; shared with the session's pump.
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Goes with this video output, ending every waiting pull.
  EndSignal end;
  // The highest pull sequence number seen; only grows.
  std::shared_ptr<base::Watch<std::uint64_t>> latest_pull = std::make_shared<base::Watch<std::uint64_t>>(0);
  // The pull queue's sending end, until the session's video road hands it to the pump.
  std::optional<base::Channel<PullRecord>> feed = queue->records;

  VideoOut(std::uint32_t t, std::uint64_t s) : token(t), session(s) {}
};

}  // namespace app
