// The names under which this machine presents itself to a peer: the display name a viewer
// sends when it connects, and the host name a host announces in its hello.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace core::device_name {

// Where the system keeps the machine's descriptive names.
inline constexpr const char* kMachineInfo = "/etc/machine-info";

// The machine's pretty name: the PRETTY_HOSTNAME entry of a machine-info file, quotes dropped
// and escapes resolved. None without the file or the entry, or when the value is malformed or
// not UTF-8; a value that is present counts, even when empty.
[[nodiscard]] std::optional<std::string> pretty_name(const std::filesystem::path& machine_info);
// The host name the system reports; none when it cannot be had, is empty or is not UTF-8.
[[nodiscard]] std::optional<std::string> system_host_name();

// This machine's display name: the pretty name (used when present, even empty), else the host
// name; cleaned. Empty when there is none worth showing. Never fails.
[[nodiscard]] std::string own();
// The same from the given sources: a machine-info file and the host name, if one could be had.
[[nodiscard]] std::string own_from(const std::filesystem::path& machine_info, const std::optional<std::string>& host_name);

// The host name a host announces: the machine's device name as the platform reports it (its
// pretty name), else the system's host name, else "LocalHost". Not cleaned.
[[nodiscard]] std::string host_name();
// The same from the given sources.
[[nodiscard]] std::string host_name_from(const std::filesystem::path& machine_info,
                                         const std::optional<std::string>& host_name);

// The name unchanged, or the empty string when it says nothing: empty or white space only, or
// "localhost" or "unknown" in any case, with any surrounding white space.
[[nodiscard]] std::string clean(std::string name);

}  // namespace core::device_name
