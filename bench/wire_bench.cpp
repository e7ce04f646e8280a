// Encode and decode speed of wire messages, each against a plain copy of its own encoded size
// into a buffer that is reused, measured in the same run. Every round times the copy, the encode
// and the decode once each, the side that goes first alternating from round to round; the best
// round of each side counts. Each message is decoded and compared with the original before it
// is timed, and every timed encode must give the same size: the bench stops with an error when
// either fails.
//
// Goals (encode, as a fraction of the copy): messages that are mostly bytes ≥ 0.8, messages
// dense in variable-length integers ≥ 0.12.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rounds.hpp"
#include "proto/rendezvous.hpp"
#include "proto/session.hpp"

namespace {

using bench::keep;
using bench::seconds;

using proto::codec::Bytes;

constexpr int rounds = 41;
// One side of one round takes about this long: short samples and many rounds, so that a noisy
// machine still gives each side quiet ones.
constexpr double sample_seconds = 0.002;

[[noreturn]] void die(std::string_view name, std::string_view what) {
  std::fprintf(stderr, "wire_bench: %.*s: %.*s\n", int(name.size()), name.data(), int(what.size()), what.data());
  std::exit(1);
}

// Times one message. `decode` turns bytes back into a value of the message's type.
template <typename T, typename Decode>
void measure(std::string_view name, const T& value, Decode decode, double goal, bool& short_of_goal) {
  auto encoded = proto::codec::encode(value);
  const std::size_t n = encoded.size();
  {
    auto back = decode(std::span<const std::uint8_t>(encoded.data(), n));
    if (!back) die(name, "the encoded message does not decode: " + back.error().message());
    if (!(*back == value)) die(name, "the decoded message differs from the original");
  }

  Bytes dst(n);  // the copy's reused destination
  auto copy_once = [&] {
    std::memcpy(dst.data(), encoded.data(), n);
    keep(dst.data());
  };
  auto encode_once = [&] {
    auto b = proto::codec::encode(value);
    if (b.size() != n) die(name, "an encode gave a different size");
    keep(b.data());
  };
  auto decode_once = [&] {
    auto m = decode(std::span<const std::uint8_t>(encoded.data(), n));
    if (!m) die(name, "a decode failed");
    keep(&*m);
  };

  // Enough repetitions per sample that the clock's resolution does not matter.
  double one = std::max(seconds(encode_once), 1e-9);
  int batch = static_cast<int>(std::clamp(sample_seconds / one, 1.0, 1e6));
  auto timed = [&](auto& f) {
    return seconds([&] {
      for (int i = 0; i < batch; ++i) f();
    });
  };

  double best_copy = 1e30, best_encode = 1e30, best_decode = 1e30;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      best_copy = std::min(best_copy, timed(copy_once));
      best_encode = std::min(best_encode, timed(encode_once));
      best_decode = std::min(best_decode, timed(decode_once));
    } else {
      best_decode = std::min(best_decode, timed(decode_once));
      best_encode = std::min(best_encode, timed(encode_once));
      best_copy = std::min(best_copy, timed(copy_once));
    }
  }

  auto mbps = [&](double s) { return double(batch) * double(n) / s / 1e6; };
  double encode_ratio = best_copy / best_encode;
  char verdict[32] = "";
  if (goal > 0) {
    bool met = encode_ratio >= goal;
    if (!met) short_of_goal = true;
    std::snprintf(verdict, sizeof verdict, "%s %.2f", met ? "meets" : "SHORT OF", goal);
  }
  std::printf("%-26.*s %10zu  %9.1f  %9.1f  %9.1f   %6.3fx  %6.3fx  %s\n", int(name.size()), name.data(), n,
              mbps(best_copy), mbps(best_encode), mbps(best_decode), encode_ratio, best_copy / best_decode, verdict);
}

// --- The messages ------------------------------------------------------------------------------

proto::PeerToServer presence() {
  proto::PeerToServer::Presence p;
  for (std::uint64_t i = 0; i < 200000; ++i) p.ids.push_back(i * 2654435761u);
  return p;
}

proto::ServerToPeer peer_list() {
  proto::ServerToPeer::PeerV2 p;
  p.public_ = "203.0.113.7:40000";
  for (int i = 0; i < 20000; ++i) p.local.push_back("192.168." + std::to_string(i % 256) + ".1:" + std::to_string(i));
  return p;
}

// An access unit of Annex B: NAL units of a few kilobytes behind start codes.
proto::HostMsg video(std::size_t size) {
  Bytes annexb(size);
  std::uint32_t x = 0x9E3779B9u;
  for (auto& b : annexb) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  for (std::size_t at = 0; at + 5 <= size; at += 4096) {
    annexb[at] = annexb[at + 1] = annexb[at + 2] = 0;
    annexb[at + 3] = 1;
    annexb[at + 4] = at == 0 ? 0x65 : 0x41;
  }
  return proto::HostMsg::Video{true, 123456789u, std::move(annexb)};
}

proto::HostMsg dir_listing() {
  proto::DirListing l;
  l.path = "/home/user/projects/tessaline/build";
  l.parent = "/home/user/projects/tessaline";
  for (std::uint64_t i = 0; i < 20000; ++i) {
    proto::DirEntry e;
    e.name = "object-" + std::to_string(i) + (i % 7 == 0 ? "" : ".o");
    e.is_dir = i % 7 == 0;
    e.size = e.is_dir ? 4096 : (i * 7919) % 5'000'000;
    e.modified = 1'700'000'000'000ull + i * 1013;  // milliseconds since the epoch
    l.entries.push_back(std::move(e));
  }
  return proto::HostMsg::DirListing{std::move(l)};
}

proto::HostMsg clipboard_offer() {
  proto::ClipFilesOffer o;
  o.offer = 42;
  for (std::uint64_t i = 0; i < 2000; ++i)
    o.files.push_back({"/home/user/Pictures/holiday/img_" + std::to_string(i) + ".jpg",
                       "img_" + std::to_string(i) + ".jpg", 1'000'000 + i * 4093});
  o.skipped_dirs = 3;
  return proto::HostMsg::ClipboardFiles{std::move(o)};
}

}  // namespace

int main() {
  bool short_of_goal = false;
  auto host = [](std::span<const std::uint8_t> b) { return proto::HostMsg::decode(b); };
  auto to_server = [](std::span<const std::uint8_t> b) { return proto::PeerToServer::decode(b, 1 << 26); };
  auto from_server = [](std::span<const std::uint8_t> b) { return proto::ServerToPeer::decode(b, 1 << 26); };

  std::printf("%-26s %10s  %9s  %9s  %9s   %7s  %7s  %s\n", "message", "bytes", "copy MB/s", "enc MB/s",
              "dec MB/s", "enc/copy", "dec/copy", "goal (enc/copy)");
  measure("Video 256 KiB", video(256 * 1024), host, 0.8, short_of_goal);
  measure("Video 2 MiB", video(2 * 1024 * 1024), host, 0.8, short_of_goal);
  measure("Presence 200,000 ids", presence(), to_server, 0.12, short_of_goal);
  measure("DirListing 20,000 entries", dir_listing(), host, 0.12, short_of_goal);
  measure("ClipboardFiles 2,000 files", clipboard_offer(), host, 0, short_of_goal);
  measure("PeerV2 20,000 addresses", peer_list(), from_server, 0, short_of_goal);
  if (short_of_goal) std::printf("some messages are short of their goal\n");
  return 0;
}
