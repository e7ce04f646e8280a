// The recording upload worker and the queue's entry points: `queue_upload` adds a finished team
// recording, `spawn_uploads` starts the worker unless it runs, `spawn_queue_saver` starts the
// thread that retries a queue whose save failed.
//
// The worker is one task on the account client's runtime, owned by `AppState::background`: it
// takes the jobs of the signed-in account one at a time, runs the storage steps, and after a
// failure waits (120 s doubling up to an hour; 600 s after "signed_out"), giving a job up after
// 40 counted failures. It ends when the queue is empty and saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "app/uploads/queue.hpp"
#include "app/uploads/steps.hpp"
#include "base/asio.hpp"
#include "base/guarded.hpp"
#include "base/thread.hpp"

namespace app {
struct AppState;
}

namespace app::uploads {

inline constexpr std::uint32_t give_up_after = 40;
inline constexpr std::size_t last_error_chars = 200;

// The queue and the worker's seams, held by `AppState::uploads`.
struct Uploads {
  base::Guarded<Queue> queue{"uploads"};
  StorageSettings storage;
  // Where the storage client's transfers block.
  asio::any_io_executor blocking;
  // This computer's host name as a host announces it; none: the system's.
  std::function<std::string()> host_name;
  // The saver's wait between tries: false when stopped meanwhile. None: 30 s on the real clock.
  std::function<bool(std::stop_token, std::chrono::seconds)> saver_sleep;
  // The saver thread, stopped and joined at shut-down (`stop`).
  base::Guarded<base::Thread> saver{"saver"};

  // Stops the saver thread and waits for it.
  void stop();
};

// One try's end: uploaded, not uploaded with a final code, or failed.
struct Uploaded {};
struct NotUploaded {
  std::string code;
};
using Outcome = std::variant<Uploaded, NotUploaded, base::Error>;

// One try of `job`.
base::Task<Outcome> run(Job& job, const StorageClient& storage, const RequestFn& request, const SaveFn& save,
                        base::Clock& clock);
// The bookkeeping after a failed try at wall time `now` (UNIX seconds): whether the job stays.
base::Task<bool> settle(Job& job, const base::Error& error, const RequestFn& request, std::uint64_t now);

// Adds the finished recording `id` (its metadata in `AppState::recording_meta`) of `size` bytes
// to the queue and starts the worker; nothing when it is not a team recording to upload.
void queue_upload(AppState& app, std::string_view id, std::uint64_t size);
// Starts the worker unless it runs.
void spawn_uploads(AppState& app);
// Starts the saver thread when the queue holds unsaved changes and none runs.
void spawn_queue_saver(AppState& app);

}  // namespace app::uploads
