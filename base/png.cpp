#include "base/png.hpp"

#include <csetjmp>
#include <cstring>

#include <png.h>

namespace base::png {

namespace {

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
// libpng's own error handler prints; this one only jumps back.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Runs libpng's reader into `out`; a libpng error jumps back here. Only objects reached through
// pointers change after setjmp, so nothing is left half-made on a jump.
bool run_decoder(png_structp png, png_infop info, const Limits* limits, Image* out, std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);  // the side limits are checked here
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (w == 0 || h == 0 || std::uint64_t(w) * h > limits->max_pixels) return false;
  png_set_expand(png);  // palette to RGB(A), grey below 8 bits to 8 bits, tRNS to alpha
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(w) * 4) return false;
  out->width = w;
  out->height = h;
  out->rgba.resize(std::size_t(w) * h * 4);
  rows->resize(h);
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = out->rgba.data() + std::size_t(y) * w * 4;
  png_read_image(png, rows->data());
  return true;
}

struct Output {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = 0;
};

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  if (n > out->limit - out->bytes.size()) png_error(png, "too large");
  out->bytes.insert(out->bytes.end(), data, data + n);
}

void flush_nothing(png_structp) {}

bool run_encoder(png_structp png, png_infop info, std::uint32_t w, std::uint32_t h, const std::uint8_t* rgba,
                 Output* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_bytes, flush_nothing);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rgba + std::size_t(y) * w * 4));
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<Image> decode(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  png_set_user_limits(png, limits.max_side, limits.max_side);
  png_set_chunk_malloc_max(png, limits.max_chunk);
  Input in{bytes};
  png_set_read_fn(png, &in, read_bytes);
  Image out;
  std::vector<png_bytep> rows;
  const bool ok = run_decoder(png, info, &limits, &out, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> encode(std::uint32_t width, std::uint32_t height,
                                                std::span<const std::uint8_t> rgba, std::size_t max_bytes) {
  if (width == 0 || height == 0 || rgba.size() != std::uint64_t(width) * height * 4) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  Output out{{}, max_bytes};
  const bool ok = run_encoder(png, info, width, height, rgba.data(), &out);
  png_destroy_write_struct(&png, &info);
  if (!ok) return std::nullopt;
  return std::move(out.bytes);
}

}  // namespace base::png
