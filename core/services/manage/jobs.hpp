// Management jobs: a session's four job slots and its cancel flag, the host-wide gate that
// lets two jobs run at a time, and the carrying out of one admitted request with its answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "core/services/manage/job_gate.hpp"
#include "core/services/manage/manage_run.hpp"
#include "core/session/outbox.hpp"
#include "proto/session.hpp"

namespace core::manage {

inline constexpr int kSessionJobs = 4;

// The host-wide job gate: waits for a permit, in arrival order; the permit goes back when it is
// dropped.
using Gate = std::function<base::Task<JobGate::Permit>()>;

using Rows = std::vector<proto::ManageRow>;

// One admitted management request: holds a session slot until dropped.
class Job {
public:
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();

  // Carries the action out on this (blocking) thread, with the job's cancel flag in this
  // thread's CANCEL slot. Rows for the list actions, none for the others.
  [[nodiscard]] base::Result<std::optional<Rows>> run(const proto::ManageAction& action) const;

  [[nodiscard]] const Gate& shared() const { return shared_; }
  [[nodiscard]] bool cancelled() const { return cancel_->load(); }

private:
  friend class SessionJobs;
  Job(std::shared_ptr<std::atomic<int>> slots, Gate shared, CancelFlag cancel)
      : slots_(std::move(slots)), shared_(std::move(shared)), cancel_(std::move(cancel)) {}
  std::shared_ptr<std::atomic<int>> slots_;
  Gate shared_;
  CancelFlag cancel_;
};

// The management job slots of one session. Dropping them sets the cancel flag: waiting jobs
// end without an answer, running commands are killed.
class SessionJobs {
public:
  explicit SessionJobs(Gate shared);
  SessionJobs(const SessionJobs&) = delete;
  SessionJobs& operator=(const SessionJobs&) = delete;
  ~SessionJobs();

  // A job holding one of the 4 slots, or none when all are taken.
  [[nodiscard]] std::optional<Job> admit();
  // Starts `carry` for `job` on a strand of `ex` (the session's), owned by these slots: dropping
  // them cancels it as it cancels the job.
  void carry_out(std::uint32_t id, proto::ManageAction action, outbox::LaneSender<proto::HostMsg> sender, Job job,
                 const asio::any_io_executor& ex, asio::any_io_executor blocking);

private:
  std::optional<base::TaskGroup> tasks_;  // made by the first job, on the session's executor
  Gate shared_;
  std::shared_ptr<std::atomic<int>> slots_ = std::make_shared<std::atomic<int>>(kSessionJobs);
  CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
};

using HostSender = outbox::LaneSender<proto::HostMsg>;

// The job as a task for its session to start and own: waits for the host-wide gate, runs the
// action on `blocking` and sends ManageDone or ManageList on `sender` (a closed sender drops it).
[[nodiscard]] base::Task<void> carry(std::uint32_t id, proto::ManageAction action, HostSender sender, Job job,
                                     asio::any_io_executor blocking);

}  // namespace core::manage
