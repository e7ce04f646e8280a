#include "app/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

#include "base/log.hpp"

namespace app::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::string percent_decode_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

std::string percent_decode(std::string_view text) {
  const std::string bytes = percent_decode_bytes(text);
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t n = utf8_sequence(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
      continue;
    }
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return out;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

const Asset* AssetTable::find(std::string_view key) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.path < k; });
  if (it == entries_.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view key) const {
  const Asset* a = find(key);
  if (!a) return std::nullopt;
  std::vector<std::uint8_t> out(a->size);
  std::size_t decoded = out.size();
  // A stream that would run past the recorded size fails here for want of room.
  const auto r = BrotliDecoderDecompress(a->packed.size(), a->packed.data(), &decoded, out.data());
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != a->size) {
    base::log::warn("[assets] {} does not decompress", key);
    return std::nullopt;
  }
  return out;
}

std::optional<Found> AssetTable::resolve(std::string_view request_path) const {
  const std::size_t cut = request_path.find_first_of("?#");
  std::string path = percent_decode(request_path.substr(0, cut));
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0) base::log::debug("[assets] {} not found, trying {}", candidates[i - 1], candidates[i]);
    const Asset* a = find(candidates[i]);
    if (!a) continue;
    auto bytes = lookup(candidates[i]);
    if (!bytes) continue;
    return Found{std::move(*bytes), a->path, mime_type(a->path)};
  }
  return std::nullopt;
}

}  // namespace app::shell
