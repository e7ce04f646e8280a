// account-lab's AI analyses: what the program sends of an analysis capture.
//
// An `Analyses` answers every request under "/v1/ai/analyses" of a `Lab` (it is the lab's
// responder; other paths go on to the lab's scripts):
//   - POST "/v1/ai/analyses": a new analysis from the JSON body; answers the next scripted body
//     (`script_create`), else {"id": n} with n counting up from 1;
//   - PUT "/v1/ai/analyses/{id}/{part}": keeps the part's bytes (the first MiB, with the whole
//     size and digest); an id never created answers 404 {"error":"not_found"};
//   - POST "/v1/ai/analyses/{id}/run": marks it running;
//   - DELETE "/v1/ai/analyses/{id}": forgets it.
// A one-time failure of a method and target (`fail_once`) comes before all of these.
//
// Every member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/account-lab/lab.hpp"

namespace tools::account_lab {

inline constexpr std::string_view analyses_path = "/v1/ai/analyses";

struct Part {
  std::string bytes;  // the first MiB
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
};

struct Analysis {
  std::int64_t id = 0;
  nlohmann::json created;  // the creating request's body
  std::string token;       // its bearer token
  std::map<std::string, Part> parts;
  bool running = false;
  bool deleted = false;
};

class Analyses {
public:
  // Answers the analyses' paths of `lab`, which must outlive the lab's serving.
  explicit Analyses(Lab& lab);
  Analyses(const Analyses&) = delete;
  Analyses& operator=(const Analyses&) = delete;

  // The answer to the next creating request (`body`, e.g. {"id":-5} or {"id":"12"}); its "id",
  // when it is a whole number, names the analysis.
  void script_create(std::string body);
  // Answers the next request of `method` to `target` with `s`, once.
  void fail_once(std::string method, std::string target, Script s);
  // Called with every request of these paths before it is answered (on the lab's thread).
  void on_request(std::function<void(const Seen&)> observer);

  // Every analysis created so far, deleted ones too, oldest first.
  [[nodiscard]] std::vector<Analysis> all() const;

private:
  std::optional<Script> answer(const Seen& seen);

  mutable std::mutex mutex_;
  std::deque<std::string> scripted_;
  std::map<std::pair<std::string, std::string>, std::deque<Script>> failures_;
  std::function<void(const Seen&)> observer_;
  std::vector<Analysis> analyses_;
  std::int64_t next_id_ = 1;
};

}  // namespace tools::account_lab
