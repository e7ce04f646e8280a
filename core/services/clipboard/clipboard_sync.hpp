// Keeps the clipboards of host and viewer in step during a session; the same type serves both
// ends. A watcher polls the local board every 500 ms and hands each new content, as a Change,
// to the session's callback; contents from the peer are put through the synchroniser, which
// remembers their fingerprint so the watcher does not send them back. Copied files are never
// sent: the session decides what to do with a Change::Files.
//
// Board reads and writes, PNG work and file scans run on the blocking pool; the fingerprint
// lock is an asynchronous one held across one poll or one put. A watcher, put or file read that
// is cancelled returns at once, without waiting for board work under way (the system board may
// be waiting on an X server that does not answer): that work ends on its own and what it read
// is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/asio.hpp"
#include "base/clock.hpp"
#include "core/services/clipboard/clipboard.hpp"
#include "core/services/clipboard/clipboard_png.hpp"
#include "proto/session_records.hpp"

namespace core::clipboard {

inline constexpr std::size_t max_text_bytes = 1'048'576;
inline constexpr std::size_t max_html_bytes = 524'288;

namespace change {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Html {
  std::string html;
  std::string text;  // may be empty
  bool operator==(const Html&) const = default;
};
struct Image {
  std::vector<std::uint8_t> png;  // at most 8 MiB
  bool operator==(const Image&) const = default;
};
struct Files {
  Paths paths;  // empty: files are no longer on the clipboard
  bool operator==(const Files&) const = default;
};
}  // namespace change
// What the watcher hands to its callback.
struct Change : std::variant<change::Text, change::Html, change::Image, change::Files> {
  using variant::variant;
  using Text = change::Text;
  using Html = change::Html;
  using Image = change::Image;
  using Files = change::Files;
};

class ClipboardSync {
public:
  // Called with one change at a time; yields false to end the watcher.
  using OnChange = std::function<base::Task<bool>(Change)>;

  // On the system board, the real clock and the shared runtime's blocking pool, polling every
  // 500 ms.
  ClipboardSync();
  // `blocking` runs the board's work; empty means the shared runtime's blocking pool.
  explicit ClipboardSync(std::shared_ptr<Board> board, base::Clock& clock = base::Clock::real(),
                         asio::any_io_executor blocking = {},
                         std::chrono::milliseconds interval = std::chrono::milliseconds(500));

  // A second handle on the same board and fingerprint.
  [[nodiscard]] ClipboardSync clone() const { return *this; }

  // Polls until `on_change` yields false. `send_initial` says whether what the clipboard holds
  // at start is delivered (the viewer's side) or only taken as seen (the host's side).
  base::Task<> watch(bool send_initial, OnChange on_change);

  // Received contents: dropped silently when out of bounds.
  base::Task<> apply(std::string text);
  base::Task<> apply_item(proto::ClipItem item);
  // False at once for an empty list.
  base::Task<bool> apply_files(Paths paths);
  // Puts one content and remembers the fingerprint the board now reads back; false when the
  // board refused it (the fingerprint stays).
  base::Task<bool> put(Content content);
  // The files copied on the local clipboard (an empty scan when none can be read).
  base::Task<FileScan> local_files();

  // What the clones share: the fingerprint of what was last read or put, behind its lock.
  struct Shared;

private:
  std::shared_ptr<Board> board_;
  std::shared_ptr<Shared> shared_;
  base::Clock* clock_;
  asio::any_io_executor blocking_;
  std::chrono::milliseconds interval_;
};

// The change the watcher delivers for a content, if any (pictures are encoded on `blocking`).
base::Task<std::optional<Change>> to_change(Content content, asio::any_io_executor blocking = {});

// Sends a change other than files as the session's messages: `text_msg(std::string)` makes the
// plain-text message and `item_msg(proto::ClipItem)` the rich one. False as soon as a send
// finds the queue closed.
template <typename Queue, typename TextMsg, typename ItemMsg>
base::Task<bool> send_change(Change change, Queue& queue, TextMsg text_msg, ItemMsg item_msg) {
  if (auto* t = std::get_if<change::Text>(&change)) {
    auto msg = text_msg(std::move(t->text));
    const bool sent = co_await queue.send(std::move(msg));
    co_return sent;
  }
  if (auto* h = std::get_if<change::Html>(&change)) {
    if (!h->text.empty() && h->text.size() <= max_text_bytes) {
      auto msg = text_msg(h->text);
      const bool sent = co_await queue.send(std::move(msg));
      if (!sent) co_return false;
    }
    auto msg = item_msg(proto::ClipItem(proto::ClipItem::Html{std::move(h->html), std::move(h->text)}));
    const bool sent = co_await queue.send(std::move(msg));
    co_return sent;
  }
  if (auto* i = std::get_if<change::Image>(&change)) {
    auto msg = item_msg(proto::ClipItem(proto::ClipItem::Image{std::move(i->png)}));
    const bool sent = co_await queue.send(std::move(msg));
    co_return sent;
  }
  co_return true;
}

}  // namespace core::clipboard
