#include "app/updater/release.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace app::updater {

namespace {

bool release_is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool release_is_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric core field: digits, no leading zero, fits 64 bits.
bool release_number(std::string_view s, std::uint64_t& out) {
  if (!release_is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

std::vector<std::string_view> release_split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering release_compare_ident(const std::string& a, const std::string& b) {
  bool na = release_is_digits(a), nb = release_is_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

base::Result<Version> Version::parse(std::string_view text) {
  auto bad = [&] { return base::failf("bad version \"{}\"", text); };
  Version v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : release_split(build, '.'))
      if (!release_is_ident(id)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : release_split(rest.substr(dash + 1), '.')) {
      if (!release_is_ident(id) || (release_is_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = release_split(rest, '.');
  if (core.size() != 3 || !release_number(core[0], v.major) || !release_number(core[1], v.minor) ||
      !release_number(core[2], v.patch))
    return bad();
  return v;
}

std::string Version::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // A release ranks above every pre-release of it.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
    if (auto c = release_compare_ident(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

base::Result<Release> parse_manifest(std::string_view body) {
  auto bad = [](std::string why) { return base::fail(base::Error(std::move(why)).context("manifest")); };
  if (body.size() > max_manifest) return bad(fmt::format("larger than {} bytes", max_manifest));
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  for (const char* key : {"version", "url", "signature"})
    if (!j.contains(key) || !j[key].is_string()) return bad(fmt::format("no text \"{}\"", key));
  if (!j.contains("size") || !j["size"].is_number_unsigned()) return bad("no size");
  Release r;
  r.version = j["version"].get<std::string>();
  auto v = Version::parse(r.version);
  if (!v) return bad(v.error().message());
  r.parsed = std::move(*v);
  r.url = j["url"].get<std::string>();
  if (!r.url.starts_with("https://") || r.url.size() == 8) return bad(fmt::format("not an https address: {}", r.url));
  r.size = j["size"].get<std::uint64_t>();
  if (r.size == 0 || r.size > max_package)
    return bad(fmt::format("package of {} bytes (at most {})", r.size, max_package));
  r.signature = j["signature"].get<std::string>();
  return r;
}

base::Result<std::optional<Release>> newer_release(std::string_view body, std::string_view current) {
  auto ours = Version::parse(current);
  if (!ours) return base::fail(std::move(ours.error()).context("own version"));
  auto r = parse_manifest(body);
  if (!r) return base::fail(std::move(r.error()));
  if (r->parsed <= *ours) return std::optional<Release>{};
  return std::optional<Release>{std::move(*r)};
}

std::string endpoint_for(std::string_view endpoint) {
  std::string out(endpoint);
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"{{target}}", "linux"}, {"{{arch}}", "x86_64"}})
    for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
      out.replace(at, name.size(), value);
  return out;
}

std::string trusted_comment_for(std::string_view version) {
  return fmt::format("tessaline {} linux-x86_64", version);
}

}  // namespace app::updater
