// Management actions a host offers a viewer: the kind words of the offer, the permission test and
// the installers waiting in the download folder. Failures carry their reason (proto/reason.hpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "proto/session_records.hpp"

namespace core::manage {

// The kind words the host offers for the viewer's control and admin rights, in order: nothing
// without control; otherwise "restart" (admin only), "processes", "wake", then "kill" (admin
// only).
[[nodiscard]] std::vector<std::string> available(bool control, bool admin);

// The kind words of `actions`, in the same order.
[[nodiscard]] std::vector<std::string> offered(const std::vector<proto::ManageAction>& actions);

// Whether the granted words hold the action's kind word (and, to end a process, "kill").
[[nodiscard]] bool permitted(const proto::ManageAction& action, const std::vector<std::string>& granted);

// The installer files (".msi", ".exe", ".inf", any case) in the download folder, newest first;
// detail "{} MB" rounded up. A missing folder gives none.
[[nodiscard]] base::Result<std::vector<proto::ManageRow>> installers();
[[nodiscard]] base::Result<std::vector<proto::ManageRow>> installers(const std::filesystem::path& folder);

}  // namespace core::manage
