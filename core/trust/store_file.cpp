#include "core/trust/store_file.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_file.hpp"

namespace core::store_file {

bool valid_utf8(std::span<const std::uint8_t> s) {
  return base::valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

namespace {

struct ReadOutcome {
  base::SecretBytes text;
  int error = 0;         // errno of a failed open or read; 0 when the whole file was read
  bool missing = false;  // no such file
};

ReadOutcome read_all(const std::filesystem::path& path, std::string_view topic) {
  ReadOutcome out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    out.missing = errno == ENOENT;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) == 0)
      base::log::warn("[{}] {} could be read by others: made owner-only", topic, path.string());
    else
      base::log::warn("[{}] {} can be read by others and cannot be made owner-only: {}", topic, path.string(),
                      std::strerror(errno));
  }
  std::size_t used = 0;
  for (;;) {
    if (used == out.text.size()) out.text.resize(out.text.size() < 4096 ? 4096 : out.text.size() * 2);
    const ssize_t n = ::read(fd, out.text.data() + used, out.text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.text.resize(used);
  return out;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool is_blank(std::string_view line) {
  for (char c : line)
    if (!is_space(c)) return false;
  return true;
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
template std::optional<std::uint64_t> decimal<std::uint64_t>(std::string_view);
template std::optional<std::uint8_t> decimal<std::uint8_t>(std::string_view);

void TextBuilder::append(std::string_view text) {
  if (used_ + text.size() > buf_.size()) buf_.resize(std::max(used_ + text.size(), buf_.size() * 2 + 256));
  std::memcpy(buf_.data() + used_, text.data(), text.size());
  used_ += text.size();
}

base::SecretBytes TextBuilder::finish() && {
  buf_.resize(used_);
  return std::move(buf_);
}

void Saver::load(std::string_view topic, const std::function<void(std::string_view)>& line) {
  if (!path_) return;
  const auto& path = *path_;
  ReadOutcome in = read_all(path, topic);
  if (in.missing) return;
  const std::string_view text(reinterpret_cast<const char*>(in.text.data()), in.text.size());
  bool whole_text = in.error == 0;
  for (auto l : lines(text)) {
    if (is_blank(l)) continue;
    if (!valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(l.data()), l.size()))) {
      whole_text = false;
      continue;
    }
    line(l);
  }
  if (whole_text && valid_utf8(in.text.span())) return;

  // Keep what we could not use: a copy of what was read, or (when reading failed) the file
  // itself, moved out of the way.
  const auto now = unix_now();
  const std::string why = in.error ? std::strerror(in.error) : "not UTF-8 text";
  auto kept = in.error == 0 ? base::private_file::keep_aside(path, in.text.span(), now)
                            : base::private_file::move_aside(path, now);
  if (kept) {
    base::log::warn("[{}] {} cannot be read whole ({}): kept as {}; the lines that could be read are used", topic,
                    path.string(), why, kept->string());
    return;
  }
  base::log::warn("[{}] {} cannot be read whole ({}) nor kept aside ({}): it will not be rewritten", topic,
                  path.string(), why, kept.error());
  blocked_ = true;
}

base::Status Saver::save(const std::function<Snapshot()>& snapshot) {
  if (!path_) return {};
  if (blocked_) return base::fail("the file could not be read and is kept as it is");
  std::lock_guard turn(turn_);
  Snapshot snap = snapshot();
  if (snap.version == on_disk_) return {};
  auto st = base::private_file::write(*path_, snap.text.span());
  if (st) on_disk_ = snap.version;
  return st;
}

}  // namespace core::store_file
