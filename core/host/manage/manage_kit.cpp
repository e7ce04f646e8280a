#include "core/host/manage/manage_kit.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "core/services/manage/jobs.hpp"
#include "core/services/manage/manage.hpp"
#include "proto/reason.hpp"

namespace core::host {

namespace {

using proto::HostMsg;
using proto::ManageAction;

// Waits for a permit of `gate`, which it keeps alive while it waits.
base::Task<JobGate::Permit> take_permit(std::shared_ptr<JobGate> gate) {
  auto waiting = gate->acquire();
  co_return co_await std::move(waiting);
}

manage::Gate gate_of(std::shared_ptr<JobGate> gate) {
  return [gate = std::move(gate)] { return take_permit(gate); };
}

// Answers the request; `reason` is none on success.
base::Task<void> answer(ControlLane& control, std::uint32_t id, std::optional<std::string_view> reason) {
  HostMsg done{HostMsg::ManageDone{id, !reason, reason ? std::optional<std::string>(*reason) : std::nullopt}};
  (void)co_await control.send(std::move(done));
}

// The restart step on the blocking pool.
struct RestartJob {
  base::Watch<std::uint64_t> kick;
  std::uint64_t seen = 0;
  manage::PowerSeams power;
  base::Status operator()() { return restart_step(std::move(kick), seen, power); }
};

base::Task<void> restart(SessionState& s, ControlLane& control, std::uint32_t id, std::uint64_t seen,
                         const ManageParts& parts) {
  auto& clock = s.clock ? *s.clock : base::Clock::real();
  auto secret = s.shared->grants.issue(s.viewer_key, s.permissions, !s.attended, unix_now(clock));
  HostMsg grant{HostMsg::ReconnectGrant{std::string(reconnect::text_of(secret)),
                                        static_cast<std::uint32_t>(reconnect::kGrantSeconds)}};
  (void)co_await control.send(std::move(grant));

  base::Status outcome;
  try {
    RestartJob job{s.shared->kick, seen, parts.power};
    auto step = base::on_blocking(s.shared->wiring.blocking->get_executor(), std::move(job), "[host] restart step");
    outcome = co_await std::move(step);
  } catch (const std::exception&) {
    // Logged by on_blocking.
    outcome = base::fail("restart step failed");
  }
  if (outcome) {
    base::log::info("[host] restarting for the viewer");
    co_await answer(control, id, std::nullopt);
    co_return;
  }
  base::log::warn("[host] restart failed: {}", outcome.error());
  s.shared->grants.revoke(s.viewer_key);
  co_await answer(control, id, proto::kFailed);
}

base::Task<Step> manage_step(SessionState& s, proto::ViewerMsg m, std::shared_ptr<const ManageParts> parts,
                             std::unique_ptr<manage::SessionJobs>& jobs) {
  auto* request = m.get_if<proto::ViewerMsg::Manage>();
  if (!request) co_return std::nullopt;
  // A kick from here on calls a restart off; one made before does not.
  const auto seen = s.shared->kick.version();
  const auto id = request->id;
  auto control = s.out.lane(outbox::Lane::Control);
  const auto rights = manage::available(s.permissions.control, s.permissions.admin);
  // Privacy covers are never offered on this platform: the permission test refuses them.
  if (!manage::permitted(request->action, rights) || request->action.is<ManageAction::Privacy>()) {
    co_await answer(control, id, proto::name_of(proto::Reason::not_allowed));
    co_return std::nullopt;
  }
  if (request->action.is<ManageAction::Restart>()) {
    co_await restart(s, control, id, seen, *parts);
    co_return std::nullopt;
  }
  if (!jobs) jobs = std::make_unique<manage::SessionJobs>(gate_of(s.shared->job_gate));
  auto job = jobs->admit();
  if (!job) {
    co_await answer(control, id, proto::name_of(proto::Reason::busy));
    co_return std::nullopt;
  }
  const auto ex = co_await asio::this_coro::executor;
  jobs->carry_out(id, std::move(request->action), control, std::move(*job), ex, s.shared->wiring.blocking->get_executor());
  co_return std::nullopt;
}

}  // namespace

base::Status restart_step(base::Watch<std::uint64_t> kick, std::uint64_t seen, const manage::PowerSeams& power) {
  auto outcome = manage::restart([&] { return kick.version() == seen; }, power);
  return outcome;
}

void ManagePart::handlers(Handlers& h) {
  h.handle<proto::ViewerMsg::Manage>(
      [this](SessionState& s, proto::ViewerMsg m) { return manage_step(s, std::move(m), parts_, jobs_); });
}

base::Task<void> ManagePart::stop(SessionContext&) {
  jobs_.reset();
  co_return;
}

PartMaker manage_part(ManageParts parts) {
  return make_part<ManagePart>(std::make_shared<const ManageParts>(std::move(parts)));
}

}  // namespace core::host
