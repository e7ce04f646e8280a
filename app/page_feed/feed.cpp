#include "app/page_feed/feed.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <glib-unix.h>
#include <glib.h>

#include "base/log.hpp"

namespace app::page_feed {

namespace {

void put_le32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool has_module(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::is_regular_file(dir / TL_PAGE_FEED_MODULE, ec);
}

}  // namespace

std::filesystem::path extension_dir() {
  const std::filesystem::path installed = TL_PAGE_FEED_INSTALL_DIR;
  if (has_module(installed)) return installed;
  // The build's copy serves only a program that is itself part of that build.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string build = TL_BUILD_DIR;
  if (!ec && self.starts_with(build + "/") && has_module(TL_PAGE_FEED_BUILD_DIR)) return TL_PAGE_FEED_BUILD_DIR;
  return {};
}

base::Result<std::pair<std::shared_ptr<Feed>, int>> Feed::open() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return base::fail(base::Error(std::error_code(errno, std::generic_category()), "page feed: socket pair"));
  const int flags = ::fcntl(fds[0], F_GETFL);
  ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  // Room for a large keyframe in the socket itself (the system may grant less).
  int room = 8 << 20;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  return std::pair{std::make_shared<Feed>(fds[0]), fds[1]};
}

Feed::~Feed() { close(); }

void Feed::close() {
  if (source_ != 0) g_source_remove(source_);
  source_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  auto waiting = std::move(queue_);
  queue_.clear();
  for (auto& out : waiting)
    if (out.done) out.done(out.id, std::move(out.bytes));
}

void Feed::send(Bytes bytes, Done done) {
  const std::uint32_t id = next_id_++;
  if (next_id_ == 0) next_id_ = 1;
  if (fd_ < 0 || bytes.size() > max_record) {
    done(id, std::move(bytes));
    return;
  }
  Out out{id, {}, std::move(bytes), 0, std::move(done)};
  put_le32(out.head, magic);
  put_le32(out.head + 4, id);
  put_le32(out.head + 8, static_cast<std::uint32_t>(out.bytes.size()));
  put_le32(out.head + 12, 0);
  queue_.push_back(std::move(out));
  if (source_ == 0) {
    if (!write_some()) {
      base::log::warn("[shell] page feed broke; answers go through the page scheme");
      close();
      return;
    }
    watch();
  }
}

bool Feed::write_some() {
  while (!queue_.empty()) {
    Out& out = queue_.front();
    const std::size_t total = head_size + out.bytes.size();
    while (out.written < total) {
      iovec parts[2];
      int n = 0;
      if (out.written < head_size) parts[n++] = {out.head + out.written, head_size - out.written};
      const std::size_t body_at = out.written > head_size ? out.written - head_size : 0;
      if (body_at < out.bytes.size()) parts[n++] = {out.bytes.data() + body_at, out.bytes.size() - body_at};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = static_cast<std::size_t>(n);
      const ssize_t got = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;
      }
      out.written += static_cast<std::size_t>(got);
    }
    Out done = std::move(queue_.front());
    queue_.pop_front();
    if (done.done) done.done(done.id, std::nullopt);
  }
  return true;
}

void Feed::watch() {
  if (queue_.empty() || fd_ < 0 || source_ != 0) return;
  source_ = g_unix_fd_add(fd_, G_IO_OUT, reinterpret_cast<GUnixFDSourceFunc>(&Feed::writable), this);
}

int Feed::writable(int, unsigned condition, void* self) {
  auto* feed = static_cast<Feed*>(self);
  if ((condition & (G_IO_ERR | G_IO_HUP)) != 0 || !feed->write_some()) {
    base::log::warn("[shell] page feed broke; answers go through the page scheme");
    feed->source_ = 0;  // removed by the return below
    feed->close();
    return G_SOURCE_REMOVE;
  }
  if (!feed->queue_.empty()) return G_SOURCE_CONTINUE;
  feed->source_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace app::page_feed
