// The storage steps of one upload job: register the recording with the account server, store its
// bytes where the server says, and complete it; and the two failure reports (`start_over`,
// `let_go`). What a step learns is written into the job and saved at once, so a later call (after
// a failure, a restart of the program or of the computer) goes on where this one stopped and no
// stored part is sent again.
//
// Storage kinds are dispatched by the server's "kind"; "s3" (pre-signed part addresses) is here,
// "azure" (block blobs) in azure.hpp, "smb" (a mounted network share) in share.hpp.
// Parts are streamed from the file: at most one read buffer of a part is in memory at a time.
// Storage addresses must be https: an element naming another scheme is not used, and the storage
// client follows no redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/uploads/queue.hpp"
#include "base/asio.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace app::uploads {

// The smallest "s3" part, the most parts one grant asks for, how long pre-signed addresses are
// used, and the storage's own limits on parts.
inline constexpr std::uint64_t min_part_size = 5ull << 20;
inline constexpr std::size_t grant_batch = 20;
inline constexpr std::chrono::seconds grant_life{2700};
inline constexpr std::uint64_t max_part_size = 5ull << 30;
inline constexpr std::uint64_t max_parts = 10'000;

// A request to the account server: method, path ("/v1/…"), body; the answer's JSON or a failure
// whose outermost message is a short code.
using RequestFn = std::function<base::Task<base::Result<nlohmann::json>>(std::string method, std::string path,
                                                                         std::optional<nlohmann::json> body)>;
// Saves the job into the queue; false when the queue could not be written.
using SaveFn = std::function<bool(const Job& job)>;

struct StorageSettings {
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds timeout{600};  // for one whole part
  std::string ca_file;                // a PEM file of trusted authorities in place of the system's
  std::filesystem::path mounts = "/proc/self/mounts";  // the mount table a network share is found in
};

// The answer to one PUT.
struct PutAnswer {
  long status = 0;
  std::optional<std::string> etag;  // the "etag" header as received, if present
  std::string body;                 // the answer's first 64 KiB
};

// The storage HTTP client: PUTs a range of a file, or a text, to an https address with the
// headers given ("name: value") and no others, no redirects. Transfers run on the blocking pool
// `pool`; a file's bytes are read 4 MiB at a time as they go.
class StorageClient {
public:
  StorageClient(StorageSettings settings, asio::any_io_executor pool)
      : settings_(std::move(settings)), pool_(std::move(pool)) {}
  // Fails with the transport's text; a file shorter than asked for fails with "failed to fill
  // whole buffer" (an input/output error).
  base::Task<base::Result<PutAnswer>> put(std::string url, std::filesystem::path file, std::uint64_t offset,
                                          std::uint64_t length, std::vector<std::string> headers = {}) const;
  base::Task<base::Result<PutAnswer>> put_text(std::string url, std::string body,
                                               std::vector<std::string> headers) const;
  [[nodiscard]] const StorageSettings& settings() const { return settings_; }
  [[nodiscard]] const asio::any_io_executor& pool() const { return pool_; }

private:
  StorageSettings settings_;
  asio::any_io_executor pool_;
};

// Exactly `length` bytes of `path` from `offset`, or an input/output error.
[[nodiscard]] base::Result<std::string> read_piece(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t length);

// Carries `job` as far as it goes: registration, storage, completion.
base::Task<base::Status> steps(const StorageClient& storage, const RequestFn& request, const SaveFn& save, Job& job,
                               base::Clock& clock);
// Reports the job's restart reason to the server (when it knows the recording) and returns the
// job to the queued state, keeping its key.
base::Task<base::Status> start_over(const RequestFn& request, Job& job, const SaveFn& save);
// Reports the final `code` to the server when it knows the recording; yields the code.
base::Task<base::Result<std::string>> let_go(std::string code, const RequestFn& request, const Job& job);

}  // namespace app::uploads
