// The viewer's recordings: the one open recording file, the ids the page cancelled before their
// start arrived, what each recording's upload needs to know, the program's one recorder, and the
// threads that close recordings left behind.
//
// A recording opens in two steps (start, confirm) and then receives data, each step within its
// window; a recording whose window passes is closed by its watcher thread. Lock order:
// "recording lock" before "viewer lock"; "meta lock" before "account lock".
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/program/recording_meta.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"
#include "core/record/record_thread.hpp"
#include "core/record/sink.hpp"

namespace app::shell {
class Application;
}

namespace app::recording {

using namespace std::chrono_literals;

// From the start to the confirmation, and from the confirmation to the first data.
inline constexpr base::Clock::Duration open_window = 5s;
// Between data writes, chunks or keep-alives once data flows.
inline constexpr base::Clock::Duration data_window = 10s;
// How many cancelled ids are remembered.
inline constexpr std::size_t cancelled_kept = 16;

enum class RecordingState { Opened = 0, Confirmed = 1, Writing = 2 };

struct OpenRecording {
  RecordingState state = RecordingState::Opened;
  base::Clock::Mono deadline{};
  std::unique_ptr<core::rec::FileSink> out;  // readable by its owner only
  std::filesystem::path path;
  bool failed = false;  // a write failed, or the page stopped it as incomplete
};

struct CurrentRecording {
  std::string id;
  OpenRecording rec;
};

// A recording taken out of the registry, with what decides its file's fate.
struct Closed {
  std::unique_ptr<core::rec::FileSink> out;
  std::filesystem::path path;
  RecordingState state = RecordingState::Opened;
  bool failed = false;
};

struct Registry {
  std::optional<CurrentRecording> current;
  std::deque<std::string> cancelled;  // the newest last

  [[nodiscard]] bool holds(std::string_view id) const { return current && current->id == id; }
  // The open recording `id` when its deadline has not passed at `now`.
  [[nodiscard]] OpenRecording* live(std::string_view id, base::Clock::Mono now) {
    return holds(id) && current->rec.deadline > now ? &current->rec : nullptr;
  }
  // Takes the open recording out.
  Closed take() {
    Closed c{std::move(current->rec.out), std::move(current->rec.path), current->rec.state, current->rec.failed};
    current.reset();
    return c;
  }
};

// Where a recording belongs, for the upload of a saved one: the state's `recording_meta`.
using RecordingMeta = app::RecordingMeta;

// The file operations that can fail in ways a test cannot provoke as root.
struct FileOps {
  std::function<int(const char* from, const char* to)> link = [](const char* from, const char* to) {
    return ::link(from, to);
  };
  std::function<int(const char* path)> unlink = [](const char* path) { return ::unlink(path); };
};

// The threads that close recordings: each stopped and joined by this owner, the finished ones
// at the next start, the rest when the owner goes.
class Closers {
public:
  Closers() = default;
  Closers(const Closers&) = delete;
  Closers& operator=(const Closers&) = delete;
  ~Closers() { stop(); }

  void spawn(std::string name, std::function<void(std::stop_token)> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<Entry> finished;
    {
      std::lock_guard l(m_);
      if (stopped_) return;
      std::erase_if(threads_, [&](Entry& e) {
        if (!e.done->load()) return false;
        finished.push_back(std::move(e));
        return true;
      });
      threads_.push_back(Entry{done, base::Thread(std::move(name), [body = std::move(body), done](std::stop_token stop) {
                                 body(stop);
                                 done->store(true);
                               })});
    }
  }
  // Stops every thread and waits for them; no thread starts after this.
  void stop() {
    std::vector<Entry> all;
    {
      std::lock_guard l(m_);
      stopped_ = true;
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.request_stop();
  }
  // The threads still running.
  [[nodiscard]] std::size_t running() const {
    std::lock_guard l(m_);
    std::size_t n = 0;
    for (const auto& e : threads_) n += e.done->load() ? 0 : 1;
    return n;
  }

private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    base::Thread thread;
  };
  mutable std::mutex m_;
  bool stopped_ = false;
  std::vector<Entry> threads_;
};

// Hands a saved recording (its id and its size in bytes) to the upload queue, which takes its
// metadata out of `AppState::recording_meta`. Called on a thread of its own.
using UploadHandOff = std::function<void(shell::Application& app, const std::string& id, std::uint64_t size)>;

struct Recordings {
  base::Guarded<Registry> registry{"recording"};
  // The program's one recorder, fed by the running viewer session.
  std::shared_ptr<core::rec::Slot> recorder = std::make_shared<core::rec::Slot>();
  // The local time of a wall-clock instant (the time zone's; a fixed one in tests).
  std::function<std::tm(std::time_t)> local_time = [](std::time_t t) {
    std::tm out{};
    ::localtime_r(&t, &out);
    return out;
  };
  FileOps files;
  // Set by set-up; none: a saved recording's metadata is dropped.
  UploadHandOff queue_upload;
  // Last: its threads use what is above, so they end before it goes.
  Closers closers;
};

}  // namespace app::recording
