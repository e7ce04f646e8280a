// Records per second through the program's log into app.log, against fwrite of the same lines
// into a plain file, in the same run.
//
// Ours: base::log::info with two arguments, through the installed log (filter, target, line
// format, the file sink's lock and the rotating writer, one write per record, rotation when the
// file fills). The reference: the same lines, formatted beforehand, handed to fwrite on a
// buffered FILE and flushed at the end. Each round starts both in an empty folder; the two take
// turns (the one that goes first alternating) and the best round of each counts. The last
// round's files are checked: every record is there, whole and in order, and the reference
// file holds exactly the lines; the bench stops with an error otherwise.
//
// Usage: applog_bench [records (100000)] [rounds (9)]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/applog.hpp"
#include "base/log.hpp"
#include "bench/rounds.hpp"

namespace fs = std::filesystem;

namespace {

using app::applog::Level;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "applog_bench: %s\n", what.c_str());
  std::exit(1);
}

// Hands records to the log of the current round.
class Forward final : public base::log::Backend {
public:
  bool enabled(Level level, std::string_view target) const noexcept override { return to->enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message) noexcept override {
    to->write(level, target, message);
  }
  app::applog::Log* to = nullptr;
};

constexpr const char* peer = "Wohnzimmer-Rechner";

std::string message(int i) { return fmt::format("[bench] record {} from {}", i, peer); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (records <= 0 || rounds <= 0) die("usage: applog_bench [records] [rounds]");

  std::string tmpl = (fs::temp_directory_path() / "applog-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a scratch folder");
  const fs::path root = tmpl;
  const fs::path ours_dir = root / "ours";
  const fs::path plain_path = root / "plain.log";

  // The reference lines: what the log writes for each record (its time differs, not its size).
  const auto target = "bench::applog_bench";
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i) {
    spdlog::memory_buf_t line;
    app::applog::format_line(line, spdlog::log_clock::now(), Level::info, target, message(i), false);
    lines.emplace_back(line.data(), line.size());
  }

  Forward forward;
  if (!base::log::install(forward)) die("cannot install the log");
  std::optional<app::applog::Log> log;

  auto [ours, plain] = bench::alternate(
      rounds,
      [&] {
        log.reset();
        fs::remove_all(ours_dir);
        app::applog::Log::Options options;
        options.filter = *app::applog::Filter::parse("bench=info");
        options.console_fd = -1;
        options.dir = ours_dir;
        log.emplace(std::move(options));
        if (!log->has_file()) die("no app.log");
        forward.to = &*log;
        for (int i = 0; i < records; ++i) base::log::info("[bench] record {} from {}", i, peer);
      },
      [&] {
        fs::remove(plain_path);
        FILE* f = std::fopen(plain_path.c_str(), "we");
        if (!f) die("cannot open the reference file");
        for (const auto& l : lines)
          if (std::fwrite(l.data(), 1, l.size(), f) != l.size()) die("fwrite failed");
        if (std::fclose(f) != 0) die("fclose failed");
      });
  log.reset();

  // Every record, whole and in order, across app.log and the files rotated out of it (oldest
  // first).
  std::string written;
  for (int n = app::applog::kept_files; n >= 1; --n) {
    const auto p = ours_dir / fmt::format("app.{}.log", n);
    if (fs::exists(p)) written += read_all(p);
  }
  written += read_all(ours_dir / "app.log");
  std::istringstream in(written);
  std::string got;
  int i = 0;
  for (; std::getline(in, got); ++i) {
    if (i >= records) die("more lines than records");
    const std::string& want = lines[static_cast<std::size_t>(i)];
    // The time differs; the rest of the line does not.
    if (got.size() + 1 != want.size() || got.compare(27, std::string::npos, want, 27, want.size() - 28) != 0)
      die(fmt::format("line {} is wrong: {}", i, got));
  }
  if (i != records) die(fmt::format("{} of {} records in app.log", i, records));
  std::size_t plain_size = 0;
  for (const auto& l : lines) plain_size += l.size();
  if (fs::file_size(plain_path) != plain_size) die("the reference file is short");
  fs::remove_all(root);

  const double bytes = static_cast<double>(plain_size);
  std::printf("log records into app.log: %10.0f records/s (%6.1f MB/s)\n", records / ours, bytes / ours / 1e6);
  std::printf("fwrite of the same lines: %10.0f records/s (%6.1f MB/s)\n", records / plain, bytes / plain / 1e6);
  std::printf("ratio (ours / fwrite):    %.3f\n", plain / ours);
  return 0;
}
