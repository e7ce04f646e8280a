// Pictures as PNG, and copied files as an offer to the peer.
//
// Pictures travel between peers as PNG and sit on the clipboard as RGBA. Both directions are
// bounded: at most 16 Mi pixels, and a PNG we make is at most 8 MiB. Copied files are never
// sent by themselves: a scan lists them (at most 100, folders only counted) and the host turns
// the scan into an offer the viewer may fetch by file transfer.
//
// All of these are pure apart from the scan's metadata lookups; large pictures and slow file
// systems make them slow, so callers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/services/clipboard/clipboard.hpp"
#include "proto/session_records.hpp"

namespace core::clipboard {

inline constexpr std::uint64_t max_pixels = 16'777'216;
inline constexpr std::size_t max_png_bytes = 8'388'608;
inline constexpr std::size_t png_decoder_memory = 68'157'440;
inline constexpr std::size_t max_scanned_files = 100;

// Nothing when the bytes are not a PNG we accept (too many pixels, damaged, truncated).
[[nodiscard]] std::optional<Rgba> decode_png(std::span<const std::uint8_t> png);
// Nothing when the picture is malformed, too large, or its PNG would exceed 8 MiB.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const Rgba& picture);
// The same PNG without the 8 MiB cap, for the clipboard owner: a picture received within the
// limits must not be lost because our encoder compresses it less well than the sender's.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png_any_size(const Rgba& picture);

struct FileScan {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;  // in input order
  std::uint32_t dirs = 0;
  bool truncated = false;  // the scan stopped at a 101st file
  bool operator==(const FileScan&) const = default;
};

// One metadata lookup per path (links followed); folders are counted, never entered; paths
// that cannot be looked up, and devices, pipes and sockets, are skipped.
[[nodiscard]] FileScan scan_files(const Paths& paths);
// The offer a host sends for copied paths; files whose path is not UTF-8 or has no plain last
// name are left out.
[[nodiscard]] proto::ClipFilesOffer build_offer(std::uint32_t offer, const Paths& paths);

}  // namespace core::clipboard
