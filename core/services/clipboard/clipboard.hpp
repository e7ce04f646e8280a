// Clipboard contents and the boards that hold them.
//
// A Board is a clipboard back end; opening it gives Formats, one opened clipboard from which
// files, HTML, text and a picture are read. Each read has three outcomes: the value, absent
// (the kind is not there or could not be read), or busy (another party holds the clipboard
// right now). A Poller reads a board cheaply on every tick of the synchroniser and says
// whether the content changed; contents are compared by a 64-bit SipHash-1-3 fingerprint.
//
// Every operation here blocks (the system board talks to the X server): callers run them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core::x11_files {
class Owners;
}  // namespace core::x11_files

namespace core::clipboard {

// A picture: four bytes per pixel (red, green, blue, alpha), rows top to bottom, no padding.
struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  bool operator==(const Rgba&) const = default;
};

using Paths = std::vector<std::filesystem::path>;

// What a read of the board found. The variant index is the kind index the fingerprint uses:
// 0 empty, 1 text, 2 HTML, 3 picture, 4 files.
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Html {
  std::string html;
  std::string text;  // the plain-text alternative; empty when the clipboard had none
  bool operator==(const Html&) const = default;
};
struct Image {
  Rgba rgba;
  bool operator==(const Image&) const = default;
};
struct Files {
  Paths paths;
  bool operator==(const Files&) const = default;
};
// The kind's index in the variant is the kind index the fingerprint writes.
struct Content : std::variant<Empty, Text, Html, Image, Files> {
  using variant::variant;
  using Empty = clipboard::Empty;
  using Text = clipboard::Text;
  using Html = clipboard::Html;
  using Image = clipboard::Image;
  using Files = clipboard::Files;

  // SipHash-1-3 with zero keys over the kind index and the kind's data; compared only within
  // one process.
  [[nodiscard]] static std::uint64_t fingerprint(const Content& content);
};

// SipHash-1-3 (one compression round, three finalisation rounds), fed piece by piece.
class SipHasher13 {
public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes);
  [[nodiscard]] std::uint64_t finish() const;

private:
  void compress(std::uint64_t m);
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  // bytes not yet compressed, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

// One read of a kind: the value, absent, or busy.
struct Busy {};
struct Absent {};
template <typename T>
using Got = std::variant<T, Absent, Busy>;

// One opened clipboard; closed when dropped.
class Formats {
public:
  virtual ~Formats() = default;
  virtual Got<Paths> files() = 0;
  virtual Got<std::string> html() = 0;
  virtual Got<std::string> text() = 0;
  virtual Got<Rgba> image() = 0;
};

// A clipboard back end, shared between the synchroniser's handles and the blocking pool.
class Board {
public:
  virtual ~Board() = default;
  // A counter that grows with every change, when the back end has one.
  [[nodiscard]] virtual std::optional<std::uint64_t> change_count() = 0;
  [[nodiscard]] virtual std::unique_ptr<Formats> open() = 0;
  // Puts one content on the clipboard; true on success.
  virtual bool set(const Content& content) = 0;
};

// The X11 clipboard (CLIPBOARD selection) of one display. Reads convert the selection on a
// connection of their own; text, HTML and pictures that `set` puts are served by one owner per
// display kept for the process's life; files go to file-clipboard owners that this board holds
// and stops when it goes.
class System final : public Board {
public:
  // `display` names the X display (":1", …); empty: the display named by DISPLAY.
  explicit System(std::string display = {});
  ~System() override;
  std::optional<std::uint64_t> change_count() override { return std::nullopt; }
  std::unique_ptr<Formats> open() override;
  bool set(const Content& content) override;

private:
  std::string display_;
  std::unique_ptr<x11_files::Owners> files_;
};

// The result of one poll.
struct Changed {
  Content content;
  std::uint64_t fingerprint = 0;
};
struct Unchanged {};
struct Read : std::variant<Changed, Unchanged, Busy> {
  using variant::variant;
  using Changed = clipboard::Changed;
  using Unchanged = clipboard::Unchanged;
  using Busy = clipboard::Busy;
};

// The reading state of one watcher: what the last full read saw.
struct Poller {
  std::optional<std::uint64_t> last_count;
  std::optional<std::uint64_t> last_quick;

  // Reads the board unless its change count, or (without one and unforced) the quick
  // fingerprint of files, HTML and text, shows nothing new. Busy leaves the poller unchanged.
  Read poll(Board& board, bool force);
};

}  // namespace core::clipboard
