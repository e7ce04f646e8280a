#include "core/services/print/print.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/services/files/files.hpp"

extern char** environ;

namespace core::print {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTakenPrefix = "print-";
constexpr std::string_view kPdfSuffix = ".pdf";
constexpr std::string_view kPdfMagic = "%PDF-";
constexpr std::string_view kPdfEnd = "%%EOF";
constexpr std::size_t kTailLength = 1024;

bool taken_name(std::string_view name) {
  return name.size() >= 6 && name.starts_with(kTakenPrefix) && name.ends_with(kPdfSuffix);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Runs `f` on the pool (the shared runtime's blocking pool when null) and resumes on the
// caller's executor.
template <typename F>
base::Task<std::invoke_result_t<F&>> offload(asio::thread_pool* pool, F f, const char* what) {
  return base::on_blocking(pool ? asio::any_io_executor(pool->get_executor()) : asio::any_io_executor(), std::move(f),
                           what);
}

std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool available() { return false; }

fs::path spool_dir() {
  const char* base = std::getenv("ProgramData");
  return fs::path(base && *base ? base : "C:\\ProgramData") / "Tessaline" / "PrintSpool";
}

base::Result<std::optional<fs::path>> take_finished(const fs::path& folder, const base::Clock& clock) {
  const auto job = folder / kDriverFile;
  std::error_code ec;
  const auto size = fs::file_size(job, ec);
  if (ec || size == 0) return std::optional<fs::path>{};
  if (size > kLargestJob) {
    remove_quietly(job);
    return std::optional<fs::path>{};
  }
  std::ifstream in(job, std::ios::binary);
  if (!in) return base::fail(base::Error(std::error_code(errno, std::generic_category())).context("open job.pdf"));
  std::array<char, 5> head{};
  if (!in.read(head.data(), head.size()) || std::string_view(head.data(), head.size()) != kPdfMagic) {
    in.close();
    remove_quietly(job);
    return std::optional<fs::path>{};
  }
  const auto tail_length = static_cast<std::streamoff>(std::min<std::uintmax_t>(size, kTailLength));
  std::string tail(static_cast<std::size_t>(tail_length), '\0');
  in.seekg(-tail_length, std::ios::end);
  if (!in || !in.read(tail.data(), tail_length)) return base::fail("read the end of job.pdf");
  in.close();
  if (tail.find(kPdfEnd) == std::string::npos) return std::optional<fs::path>{};  // still being written

  const auto ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall().time_since_epoch()).count());
  auto name = files::unique_path(folder, std::string(kTakenPrefix) + std::to_string(ms) + std::string(kPdfSuffix));
  if (!name) return base::fail("no free name");
  fs::rename(job, *name, ec);
  if (ec) return base::fail(base::Error(ec).context("take job.pdf"));
  return std::optional<fs::path>(*name);
}

void remove_taken(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    if (taken_name(it->path().filename().native())) remove_quietly(it->path());
  }
}

base::Task<void> watch_in(fs::path folder, base::Channel<SpoolJob> jobs, base::Clock& clock, asio::thread_pool* pool) {
  // Named, not temporaries of the co_await expressions: GCC 12 destroys the captures of such
  // temporaries twice.
  auto clear = [&folder] {
    remove_taken(folder);
    remove_quietly(folder / kDriverFile);
  };
  co_await offload(pool, clear, "print spool clearing");
  const auto take = [&folder, &clock] { return take_finished(folder, clock); };
  for (;;) {
    co_await clock.sleep(kSpoolPoll);
    auto taken = co_await offload(pool, take, "print spool poll");
    if (!taken) {
      base::log::warn("[print] spool: {}", taken.error().message());
      continue;
    }
    if (!*taken) continue;
    const bool sent = co_await jobs.send(SpoolJob(std::move(**taken), kJobTitle));
    if (!sent) co_return;
  }
}

bool acceptable(const proto::PrintJob& job) {
  std::string_view path = job.path;
  if (const auto cut = path.find_last_of("/\\"); cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return taken_name(path) && job.size >= 1 && job.size <= kLargestJob;
}

PrintOffer PrintGate::offer(proto::PrintJob job) {
  if (started >= kMostJobs) return {PrintOffer::Kind::Refused, std::move(job), "too_many"};
  if (approved) {
    ++started;
    return {PrintOffer::Kind::Print, std::move(job), {}};
  }
  if (!pending) {
    pending = job;
    return {PrintOffer::Kind::Ask, std::move(job), {}};
  }
  return {PrintOffer::Kind::Refused, std::move(job), "busy"};
}

std::optional<proto::PrintJob> PrintGate::answer(bool yes) {
  auto job = std::exchange(pending, std::nullopt);
  if (!yes || !job) return std::nullopt;
  approved = true;
  ++started;
  return job;
}

base::Status print_pdf(const fs::path& file, const std::string& title) {
  const std::string pages = "page-ranges=1-" + std::to_string(kMostPages);
  const std::string path = file.string();
  std::vector<std::string> args{"lp", "-t", title, "-o", "fit-to-page", "-o", pages, "--", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(std::error_code(errno, std::generic_category()));
  base::Fd read_end(pipe_fds[0]);
  base::Fd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, "lp", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return base::fail(base::Error(std::error_code(started, std::generic_category())).context("lp"));
  write_end.reset();

  std::string errors;
  std::array<char, 4096> chunk;
  for (;;) {
    const auto n = ::read(read_end.get(), chunk.data(), chunk.size());
    if (n > 0) {
      if (errors.size() < 65536) errors.append(chunk.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const auto line = trimmed(std::string_view(errors).substr(0, errors.find('\n')));
  return base::fail(line.empty() ? std::string("lp failed") : line);
}

}  // namespace core::print
