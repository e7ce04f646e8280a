#include "core/services/manage/job_gate.hpp"

namespace core::manage {

base::Task<JobGate::Permit> JobGate::acquire() {
  // The channel serves waiting receivers in arrival order; it is never closed.
  auto token = co_await tokens_.recv();
  (void)token;
  co_return Permit(tokens_);
}

std::optional<JobGate::Permit> JobGate::try_acquire() {
  if (!tokens_.try_recv()) return std::nullopt;
  return Permit(tokens_);
}

}  // namespace core::manage
