#include "core/host/print/print_kit.hpp"

#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/blocking.hpp"
#include "base/task_group.hpp"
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

base::Task<void> forward_chat(base::Channel<std::string> lines, ControlLane lane) {
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
    HostMsg chat{HostMsg::Chat{std::move(*line)}};
    if (!co_await lane.send(std::move(chat))) co_return;
  }
}

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Printing

// The running spool watcher and forwarder of a session. Their end (a new Printing message, or
// the part's stop) aborts both and waits for them; dropped, they are aborted without a wait.
struct PrintTasks {
  PrintTasks(asio::any_io_executor ex, fs::path spool_folder, asio::thread_pool* file_pool)
      : folder(std::move(spool_folder)), pool(file_pool), group(std::move(ex)) {}

  base::Task<void> stop() {
    jobs.close();
    co_await group.stop();
  }

  fs::path folder;
  asio::thread_pool* pool;
  base::Channel<print::SpoolJob> jobs{print::kJobQueue};
  base::TaskGroup group;
};

// The session's print tasks; none when printing never ran. Dropping them aborts them and then
// clears the spool's taken jobs on their blocking pool.
struct PrintSlot {
  ~PrintSlot() {
    if (!tasks || !tasks->pool) return;
    auto pool = tasks->pool;
    auto work = [folder = tasks->folder] { print::remove_taken(folder); };
    tasks.reset();
    asio::post(*pool, std::move(work));
  }
  std::unique_ptr<PrintTasks> tasks;
};

namespace {

base::Task<bool> printing_available(asio::thread_pool* pool, std::function<bool()> available) {
  try {
    co_return co_await base::on_blocking(pool ? pool->get_executor() : asio::any_io_executor(), std::move(available),
                                         "[host] print check");
  } catch (const std::exception&) {
    // Logged by on_blocking: the host is taken not to print.
  }
  co_return false;
}

base::Task<Step> printing(SessionState& s, PrintSlot& slot, ViewerMsg msg, std::function<bool()> available,
                          PrintParts parts) {
  auto* m = msg.get_if<ViewerMsg::Printing>();
  if (!m) co_return std::nullopt;
  if (slot.tasks) co_await slot.tasks->stop();
  if (!m->on || !s.permissions.download) co_return std::nullopt;
  auto check = printing_available(parts.pool, std::move(available));
  if (!co_await std::move(check)) co_return std::nullopt;

  auto ex = co_await asio::this_coro::executor;
  auto folder = parts.spool();
  auto tasks = std::make_unique<PrintTasks>(ex, folder, parts.pool);
  tasks->group.spawn(forward_print_jobs(tasks->jobs, s.out.lane(outbox::Lane::Control)), "print-job forwarder");
  tasks->group.spawn(print::watch_in(folder, tasks->jobs, *s.clock, parts.pool), "print spool watcher");
  // The folder of an earlier pair is cleared by its replacement's watcher as it starts.
  slot.tasks = std::move(tasks);
  co_return std::nullopt;
}

}  // namespace

void NoticesPart::handlers(Handlers& h) {
  h.handle<ViewerMsg::Chat>(chat);
  h.handle<ViewerMsg::Recording>(recording);
  h.handle<ViewerMsg::AiAnalysis>(ai_analysis);
  h.handle<ViewerMsg::AccessTicket>(access_ticket);
  h.handle<ViewerMsg::CtrlAltDel>(dropping());
  h.handle<ViewerMsg::Reserved20>(dropping());
  h.handle<ViewerMsg::Errand>(dropping());
  h.handle<ViewerMsg::Waiting>(dropping());
}

base::Task<void> NoticesPart::start(SessionContext& ctx) {
  tasks_.emplace(ctx.executor);
  tasks_->spawn(forward_chat(ctx.chat, ctx.control()), "chat forwarder");
  co_return;
}

base::Task<void> NoticesPart::stop(SessionContext&) {
  if (tasks_) co_await tasks_->stop();
}

PartMaker notices_part() { return make_part<NoticesPart>(); }

PrintPart::PrintPart(std::function<bool()> available, PrintParts parts)
    : available_(std::move(available)), parts_(std::move(parts)), slot_(std::make_unique<PrintSlot>()) {}

PrintPart::~PrintPart() = default;

base::Task<void> PrintPart::start(SessionContext& ctx) {
  if (!parts_.pool) parts_.pool = &ctx.blocking;
  co_return;
}

base::Task<void> PrintPart::stop(SessionContext&) {
  if (slot_->tasks) co_await slot_->tasks->stop();
}

void PrintPart::handlers(Handlers& h) {
  h.handle<ViewerMsg::Printing>([this](SessionState& s, ViewerMsg msg) {
    return printing(s, *slot_, std::move(msg), available_, parts_);
  });
}

PartMaker print_part(std::function<bool()> available, PrintParts parts) {
  return make_part<PrintPart>(std::move(available), std::move(parts));
}

}  // namespace core::host
