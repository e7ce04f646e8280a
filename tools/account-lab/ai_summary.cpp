#include "tools/account-lab/ai_summary.hpp"

#include <utility>

namespace tools::account_lab {

AiSummaries::AiSummaries(Lab& lab) {
  lab.handle(std::string(summary_path), [state = state_](const Seen& seen) {
    std::lock_guard lock(state->mutex);
    const auto auth = seen.headers.find("authorization");
    state->asked.push_back({auth == seen.headers.end() ? std::string() : auth->second, seen.body});
    return Script{.status = 200, .body = state->answer};
  });
}

void AiSummaries::answer(std::string json) {
  std::lock_guard lock(state_->mutex);
  state_->answer = std::move(json);
}

std::vector<AiSummaries::Asked> AiSummaries::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->asked;
}

}  // namespace tools::account_lab
