// The host session's chat, notices, ticket renewal and printing rows: the viewer's chat lines,
// its recording and AI-analysis notices, a renewed access ticket, its readiness for the host's
// print jobs, and the messages a session ignores. Also the print-job forwarder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "core/host/session/part.hpp"
#include "core/services/print/print.hpp"

namespace core::host {

// Where the printing row looks for jobs, and where its file work runs (null: the session's
// blocking pool).
struct PrintParts {
  std::function<std::filesystem::path()> spool = print::spool_dir;
  asio::thread_pool* pool = nullptr;
};

// Offers each spooled job to the viewer on lane 0 as a PrintJob with the file's size (0 when
// it cannot be read), until the channel or the outbox closes.
base::Task<void> forward_print_jobs(base::Channel<print::SpoolJob> jobs, ControlLane lane);

// Sends the local user's chat lines to the viewer on lane 0 until the channel or the outbox
// closes.
base::Task<void> forward_chat(base::Channel<std::string> lines, ControlLane lane);

// The session's chat and notices part: Chat (cleaned, then to the application), Recording and
// AiAnalysis (to the application; an analysis also starts the text-focus watcher), AccessTicket
// (renews a ticket session's deadline); CtrlAltDel, Reserved20, Errand and Waiting are dropped.
// It runs the forwarder of the local user's lines, which its stop aborts and waits for.
class NoticesPart final : public SessionPart {
public:
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  std::optional<base::TaskGroup> tasks_;
};

[[nodiscard]] PartMaker notices_part();

// The print tasks of a session (see print_kit.cpp).
struct PrintSlot;

// The session's printing part. Printing stops the running spool watcher and forwarder (waiting
// for them), and with the download permission, when the host can print (`available`, run on the
// blocking pool), starts new ones. They run until the part stops; the jobs they took are removed
// when the part goes.
class PrintPart final : public SessionPart {
public:
  PrintPart(std::function<bool()> available, PrintParts parts);
  ~PrintPart() override;
  void handlers(Handlers& table) override;
  base::Task<void> start(SessionContext& ctx) override;
  base::Task<void> stop(SessionContext& ctx) override;

private:
  std::function<bool()> available_;
  PrintParts parts_;
  std::unique_ptr<PrintSlot> slot_;
};

[[nodiscard]] PartMaker print_part(std::function<bool()> available, PrintParts parts = {});

}  // namespace core::host
