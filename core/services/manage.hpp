// Management actions a host offers a viewer: the kind words of the offer.
#pragma once

#include <string>
#include <vector>

namespace core::manage {

// The kind words the host offers for the viewer's control and admin rights, in order: nothing
// without control; otherwise "restart" (admin only), "processes", "wake", then "kill" (admin
// only).
[[nodiscard]] std::vector<std::string> available(bool control, bool admin);

}  // namespace core::manage
