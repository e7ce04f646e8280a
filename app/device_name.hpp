// The name under which this machine presents itself to a peer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app::device_name {

// This machine's display name: the pretty name of /etc/machine-info (used when present, even
// empty), else the host name; cleaned. Empty when there is none worth showing. Never fails.
[[nodiscard]] std::string own();
// The same from the given sources: a machine-info file and the host name, if one could be had.
[[nodiscard]] std::string own_from(const std::filesystem::path& machine_info, const std::optional<std::string>& host_name);

// The name unchanged, or the empty string when it says nothing: empty or white space only, or
// "localhost" or "unknown" in any case, with any surrounding white space.
[[nodiscard]] std::string clean(std::string name);

}  // namespace app::device_name
