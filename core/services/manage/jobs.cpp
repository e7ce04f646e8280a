#include "core/services/manage/jobs.hpp"

#include <exception>
#include <string>

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "core/net/wol.hpp"
#include "core/services/manage/manage.hpp"
#include "core/services/manage/processes.hpp"
#include "proto/reason.hpp"

namespace core::manage {

namespace {

using proto::ManageAction;

// Holds the job's cancel flag in this thread's slot for as long as it lives.
class CancelSlot {
public:
  explicit CancelSlot(CancelFlag flag) { CANCEL = std::move(flag); }
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;
  ~CancelSlot() { CANCEL.reset(); }
};

using Outcome = base::Result<std::optional<Rows>>;

Outcome none_or(base::Status st) {
  if (!st) return base::fail(std::move(st.error()));
  return std::optional<Rows>{};
}

Outcome rows_or(base::Result<Rows> r) {
  if (!r) return base::fail(std::move(r.error()));
  return std::optional<Rows>(std::move(*r));
}

bool valid_wake(const wol::Mac& mac) {
  bool zero = true;
  for (auto b : mac) zero = zero && b == 0;
  return !zero && (mac[0] & 1) == 0;
}

// Runs the job's action on a blocking thread; the job (and its session slot) goes there as
// soon as the action is over.
struct RunJob {
  std::optional<Job> job;
  ManageAction action;
  Outcome operator()() {
    auto r = job->run(action);
    job.reset();
    return r;
  }
};

}  // namespace

base::Task<void> carry(std::uint32_t id, ManageAction action, HostSender sender, Job job,
                       asio::any_io_executor blocking) {
  // The permit is held until the job has answered.
  auto waiting = job.shared()();
  auto permit = co_await std::move(waiting);
  if (job.cancelled()) co_return;
  const std::string kind(action.group());
  Outcome outcome = std::optional<Rows>{};
  try {
    RunJob work{std::optional<Job>(std::move(job)), action};
    auto running = base::on_blocking(std::move(blocking), std::move(work), "manage job");
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome = base::fail(e.what());
  }
  proto::HostMsg reply;
  if (outcome && *outcome) {
    reply = proto::HostMsg{proto::HostMsg::ManageList{id, std::move(**outcome)}};
  } else if (outcome) {
    base::log::info("[host] {} action done for the viewer", kind);
    reply = proto::HostMsg{proto::HostMsg::ManageDone{id, true, std::nullopt}};
  } else {
    base::log::warn("[host] {} action failed: {}", kind, outcome.error());
    reply = proto::HostMsg{proto::HostMsg::ManageDone{id, false, std::string(proto::reason_code(outcome.error()))}};
  }
  (void)co_await sender.send(std::move(reply));
}

Job::~Job() {
  if (slots_) slots_->fetch_add(1);
}

Outcome Job::run(const ManageAction& action) const {
  CancelSlot slot(cancel_);
  return action.visit([](const auto& a) -> Outcome {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, ManageAction::Restart> || std::is_same_v<A, ManageAction::Privacy>)
      return base::fail("not here");
    else if constexpr (std::is_same_v<A, ManageAction::Processes>)
      return rows_or(processes());
    else if constexpr (std::is_same_v<A, ManageAction::Kill>)
      return none_or(kill(a.pid));
    else if constexpr (std::is_same_v<A, ManageAction::Installers>)
      return rows_or(installers());
    else if constexpr (std::is_same_v<A, ManageAction::Wake>) {
      wol::Mac mac{};
      std::copy(a.mac.begin(), a.mac.end(), mac.begin());
      if (!valid_wake(mac)) return base::fail(proto::Reason::bad_args);
      return none_or(wol::send(mac));
    } else
      return base::fail("unsupported");  // no kind a session offers: told "failed"
  });
}

SessionJobs::SessionJobs(Gate shared) : shared_(std::move(shared)) {}

SessionJobs::~SessionJobs() {
  cancel_->store(true);
  if (tasks_) tasks_->abort();
}

std::optional<Job> SessionJobs::admit() {
  int free = slots_->load();
  while (free > 0)
    if (slots_->compare_exchange_weak(free, free - 1)) return Job(slots_, shared_, cancel_);
  return std::nullopt;
}

void SessionJobs::carry_out(std::uint32_t id, ManageAction action, HostSender sender, Job job,
                            const asio::any_io_executor& ex, asio::any_io_executor blocking) {
  if (!tasks_) tasks_.emplace(ex);
  (void)tasks_->spawn(carry(id, std::move(action), std::move(sender), std::move(job), std::move(blocking)),
                      "manage job");
}

}  // namespace core::manage
