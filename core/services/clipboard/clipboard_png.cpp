#include "core/services/clipboard/clipboard_png.hpp"
#include "base/utf8.hpp"

#include <csetjmp>
#include <cstring>
#include <limits>

#include <png.h>
#include <sys/stat.h>

namespace core::clipboard {

namespace {

// ---- decoding ----

struct Input {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (n > in->bytes.size() - in->pos) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->pos, n);
  in->pos += n;
}

void quiet_warning(png_structp, png_const_charp) {}
// libpng's own error handler prints; ours only jumps back.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct Decoded {
  std::uint32_t width = 0, height = 0;
  int colour = 0;
  std::size_t rowbytes = 0;
  std::vector<std::uint8_t> samples;
  std::vector<png_bytep> rows;
};

// Runs libpng; a libpng error jumps back here. Only objects reached through pointers change
// after setjmp, so nothing is left half-made on a jump.
bool run_decoder(png_structp png, png_infop info, Decoded* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, nullptr, nullptr, nullptr);
  // The pixel limit is checked from the header, before any image data is inflated.
  if (w == 0 || h == 0 || std::uint64_t(w) * h > max_pixels) return false;
  png_set_expand(png);  // palette to RGB(A), grey below 8 bits to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->width = w;
  out->height = h;
  out->colour = png_get_color_type(png, info);
  out->rowbytes = png_get_rowbytes(png, info);
  if (out->rowbytes == 0 || std::uint64_t(out->rowbytes) * h > png_decoder_memory) return false;
  out->samples.resize(out->rowbytes * h);
  out->rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) out->rows[y] = out->samples.data() + y * out->rowbytes;
  png_read_image(png, out->rows.data());
  return true;
}

// ---- encoding ----

struct Output {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = max_png_bytes;
  bool too_large = false;
};

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  if (out->bytes.size() + n > out->limit) {
    out->too_large = true;
    png_error(png, "too large");
  }
  out->bytes.insert(out->bytes.end(), data, data + n);
}

void flush_nothing(png_structp) {}

bool run_encoder(png_structp png, png_infop info, const Rgba* picture, Output* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_bytes, flush_nothing);
  png_set_IHDR(png, info, picture->width, picture->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t(picture->width) * 4;
  for (std::uint32_t y = 0; y < picture->height; ++y)
    png_write_row(png, const_cast<png_bytep>(picture->pixels.data() + y * stride));
  png_write_end(png, nullptr);
  return true;
}

using base::valid_utf8;

}  // namespace

std::optional<Rgba> decode_png(std::span<const std::uint8_t> bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  png_set_chunk_malloc_max(png, png_decoder_memory);
  Input in{bytes};
  png_set_read_fn(png, &in, read_bytes);
  Decoded d;
  const bool ok = run_decoder(png, info, &d);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;

  const std::size_t n = std::size_t(d.width) * d.height;
  Rgba out{d.width, d.height, {}};
  const std::size_t row_px = d.width;
  auto each = [&](std::size_t channels, auto convert) {
    if (d.rowbytes < row_px * channels) return false;
    out.pixels.resize(n * 4);
    std::uint8_t* o = out.pixels.data();
    for (std::uint32_t y = 0; y < d.height; ++y) {
      const std::uint8_t* s = d.samples.data() + std::size_t(y) * d.rowbytes;
      for (std::size_t x = 0; x < row_px; ++x, s += channels, o += 4) convert(s, o);
    }
    return true;
  };
  bool converted = false;
  switch (d.colour) {
    case PNG_COLOR_TYPE_GRAY:
      converted = each(1, [](const std::uint8_t* s, std::uint8_t* o) { o[0] = o[1] = o[2] = s[0], o[3] = 255; });
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      converted = each(2, [](const std::uint8_t* s, std::uint8_t* o) { o[0] = o[1] = o[2] = s[0], o[3] = s[1]; });
      break;
    case PNG_COLOR_TYPE_RGB:
      converted = each(3, [](const std::uint8_t* s, std::uint8_t* o) {
        o[0] = s[0], o[1] = s[1], o[2] = s[2], o[3] = 255;
      });
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      converted = each(4, [](const std::uint8_t* s, std::uint8_t* o) { std::memcpy(o, s, 4); });
      break;
    default:  // still indexed
      return std::nullopt;
  }
  if (!converted || out.pixels.size() != n * 4) return std::nullopt;
  return out;
}

namespace {
std::optional<std::vector<std::uint8_t>> encode_within(const Rgba& picture, std::size_t limit) {
  const std::uint64_t n = std::uint64_t(picture.width) * picture.height;
  if (n == 0 || n > max_pixels) return std::nullopt;
  if (picture.pixels.size() != n * 4) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  Output out;
  out.limit = limit;
  const bool ok = run_encoder(png, info, &picture, &out);
  png_destroy_write_struct(&png, &info);
  if (!ok || out.too_large) return std::nullopt;
  return std::move(out.bytes);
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
    if (!valid_utf8(text)) continue;
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") continue;
    out.files.push_back(proto::ClipFile{text, name, size});
  }
  return out;
}

}  // namespace core::clipboard
