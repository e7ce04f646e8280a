#include "core/services/desktop/device_name.hpp"

#include <unistd.h>

#include <fstream>
#include <string_view>

namespace core::device_name {

namespace {

// Decodes one UTF-8 sequence at `i`; nothing for a malformed one.
std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!decode(s, i)) return false;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The lower case of `c` when it is a single ASCII letter, else 0. Besides A-Z only the Kelvin
// sign lowers to an ASCII letter ('k').
char ascii_lower(char32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c);
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == 0x212A) return 'k';
  return 0;
}

}  // namespace

std::optional<std::string> pretty_name(const std::filesystem::path& machine_info) {
  std::ifstream in(machine_info, std::ios::binary);
  if (!in) return {};
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    std::string value;
    if (!l.empty() && (l.front() == '"' || l.front() == '\'')) {
      const char quote = l.front();
      std::size_t i = 1;
      bool closed = false;
      for (; i < l.size(); ++i) {
        if (l[i] == '\\' && quote == '"' && i + 1 < l.size()) {
          value += l[++i];
        } else if (l[i] == quote) {
          closed = true;
          break;
        } else {
          value += l[i];
        }
      }
      if (!closed) return {};
      if (l.substr(i + 1).find_first_not_of(" \t\r") != std::string_view::npos) return {};
    } else {
      for (std::size_t i = 0; i < l.size(); ++i) value += l[i] == '\\' && i + 1 < l.size() ? l[++i] : l[i];
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    }
    if (!valid_utf8(value)) return {};
    return value;
  }
  return {};
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return {};
  std::string name(buf);
  if (!valid_utf8(name)) return {};
  return name;
}

std::string clean(std::string name) {
  const std::string_view s(name);
  // Code points without the surrounding white space, as ASCII lower case where they have one.
  std::string lowered;
  std::string pending;  // white space seen since the last other character
  bool plain = true;    // every character so far lowers to one ASCII letter
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode(s, i);
    if (!c) return name;  // not text; cannot be one of the empty names
    if (is_white_space(*c)) {
      if (!lowered.empty() || !plain) pending += ' ';
      continue;
    }
    if (!pending.empty()) {
      lowered += pending;
      pending.clear();
    }
    const char a = ascii_lower(*c);
    if (a == 0)
      plain = false;
    else
      lowered += a;
  }
  if (plain && (lowered.empty() || lowered == "localhost" || lowered == "unknown")) return {};
  return name;
}

std::string own_from(const std::filesystem::path& machine_info, const std::optional<std::string>& host_name) {
  if (auto pretty = pretty_name(machine_info)) return clean(std::move(*pretty));
  if (host_name) return clean(*host_name);
  return {};
}

std::string own() { return own_from(kMachineInfo, system_host_name()); }

std::string host_name_from(const std::filesystem::path& machine_info, const std::optional<std::string>& host_name) {
  if (auto pretty = pretty_name(machine_info)) return std::move(*pretty);
  if (host_name) return *host_name;
  return "LocalHost";
}

std::string host_name() { return host_name_from(kMachineInfo, system_host_name()); }

}  // namespace core::device_name
