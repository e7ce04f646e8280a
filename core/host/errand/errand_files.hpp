// The file errands of the host: listing a folder, fetching a file in pieces, the puts and
// installers with their data, deleting and making folders. Each handler runs its file system
// steps on the blocking pool `pool`, sends its answers through `send` and returns false once the
// outgoing queue is closed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "core/host/errand/errand.hpp"
#include "core/host/errand/install.hpp"
#include "proto/session_records.hpp"

namespace core::errand {

inline constexpr std::size_t piece_size = 1'048'576;  // 1 MiB per Data answer

base::Task<bool> list_dir(asio::any_io_executor pool, std::string path, const Send& send);
// Fetching{size}, the Data pieces and an empty Data; or Done {false, code}. A refused file
// (the device key, the grant file) is answered "not_allowed"; anything but a regular file (a
// folder, a pipe, a device, a socket) "not_found", without waiting on it.
base::Task<bool> fetch(asio::any_io_executor pool, std::string path, const std::vector<std::filesystem::path>& refused,
                       const Send& send);
// Deletes a file, a link or a whole folder tree: Done {true} or {false, "not_deleted"}.
base::Task<proto::ErrandReply> remove(asio::any_io_executor pool, std::string path);
// Makes one folder: Done {true} or {false, "not_made"}.
base::Task<proto::ErrandReply> make_dir(asio::any_io_executor pool, std::string path);

// The connection's one upload in progress; it writes and installs on the pool it was started
// with.
using UploadSlot = std::optional<Upload>;
base::Task<bool> put(asio::any_io_executor pool, proto::ErrandAsk::Put ask, UploadSlot& slot, const Send& send);
base::Task<bool> install_ask(asio::any_io_executor pool, proto::ErrandAsk::Install ask, UploadSlot& slot,
                             const Send& send);
base::Task<bool> chunk(std::span<const std::uint8_t> data, UploadSlot& slot, const Send& send);

}  // namespace core::errand
