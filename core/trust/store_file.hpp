// Shared plumbing of the small line-per-entry stores (pinned keys, reconnect grants): lenient
// reading of the whole file that never loses what it cannot read, and a saver that writes the
// newest state and nothing older.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace core::store_file {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
[[nodiscard]] bool valid_utf8(std::span<const std::uint8_t> bytes);

// The lines of a text: each ends at a line feed (the last one may lack it), and a carriage
// return before the line feed is dropped.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);
// The fields of a line, split at runs of white space.
[[nodiscard]] std::vector<std::string_view> fields(std::string_view line);
// A plain decimal number (digits only) that fits in T.
template <typename T>
[[nodiscard]] std::optional<T> decimal(std::string_view s);
extern template std::optional<std::uint64_t> decimal<std::uint64_t>(std::string_view);
extern template std::optional<std::uint8_t> decimal<std::uint8_t>(std::string_view);

// Builds a file text in a buffer that is wiped when dropped.
class TextBuilder {
public:
  void append(std::string_view text);
  [[nodiscard]] base::SecretBytes finish() &&;

private:
  base::SecretBytes buf_;
  std::size_t used_ = 0;
};

// A snapshot of a store: its change number and its complete file text.
struct Snapshot {
  std::uint64_t version = 0;
  base::SecretBytes text;
};

// Writes a store's file one save at a time. Each save takes its snapshot only once it holds
// the writer's turn, so the last save to finish always writes the newest state, and a save
// whose state is already on disk writes nothing. Checks and lookups of the store are not held
// up by the disk: the snapshot function takes the store's own lock only while it copies.
class Saver {
public:
  explicit Saver(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  [[nodiscard]] const std::optional<std::filesystem::path>& path() const { return path_; }

  // Reads the store's file and hands each line that is not blank and is UTF-8 to `line`
  // (which skips what it cannot use). A missing file has no lines. A file that cannot be read,
  // or that is not wholly UTF-8, is kept aside as "<name>.bad-<unix time>" (owner-only, never
  // overwritten) with one warning under `topic`; the lines that could be read are still used.
  // When such a file can be neither read nor set aside, every later save fails instead of
  // overwriting it. A file that others could read is made owner-only, with a warning.
  void load(std::string_view topic, const std::function<void(std::string_view)>& line);

  // Writes the snapshot through the private-file writer. Without a path nothing happens.
  [[nodiscard]] base::Status save(const std::function<Snapshot()>& snapshot);

private:
  std::optional<std::filesystem::path> path_;
  std::mutex turn_;
  std::uint64_t on_disk_ = 0;  // guarded by turn_; version 0 is the state as loaded
  bool blocked_ = false;       // set by load only, before the store is shared
};

}  // namespace core::store_file
