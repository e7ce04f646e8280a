#include "app/uploads/share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/blocking.hpp"

namespace app::uploads {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::error_code last_error() { return {errno, std::generic_category()}; }

// The names of an absolute or relative path, without empty ones and ".".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = std::min(path.find('/', at), path.size());
    const auto name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") out.emplace_back(name);
    at = slash + 1;
  }
  return out;
}

bool prefix_of(const std::vector<std::string>& head, const std::vector<std::string>& whole) {
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

bool network_type(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kinds{"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse"};
  return std::find(kinds.begin(), kinds.end(), type) != kinds.end() || type.starts_with("fuse.");
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && white(line[at])) ++at;
    const auto from = at;
    while (at < line.size() && !white(line[at])) ++at;
    if (at > from) out.push_back(line.substr(from, at - from));
  }
  return out;
}

// The canonical form of the deepest existing folder on the way to `folder`.
std::optional<fs::path> existing_canonical(fs::path folder) {
  std::error_code ec;
  for (;;) {
    auto canonical = fs::canonical(folder, ec);
    if (!ec) return canonical;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const auto put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

std::string unescape_mount(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out += static_cast<char>(((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')) % 256);
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool network_mount(const fs::path& root, std::string_view table) {
  const auto wanted = components(root.string());
  std::optional<std::size_t> depth;
  std::string_view type;
  std::size_t at = 0;
  while (at < table.size()) {
    const auto end = std::min(table.find('\n', at), table.size());
    const auto f = fields(table.substr(at, end - at));
    at = end + 1;
    if (f.size() < 2) continue;
    const auto point = components(unescape_mount(f[1]));
    if (!prefix_of(point, wanted)) continue;
    if (!depth || point.size() >= *depth) {
      depth = point.size();
      type = f.size() > 2 ? f[2] : std::string_view();
    }
  }
  return depth && network_type(type);
}

std::optional<fs::path> smb_target(const json& grant, const fs::path& mounts) {
  if (!grant.is_object()) return std::nullopt;
  const auto path_at = grant.find("unixPath");
  const auto root_at = grant.find("unixRoot");
  if (path_at == grant.end() || root_at == grant.end() || !path_at->is_string() || !root_at->is_string())
    return std::nullopt;
  const auto path = path_at->get<std::string>();
  const auto root = root_at->get<std::string>();
  if (path.empty() || root.empty()) return std::nullopt;
  const auto names = components(path);
  if (!prefix_of(components(root), names) || (path.front() == '/') != (root.front() == '/')) return std::nullopt;
  if (std::find(names.begin(), names.end(), "..") != names.end()) return std::nullopt;
  std::error_code ec;
  const auto canonical_root = fs::canonical(root, ec);
  if (ec || !fs::is_directory(canonical_root, ec)) return std::nullopt;
  std::ifstream in(mounts, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (!network_mount(canonical_root, table)) return std::nullopt;
  // The target's folder, as far as it exists, must not lead out of the share's root by a link.
  const auto folder = existing_canonical(fs::path(path).parent_path());
  if (!folder || !prefix_of(components(canonical_root.string()), components(folder->string()))) return std::nullopt;
  return fs::path(path);
}

base::Status copy_resuming(const fs::path& source, const fs::path& target, std::uint64_t size) {
  struct stat st {};
  // A whole target is not copied again (a link there is not taken for one).
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size)
    return {};
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return base::fail(base::Error(ec).context(fmt::format("folder {}", parent.string())));
  }
  const auto partial = parent / (target.filename().string() + ".partial");
  // The partial file is never a link and must be a regular file (opened without waiting, so that
  // a pipe there cannot hold the copy up).
  Fd out;
  auto open_partial = [&](int flags) -> base::Status {
    out.fd = ::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0666);
    if (out.fd < 0) return base::fail(base::Error(last_error()).context(fmt::format("open {}", partial.string())));
    if (::fstat(out.fd, &st) != 0) return base::fail(last_error());
    if (!S_ISREG(st.st_mode))
      return base::fail(base::Error("not a regular file").context(fmt::format("open {}", partial.string())));
    if (::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) & ~O_NONBLOCK) != 0) return base::fail(last_error());
    return {};
  };
  if (auto opened = open_partial(O_CREAT); !opened) return opened;
  auto have = static_cast<std::uint64_t>(st.st_size);
  if (have > size) {
    // Started over: opened again emptied, as some network file systems refuse to truncate an
    // open file.
    ::close(std::exchange(out.fd, -1));
    if (auto opened = open_partial(O_TRUNC); !opened) return opened;
    have = static_cast<std::uint64_t>(st.st_size);
  }
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::fail(last_error());
  if (::lseek(in.fd, static_cast<off_t>(have), SEEK_SET) < 0 || ::lseek(out.fd, static_cast<off_t>(have), SEEK_SET) < 0)
    return base::fail(last_error());
  std::vector<char> buffer(copy_buffer_size);
  while (have < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - have));
    const auto got = ::read(in.fd, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(last_error());
    if (got == 0) return base::fail("recording shorter than expected");
    if (!write_all(out.fd, buffer.data(), static_cast<std::size_t>(got))) return base::fail(last_error());
    have += static_cast<std::uint64_t>(got);
  }
  if (::fsync(out.fd) != 0 || ::fstat(out.fd, &st) != 0) return base::fail(last_error());
  if (static_cast<std::uint64_t>(st.st_size) != size) return base::fail("copy incomplete");
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return base::fail(last_error());
  // Only a regular file (or nothing) is replaced.
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return base::fail(base::Error("not a regular file").context(fmt::format("rename to {}", target.string())));
  if (::rename(partial.c_str(), target.c_str()) != 0)
    return base::fail(base::Error(last_error()).context(fmt::format("rename to {}", target.string())));
  return {};
}

base::Status share_copy(const json& grant, const fs::path& source, std::uint64_t size, const fs::path& mounts) {
  const auto target = smb_target(grant, mounts);
  if (!target) return base::fail("no_folder_for_this_computer");
  return copy_resuming(source, *target, size);
}

base::Task<base::Status> share_store(const StorageClient& storage, const RequestFn& request, const SaveFn& save,
                                     Job& job, const std::optional<json>& registered) {
  json grant;
  if (registered && registered->is_object() && registered->contains("id") && !(*registered)["id"].is_null()) {
    grant = *registered;
  } else {
    auto asking = request("POST", fmt::format("/v1/team/recordings/{}/grant", *job.remote), json::object());
    auto answer = co_await std::move(asking);
    if (!answer) co_return base::fail(answer.error());
    grant = std::move(*answer);
  }
  auto work = [grant = std::move(grant), source = job.local, size = job.size,
               mounts = storage.settings().mounts] { return share_copy(grant, source, size, mounts); };
  base::Status copied;
  try {
    auto copying = base::on_blocking(storage.pool(), std::move(work), "share copy");
    copied = co_await std::move(copying);
  } catch (const std::exception& e) {
    copied = base::fail(e.what());
  }
  if (!copied) co_return base::fail(copied.error());
  job.reconcile = true;
  if (!save(job)) co_return base::fail("queue_unsaved");
  co_return base::Status{};
}

}  // namespace app::uploads
