#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"

namespace base::private_file {

namespace {

// Makes temporary names unique within the process.
std::atomic<std::uint32_t> g_seq{0};

// The temporary files this process is writing now; a clean-up must not take them for leftovers
// of an earlier process that had the same process ID. Made on first use: a write may come from
// another file's static initialisation.
std::mutex g_live_mutex;
std::set<std::string>& live_files() {
  static std::set<std::string> files;
  return files;
}

void mark_live(const std::filesystem::path& temp, bool live) {
  std::lock_guard l(g_live_mutex);
  if (live)
    live_files().insert(temp.native());
  else
    live_files().erase(temp.native());
}

bool is_live_here(const std::filesystem::path& temp) {
  std::lock_guard l(g_live_mutex);
  return live_files().contains(temp.native());
}

// When this process began (near enough: when the program was loaded). A file bearing its process
// ID that is older was left by an earlier process with the same ID. File times lag the clock by
// up to a scheduler tick, hence the margin.
const std::filesystem::file_time_type g_started = std::filesystem::file_time_type::clock::now();

bool older_than_this_process(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  const auto t = e.last_write_time(ec);
  return !ec && t < g_started - std::chrono::seconds(1);
}

Error os_error(int err) { return Error(std::error_code(err, std::system_category())); }

Error nul_error() {
  return Error(std::make_error_code(std::errc::invalid_argument), "file name contained an unexpected NUL byte");
}

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// The process ID in a temporary name "<target name>.<pid>-<seq>.tmp", when `name` is one of
// the target's.
std::optional<pid_t> temp_owner(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || name.size() <= target.size() + 1 || name[target.size()] != '.') return {};
  name.remove_prefix(target.size() + 1);
  if (!name.ends_with(".tmp")) return {};
  name.remove_suffix(4);
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return {};
  pid_t pid = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == dash) continue;
    if (c < '0' || c > '9') return {};
    if (i < dash) {
      if (pid > 100'000'000) return {};
      pid = pid * 10 + (c - '0');
    }
  }
  return pid;
}

// Removes the temporary siblings of `target` whose writer is gone: its process no longer
// exists, or the file is older than this process, which has its process ID. A name of this
// process that it did not make (created while it runs, by someone else) stays.
void remove_leftovers(const std::filesystem::path& target) {
  const auto parent = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string name = target.filename().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    const auto pid = temp_owner(entry, name);
    if (!pid) continue;
    const bool gone = *pid == ::getpid() ? !is_live_here(it->path()) && older_than_this_process(*it)
                                         : (::kill(*pid, 0) != 0 && errno == ESRCH);
    if (gone) ::unlink(it->path().c_str());
  }
}

}  // namespace

void flush_after_change(const std::filesystem::path& dir) {
  static std::atomic<bool> told{false};
  auto st = sync_dir(dir);
  if (st || told.exchange(true)) return;
  base::log::warn("[file] flushing the folder {} failed: {} (the change is made; further failures go unlogged)",
                  (dir.empty() ? std::filesystem::path(".") : dir).string(), st.error());
}

Status sync_dir(const std::filesystem::path& dir) {
  const auto& d = dir.empty() ? std::filesystem::path(".") : dir;
  if (has_nul(d)) return fail(nul_error());
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  ::close(fd);
  return {};
}

Status make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (has_nul(dir)) return fail(nul_error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(std::make_error_code(std::errc::not_a_directory)));
  }
  if (errno != ENOENT) return fail(os_error(errno));
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto s = make_dirs(parent); !s) return s;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  flush_after_change(parent);
  return {};
}

Result<Pending> Pending::create(const std::filesystem::path& target) {
  if (has_nul(target)) return fail(nul_error());
  if (auto made = make_dirs(target.parent_path()); !made) return fail(std::move(made).error());
  remove_leftovers(target);
  const std::uint32_t seq = g_seq.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path temp = target.native() + fmt::format(".{}-{}.tmp", ::getpid(), seq);
  if (has_nul(temp)) return fail(nul_error());
  // Live before it exists, so that a concurrent writer of the same target never takes it for a
  // leftover. A file already at the name is not this writer's and stays.
  mark_live(temp, true);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    mark_live(temp, false);
    return fail(os_error(err));
  }
  return Pending(target, std::move(temp), fd);
}

Pending::Pending(Pending&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_), done_(o.done_) {
  o.fd_ = -1;
  o.done_ = true;
}

Pending::~Pending() {
  if (!done_) discard();
}

void Pending::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  mark_live(temp_, false);
  done_ = true;
}

Status Pending::write(std::span<const std::uint8_t> bytes) {
  if (done_) return fail("replacement already finished");
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      discard();
      return fail(os_error(err));
    }
    if (n == 0) {
      discard();
      return fail(Error(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status Pending::commit() { return finish(true); }

Status Pending::commit_new() { return finish(false); }

Status Pending::finish(bool replace) {
  if (done_) return fail("replacement already finished");
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    discard();
    return fail(os_error(err));
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    discard();
    return fail(os_error(err));
  }
  const int moved = replace ? ::rename(temp_.c_str(), target_.c_str())
                            : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
  if (moved != 0) {
    const int err = errno;
    discard();
    return fail(os_error(err));
  }
  mark_live(temp_, false);
  done_ = true;
  flush_after_change(target_.parent_path());
  return {};
}

Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto pending = Pending::create(path);
  if (!pending) return fail(std::move(pending.error()));
  if (auto st = pending->write(bytes); !st) return st;
  return pending->commit();
}

Status create(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto pending = Pending::create(path);
  if (!pending) return fail(std::move(pending.error()));
  if (auto st = pending->write(bytes); !st) return st;
  return pending->commit_new();
}

Status write(const std::filesystem::path& path, std::string_view text) {
  return write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::filesystem::path aside_name(const std::filesystem::path& path, std::uint64_t unix_seconds, unsigned attempt) {
  std::filesystem::path out = path;
  out += attempt == 0 ? fmt::format(".bad-{}", unix_seconds) : fmt::format(".bad-{}-{}", unix_seconds, attempt);
  return out;
}

namespace {

// Tries the aside names in turn with `keep`, which fails with EEXIST when a name is taken.
template <typename Keep>
Result<std::filesystem::path> first_free_aside(const std::filesystem::path& path, std::uint64_t unix_seconds,
                                               Keep&& keep) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    auto aside = aside_name(path, unix_seconds, attempt);
    Status kept = keep(aside);
    if (kept) return aside;
    if (kept.error().code() != std::error_code(EEXIST, std::system_category())) return fail(std::move(kept).error());
  }
  return fail(Error(std::make_error_code(std::errc::file_exists), "every name to keep it under is taken"));
}

}  // namespace

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                         std::uint64_t unix_seconds) {
  return first_free_aside(path, unix_seconds, [&](const std::filesystem::path& aside) { return create(aside, bytes); });
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::uint64_t unix_seconds) {
  if (has_nul(path)) return fail(nul_error());
  return first_free_aside(path, unix_seconds, [&](const std::filesystem::path& aside) -> Status {
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
      return fail(os_error(errno));
    // Owner-only; a folder stays one its owner can open.
    struct stat st {};
    const bool folder = ::stat(aside.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    ::chmod(aside.c_str(), folder ? 0700 : 0600);
    flush_after_change(aside.parent_path());
    return {};
  });
}

}  // namespace base::private_file
