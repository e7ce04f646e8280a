#include "core/host/errand/errand_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "core/services/files/files.hpp"
#include "proto/reason.hpp"

namespace fs = std::filesystem;

namespace core::errand {

namespace {

using Reply = proto::ErrandReply;
using Done = proto::ErrandReply::Done;

Reply done(bool ok, std::string reason = {}) { return Done{ok, std::move(reason)}; }

bool refused_file(const struct stat& opened, const std::vector<fs::path>& refused) {
  for (const auto& r : refused) {
    struct stat st {};
    if (::stat(r.c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) return true;
  }
  return false;
}

// A path that may be deleted: absolute, and its last component a name below some folder.
bool deletable(const fs::path& p) {
  if (!p.is_absolute()) return false;
  std::size_t n = 0;
  fs::path last;
  for (const auto& c : p) {
    ++n;
    last = c;
  }
  if (n < 2) return false;
  const auto& s = last.native();
  return !s.empty() && s != "/" && s != "." && s != "..";
}

}  // namespace

base::Task<bool> list_dir(asio::any_io_executor pool, std::string path, const Send& send) {
  auto task = try_blocking(std::move(pool), [path] { return files::list_dir(path); }, "[errand] folder listing");
  auto listing = co_await std::move(task);
  Reply r = listing ? Reply(Reply::Dir{std::move(*listing)}) : done(false, "not_readable");
  co_return co_await deliver(send, r);
}

namespace {

// What opening a fetched file gives: the open file and its size, or the refusal.
struct Opened {
  std::shared_ptr<base::Fd> file;
  std::uint64_t size = 0;
  std::string refusal;
};

Opened open_fetched(const std::string& path, const std::vector<fs::path>& refused) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {nullptr, 0, "not_found"};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_file_size) return {nullptr, 0, "too_big"};
  // Opened without waiting, and only as a regular file: the path may have changed since the look.
  auto regular = files::open_regular(path);
  if (!regular) return {nullptr, 0, files::not_regular(regular.error()) ? "not_found" : "not_readable"};
  auto file = std::make_shared<base::Fd>(std::move(*regular));
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) return {nullptr, 0, "not_readable"};
  if (refused_file(opened, refused)) return {nullptr, 0, std::string(proto::name_of(proto::Reason::not_allowed))};
  return {std::move(file), size, {}};
}

std::optional<std::vector<std::uint8_t>> read_piece(int fd) {
  std::vector<std::uint8_t> buf(piece_size);
  for (;;) {
    auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

}  // namespace

base::Task<bool> fetch(asio::any_io_executor pool, std::string path, const std::vector<fs::path>& refused,
                       const Send& send) {
  // The look-up and the open wait on the file system (a hung mount): they go to the pool.
  auto opening = try_blocking(pool, [path, refused] { return open_fetched(path, refused); }, "[errand] file open");
  auto looked = co_await std::move(opening);
  Opened opened = looked ? std::move(*looked) : Opened{nullptr, 0, "not_readable"};
  if (!opened.file) {
    Reply r = done(false, opened.refusal);
    co_return co_await deliver(send, r);
  }
  Reply head = Reply::Fetching{opened.size};
  if (!co_await deliver(send, head)) co_return false;
  const int fd = opened.file->get();
  for (;;) {
    auto task = try_blocking(pool, [fd, file = opened.file] { return read_piece(fd); }, "[errand] file read");
    auto read = co_await std::move(task);
    std::optional<std::vector<std::uint8_t>> piece;
    if (read) piece = std::move(*read);
    if (!piece) {
      Reply r = done(false, "not_readable");
      co_return co_await deliver(send, r);
    }
    const bool end = piece->empty();
    Reply r = Reply::Data{std::move(*piece)};
    if (!co_await deliver(send, r)) co_return false;
    if (end) co_return true;
  }
}

namespace {

bool remove_now(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    fs::remove_all(p, ec);  // links inside go themselves, never what they point at
    return !ec;
  }
  return ::unlink(p.c_str()) == 0;
}

}  // namespace

base::Task<Reply> remove(asio::any_io_executor pool, std::string path) {
  // "dir/" names the folder "dir": its trailing separators go before the name is checked.
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const fs::path p(path);
  if (!deletable(p)) co_return done(false, "not_deleted");
  auto task = try_blocking(std::move(pool), [p] { return remove_now(p); }, "[errand] delete");
  auto ok = co_await std::move(task);
  co_return ok && *ok ? done(true) : done(false, "not_deleted");
}

base::Task<Reply> make_dir(asio::any_io_executor pool, std::string path) {
  auto task = try_blocking(std::move(pool), [path] { return ::mkdir(path.c_str(), 0777) == 0; }, "[errand] make folder");
  auto ok = co_await std::move(task);
  co_return ok && *ok ? done(true) : done(false, "not_made");
}

namespace {

base::Task<bool> begin(base::Result<Upload>& made, UploadSlot& slot, const Send& send) {
  if (!made) {
    Reply r = done(false, made.error().message());
    co_return co_await deliver(send, r);
  }
  if (made->left() == 0) {
    auto task = Upload::finish(std::move(*made));
    Reply r = co_await std::move(task);
    co_return co_await deliver(send, r);
  }
  slot.reset();  // an unfinished upload goes with its part file
  slot.emplace(std::move(*made));
  Reply r = done(true);
  co_return co_await deliver(send, r);
}

}  // namespace

base::Task<bool> put(asio::any_io_executor pool, proto::ErrandAsk::Put ask, UploadSlot& slot, const Send& send) {
  auto task = Upload::to(std::move(pool), std::move(ask.dir), std::move(ask.name), ask.size);
  auto made = co_await std::move(task);
  co_return co_await begin(made, slot, send);
}

base::Task<bool> install_ask(asio::any_io_executor pool, proto::ErrandAsk::Install ask, UploadSlot& slot,
                             const Send& send) {
  auto task = Upload::start(std::move(pool), std::move(ask.name), ask.size);
  auto made = co_await std::move(task);
  co_return co_await begin(made, slot, send);
}

base::Task<bool> chunk(std::span<const std::uint8_t> data, UploadSlot& slot, const Send& send) {
  if (!slot) co_return true;
  auto writing = slot->write(data);
  auto w = co_await std::move(writing);
  if (!w) {
    base::log::warn("[errand] upload not saved: {}", w.error().message());
    slot.reset();
    Reply r = done(false, "not_saved");
    co_return co_await deliver(send, r);
  }
  if (slot->left() > 0) co_return true;
  auto up = std::move(*slot);
  slot.reset();
  auto task = Upload::finish(std::move(up));
  Reply r = co_await std::move(task);
  co_return co_await deliver(send, r);
}

}  // namespace core::errand
