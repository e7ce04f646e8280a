// account-lab's AI summaries: POST "/v1/team/ai/summary" keeps each request's body and bearer
// authorisation and answers 200 with the object set with `answer` ({"summary":"lab summary"}
// until then). The lab's own scripts for the path (errors, delays) come first.
//
// Every member is safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/account-lab/lab.hpp"

namespace tools::account_lab {

inline constexpr std::string_view summary_path = "/v1/team/ai/summary";

class AiSummaries {
public:
  struct Asked {
    std::string authorization;  // the header as sent; empty without one
    std::string body;
  };

  // Serves the path on `lab`.
  explicit AiSummaries(Lab& lab);
  AiSummaries(const AiSummaries&) = delete;
  AiSummaries& operator=(const AiSummaries&) = delete;

  // The JSON text the next requests are answered with.
  void answer(std::string json);
  // The requests received, oldest first.
  [[nodiscard]] std::vector<Asked> asked() const;

private:
  struct State {
    mutable std::mutex mutex;
    std::string answer = R"({"summary":"lab summary"})";
    std::vector<Asked> asked;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tools::account_lab
