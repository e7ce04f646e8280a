// The host session's chat, notices, ticket renewal and printing rows: the viewer's chat lines,
// its recording and AI-analysis notices, a renewed access ticket, its readiness for the host's
// print jobs, and the messages a session ignores. Also the print-job forwarder.
#pragma once

#include <filesystem>
#include <functional>

#include "base/asio.hpp"
#include "base/channel.hpp"
#include "core/host/session/session.hpp"
#include "core/services/print/print.hpp"

namespace core::host {

// Where the printing row looks for jobs, and where its file work runs (null: the shared
// runtime's blocking pool). Whether this host can print at all is the kit's `print_available`.
struct PrintParts {
  std::function<std::filesystem::path()> spool = print::spool_dir;
  asio::thread_pool* pool = nullptr;
};

// Offers each spooled job to the viewer on lane 0 as a PrintJob with the file's size (0 when
// it cannot be read), until the channel or the outbox closes.
base::Task<void> forward_print_jobs(base::Channel<print::SpoolJob> jobs, ControlLane lane);

// Chat (cleaned, then to the application), Recording and AiAnalysis (to the application; an
// analysis also starts the text-focus watcher), AccessTicket (renews a ticket session's
// deadline); CtrlAltDel, Reserved20, Errand and Waiting are dropped.
void use_chat(SessionKit& kit);

// Printing: stops the running spool watcher and forwarder, and with the download permission,
// when the host can print, starts new ones. Taken jobs are removed once the session that ran
// them ends.
void use_print(SessionKit& kit, PrintParts parts = {});

}  // namespace core::host
