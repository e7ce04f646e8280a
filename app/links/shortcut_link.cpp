#include "app/links/shortcut_link.hpp"

#include <cstdint>
#include <vector>

#include "base/utf8_append.hpp"

namespace app::shortcut {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code points of `text`, or none when it is not UTF-8 (overlong forms and surrogates
// included).
std::optional<std::vector<char32_t>> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int more = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xe0) == 0xc0) {
      more = 1, cp = b & 0x1f, least = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      more = 2, cp = b & 0x0f, least = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      more = 3, cp = b & 0x07, least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + static_cast<std::size_t>(more) >= text.size() && more > 0) return std::nullopt;
    for (int k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Unicode's White_Space characters.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

using base::append_utf8;

constexpr std::size_t longest_program = 200;

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (!code_points(out)) return std::nullopt;
  return out;
}

std::optional<std::pair<std::string, std::string>> parse(const links::Url& link) {
  if (link.scheme != "tessaline" || link.host != "app") return std::nullopt;
  std::string_view path = link.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  std::string id;
  for (char c : path.substr(0, slash))
    if (c != '-') id += c;
  if (id.size() != 9) return std::nullopt;
  for (char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view program = path.substr(slash + 1);
  while (program.ends_with('/')) program.remove_suffix(1);
  const auto decoded = percent_decode(program);
  if (!decoded) return std::nullopt;
  auto points = code_points(*decoded);
  if (!points) return std::nullopt;
  for (char32_t c : *points)
    if (control(c)) return std::nullopt;
  std::size_t from = 0, to = points->size();
  while (from < to && white((*points)[from])) ++from;
  while (to > from && white((*points)[to - 1])) --to;
  if (from == to || to - from > longest_program) return std::nullopt;
  std::string trimmed;
  for (std::size_t i = from; i < to; ++i) append_utf8(trimmed, (*points)[i]);
  return std::pair(std::move(id), std::move(trimmed));
}

}  // namespace app::shortcut
