// A print job the host offered and the viewer let through: download the document, check that it
// is a PDF, print it with `lp` and tell the application how it went.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/asio.hpp"
#include "core/viewer/events.hpp"
#include "core/viewer/transfers.hpp"
#include "proto/session_records.hpp"

namespace core::viewer {

// A document's name as shown and used as its print title: its first 200 characters.
[[nodiscard]] std::string print_name(const std::string& name);

// Prints a downloaded file when it starts with "%PDF-" and deletes it after a good print; a
// file that is not a PDF is deleted and gives "not_pdf", a failed print its text (the file
// stays). Blocking.
[[nodiscard]] std::optional<std::string> print_step(const std::filesystem::path& file, const std::string& title);

// Sends Printing, downloads the job's file through the session's transfers, prints it on
// `blocking` and sends Printed with the outcome.
base::Task<void> print_job(Transfers transfers, EventSender events, proto::PrintJob job,
                           asio::any_io_executor blocking);

}  // namespace core::viewer
