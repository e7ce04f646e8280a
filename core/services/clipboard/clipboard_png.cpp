#include "core/services/clipboard/clipboard_png.hpp"
#include "base/png.hpp"
#include "base/utf8.hpp"

#include <limits>

#include <sys/stat.h>

namespace core::clipboard {

std::optional<Rgba> decode_png(std::span<const std::uint8_t> bytes) {
  auto image = base::png::decode(bytes, {.max_pixels = max_pixels, .max_chunk = png_decoder_memory});
  if (!image) return std::nullopt;
  return Rgba{image->width, image->height, std::move(image->rgba)};
}

namespace {
std::optional<std::vector<std::uint8_t>> encode_within(const Rgba& picture, std::size_t limit) {
  if (std::uint64_t(picture.width) * picture.height > max_pixels) return std::nullopt;
  return base::png::encode(picture.width, picture.height, picture.pixels, limit);
}
}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png(const Rgba& picture) {
  return encode_within(picture, max_png_bytes);
}

std::optional<std::vector<std::uint8_t>> encode_png_any_size(const Rgba& picture) {
  return encode_within(picture, std::numeric_limits<std::size_t>::max());
}

FileScan scan_files(const Paths& paths) {
  FileScan scan;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (scan.files.size() >= max_scanned_files) {
        scan.truncated = true;
        break;
      }
      scan.files.emplace_back(p, static_cast<std::uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode)) {
      ++scan.dirs;
    }
  }
  return scan;
}

proto::ClipFilesOffer build_offer(std::uint32_t offer, const Paths& paths) {
  const FileScan scan = scan_files(paths);
  proto::ClipFilesOffer out;
  out.offer = offer;
  out.skipped_dirs = scan.dirs;
  out.truncated = scan.truncated;
  for (const auto& [path, size] : scan.files) {
    const std::string& text = path.native();
    if (!base::valid_utf8(text)) continue;
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") continue;
    out.files.push_back(proto::ClipFile{text, name, size});
  }
  return out;
}

}  // namespace core::clipboard
