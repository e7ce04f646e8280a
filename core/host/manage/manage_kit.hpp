// The host session's management requests: the viewer's Manage messages are checked against the
// rights the session offers, run as management jobs, or (a restart) carried out by the loop
// itself after a reconnect grant, with the restart step watching for the host's kick.
#pragma once

#include <cstdint>
#include <memory>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/host/session/part.hpp"
#include "core/services/manage/jobs.hpp"
#include "core/services/manage/power.hpp"

namespace core::host {

// What the session's management uses of the system; the program's defaults when empty.
struct ManageParts {
  manage::PowerSeams power;
};

// The restart step: restarts the computer unless `kick` moves past `seen` (the host stops or
// sends the viewer away) during the countdown. Blocks; runs on the blocking pool.
[[nodiscard]] base::Status restart_step(base::Watch<std::uint64_t> kick, std::uint64_t seen,
                                        const manage::PowerSeams& power = {});

// The session's management part: handles Manage; the session's job slots are made with the
// first job. Its stop drops them, cancelling the jobs (waiting ones end without an answer,
// running commands are killed).
class ManagePart final : public SessionPart {
public:
  explicit ManagePart(std::shared_ptr<const ManageParts> parts) : parts_(std::move(parts)) {}
  void handlers(Handlers& table) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  std::shared_ptr<const ManageParts> parts_;
  std::unique_ptr<manage::SessionJobs> jobs_;
};

[[nodiscard]] PartMaker manage_part(ManageParts parts = {});

}  // namespace core::host
