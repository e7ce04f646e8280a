// account-lab's team recordings: registration, pre-signed part grants on a storage-lab,
// completion there, and failure reports.
//
// A `Recordings` answers on a `Lab` (as its responder):
//   - POST "/v1/team/recordings": a new recording in an upload of its own on the storage lab;
//     {"id", "kind": "s3", "partSize"}; the same "key" again gets the same recording;
//   - POST "/v1/team/recordings/{id}/grant" {"parts": […]}: {"parts": [{"part", "url"}]}, each
//     address pre-signed for one part;
//   - POST "/v1/team/recordings/{id}/complete" {"size", "parts"}: completes the upload with those
//     parts by rising number; 400 {"error":"invalid"} when the storage refuses;
//   - POST "/v1/team/recordings/{id}/fail" {"error"}: the report is kept.
// An unknown ID answers 404 {"error":"not_found"}. `script_once` replaces the next answer of
// one kind of request. `serve_kind` makes the recordings of another storage kind ("azure",
// "smb"): their grants are what the test's function makes of the recording, and their
// completions are only kept.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/account-lab/lab.hpp"
#include "tools/storage-lab/lab.hpp"

namespace tools::account_lab {

class Recordings {
public:
  // Serves on `lab` with parts on `storage`; both must outlive the lab's serving.
  Recordings(Lab& lab, storage_lab::Lab& storage, std::uint64_t part_size);
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;

  struct Recording {
    std::int64_t id = 0;
    std::string key;
    std::string upload;  // the storage's upload ID
    std::string object;  // the object's key in the bucket
    bool completed = false;
    std::vector<std::string> failures;  // the "error" of each failure report
    std::vector<std::string> completions;  // the body of each completion of another kind
  };
  [[nodiscard]] std::vector<Recording> all() const;
  // The stored object of recording `id`, once completed.
  [[nodiscard]] std::optional<std::string> object(std::int64_t id) const;
  static constexpr const char* bucket = "team-recordings";
  // Answers the next request of `what` ("register", "grant", "complete", "fail") with `s`.
  void script_once(const std::string& what, Script s);
  // New recordings are of storage kind `kind`, granted by `grant` (called on the lab's thread);
  // with `on_registration` the registration answer carries the grant's members as well.
  using GrantFn = std::function<nlohmann::json(const Recording&)>;
  void serve_kind(std::string kind, GrantFn grant, bool on_registration = false);

private:
  std::optional<Script> answer(const Seen& seen);

  Lab& lab_;
  storage_lab::Lab& storage_;
  std::uint64_t part_size_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, Recording> recordings_;
  std::int64_t next_ = 1;
  std::map<std::string, std::vector<Script>> once_;
  std::string kind_ = "s3";
  GrantFn grant_;
  bool grant_on_registration_ = false;
};

}  // namespace tools::account_lab
