#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace base::private_file {

namespace {

// Makes temporary names unique within the process.
std::atomic<std::uint32_t> g_seq{0};

Error os_error(int err) { return Error(std::error_code(err, std::system_category())); }

Error nul_error() {
  return Error(std::make_error_code(std::errc::invalid_argument), "file name contained an unexpected NUL byte");
}

bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace

Result<Pending> Pending::create(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (!parent.empty()) {
    if (has_nul(parent)) return fail(nul_error());
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(Error(ec));
  }
  const std::uint32_t seq = g_seq.fetch_add(1, std::memory_order_relaxed);
  std::filesystem::path temp = target.native() + fmt::format(".{}-{}.tmp", ::getpid(), seq);
  if (has_nul(temp)) return fail(nul_error());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    ::unlink(temp.c_str());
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

Status Pending::commit() {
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
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(os_error(err));
  }
  done_ = true;
  return {};
}

Status write(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  auto pending = Pending::create(path);
  if (!pending) return fail(std::move(pending.error()));
  if (auto st = pending->write(bytes); !st) return st;
  return pending->commit();
}

Status write(const std::filesystem::path& path, std::string_view text) {
  return write(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace base::private_file
