// The page feed: large binary answers of the program's own page (the session's video records)
// carried into the web process over a private socket pair instead of the page scheme, whose
// answers WebKit reads in small chunks on the main loop.
//
// The web process extension (extension.cpp, loaded from `extension_dir()`) asks the window for
// a feed when the program's page starts in its main frame; the window makes a socket pair, keeps
// one end (a Feed) and hands the other over with its reply. Each record is one message on the
// socket: a head of four u32 LE (`magic`, the answer's number, the length, 0) with a sealed
// memory file holding the bytes; the extension copies them into an ArrayBuffer of the page and
// hands it to the page's bridge, and the call's scheme answer names the number only. A page without a feed gets its answers as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct _WebKitUserMessage;

namespace app::page_feed {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t magic = 0x31464c54;  // "TLF1"
inline constexpr std::size_t head_size = 16;
// Larger records are refused by both ends.
inline constexpr std::uint32_t max_record = 64u << 20;
// The name of the message by which the extension asks for its feed.
inline constexpr const char* ask_message = "tl-page-feed";
// The name of the message by which the extension tells the program of a record it dropped or a
// feed it ended, for the program's log: "(su)", the note's code and the record's number or length.
inline constexpr const char* note_message = "tl-page-feed-note";

struct Note {
  std::string_view code;
  std::string_view text;
  bool numbered;  // the text is followed by the number
};
inline constexpr Note notes[] = {
    {"refused", "the page refused a record:", true},
    {"wrong_head", "a record with a wrong head: the feed ends", false},
    {"too_large", "a record too large for the page, dropped:", true},
    {"not_taken", "a record the page could not take, dropped:", true},
};

// The log text of a note; none for a code not in `notes`.
[[nodiscard]] inline std::optional<std::string> note_text(std::string_view code, std::uint32_t value) {
  for (const auto& n : notes)
    if (n.code == code) return std::string(n.text) + (n.numbered ? " " + std::to_string(value) : std::string());
  return std::nullopt;
}

// Logs a note message from the extension of a page of window `window`; false for another message.
[[nodiscard]] bool log_note(std::string_view window, _WebKitUserMessage* message);

// The content type of a scheme answer whose bytes went through the feed; its body is the
// answer's number in decimal.
inline constexpr const char* answer_type = "application/x-tessaline-feed";

// The folder holding the extension: the installed one, or the build's for a program run from
// the build tree; empty when neither has it.
[[nodiscard]] std::filesystem::path extension_dir();

// The program's end of one page's feed. Main thread only.
class Feed {
public:
  // What `send` reports, with the record's number: none once the bytes are all in the socket,
  // or the bytes handed back when the feed broke before (the caller answers the other way then).
  // It may be called before `send` returns.
  using Done = std::function<void(std::uint32_t id, std::optional<Bytes> unsent)>;

  // A new feed and the web process's end of it (the caller hands it over and closes it).
  [[nodiscard]] static base::Result<std::pair<std::shared_ptr<Feed>, int>> open();
  explicit Feed(int fd) : fd_(fd) {}
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Queues one record. Records go out in order.
  void send(Bytes bytes, Done done);
  [[nodiscard]] bool alive() const { return fd_ >= 0; }
  // Breaks the feed: what waits is handed back.
  void close();

private:
  struct Out {
    std::uint32_t id;
    unsigned char head[head_size];
    Bytes bytes;
    Done done;
  };
  static int writable(int fd, unsigned condition, void* self);
  // Writes what it can; false when the feed broke.
  bool write_some();
  void watch();

  int fd_;
  std::uint32_t next_id_ = 1;
  std::deque<Out> queue_;
  unsigned source_ = 0;
};

}  // namespace app::page_feed
