#include "core/services/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace core::files {

namespace fs = std::filesystem;

namespace {

// Code points of UTF-8 text; ill-formed sequences become U+FFFD, one per maximal subpart.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(len));
}

std::size_t utf8_size(char32_t c) { return static_cast<std::size_t>(U8_LENGTH(static_cast<UChar32>(c))); }

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (auto c : cps) append_utf8(out, c);
  return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Characters that change how a name is shown without being seen: bidirectional embeddings,
// overrides, isolates and marks ("invoice<U+202E>fdp.exe" shows as "invoiceexe.pdf"),
// zero-width spaces, joiners and invisible operators ("doc<U+2060>.txt" shows as "doc.txt"),
// the deprecated shaping controls, interlinear annotation marks, tag characters, the soft
// hyphen, the combining grapheme joiner, the Hangul fillers and the line and paragraph
// separators.
bool invisible_format(char32_t c) {
  constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x00AD, 0x00AD},    // soft hyphen
      {0x034F, 0x034F},    // combining grapheme joiner
      {0x061C, 0x061C},    // Arabic letter mark
      {0x115F, 0x115F},    // Hangul choseong filler
      {0x180E, 0x180E},    // Mongolian vowel separator
      {0x200B, 0x200F},    // zero-width space, non-joiner, joiner; direction marks
      {0x2028, 0x2029},    // line and paragraph separators
      {0x202A, 0x202E},    // embeddings and overrides
      {0x2060, 0x2064},    // word joiner, invisible operators
      {0x2066, 0x2069},    // isolates
      {0x206A, 0x206F},    // deprecated shaping and digit controls
      {0x3164, 0x3164},    // Hangul filler
      {0xFEFF, 0xFEFF},    // zero-width no-break space
      {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
      {0xFFF9, 0xFFFB},    // interlinear annotation marks
      {0xE0001, 0xE0001},  // language tag
      {0xE0020, 0xE007F},  // tag characters
  };
  for (auto [first, last] : ranges)
    if (c >= first && c <= last) return true;
  return false;
}

bool replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || invisible_format(c)) return true;
  return std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos;
}

bool reserved(std::u32string_view name) {
  auto part = name.substr(0, std::min(name.find(U'.'), name.size()));
  while (!part.empty() && is_space(part.back())) part.remove_suffix(1);
  std::u32string up(part);
  for (auto& c : up)
    if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
  if (up == U"CON" || up == U"PRN" || up == U"AUX" || up == U"NUL") return true;
  if (up.size() != 4) return false;
  const auto stem = std::u32string_view(up).substr(0, 3);
  if (stem != U"COM" && stem != U"LPT") return false;
  const char32_t last = up[3];
  return (last >= U'0' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
}

// The text after the last '/' or '\'.
std::string_view last_piece(std::string_view s) {
  const auto cut = s.find_last_of("/\\");
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || !*pw.pw_dir)
    return std::nullopt;
  return fs::path(pw.pw_dir);
}

// One value of user-dirs.dirs: "$HOME/…" (or "$HOME") under the home folder, or an absolute
// path; anything else names no folder. Quotes are taken off and backslash escapes undone.
std::optional<fs::path> xdg_value(std::string_view v, const std::optional<fs::path>& home) {
  std::string text;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    text.push_back(v[i]);
  }
  std::string_view t(text);
  if (t.starts_with("$HOME")) {
    auto rest = t.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    if (!home) return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.empty() ? *home : *home / rest;
  }
  if (t.starts_with('/')) return fs::path(text);
  return std::nullopt;
}

// Path text without trailing separators and "." components, keeping a lone root.
std::string_view trim_tail(std::string_view s) {
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else if (s == "/.") {
      return "/";
    } else {
      return s;
    }
  }
}

std::string parent_of(std::string_view path) {
  auto s = trim_tail(path);
  if (s.find_first_not_of('/') == std::string_view::npos) return {};  // the root, or nothing
  const auto cut = s.find_last_of('/');
  if (cut == std::string_view::npos) return {};
  auto up = s.substr(0, cut);
  while (!up.empty() && up.back() == '/') up.remove_suffix(1);
  if (up.empty()) return "/";
  return std::string(up);
}

std::string lower_key(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::uint64_t mtime_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace

bool taken(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string lossy_utf8(std::string_view bytes) { return encode(decode(bytes)); }

std::string sanitize_name(std::string_view name) {
  auto cps = decode(last_piece(name));
  for (auto& c : cps)
    if (replaced(c)) c = U'_';
  std::u32string_view v(cps);
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  while (!v.empty() && v.front() == U'.') v.remove_prefix(1);
  while (!v.empty() && v.back() == U'.') v.remove_suffix(1);
  if (v.size() > name_chars) v = v.substr(0, name_chars);
  // Cut at a character boundary so that the bytes fit, keeping room for a reserved name's "_".
  std::size_t bytes = 0, keep = 0;
  while (keep < v.size() && bytes + utf8_size(v[keep]) <= name_bytes) bytes += utf8_size(v[keep++]);
  v = v.substr(0, keep);
  if (v.empty()) return "file";
  if (!reserved(v)) return encode(v);
  if (bytes + 1 > name_bytes) v.remove_suffix(1);
  return "_" + encode(v);
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  const bool split = dot != std::string_view::npos && dot != 0;
  const auto stem = split ? name.substr(0, dot) : name;
  const auto ext = split ? name.substr(dot) : std::string_view{};
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::optional<fs::path> unique_path(const fs::path& folder, std::string_view name) {
  for (unsigned n = 1; n <= last_counter; ++n) {
    auto p = folder / numbered_name(name, n);
    if (!taken(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> new_download(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return unique_path(folder, name);
}

UserDirs user_dirs() {
  UserDirs dirs;
  dirs.home = home_dir();
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') {
    config = c;
  } else if (dirs.home) {
    config = *dirs.home / ".config";
  } else {
    return dirs;
  }
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    if (l.empty() || l.front() == '#') continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = l.substr(0, eq);
    const auto value = l.substr(eq + 1);
    if (key == "XDG_DESKTOP_DIR") dirs.desktop = xdg_value(value, dirs.home);
    if (key == "XDG_DOWNLOAD_DIR") dirs.downloads = xdg_value(value, dirs.home);
  }
  return dirs;
}

fs::path downloads_dir() {
  auto dirs = user_dirs();
  if (dirs.downloads) return *dirs.downloads / "Tessaline";
  if (dirs.home) return *dirs.home / "Tessaline";
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "Tessaline";
}

base::Result<std::optional<std::uint64_t>> free_space(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return base::fail(base::Error(std::make_error_code(std::errc::invalid_argument),
                                  "file name contained an unexpected NUL byte"));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::fail(std::error_code(errno, std::generic_category()));
  if (st.f_blocks == 0 || st.f_frsize == 0) return std::optional<std::uint64_t>{};
  const std::uint64_t avail = st.f_bavail, frag = st.f_frsize;
  if (avail > std::numeric_limits<std::uint64_t>::max() / frag) return std::numeric_limits<std::uint64_t>::max();
  return std::optional<std::uint64_t>(avail * frag);
}

namespace {

base::Error not_a_regular_file(mode_t mode) {
  if (S_ISDIR(mode)) return base::Error(std::make_error_code(std::errc::is_a_directory), "is a folder");
  return base::Error(std::make_error_code(std::errc::no_such_device_or_address), "not a regular file");
}

}  // namespace

base::Result<base::Fd> open_regular(const fs::path& path, int flags) {
  if (path.native().find('\0') != std::string::npos)
    return base::fail(base::Error(std::make_error_code(std::errc::invalid_argument),
                                  "file name contained an unexpected NUL byte"));
  // Some devices act on being opened: a path that is a device when looked at is not opened.
  struct stat st {};
  const int at = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, at) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
    return base::fail(not_a_regular_file(st.st_mode));
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (fd.get() < 0) {
    // What a socket, or a device without its driver, answers an open.
    if (errno == ENXIO) return base::fail(not_a_regular_file(S_IFSOCK));
    return base::fail(std::error_code(errno, std::generic_category()));
  }
  // What the path holds is what was opened, whatever the look saw.
  if (::fstat(fd.get(), &st) != 0) return base::fail(std::error_code(errno, std::generic_category()));
  if (!S_ISREG(st.st_mode)) return base::fail(not_a_regular_file(st.st_mode));
  const int now = ::fcntl(fd.get(), F_GETFL);
  if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0)
    return base::fail(std::error_code(errno, std::generic_category()));
  return fd;
}

bool not_regular(const base::Error& e) {
  return e.has(std::make_error_code(std::errc::is_a_directory)) ||
         e.has(std::make_error_code(std::errc::no_such_device_or_address));
}

bool is_network_path(std::string_view path) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return true;
  return path.starts_with("\\??\\");
}

proto::DirListing roots() {
  proto::DirListing l;
  auto dirs = user_dirs();
  for (const auto* d : {&dirs.home, &dirs.desktop, &dirs.downloads})
    if (*d) l.entries.push_back({lossy_utf8((*d)->native()), true, 0, 0});
  l.entries.push_back({"/", true, 0, 0});
  return l;
}

proto::DirListing list_dir(std::string_view path) {
  if (path.empty()) return roots();
  proto::DirListing l;
  l.path = std::string(path);
  if (is_network_path(path)) {
    l.parent = std::string();
    l.error = "not_allowed";
    return l;
  }
  l.parent = parent_of(path);

  const std::string p(path);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(p.c_str()), ::closedir);
  if (!dir) {
    l.error = os_error_text(errno);
    return l;
  }
  struct Row {
    proto::DirEntry entry;
    std::string key;
  };
  std::vector<Row> rows;
  const int fd = ::dirfd(dir.get());
  std::size_t seen = 0;
  while (seen < listing_limit) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) break;  // the end, or a stream that cannot go on
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    ++seen;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Row r;
    r.entry.name = lossy_utf8(name);
    r.entry.is_dir = S_ISDIR(st.st_mode);
    r.entry.size = r.entry.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    r.entry.modified = mtime_seconds(st);
    r.key = lower_key(r.entry.name);
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;
  });
  l.entries.reserve(rows.size());
  for (auto& r : rows) l.entries.push_back(std::move(r.entry));
  return l;
}

}  // namespace core::files
