// `shortcut::icon` on the largest picture a shortcut takes (4096×4096, a coloured picture in a
// light-grey frame a fifth of its side wide, so the frame test passes, the fill runs over the
// whole frame and the crop and the Catmull-Rom scaling work on the rest) against decoding that
// picture's PNG alone, in the same run. The two take turns, the one that goes first alternating,
// and the best round of each counts. The icon is checked after the last round: the frame gone,
// the picture's colour in the middle; the bench stops with an error otherwise.
//
// Usage: shortcut_icon_bench [rounds (5)]
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/shortcut/icon.hpp"
#include "bench/rounds.hpp"

namespace {

namespace sc = app::shortcut;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shortcut_icon_bench: %s\n", what.c_str());
  std::exit(1);
}

// The picture: a gradient of colours inside a (200, 200, 200) frame.
sc::Picture framed(std::uint32_t side) {
  sc::Picture p = sc::Picture::blank(side, side);
  const std::uint32_t border = side / 5;
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* v = p.at(x, y);
      const bool frame = x < border || y < border || x >= side - border || y >= side - border;
      v[0] = frame ? 200 : std::uint8_t(40 + x * 150 / side);
      v[1] = frame ? 200 : 30;
      v[2] = frame ? 200 : std::uint8_t(220 - y * 150 / side);
      v[3] = 255;
    }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds <= 0) die("usage: shortcut_icon_bench [rounds]");
  const sc::Picture picture = framed(sc::max_picture_side);
  const auto png = sc::encode_png(picture);
  if (!png) die("the picture could not be encoded");

  std::optional<sc::Picture> decoded;
  sc::Picture drawn;
  auto [icon, decode] = bench::alternate(
      rounds, [&] { drawn = sc::icon(picture); bench::keep(drawn.rgba.data()); },
      [&] {
        decoded = sc::decode_png(*png);
        bench::keep(decoded ? decoded->rgba.data() : nullptr);
      });

  if (!decoded || decoded->rgba != picture.rgba) die("the PNG did not decode to the picture");
  const std::uint8_t* middle = drawn.at(128, 128);
  if (middle[1] != 30 || middle[3] != 255) die("the icon does not show the picture in its middle");
  const std::uint8_t* edge = drawn.at(52, 128);
  if (edge[0] == 200 && edge[1] == 200 && edge[2] == 200) die("the frame was not taken off");

  std::printf("picture %ux%u, PNG %.1f MB\n", picture.width, picture.height, static_cast<double>(png->size()) / 1e6);
  std::printf("shortcut::icon:           %8.1f ms\n", icon * 1e3);
  std::printf("decoding the PNG alone:   %8.1f ms\n", decode * 1e3);
  std::printf("ratio (icon / decode):    %.2f\n", icon / decode);
  return 0;
}
