// The embedded page files: a table built into the program (sorted by path, each file stored
// Brotli-compressed), and the lookup that answers a request path of the page scheme from it.
// Nothing is read from disk and nothing is decompressed before a request asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::shell {

struct Asset {
  std::string_view path;                 // "/index.html"
  std::span<const std::uint8_t> packed;  // Brotli stream
  std::size_t size = 0;                  // bytes after decompression
};

// A file found for a request: its bytes, the key it was found under and its content type.
struct Found {
  std::vector<std::uint8_t> bytes;
  std::string_view path;
  std::string_view mime;
};

class AssetTable {
public:
  constexpr explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  // True when the paths are in strictly ascending byte order (the generator's static check).
  static constexpr bool sorted(std::span<const Asset> entries) {
    for (std::size_t i = 1; i < entries.size(); ++i)
      if (!(entries[i - 1].path < entries[i].path)) return false;
    return true;
  }

  // The entry stored under `key`, without allocating.
  [[nodiscard]] const Asset* find(std::string_view key) const;
  // The decompressed bytes under `key`; none when the key is missing or its bytes do not
  // decompress to the recorded size.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
  // Answers a request path ("/settings?tab=sound"): the path without query or fragment,
  // percent-decoded, is looked up as it is, then with ".html", then with "/index.html", then
  // "/index.html" itself. None only when even that is missing.
  [[nodiscard]] std::optional<Found> resolve(std::string_view request_path) const;

  [[nodiscard]] std::span<const Asset> entries() const { return entries_; }

private:
  std::span<const Asset> entries_;
};

// Content type by the extension of a path ("application/octet-stream" when unknown).
[[nodiscard]] std::string_view mime_type(std::string_view path);
// Percent-decodes `text` into bytes, whatever they are; malformed escapes stay as written.
[[nodiscard]] std::string percent_decode_bytes(std::string_view text);
// Percent-decodes `text` as UTF-8; malformed escapes stay as written and invalid UTF-8
// sequences become U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace app::shell
