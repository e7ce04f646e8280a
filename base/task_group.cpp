#include "base/task_group.hpp"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace base {

namespace {

// One task of a group. Its signal and flags are touched only on the task's strand: the task is
// started there, ends there, and the group's abort emits there (Asio's cancellation is not
// thread-safe).
struct Member {
  explicit Member(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
  bool started = false;
  bool ended = false;
  bool aborted = false;  // the abort came before the start: the task is never run
};

}  // namespace

namespace detail {

struct TaskGroupState {
  explicit TaskGroupState(asio::any_io_executor e) : ex(std::move(e)) {}

  asio::any_io_executor ex;
  mutable std::mutex m;
  bool closed = false;
  std::uint64_t next = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<Member>> members;
  // Whether no task runs; set only when that changes.
  Watch<bool> idle{true};

  void ended(std::uint64_t id) {
    std::lock_guard l(m);
    if (members.erase(id) > 0 && members.empty()) idle.set(true);
  }
};

}  // namespace detail

namespace {

using State = detail::TaskGroupState;

// Tells the group, once, that a task has ended: when run as the task's completion, or when
// destroyed unrun (the task was never started, or was destroyed with its io_context). Until then
// it keeps the member, and with it the signal the task's cancellation slot belongs to.
class EndReport {
public:
  EndReport(std::shared_ptr<State> state, std::shared_ptr<Member> member, std::uint64_t id)
      : state_(std::move(state)), member_(std::move(member)), id_(id) {}
  EndReport(EndReport&&) noexcept = default;
  EndReport& operator=(EndReport&&) = delete;
  ~EndReport() { report(); }

  void operator()() {
    member_->ended = true;
    report();
  }

private:
  void report() {
    if (auto s = std::exchange(state_, nullptr)) s->ended(id_);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Member> member_;
  std::uint64_t id_;
};

// Starts a member's task on its strand, or drops it unrun when the group aborted it first. The
// task is declared after the report: dropped together, the task's frame goes first.
struct Start {
  EndReport end;
  std::shared_ptr<Member> member;
  Task<> task;
  const char* what;

  void operator()() {
    if (member->aborted) {
      Task<> gone = std::move(task);
      return;
    }
    member->started = true;
    auto slot = member->signal.slot();
    spawn_logged(member->strand, std::move(task), what, slot, std::move(end));
  }
};

Task<> until_idle(Watch<bool> idle) {
  for (;;) {
    const auto now = idle.get();
    if (now.first) co_return;
    auto changed = co_await idle.changed(now.second);
    if (!changed) co_return;
  }
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup& TaskGroup::operator=(TaskGroup&& other) noexcept {
  if (this != &other) {
    if (state_) abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskGroup::~TaskGroup() {
  if (state_) abort();
}

bool TaskGroup::spawn(Task<> task, const char* what) {
  auto member = std::make_shared<Member>(serialised(state_->ex));
  std::uint64_t id = 0;
  {
    std::lock_guard l(state_->m);
    if (state_->closed) return false;
    id = state_->next++;
    state_->members.emplace(id, member);
    if (state_->members.size() == 1) state_->idle.set(false);
  }
  // Bound on the strand, where an abort emits: never while the abort runs on another thread.
  auto strand = member->strand;
  asio::dispatch(strand, Start{EndReport(state_, member, id), member, std::move(task), what});
  return true;
}

void TaskGroup::abort() {
  std::vector<std::shared_ptr<Member>> live;
  {
    std::lock_guard l(state_->m);
    state_->closed = true;
    live.reserve(state_->members.size());
    for (const auto& [id, m] : state_->members) live.push_back(m);
  }
  // Posted, not dispatched: an abort from within one of the tasks takes effect when it next waits.
  for (auto& m : live) {
    auto strand = m->strand;
    asio::post(strand, [m = std::move(m)] {
      if (!m->started)
        m->aborted = true;
      else if (!m->ended)
        m->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

Task<> TaskGroup::stop() {
  abort();
  return wait();
}

Task<> TaskGroup::wait() { return until_idle(state_->idle); }

void detail::throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

Task<void> helped_by(TaskGroup& group, Task<void> main) {
  std::exception_ptr failed;
  try {
    co_await std::move(main);
  } catch (...) {
    failed = std::current_exception();
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  std::atomic<bool> cancelled = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state(detail::NoteCancellation{&cancelled});
  co_await group.stop();
  co_await asio::this_coro::reset_cancellation_state();
  if (failed) std::rethrow_exception(failed);
  if (cancelled) detail::throw_aborted();
}

Task<void> spawn_in(TaskGroup* group, Task<> task, const char* what) {
  if (group) {
    group->spawn(std::move(task), what);
    co_return;
  }
  spawn_logged(co_await asio::this_coro::executor, std::move(task), what);
}

std::size_t TaskGroup::running() const {
  std::lock_guard l(state_->m);
  return state_->members.size();
}

}  // namespace base
