#include "app/shortcut/store.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "app/shortcut/icon.hpp"
#include "base/guarded.hpp"
#include "base/private_file.hpp"
#include "base/utf8.hpp"
#include "base/utf8_append.hpp"

namespace app::shortcut {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view record_file = "shortcuts.json";
constexpr std::size_t max_name_chars = 80;
constexpr unsigned max_name_counter = 9999;

// Creation and removal, one at a time.
base::Guarded<int>& store_lock() {
  static base::Guarded<int> lock{"shortcuts lock", 0};
  return lock;
}

// ---- text ----

// The code points of `text`; a byte that starts no UTF-8 character gives U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t more = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : 4;
    if (more == 4 || i + more >= text.size() || !base::valid_utf8(text.substr(i, more + 1))) {
      out += U'\ufffd';
      ++i;
      continue;
    }
    char32_t cp = more == 0 ? b : b & (0x3f >> more);
    for (std::size_t k = 1; k <= more; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    out += cp;
    i += more + 1;
  }
  return out;
}

using base::append_utf8;

bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Unicode's White_Space characters.
bool white(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string trim(std::string_view text) {
  std::u32string cps = code_points(text);
  std::size_t a = 0, b = cps.size();
  while (a < b && white(cps[a])) ++a;
  while (b > a && white(cps[b - 1])) --b;
  std::string out;
  for (std::size_t i = a; i < b; ++i) append_utf8(out, cps[i]);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---- places ----

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The folder XDG_DESKTOP_DIR names in "user-dirs.dirs": "$HOME/…" or an absolute path, the last
// such line counting.
std::optional<fs::path> desktop_folder(const std::optional<fs::path>& home) {
  std::optional<fs::path> config = absolute_env("XDG_CONFIG_HOME");
  if (!config && home) config = *home / ".config";
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    constexpr std::string_view key = "XDG_DESKTOP_DIR=";
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.size() >= 2 && l.front() == '"' && l.back() == '"') l = l.substr(1, l.size() - 2);
    if (l.starts_with("$HOME")) {
      if (!home) continue;
      std::string_view rest = l.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = rest.empty() ? *home : *home / std::string(rest);
    } else if (l.starts_with('/')) {
      found = fs::path(std::string(l));
    }
  }
  return found;
}

// ---- the record ----

std::optional<Shortcut> record_of(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  Shortcut s;
  bool id = false, program = false, label = false, files = false;
  for (const auto& [k, value] : v.items()) {
    if (k == "id" || k == "program" || k == "label") {
      if (!value.is_string()) return std::nullopt;
      (k == "id" ? s.id : k == "program" ? s.program : s.label) = value.get<std::string>();
      (k == "id" ? id : k == "program" ? program : label) = true;
    } else if (k == "files") {
      if (!value.is_array()) return std::nullopt;
      for (const auto& f : value) {
        if (!f.is_string()) return std::nullopt;
        s.files.push_back(f.get<std::string>());
      }
      files = true;
    } else if (k == "dock") {
      if (!value.is_boolean()) return std::nullopt;
      s.dock = value.get<bool>();
    }
  }
  if (!id || !program || !label || !files) return std::nullopt;
  return s;
}

// Every record of "shortcuts.json", also those whose files are gone; empty when the file cannot
// be read or any part of it is not a record (a key given twice included).
std::vector<Shortcut> read_records(const fs::path& config) {
  std::ifstream in(config / std::string(record_file), std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    if (event == E::key && !keys.empty() && !keys.back().insert(value.get<std::string>()).second) repeated = true;
    return true;
  };
  const auto v = nlohmann::json::parse(text.str(), watch, false);
  if (v.is_discarded() || repeated || !v.is_array()) return {};
  std::vector<Shortcut> out;
  for (const auto& r : v) {
    auto s = record_of(r);
    if (!s) return {};
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<Shortcut> listed(const std::vector<Shortcut>& records) {
  std::vector<Shortcut> out;
  for (const auto& s : records) {
    std::error_code ec;
    if (!s.files.empty() && fs::exists(fs::path(s.files.front()), ec)) out.push_back(s);
  }
  return out;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

bool remove_locked(const Places& places, std::string_view id, std::string_view program) {
  std::vector<Shortcut> kept;
  bool matched = false;
  for (auto& s : read_records(places.config)) {
    if (s.id != id || !ascii_iequal(s.program, program)) {
      kept.push_back(std::move(s));
      continue;
    }
    matched = true;
    // Only what the program wrote goes: a regular file, never a folder or what a link names.
    for (const auto& f : s.files)
      if (regular_file(f)) ::unlink(f.c_str());
  }
  std::error_code ec;
  fs::remove_all(places.config / "icons" / key(id, program), ec);
  if (matched) (void)save(places.config, kept);
  return matched;
}

base::Error io_error(const std::error_code& ec) { return base::Error(ec); }

base::Status make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(io_error(ec));
  return {};
}

base::Status write_file(const fs::path& path, std::span<const std::uint8_t> bytes, fs::perms mode) {
  if (auto st = base::private_file::write(path, bytes); !st) return st;
  std::error_code ec;
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  if (ec) return base::fail(io_error(ec));
  return {};
}

struct Derived {
  std::string name;
  std::string link;
  std::string key;
  std::vector<std::uint8_t> icon_png;
  std::set<std::string> on_record;  // the files the remaining records hold
};

// The entry's path in `target`: `stem`.desktop, or with " (2)" … when that name is held by a file
// the program did not write (or cannot be replaced as a file).
base::Result<fs::path> entry_path(const fs::path& target, const std::string& stem, const Derived& d) {
  for (unsigned n = 1; n <= max_name_counter; ++n) {
    const fs::path p = target / (n == 1 ? stem + ".desktop" : fmt::format("{} ({}).desktop", stem, n));
    if (!taken(p) || (d.on_record.contains(p.string()) && regular_file(p))) return p;
  }
  return base::failf("no free name for {}.desktop in {}", stem, target.string());
}

base::Result<std::string> write_one(const Places& places, const fs::path& target, const Derived& d) {
  if (auto st = make_folder(target); !st) return base::fail(std::move(st.error()));
  const fs::path icon_dir = places.config / "icons" / d.key;
  if (auto st = make_folder(icon_dir); !st) return base::fail(std::move(st.error()));
  const fs::path icon_path = icon_dir / "icon.png";
  if (auto st = write_file(icon_path, d.icon_png, fs::perms(0644)); !st) return base::fail(std::move(st.error()));
  const std::string stem = target == places.applications ? "tessaline-" + d.key : d.name;
  auto path = entry_path(target, stem, d);
  if (!path) return base::fail(std::move(path.error()));
  const std::string text = entry_text(d.name, d.link, icon_path);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto st = write_file(*path, bytes, fs::perms(0755)); !st) return base::fail(std::move(st.error()));
  return path->string();
}

// Percent-encodes one path segment of a URL: non-ASCII bytes, controls, space and " # % / < > ?
// ` { } become %XX; tab, line feed and carriage return are dropped.
std::string path_segment(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c < 0x20 || c >= 0x7f || std::string_view(" \"#%/<>?`{}").find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

base::Result<Places> places_for(const fs::path& config) {
  const auto home = home_folder();
  std::optional<fs::path> data = absolute_env("XDG_DATA_HOME");
  if (!data && home) data = *home / ".local/share";
  if (!data) return base::fail("unknown path");
  return Places{*data / "applications", config, desktop_folder(home)};
}

nlohmann::ordered_json to_json(const Shortcut& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["program"] = s.program;
  j["label"] = s.label;
  j["files"] = s.files;
  j["dock"] = s.dock;
  return j;
}

std::string key(std::string_view id, std::string_view program) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(program.data(), static_cast<std::int32_t>(program.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  for (char c : id) mix(static_cast<unsigned char>(c));
  mix(0);
  for (char c : lower) mix(static_cast<unsigned char>(c));
  return fmt::format("{:016x}", h);
}

std::string file_name(std::string_view label) {
  std::u32string cps = code_points(label);
  for (char32_t& c : cps)
    if (control(c) || std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos) c = U' ';
  std::u32string joined;
  for (std::size_t i = 0; i < cps.size();) {
    if (white(cps[i])) {
      ++i;
      continue;
    }
    if (!joined.empty()) joined += U' ';
    while (i < cps.size() && !white(cps[i])) joined += cps[i++];
  }
  std::size_t a = 0, b = joined.size();
  // Dots and spaces at the ends both go, so a label of nothing else leaves nothing.
  while (a < b && (joined[a] == U'.' || joined[a] == U' ')) ++a;
  while (b > a && (joined[b - 1] == U'.' || joined[b - 1] == U' ')) --b;
  std::u32string cut = joined.substr(a, std::min(b - a, max_name_chars));
  std::string out;
  for (char32_t c : cut) append_utf8(out, c);
  out = trim(out);
  return out.empty() ? "Tessaline" : out;
}

std::string program_link(std::string_view id, std::string_view program) {
  std::string link = "tessaline://app";
  for (std::string_view part : {id, program}) {
    const std::string seg = path_segment(part);
    if (seg == "." || seg == "..") continue;
    link += '/';
    link += seg;
  }
  return link;
}

std::string exec_value(std::string_view link) {
  // The quoted argument: ", `, $ and \ take a backslash; a % is doubled for the field codes.
  std::string arg;
  for (char c : link) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  // The value is a string of the entry: its backslashes are written twice.
  std::string value = "xdg-open \"";
  for (char c : arg) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value + '"';
}

std::string entry_text(std::string_view name, std::string_view link, const fs::path& icon) {
  // A string value of the entry: backslashes and line breaks escaped.
  const auto escaped = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else out += c;
    }
    return out;
  };
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nIcon={}\nTerminal=false\nCategories=Network;RemoteAccess;\n",
      escaped(name), exec_value(link), escaped(icon.string()));
}

std::vector<Shortcut> list(const Places& places) { return listed(read_records(places.config)); }

base::Status save(const fs::path& config, const std::vector<Shortcut>& shortcuts) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const auto& s : shortcuts) {
    for (const auto& f : s.files)
      if (!base::valid_utf8(f)) return base::fail("path contains invalid UTF-8 characters");
    all.push_back(to_json(s));
  }
  if (auto st = make_folder(config); !st) return st;
  return base::private_file::write(config / std::string(record_file), all.dump(2));
}

bool remove(const Places& places, std::string_view id, std::string_view program) {
  auto held = store_lock().lock();
  return remove_locked(places, id, program);
}

base::Result<Shortcut> create(const Places& places, const Request& request) {
  auto held = store_lock().lock();
  (void)remove_locked(places, request.id, request.program);
  Derived d;
  d.name = file_name(request.label);
  d.link = program_link(request.id, request.program);
  d.key = key(request.id, request.program);
  std::optional<Picture> picture;
  if (request.picture) picture = decode_png(*request.picture);
  auto png = encode_png(icon(picture));
  if (!png) return base::fail("the icon could not be encoded as PNG");
  d.icon_png = std::move(*png);
  const auto records = read_records(places.config);
  for (const auto& s : records) d.on_record.insert(s.files.begin(), s.files.end());
  if (auto st = make_folder(places.config / "icons"); !st) return base::fail(std::move(st.error()));
  std::vector<fs::path> targets{places.applications};
  if (request.desktop && places.desktop) targets.push_back(*places.desktop);
  Shortcut made{request.id, request.program, trim(request.label), {}, false};
  for (const auto& target : targets) {
    auto path = write_one(places, target, d);
    if (!path) return base::fail(std::move(path.error()));
    made.files.push_back(std::move(*path));
  }
  auto kept = listed(records);
  kept.push_back(made);
  if (auto st = save(places.config, kept); !st) return base::fail(std::move(st.error()));
  return made;
}

}  // namespace app::shortcut
