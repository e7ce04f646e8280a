#include "core/host/errand/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "core/host/errand/errand.hpp"
#include "core/services/files/files.hpp"

namespace fs = std::filesystem;

namespace core::install {

std::string_view name(Kind k) {
  switch (k) {
    case Kind::Msi: return "Msi";
    case Kind::Inno: return "Inno";
    case Kind::Nsis: return "Nsis";
    case Kind::Exe: return "Exe";
    case Kind::Dmg: return "Dmg";
    case Kind::Zip: return "Zip";
    case Kind::Pkg: return "Pkg";
    case Kind::AppImage: return "AppImage";
    case Kind::Unknown: break;
  }
  return "Unknown";
}

namespace {

bool holds(std::span<const std::uint8_t> head, std::string_view text) {
  return std::search(head.begin(), head.end(), text.begin(), text.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) != head.end();
}

}  // namespace

Kind kind(std::string_view file_name, std::span<const std::uint8_t> head) {
  std::string lower(file_name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return Kind::Unknown;
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  if (ext == "appimage") return Kind::AppImage;
  if (ext == "mpkg" || ext == "pkg") return Kind::Pkg;
  if (ext == "msi") return Kind::Msi;
  if (ext == "dmg") return Kind::Dmg;
  if (ext == "zip") return Kind::Zip;
  if (ext != "exe") return Kind::Unknown;
  if (holds(head, "Inno Setup")) return Kind::Inno;
  if (holds(head, "Nullsoft") || holds(head, "NSIS")) return Kind::Nsis;
  return Kind::Exe;
}

fs::path installers_root() {
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "tessaline-installers";
}

namespace {

// Copies the installer at `from` to `to`, replacing a file there. Only a regular file is read,
// opened without waiting: whatever else stands at its path could hold the thread.
bool copy_installer(const fs::path& from, const fs::path& to) {
  auto in = files::open_regular(from);
  if (!in) return false;
  base::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.get() < 0) return false;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    const auto got = ::read(in->get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
      const auto put = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(got) - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
  }
}

base::Status run_appimage(const fs::path& path) {
  auto home = files::user_dirs().home;
  if (!home) return base::fail("install_failed");
  const auto apps = *home / "Applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return base::fail("install_failed");
  const auto file = path.filename();
  if (file.empty() || file == "." || file == "..") return base::fail("install_failed");
  const auto target = apps / file;
  if (!copy_installer(path, target)) return base::fail("install_failed");
  fs::permissions(target, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return base::fail("install_failed");
  return {};
}

}  // namespace

base::Status run(const fs::path& path, Kind k) {
  auto r = k == Kind::AppImage ? run_appimage(path) : base::Status(base::fail("wrong_system"));
  if (!r) base::log::warn("[install] {} ({}): {}", files::lossy_utf8(path.native()), name(k), r.error().message());
  return r;
}

}  // namespace core::install

namespace core::errand {

using Done = proto::ErrandReply::Done;

struct Upload::State {
  asio::any_io_executor pool;  // where the writes and the install run
  fs::path part;
  fs::path folder;
  std::string name;
  std::vector<std::uint8_t> head;
  std::optional<fs::path> token_dir;
  int fd = -1;
  std::uint64_t left = 0;
  bool installer = false;
  bool keep = false;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~State() {
    close();
    if (keep) return;
    ::unlink(part.c_str());
    if (token_dir) ::rmdir(token_dir->c_str());  // an empty folder only
  }
};

namespace {

constexpr int kAttempts = 8;

// The installers root, made for our user alone. In a shared temporary folder another user could
// otherwise swap an installer between its arrival and its copy into the home folder, so a root
// that is not ours, or that others may write to, is not used.
bool own_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0) return false;
  return true;
}

base::Status write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::error_code(errno, std::generic_category()));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Upload::Upload(std::unique_ptr<State> s) : s_(std::move(s)) {}
Upload::Upload(Upload&&) noexcept = default;
Upload& Upload::operator=(Upload&&) noexcept = default;
Upload::~Upload() = default;

std::uint64_t Upload::left() const { return s_->left; }
const fs::path& Upload::part() const { return s_->part; }
const std::optional<fs::path>& Upload::token_dir() const { return s_->token_dir; }

base::Task<base::Result<Upload>> Upload::start(asio::any_io_executor pool, std::string name, std::uint64_t size) {
  if (size > max_file_size) co_return base::fail("too_big");
  auto safe = files::sanitize_name(name);
  if (install::kind(safe, {}) == install::Kind::Unknown) co_return base::fail("not_an_installer");
  const auto root = install::installers_root();
  if (!own_root(root)) co_return base::fail("not_saved");
  auto s = std::make_unique<State>();
  s->keep = true;  // nothing to remove until the part file exists
  for (int i = 0; i < kAttempts && !s->token_dir; ++i) {
    auto dir = root / token();
    if (::mkdir(dir.c_str(), 0700) == 0) s->token_dir = dir;
    else if (errno != EEXIST) break;
  }
  if (!s->token_dir) co_return base::fail("not_saved");
  s->part = *s->token_dir / safe;
  s->fd = ::open(s->part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  s->keep = false;
  if (s->fd < 0) {
    s->part.clear();
    co_return base::fail("not_saved");
  }
  s->folder = root;
  s->name = std::move(safe);
  s->left = size;
  s->installer = true;
  s->pool = std::move(pool);
  co_return Upload(std::move(s));
}

namespace {

// The name inside the part file ".{name}.{token}.part", which must fit the 255 bytes a file
// name may take: a longer name is cut at a character boundary there (the file keeps its whole
// name when it arrives).
std::string part_stem(const std::string& name) {
  constexpr std::size_t room = 255 - (1 + 1 + 16 + 5);
  if (name.size() <= room) return name;
  std::size_t cut = room;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace

base::Task<base::Result<Upload>> Upload::to(asio::any_io_executor pool, std::string folder, std::string name,
                                            std::uint64_t size) {
  if (size > max_file_size) co_return base::fail("too_big");
  fs::path dir = folder;
  if (folder.empty()) {
    dir = files::downloads_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) co_return base::fail("not_found");
  auto safe = files::sanitize_name(name);
  auto s = std::make_unique<State>();
  for (int i = 0; i < kAttempts; ++i) {
    auto part = dir / fmt::format(".{}.{}.part", part_stem(safe), token());
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      s->fd = fd;
      s->part = std::move(part);
      break;
    }
    if (errno != EEXIST) break;
  }
  if (s->fd < 0) {
    s->keep = true;
    co_return base::fail("not_saved");
  }
  s->folder = std::move(dir);
  s->name = std::move(safe);
  s->left = size;
  s->pool = std::move(pool);
  co_return Upload(std::move(s));
}

base::Task<base::Status> Upload::write(std::span<const std::uint8_t> chunk) {
  auto cut = chunk.first(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), s_->left)));
  if (s_->fd < 0) co_return base::fail("closed");
  // The step holds its own copy and descriptor: a dropped upload must not pull them away under it.
  const int fd = ::dup(s_->fd);
  if (fd < 0) co_return base::fail(std::error_code(errno, std::generic_category()));
  auto task = errand::try_blocking(
      s_->pool,
      [fd, bytes = std::vector<std::uint8_t>(cut.begin(), cut.end())] {
        auto r = write_all(fd, bytes);
        ::close(fd);
        return r;
      },
      "[errand] upload write");
  auto done = co_await std::move(task);
  if (!done) co_return base::fail("the write did not finish");
  if (!*done) co_return std::move(*done);
  if (s_->head.size() < head_limit) {
    const auto take = std::min(cut.size(), head_limit - s_->head.size());
    s_->head.insert(s_->head.end(), cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(take));
  }
  s_->left -= cut.size();
  co_return base::Status{};
}

base::Task<proto::ErrandReply::Done> Upload::finish(Upload up) {
  auto& s = *up.s_;
  s.close();
  if (s.installer) {
    const auto k = install::kind(s.name, s.head);
    auto part = s.part;
    Done done{false, "install_failed"};
    auto task = errand::try_blocking(s.pool, [part, k] { return install::run(part, k); }, "[errand] install");
    auto r = co_await std::move(task);
    if (r) done = *r ? Done{true, ""} : Done{false, r->error().message()};
    co_return done;  // the upload goes with its temporary copy and folder
  }
  for (unsigned n = 1; n <= files::last_counter; ++n) {
    auto candidate = s.folder / files::numbered_name(s.name, n);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      co_return Done{false, "not_saved"};
    }
    ::close(fd);
    if (::rename(s.part.c_str(), candidate.c_str()) != 0) {
      ::unlink(candidate.c_str());
      co_return Done{false, "not_saved"};
    }
    s.keep = true;
    co_return Done{true, ""};
  }
  co_return Done{false, "not_saved"};
}

}  // namespace core::errand
