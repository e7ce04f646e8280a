#include "app/shell/page_feed/feed.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <glib-unix.h>
#include <glib.h>
#include <webkit2/webkit2.h>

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

bool log_note(std::string_view window, WebKitUserMessage* message) {
  if (std::string_view(webkit_user_message_get_name(message)) != note_message) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(su)"))) {
    base::log::warn("[page feed] {}: a note without its parameters", window);
    return true;
  }
  const char* code = nullptr;
  guint32 value = 0;
  g_variant_get(params, "(&su)", &code, &value);
  if (auto text = note_text(code, value))
    base::log::warn("[page feed] {}: {}", window, *text);
  else
    base::log::warn("[page feed] {}: a note of an unknown kind", window);
  return true;
}

std::filesystem::path extension_dir() {
  const std::filesystem::path installed = TL_PAGE_FEED_INSTALL_DIR;
  if (has_module(installed)) return installed;
  // The build's copy serves only a program that is itself part of that build: a folder above the
  // program that holds the build's cache and the extension's folder. No build path is written
  // into the program.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (std::filesystem::is_regular_file(dir / "CMakeCache.txt", ec)) {
      return has_module(dir / TL_PAGE_FEED_BUILD_FOLDER) ? dir / TL_PAGE_FEED_BUILD_FOLDER : std::filesystem::path{};
    }
  }
  return {};
}

base::Result<std::pair<std::shared_ptr<Feed>, int>> Feed::open() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return base::fail(base::Error(std::error_code(errno, std::generic_category()), "page feed: socket pair"));
  const int flags = ::fcntl(fds[0], F_GETFL);
  ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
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
  Out out{id, {}, std::move(bytes), std::move(done)};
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

// A sealed memory file holding `bytes`; -1 when one cannot be made.
static int memory_file(const Bytes& bytes) {
  const int fd = ::memfd_create("tl-page-feed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    at += static_cast<std::size_t>(n);
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

bool Feed::write_some() {
  while (!queue_.empty()) {
    Out& out = queue_.front();
    const int file = memory_file(out.bytes);
    if (file < 0) return false;
    iovec part{out.head, head_size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &file, sizeof(int));
    ssize_t got = -1;
    do {
      got = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    ::close(file);
    if (got < 0) return error == EAGAIN || error == EWOULDBLOCK;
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
