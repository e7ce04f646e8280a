#include "core/services/files/file_transfer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/blocking.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "core/services/files/files.hpp"

namespace core::files {

namespace fs = std::filesystem;
namespace tu = transfer_update;

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// A free-space reading younger than this is reused.
constexpr auto reading_life = std::chrono::seconds(5);
// How long a start waits for the free-space query.
constexpr auto query_limit = std::chrono::milliseconds(500);

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

base::Error os_error(int err) { return base::Error(std::error_code(err, std::generic_category())); }

// An open file descriptor, closed when dropped.
using base::Fd;

// Runs `f` on the blocking executor `pool`. The executor is copied here, outside the caller's
// co_await expression: GCC 12 destroys a coroutine's argument made in such an expression twice.
template <typename F>
base::Task<std::invoke_result_t<F>> offload(const asio::any_io_executor& pool, F f) {
  return base::offload(pool, std::move(f));
}

const std::string& outermost(const base::Error& e) { return e.layers().front().text; }

// The last component of a path as text, "file" when it has none.
std::string file_name_of(const fs::path& path) {
  std::string_view s = path.native();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto cut = s.find_last_of('/');
  auto name = cut == std::string_view::npos ? s : s.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  return lossy_utf8(name);
}

struct Opened {
  Fd fd;
  std::uint64_t size = 0;
};

// Whether the opened file is one of `refused`: the same file on the same device, however the
// path that was opened reached it. A refused file that does not exist matches nothing.
bool is_refused(const struct stat& opened, const RefusedFiles& refused) {
  for (const auto& r : refused) {
    struct stat st {};
    if (::stat(r.c_str(), &st) == 0 && st.st_dev == opened.st_dev && st.st_ino == opened.st_ino) return true;
  }
  return false;
}

// Only a regular file is sent: anything else but a folder is answered as a file that does not
// open.
base::Result<Opened> open_for_sending(const fs::path& path, const RefusedFiles& refused) {
  auto fd = open_regular(path);
  if (!fd) {
    if (fd.error().has(std::make_error_code(std::errc::is_a_directory))) return base::fail("is a folder");
    return base::fail(std::move(fd).error().context("open " + lossy_utf8(path.native())));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::fail(os_error(errno));
  if (is_refused(st, refused)) return base::fail("not_allowed");
  return Opened{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Makes the partial file under the first free "{name}.part" form, exclusively and without
// following a link, so that nothing planted at that name is ever written through.
base::Result<std::pair<fs::path, Fd>> create_part(const fs::path& dir, const std::string& name) {
  const auto part_name = name + ".part";
  for (unsigned n = 1; n <= last_counter; ++n) {
    auto p = dir / numbered_name(part_name, n);
    if (taken(p)) continue;
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() >= 0) return std::pair{std::move(p), std::move(fd)};
    if (errno != EEXIST) return base::fail(os_error(errno));
  }
  return base::fail("name taken");
}

// Moves the partial file to the first free form of `name` without replacing anything there;
// nothing when every form is taken.
base::Result<std::optional<fs::path>> finish_part(const fs::path& dir, const std::string& name, const fs::path& part) {
  for (unsigned n = 1; n <= last_counter; ++n) {
    auto p = dir / numbered_name(name, n);
    if (taken(p)) continue;
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) return std::optional(p);
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return base::fail(os_error(errno));
    // A file system without exclusive rename: a hard link is exclusive too.
    if (::link(part.c_str(), p.c_str()) == 0) {
      ::unlink(part.c_str());
      return std::optional(p);
    }
    if (errno == EEXIST) continue;
    return base::fail(os_error(errno));
  }
  return std::optional<fs::path>{};
}

base::Status send_inner_failed(std::string reason) { return base::fail(std::move(reason)); }

// Chunks read from a file by one trip to the blocking pool, at most.
constexpr std::size_t chunks_per_read = 16;
using Chunks = std::vector<proto::codec::Bytes>;

// Chunks worth reading next when `left` more bytes are expected, at most `limit`: at least one,
// which also finds the end of a file that has grown.
std::size_t chunks_for(std::uint64_t left, std::size_t limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>((left + chunk_size - 1) / chunk_size, 1, limit));
}

// Reads up to `count` chunks with one call, each into a buffer of its own; none at the end of
// the file. A short read gives a short last chunk, as a read of one chunk would.
base::Result<Chunks> read_chunks(int fd, std::size_t count) {
  Chunks chunks(count, proto::codec::Bytes(chunk_size));
  std::array<iovec, chunks_per_read> parts{};
  for (std::size_t i = 0; i < count; ++i) parts[i] = {chunks[i].data(), chunk_size};
  ssize_t got = 0;
  do {
    got = ::readv(fd, parts.data(), static_cast<int>(count));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return base::fail(os_error(errno));
  auto left = static_cast<std::size_t>(got);
  for (auto& c : chunks) {
    c.resize(std::min(left, chunk_size));
    left -= c.size();
  }
  std::erase_if(chunks, [](const proto::codec::Bytes& c) { return c.empty(); });
  return chunks;
}

// A read under way on the blocking pool; nothing when it did not run to its end.
using ChunksRead = base::Oneshot<base::Result<Chunks>>::Receiver;

// Starts reading the next `count` chunks of `file` on `pool`. The read owns its buffers and
// shares the file, so that a sender that stops meanwhile leaves it nothing of its own to touch.
ChunksRead read_ahead(const asio::any_io_executor& pool, const std::shared_ptr<Fd>& file, std::size_t count) {
  // The job lets go of the file before it answers: the file closes when its last holder does.
  return base::start_blocking(
      pool,
      [file = file, count]() mutable {
        auto got = read_chunks(file->get(), count);
        file.reset();
        return got;
      },
      "[files] read");
}

base::Task<base::Status> send_inner(SendFileMsg& send, std::uint32_t id, const fs::path& path,
                                    const CancelFlag& cancel, const ReportUpdate& report, const asio::any_io_executor& pool,
                                    const RefusedFiles& refused) {
  auto opened = co_await offload(pool, [&] { return open_for_sending(path, refused); });
  if (!opened) co_return base::fail(std::move(opened).error());
  auto name = file_name_of(path);
  const auto size = opened->size;
  auto starting = send(proto::FileMsg(proto::FileMsg::Start{id, name, size}));
  if (!co_await std::move(starting)) co_return send_inner_failed("session closed");
  report(tu::Started{id, std::move(name), size});

  // One read stays ahead: the next chunks are read while the ones before them are sent.
  const auto file = std::make_shared<Fd>(std::move(opened->fd));
  // The first read is of one chunk, so that the first chunk goes out without waiting for more;
  // later reads double up to `chunks_per_read`.
  std::size_t batch = 1;
  auto next = read_ahead(pool, file, chunks_for(size, batch));
  Chunks chunks;
  std::size_t sent = 0;  // of `chunks`
  std::uint64_t total = 0, read_bytes = 0;
  for (;;) {
    if (cancel && cancel->load()) {
      auto cancelling = send(proto::FileMsg(proto::FileMsg::Cancel{id}));
      (void)co_await std::move(cancelling);
      report(tu::Failed{id, "cancelled"});
      co_return base::Status{};
    }
    if (sent == chunks.size()) {
      auto got = next.try_recv();  // a read already done costs no wait
      if (!got) {
        auto reading = next.recv();
        got = co_await std::move(reading);
      }
      if (!got) co_return send_inner_failed("background task failed");
      if (!*got) co_return base::fail(std::move(*got).error());
      chunks = std::move(**got);
      sent = 0;
      for (const auto& c : chunks) read_bytes += c.size();
      if (chunks.empty()) {
        auto ending = send(proto::FileMsg(proto::FileMsg::End{id}));
        if (!co_await std::move(ending)) co_return send_inner_failed("session closed");
        report(tu::Finished{id, std::nullopt});
        co_return base::Status{};
      }
      batch = std::min(batch * 2, chunks_per_read);
      next = read_ahead(pool, file, chunks_for(sub_sat(size, read_bytes), batch));
    }
    const auto n = chunks[sent].size();
    auto sending = send(proto::FileMsg(proto::FileMsg::Chunk{id, std::move(chunks[sent])}));
    ++sent;
    if (!co_await std::move(sending)) co_return send_inner_failed("session closed");
    total += n;
    report(tu::Progress{id, total});
  }
}

}  // namespace

std::uint32_t id_of(const TransferUpdate& u) {
  return std::visit([](const auto& v) { return v.id; }, u);
}

std::string describe(const TransferUpdate& u) {
  struct {
    std::string operator()(const tu::Started& s) const { return fmt::format("#{} started '{}' ({} bytes)", s.id, s.name, s.size); }
    std::string operator()(const tu::Progress& p) const { return fmt::format("#{} at {} bytes", p.id, p.done); }
    std::string operator()(const tu::Finished& f) const {
      return fmt::format("#{} finished{}", f.id, f.path ? " at " + f.path->string() : std::string());
    }
    std::string operator()(const tu::Failed& f) const { return fmt::format("#{} failed: {}", f.id, f.reason); }
  } text;
  return std::visit(text, u);
}

base::Task<void> send_file_via(SendFileMsg send, std::uint32_t id, fs::path path, CancelFlag cancel,
                               ReportUpdate report, asio::any_io_executor pool, RefusedFiles refused) {
  auto done = co_await send_inner(send, id, path, cancel, report, pool, refused);
  if (done) co_return;
  auto reason = outermost(done.error());
  auto failing = send(proto::FileMsg(proto::FileMsg::Error{id, reason}));
  (void)co_await std::move(failing);
  report(tu::Failed{id, std::move(reason)});
}

// ---------------------------------------------------------------------------------------------

struct Receiver::Incoming {
  fs::path part;
  std::string name;
  std::shared_ptr<Fd> file;  // shared with the write under way
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

struct Receiver::Pending {
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;
  base::Oneshot<bool>::Receiver done;  // whether every byte went out; nothing when the write did not run
};

Receiver::Receiver(fs::path dir, std::shared_ptr<ExpectedIds> expected, ReceiverIo io)
    : dir_(std::move(dir)), expected_(std::move(expected)), io_(std::move(io)) {
  io_.blocking = base::detail::blocking_pool_or_shared(std::move(io_.blocking));
  if (!io_.clock) io_.clock = &base::Clock::real();
  if (!io_.free_space) io_.free_space = [](const fs::path& p) { return files::free_space(p); };
}

Receiver::~Receiver() = default;

base::Task<std::optional<TransferUpdate>> Receiver::handle(proto::FileMsg msg) {
  auto settling = settle();
  co_await std::move(settling);
  if (!failed_.empty()) {
    const auto id = std::visit([](const auto& v) { return v.id; }, msg.value);
    if (failed_.erase(id) > 0 && !msg.is<proto::FileMsg::Start>()) co_return tu::Failed{id, "write failed"};
  }
  if (auto* s = msg.get_if<proto::FileMsg::Start>()) {
    const auto id = s->id;
    if (expected_ && !expected_->with([&](auto& ids) { return ids.erase(id) > 0; })) co_return std::nullopt;
    abort(id);
    if (transfers_.size() >= max_incoming) co_return tu::Failed{id, "too many transfers"};
    auto name = sanitize_name(s->name);
    const auto size = s->size;
    auto starting = start(id, name, size);
    auto started = co_await std::move(starting);
    if (!started) co_return tu::Failed{id, outermost(started.error())};
    co_return tu::Started{id, std::move(name), size};
  }
  if (auto* c = msg.get_if<proto::FileMsg::Chunk>()) {
    auto writing = on_chunk(c->id, std::move(c->data));
    co_return co_await std::move(writing);
  }
  if (auto* e = msg.get_if<proto::FileMsg::End>()) {
    auto ending = on_end(e->id);
    co_return co_await std::move(ending);
  }
  if (auto* c = msg.get_if<proto::FileMsg::Cancel>()) {
    if (!abort(c->id)) co_return std::nullopt;
    co_return tu::Failed{c->id, "cancelled"};
  }
  auto& err = std::get<proto::FileMsg::Error>(msg.value);
  abort(err.id);
  co_return tu::Failed{err.id, std::move(err.reason)};
}

base::Task<std::optional<TransferUpdate>> Receiver::on_chunk(std::uint32_t id, proto::codec::Bytes data) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) co_return std::nullopt;
  auto& in = *it->second;
  in.received = add_sat(in.received, data.size());
  if (in.received > in.size) {
    abort(id);
    co_return tu::Failed{id, "write failed"};
  }
  // The write goes on while the next message is fetched; the next step waits for it.
  const auto bytes = data.size();
  auto writing = base::start_blocking(
      io_.blocking,
      [file = in.file, data = std::move(data)]() mutable {
        const bool ok = write_all(file->get(), data.data(), data.size());
        file.reset();  // so that the End after the last write closes the file
        return ok;
      },
      "[files] write");
  pending_ = std::make_unique<Pending>(Pending{id, bytes, std::move(writing)});
  co_return tu::Progress{id, in.received};
}

base::Task<void> Receiver::settle() {
  if (!pending_) co_return;
  auto ok = pending_->done.try_recv();  // a write already done costs no wait
  if (!ok) {
    auto waiting = pending_->done.recv();
    ok = co_await std::move(waiting);
    if (!pending_) co_return;  // everything was given up meanwhile
  }
  const auto p = std::move(pending_);
  if (!transfers_.contains(p->id)) co_return;
  if (ok && *ok) {
    written_ = add_sat(written_, p->bytes);
    co_return;
  }
  abort(p->id);
  failed_.insert(p->id);
}

base::Task<std::optional<TransferUpdate>> Receiver::on_end(std::uint32_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) co_return std::nullopt;
  auto in = std::move(it->second);
  transfers_.erase(it);
  in->file.reset();  // the last write has returned: this closes the file
  if (in->received != in->size) {
    ::unlink(in->part.c_str());
    space_.reset();
    co_return tu::Failed{id, "incomplete"};
  }
  base::Result<std::optional<fs::path>> moved = base::fail("background task failed");
  try {
    moved = co_await offload(io_.blocking, [&] { return finish_part(dir_, in->name, in->part); });
  } catch (const std::exception&) {
  }
  if (!moved) co_return tu::Failed{id, outermost(moved.error())};  // the partial file stays
  if (!*moved) {
    ::unlink(in->part.c_str());
    space_.reset();
    co_return tu::Failed{id, "name taken"};
  }
  co_return tu::Finished{id, std::move(**moved)};
}

base::Task<base::Result<std::uint64_t>> Receiver::free_bytes() {
  auto& clock = *io_.clock;
  const auto now = clock.now();
  if (space_ && (now < space_->at || now - space_->at < reading_life)) {
    if (!space_->bytes) co_return base::fail("disk space unknown");
    co_return sub_sat(*space_->bytes, written_);
  }
  // The query is left to finish on the pool when it takes too long: its answer then goes
  // nowhere.
  using Answer = base::Result<std::optional<std::uint64_t>>;
  auto [tx, rx] = base::Oneshot<Answer>::make();
  asio::post(io_.blocking, [tx = std::move(tx), query = io_.free_space, dir = dir_]() mutable {
    try {
      tx.send(query(dir));
    } catch (const std::exception&) {
      // The receiver sees the channel close without an answer.
    }
  });
  auto got = co_await (rx.recv() || clock.sleep(query_limit));
  if (got.index() != 0) co_return base::fail("disk space unknown");
  auto& answer = std::get<0>(got);
  if (!answer || !*answer) co_return base::fail("disk space unknown");
  space_ = Reading{**answer, clock.now()};
  written_ = 0;
  if (!space_->bytes) co_return base::fail("disk space unknown");
  co_return *space_->bytes;
}

base::Task<base::Status> Receiver::start(std::uint32_t id, std::string name, std::uint64_t size) {
  std::error_code made;
  try {
    made = co_await offload(io_.blocking, [&] {
      std::error_code ec;
      fs::create_directories(dir_, ec);
      return ec;
    });
  } catch (const std::exception&) {
    co_return base::fail("background task failed");
  }
  if (made) co_return base::fail(made);

  std::uint64_t reserved = 0;
  for (const auto& [_, in] : transfers_) reserved = add_sat(reserved, sub_sat(in->size, in->received));
  auto free = co_await free_bytes();
  if (!free) co_return base::fail(std::move(free).error());
  const auto need = add_sat(add_sat(size, reserved), std::min(*free / 10, gib));
  if (need > *free) co_return base::fail("not enough disk space");

  base::Result<std::pair<fs::path, Fd>> part = base::fail("background task failed");
  try {
    part = co_await offload(io_.blocking, [&] { return create_part(dir_, name); });
  } catch (const std::exception&) {
  }
  if (!part) co_return base::fail(std::move(part).error());
  auto in = std::make_unique<Incoming>();
  in->part = std::move(part->first);
  in->name = std::move(name);
  in->file = std::make_shared<Fd>(std::move(part->second));
  in->size = size;
  transfers_[id] = std::move(in);
  co_return base::Status{};
}

bool Receiver::abort(std::uint32_t id) {
  failed_.erase(id);
  // A write under way keeps the file open until it returns; it is not waited for.
  if (pending_ && pending_->id == id) pending_.reset();
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return false;
  auto in = std::move(it->second);
  transfers_.erase(it);
  in->file.reset();
  ::unlink(in->part.c_str());
  space_.reset();
  return true;
}

void Receiver::abort_all() {
  std::vector<std::uint32_t> ids;
  ids.reserve(transfers_.size());
  for (const auto& [id, _] : transfers_) ids.push_back(id);
  for (auto id : ids) abort(id);
  failed_.clear();
  pending_.reset();
}

}  // namespace core::files
