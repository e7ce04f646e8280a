#include "core/host/print/print_kit.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/spawn_signal.hpp"
#include "core/services/files/files.hpp"
#include "core/services/desktop/text_focus.hpp"
#include "proto/access.hpp"

namespace core::host {

using proto::HostMsg;
using proto::ViewerMsg;
namespace fs = std::filesystem;

base::Task<void> forward_print_jobs(base::Channel<print::SpoolJob> jobs, ControlLane lane) {
  for (;;) {
    auto job = co_await jobs.recv();
    if (!job) co_return;
    std::error_code ec;
    auto size = fs::file_size(job->first, ec);
    if (ec) size = 0;
    base::log::info("[host] print job {} bytes", size);
    HostMsg offer{HostMsg::PrintJob{proto::PrintJob{files::lossy_utf8(job->first.native()), std::move(job->second),
                                                    static_cast<std::uint64_t>(size)}}};
    if (!co_await lane.send(std::move(offer))) co_return;
  }
}

namespace {

template <typename M>
std::size_t tag_of() {
  return ViewerMsg(M{}).index();
}

// ---------------------------------------------------------------------------------------------
// Chat, notices, tickets

base::Task<Step> chat(SessionState& s, ViewerMsg msg) {
  if (auto* m = msg.get_if<ViewerMsg::Chat>()) {
    auto text = proto::session::chat_text(m->text);
    if (!text.empty()) s.shared->send(HostEvent::Chat{std::move(text)});
  }
  co_return std::nullopt;
}

base::Task<Step> recording(SessionState& s, ViewerMsg msg) {
  if (auto* m = msg.get_if<ViewerMsg::Recording>()) s.shared->send(HostEvent::ViewerRecording{m->on});
  co_return std::nullopt;
}

// Unlike WatchTextFocus, an analysis needs no control to start the watcher; turning it off
// leaves the watcher running.
base::Task<Step> ai_analysis(SessionState& s, ViewerMsg msg) {
  if (auto* m = msg.get_if<ViewerMsg::AiAnalysis>()) {
    s.shared->send(HostEvent::ViewerAi{m->on});
    if (m->on) text_focus::on_watch(s.text_focus_stop, true, s.out.lane(outbox::Lane::Control));
  }
  co_return std::nullopt;
}

// A fresh ticket moves the session's deadline when it checks out for this host and viewer and
// grants exactly what the session holds; a session admitted without a ticket ignores it.
base::Task<Step> access_ticket(SessionState& s, ViewerMsg msg) {
  auto* m = msg.get_if<ViewerMsg::AccessTicket>();
  if (!m || !s.ticket_deadline) co_return std::nullopt;
  const std::optional<proto::AccessPolicy> policy = *s.shared->access_policy.lock();
  const std::uint64_t host_id = s.shared->id.lock()->value_or(0);
  proto::TicketClock ticket_clock{s.ticket_deadline->load()};
  if (policy && ticket_clock.renew(*policy, m->ticket, host_id, s.viewer_key, unix_now(*s.clock), s.permissions,
                                   !s.attended)) {
    s.ticket_deadline->store(ticket_clock.deadline);
  } else {
    base::log::warn("[host] a ticket that does not renew the session");
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Printing


// The running spool watcher and forwarder of a session, in its `print_tasks` slot. Their end
// (a new Printing message, or the session's end when the slot goes) aborts both; the jobs
// taken so far are removed only when the tasks ran, after they were aborted.
struct PrintTasks {
  PrintTasks(fs::path spool_folder, asio::thread_pool* file_pool) : folder(std::move(spool_folder)), pool(file_pool) {}
  ~PrintTasks() { stop(); }
  PrintTasks(const PrintTasks&) = delete;
  PrintTasks& operator=(const PrintTasks&) = delete;

  void stop() {
    if (!running) return;
    jobs.close();
    watcher->abort();
    forwarder->abort();
    running = false;
  }

  fs::path folder;
  asio::thread_pool* pool;
  base::Channel<print::SpoolJob> jobs{print::kJobQueue};
  std::optional<base::AbortableTask> watcher, forwarder;
  bool running = false;
};

// The session's print tasks; none when printing never ran. Dropping the last reference
// aborts them and then clears the spool's taken jobs on the blocking pool.
struct PrintSlot {
  ~PrintSlot() {
    if (!tasks) return;
    tasks->stop();
    auto work = [folder = tasks->folder] { print::remove_taken(folder); };
    if (tasks->pool) asio::post(*tasks->pool, std::move(work));
    else asio::post(base::Runtime::shared().blocking_pool(), std::move(work));
  }
  std::unique_ptr<PrintTasks> tasks;
};

PrintSlot& print_slot(SessionState& s) {
  if (!s.print_tasks) s.print_tasks = std::make_shared<PrintSlot>();
  return *static_cast<PrintSlot*>(s.print_tasks.get());
}

base::Task<bool> printing_available(std::function<bool()> available) {
  try {
    co_return co_await base::Runtime::shared().blocking(std::move(available));
  } catch (const std::exception& e) {
    base::log::debug("[host] print check: {}", e.what());
  }
  co_return false;
}

base::Task<Step> printing(SessionState& s, ViewerMsg msg, std::function<bool()> available, PrintParts parts) {
  auto* m = msg.get_if<ViewerMsg::Printing>();
  if (!m) co_return std::nullopt;
  if (s.print_tasks) {
    auto& slot = print_slot(s);
    if (slot.tasks) slot.tasks->stop();
  }
  if (!m->on || !s.permissions.download) co_return std::nullopt;
  auto check = printing_available(std::move(available));
  if (!co_await std::move(check)) co_return std::nullopt;

  auto ex = co_await asio::this_coro::executor;
  auto& slot = print_slot(s);
  auto folder = parts.spool();
  auto tasks = std::make_unique<PrintTasks>(folder, parts.pool);
  tasks->forwarder.emplace(ex, forward_print_jobs(tasks->jobs, s.out.lane(outbox::Lane::Control)),
                           "print-job forwarder");
  tasks->watcher.emplace(ex, print::watch_in(folder, tasks->jobs, *s.clock, parts.pool), "print spool watcher");
  tasks->running = true;
  // The folder of an earlier pair is cleared by its replacement's watcher as it starts.
  slot.tasks = std::move(tasks);
  co_return std::nullopt;
}

}  // namespace

void use_chat(SessionKit& kit) {
  auto& on = kit.handlers.on;
  on[tag_of<ViewerMsg::Chat>()] = chat;
  on[tag_of<ViewerMsg::Recording>()] = recording;
  on[tag_of<ViewerMsg::AiAnalysis>()] = ai_analysis;
  on[tag_of<ViewerMsg::AccessTicket>()] = access_ticket;
  for (auto tag : {tag_of<ViewerMsg::CtrlAltDel>(), tag_of<ViewerMsg::Reserved20>(), tag_of<ViewerMsg::Errand>(),
                   tag_of<ViewerMsg::Waiting>()})
    on[tag] = dropping();
}

void use_print(SessionKit& kit, PrintParts parts) {
  kit.handlers.on[tag_of<ViewerMsg::Printing>()] = [available = kit.print_available, parts](SessionState& s,
                                                                                           ViewerMsg msg) {
    return printing(s, std::move(msg), available, parts);
  };
}

}  // namespace core::host
