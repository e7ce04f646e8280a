#include "core/services/clipboard/clipboard_sync.hpp"

#include <boost/system/system_error.hpp>

#include "base/blocking.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"

namespace core::clipboard {

// The fingerprint of what was last read or put, behind an asynchronous lock: a channel with
// room for one token, taken by a send and given back by a receive (waiters in arrival order).
struct ClipboardSync::Shared {
  base::Channel<bool> lock{1};
  std::optional<std::uint64_t> last;
};

namespace {

// Holds the lock of one Shared until dropped; a moved-from holder holds nothing.
class Held {
public:
  explicit Held(std::shared_ptr<ClipboardSync::Shared> s) : s_(std::move(s)) {}
  Held(Held&& o) noexcept : s_(std::move(o.s_)) {}
  Held& operator=(Held&&) = delete;
  ~Held() { release(); }
  void release() {
    if (auto s = std::exchange(s_, nullptr)) (void)s->lock.try_recv();
  }
  ClipboardSync::Shared* operator->() const { return s_.get(); }

private:
  std::shared_ptr<ClipboardSync::Shared> s_;
};

base::Task<Held> take(std::shared_ptr<ClipboardSync::Shared> s) {
  auto send = s->lock.send(true);
  (void)co_await std::move(send);
  co_return Held(std::move(s));
}

// Runs board work on the blocking pool for a caller that may give up on it. The system board
// waits on the X server without a bound, so a caller that is cancelled (the session's end)
// returns at once instead of waiting for the work: the job keeps what it touches (captured by
// value or shared_ptr), hands its result over a one-shot channel, and a result nobody waits for
// any more is dropped. Nothing when the work threw (logged as "`what` failed: ...").
template <typename F>
base::Task<std::optional<std::invoke_result_t<F&>>> board_work(asio::any_io_executor pool, F f, const char* what) {
  auto got = base::start_blocking(std::move(pool), std::move(f), what);
  auto receiving = got.recv();
  auto r = co_await std::move(receiving);
  co_return r;
}

}  // namespace

ClipboardSync::ClipboardSync() : ClipboardSync(std::make_shared<System>()) {}

ClipboardSync::ClipboardSync(std::shared_ptr<Board> board, base::Clock& clock, asio::any_io_executor blocking,
                             std::chrono::milliseconds interval)
    : board_(std::move(board)),
      shared_(std::make_shared<Shared>()),
      clock_(&clock),
      blocking_(std::move(blocking)),
      interval_(interval) {}

base::Task<std::optional<Change>> to_change(Content content, asio::any_io_executor blocking_ex) {
  if (auto* t = std::get_if<Text>(&content)) {
    if (t->text.empty() || t->text.size() > max_text_bytes) co_return std::nullopt;
    co_return change::Text{std::move(t->text)};
  }
  if (auto* h = std::get_if<Html>(&content)) {
    if (h->html.size() <= max_html_bytes) co_return change::Html{std::move(h->html), std::move(h->text)};
    if (h->text.empty() || h->text.size() > max_text_bytes) co_return std::nullopt;
    co_return change::Text{std::move(h->text)};
  }
  if (auto* i = std::get_if<Image>(&content)) {
    auto picture = std::make_shared<Rgba>(std::move(i->rgba));
    auto encode = [picture] { return encode_png(*picture); };
    auto work = base::try_blocking(std::move(blocking_ex), std::move(encode), "clipboard picture encode");
    auto png = co_await std::move(work);
    if (!png || !*png) {
      base::log::debug("[clipboard] picture too large to send");
      co_return std::nullopt;
    }
    co_return change::Image{std::move(**png)};
  }
  if (auto* f = std::get_if<Files>(&content)) co_return change::Files{std::move(f->paths)};
  co_return std::nullopt;
}

base::Task<> ClipboardSync::watch(bool send_initial, OnChange on_change) {
  auto board = board_;
  auto ask = [board] { return board->change_count(); };
  auto asking = board_work(blocking_, std::move(ask), "clipboard change count");
  auto count = co_await std::move(asking);
  const std::string counter = count && *count ? fmt::format("Some({})", **count) : std::string("None");
  base::log::info("[clipboard] watching (change counter {})", counter);

  Poller poller;
  std::uint64_t ticks = 0;
  bool first = true;
  bool files = false;
  auto next = clock_->now();
  for (;;) {
    // The first tick fires at once; ticks missed while a poll or a callback ran fire at once,
    // one after another.
    if (clock_->now() < next) co_await clock_->sleep_until(next);
    next += interval_;
    const bool force = ++ticks % 4 == 0;

    auto taking = take(shared_);
    Held held = co_await std::move(taking);
    auto poll = [poller, board, force]() mutable {
      Read r = poller.poll(*board, force);
      return std::pair<Poller, Read>{poller, std::move(r)};
    };
    auto polling = board_work(blocking_, std::move(poll), "clipboard poll");
    auto polled = co_await std::move(polling);
    if (!polled) {
      // The poller went with the failed task: the next tick reads in full.
      poller = Poller{};
      continue;
    }
    poller = polled->first;
    auto* changed = std::get_if<Changed>(&polled->second);
    if (!changed) continue;
    const bool send = !held->last || *held->last != changed->fingerprint;
    held->last = changed->fingerprint;
    held.release();
    Content content = std::move(changed->content);

    const bool is_files = std::holds_alternative<Files>(content);
    const bool files_stopped = files && !is_files;
    files = is_files;
    if (first) {
      first = false;
      if (!send_initial) continue;
    }
    if (files_stopped) {
      auto call = on_change(Change(change::Files{}));
      const bool go_on = co_await std::move(call);
      if (!go_on) co_return;
    }
    if (!send) continue;
    auto converting = to_change(std::move(content), blocking_);
    auto converted = co_await std::move(converting);
    if (!converted) continue;
    auto call = on_change(std::move(*converted));
    const bool go_on = co_await std::move(call);
    if (!go_on) co_return;
  }
}

base::Task<bool> ClipboardSync::put(Content content) {
  auto board = board_;
  auto taking = take(shared_);
  Held held = co_await std::move(taking);
  auto item = std::make_shared<const Content>(std::move(content));
  auto set = [board, item]() -> std::optional<std::uint64_t> {
    if (!board->set(*item)) return std::nullopt;
    // What the clipboard now gives back is what the watcher will read.
    Poller fresh;
    const Read back = fresh.poll(*board, true);
    if (const auto* c = std::get_if<Changed>(&back)) return c->fingerprint;
    return Content::fingerprint(*item);
  };
  auto setting = board_work(blocking_, std::move(set), "clipboard write");
  auto fp = co_await std::move(setting);
  if (!fp || !*fp) co_return false;
  held->last = **fp;
  co_return true;
}

base::Task<> ClipboardSync::apply(std::string text) {
  if (text.empty() || text.size() > max_text_bytes) co_return;
  auto putting = put(Text{std::move(text)});
  (void)co_await std::move(putting);
}

base::Task<> ClipboardSync::apply_item(proto::ClipItem item) {
  if (auto* h = item.get_if<proto::ClipItem::Html>()) {
    if (h->html.empty() || h->html.size() > max_html_bytes || h->text.size() > max_text_bytes) co_return;
    auto putting = put(Html{std::move(h->html), std::move(h->text)});
    (void)co_await std::move(putting);
    co_return;
  }
  if (auto* i = item.get_if<proto::ClipItem::Image>()) {
    if (i->png.size() > max_png_bytes) co_return;
    auto png = std::make_shared<std::vector<std::uint8_t>>(std::move(i->png));
    auto decode = [png] { return decode_png(*png); };
    auto decoding = base::try_blocking(blocking_, std::move(decode), "clipboard picture decode");
    auto rgba = co_await std::move(decoding);
    if (!rgba || !*rgba) {
      base::log::debug("[clipboard] unreadable picture dropped");
      co_return;
    }
    auto putting = put(Image{std::move(**rgba)});
    (void)co_await std::move(putting);
  }
}

base::Task<bool> ClipboardSync::apply_files(Paths paths) {
  if (paths.empty()) co_return false;
  auto putting = put(Files{std::move(paths)});
  const bool put_ok = co_await std::move(putting);
  co_return put_ok;
}

base::Task<FileScan> ClipboardSync::local_files() {
  auto board = board_;
  auto read = [board] {
    Paths paths;
    if (auto formats = board->open()) {
      auto got = formats->files();
      if (auto* p = std::get_if<Paths>(&got)) paths = std::move(*p);
    }
    return scan_files(paths);
  };
  auto reading = board_work(blocking_, std::move(read), "clipboard file read");
  auto scan = co_await std::move(reading);
  if (!scan) co_return FileScan{};
  co_return std::move(*scan);
}

}  // namespace core::clipboard
