#include "app/links/url.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace app::links {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void encode_byte(std::string& out, unsigned char c) {
  constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0xf];
}

// Control characters, and every byte of a character beyond ASCII.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
// The path's set: the above, and space " # < > ? ` { }.
bool path_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

template <typename Set>
std::string encoded(std::string_view text, Set in_set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      encode_byte(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool equals_folded(std::string_view text, std::string_view lower_text) {
  if (text.size() != lower_text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower(text[i]) != lower_text[i]) return false;
  return true;
}
bool single_dot(std::string_view s) { return s == "." || equals_folded(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_folded(s, ".%2e") || equals_folded(s, "%2e.") || equals_folded(s, "%2e%2e");
}

// The path of a link from just after its first "/" to its end, as segments.
std::string hierarchical_path(std::string_view rest) {
  std::vector<std::string> segments;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encoded(segment, path_set));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// The authority "user:password@host:port": false when the standard fails on it.
bool read_authority(std::string_view authority, Url& url) {
  const auto at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, colon), c0_control_set);
    if (colon != std::string_view::npos) url.password = encoded(userinfo.substr(colon + 1), c0_control_set);
    host_port = authority.substr(at + 1);
  }
  std::string_view host = host_port;
  std::string_view port;
  bool has_port = false;
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    host = host_port.substr(0, close + 1);
    const auto after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else if (const auto colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    has_port = true;
  }
  // Credentials or a port need a host.
  if (host.empty() && (at != std::string_view::npos || has_port)) return false;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
    url.port = static_cast<std::uint16_t>(value);
  }
  if (host.starts_with('[')) {
    url.host = std::string(host);
    return true;
  }
  for (char c : host)
    if (forbidden_host_char(c)) return false;
  url.host = encoded(host, c0_control_set);
  return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input) {
  // Blanks and control characters at both ends go; tabs and line breaks go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url url;
  std::size_t i = 0;
  if (text.empty() || !alpha(text[0])) return std::nullopt;
  while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    url.scheme += lower(text[i++]);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  std::string_view rest = std::string_view(text).substr(i + 1);

  // The fragment, then the query, are cut off first: neither holds a part of the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encoded(rest.substr(hash + 1), c0_control_set);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (!read_authority(rest.substr(0, slash), url)) return std::nullopt;
    if (slash != std::string_view::npos) url.path = hierarchical_path(rest.substr(slash + 1));
  } else if (rest.starts_with('/')) {
    url.path = hierarchical_path(rest.substr(1));
  } else {
    url.path = encoded(rest, c0_control_set);
  }
  return url;
}

}  // namespace app::links
