// Encode and decode speed of wire messages, each against a plain copy of its own encoded size
// into a buffer that is reused, measured in the same run. Every round times the copy, the encode
// and the decode once each (after one untimed call that brings the round's buffers into the
// cache), the side that goes first alternating from round to round. A side's speed is that of
// its best round; a ratio is the median over the rounds of the copy's time ÷ the side's time in
// the same round, so that a busy spell weighs on both sides alike. The messages take turns round
// by round, so that such a spell costs every message a few rounds instead of one message all of
// them. Each message is decoded and compared with the original before it is timed, and every
// timed encode must give the same size: the bench stops with an error when either fails.
//
// Each side works on one of several copies of its input (and the copy on one of several
// destinations), a new one every few rounds: on this machine where the buffers land in memory
// moves a message of a few hundred kilobytes by up to a third from one run to the next, and no
// side's figure should rest on one placement.
//
// Goals (encode, as a fraction of the copy): messages that are mostly bytes ≥ 0.8, messages
// dense in variable-length integers ≥ 0.12.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rounds.hpp"
#include "proto/rendezvous.hpp"
#include "proto/session.hpp"

namespace {

using bench::keep;
using bench::median;
using bench::seconds;

using proto::codec::Bytes;

constexpr int rounds = 48;
// One side of one round takes about this long: short samples and many rounds, so that a noisy
// machine still gives each side quiet ones.
constexpr double sample_seconds = 0.002;
// Copies of each input that the rounds take turns over.
constexpr int placements = 8;

[[noreturn]] void die(std::string_view name, std::string_view what) {
  std::fprintf(stderr, "wire_bench: %.*s: %.*s\n", int(name.size()), name.data(), int(what.size()), what.data());
  std::exit(1);
}

// One message's row: its copies, and the best time of each side so far.
class Row {
public:
  virtual ~Row() = default;
  // Times each side once on round `r`'s copies.
  virtual void round(int r) = 0;
  // Prints the row; false when the encode is short of its goal.
  virtual bool print() const = 0;
};

// `decode` turns bytes back into a value of the message's type.
template <typename T, typename Decode>
class MessageRow final : public Row {
public:
  MessageRow(std::string_view name, const T& value, Decode decode, double goal)
      : name_(name), decode_(std::move(decode)), goal_(goal) {
    auto encoded = proto::codec::encode(value);
    n_ = encoded.size();
    auto back = decode_(std::span<const std::uint8_t>(encoded.data(), n_));
    if (!back) die(name, "the encoded message does not decode: " + back.error().message());
    if (!(*back == value)) die(name, "the decoded message differs from the original");
    values_.assign(placements, value);
    sources_.assign(placements, encoded);
    dsts_.assign(placements, Bytes(n_));
    // Enough repetitions per sample that the clock's resolution does not matter.
    const double one = std::max(seconds([&] { encode_once(); }), 1e-9);
    batch_ = static_cast<int>(std::clamp(sample_seconds / one, 1.0, 1e6));
  }

  void round(int r) override {
    at_ = r * placements / rounds;
    auto copy = [&] { copy_once(); };
    auto encode = [&] { encode_once(); };
    auto decode = [&] { decode_once(); };
    double c = 0, e = 0, d = 0;
    if (r % 2 == 0) {
      c = timed(copy);
      e = timed(encode);
      d = timed(decode);
    } else {
      d = timed(decode);
      e = timed(encode);
      c = timed(copy);
    }
    best_copy_ = std::min(best_copy_, c);
    best_encode_ = std::min(best_encode_, e);
    best_decode_ = std::min(best_decode_, d);
    encode_ratios_.push_back(c / e);
    decode_ratios_.push_back(c / d);
  }

  bool print() const override {
    auto mbps = [&](double s) { return double(batch_) * double(n_) / s / 1e6; };
    const double encode_ratio = median(encode_ratios_);
    const bool met = goal_ <= 0 || encode_ratio >= goal_;
    char verdict[32] = "";
    if (goal_ > 0) std::snprintf(verdict, sizeof verdict, "%s %.2f", met ? "meets" : "SHORT OF", goal_);
    std::printf("%-26.*s %10zu  %9.1f  %9.1f  %9.1f   %6.3fx  %6.3fx  %s\n", int(name_.size()), name_.data(), n_,
                mbps(best_copy_), mbps(best_encode_), mbps(best_decode_), encode_ratio, median(decode_ratios_),
                verdict);
    return met;
  }

private:
  void copy_once() {
    std::memcpy(dsts_[at_].data(), sources_[at_].data(), n_);
    keep(dsts_[at_].data());
  }
  void encode_once() {
    auto b = proto::codec::encode(values_[at_]);
    if (b.size() != n_) die(name_, "an encode gave a different size");
    keep(b.data());
  }
  void decode_once() {
    auto m = decode_(std::span<const std::uint8_t>(sources_[at_].data(), n_));
    if (!m) die(name_, "a decode failed");
    keep(&*m);
  }
  // One untimed call first brings this round's copies into the cache.
  template <typename F>
  double timed(F& f) {
    f();
    return seconds([&] {
      for (int i = 0; i < batch_; ++i) f();
    });
  }

  std::string_view name_;
  Decode decode_;
  double goal_;
  std::size_t n_ = 0;
  int batch_ = 1;
  int at_ = 0;  // the copies this round works on
  std::vector<T> values_;
  std::vector<proto::codec::Buffer> sources_;
  std::vector<Bytes> dsts_;  // the copy's reused destinations
  double best_copy_ = 1e30, best_encode_ = 1e30, best_decode_ = 1e30;
  std::vector<double> encode_ratios_, decode_ratios_;  // copy time ÷ the side's time, per round
};

template <typename T, typename Decode>
std::unique_ptr<Row> row(std::string_view name, const T& value, Decode decode, double goal) {
  return std::make_unique<MessageRow<T, Decode>>(name, value, std::move(decode), goal);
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
  auto host = [](std::span<const std::uint8_t> b) { return proto::HostMsg::decode(b); };
  auto to_server = [](std::span<const std::uint8_t> b) { return proto::PeerToServer::decode(b, 1 << 26); };
  auto from_server = [](std::span<const std::uint8_t> b) { return proto::ServerToPeer::decode(b, 1 << 26); };

  std::vector<std::unique_ptr<Row>> rows;
  rows.push_back(row("Video 256 KiB", video(256 * 1024), host, 0.8));
  rows.push_back(row("Video 2 MiB", video(2 * 1024 * 1024), host, 0.8));
  rows.push_back(row("Presence 200,000 ids", presence(), to_server, 0.12));
  rows.push_back(row("DirListing 20,000 entries", dir_listing(), host, 0.12));
  rows.push_back(row("ClipboardFiles 2,000 files", clipboard_offer(), host, 0));
  rows.push_back(row("PeerV2 20,000 addresses", peer_list(), from_server, 0));
  // The rows take turns round by round, so that a busy spell on the machine takes a few rounds
  // from every row rather than all rounds from one.
  for (int r = 0; r < rounds; ++r)
    for (auto& x : rows) x->round(r);

  std::printf("%-26s %10s  %9s  %9s  %9s   %7s  %7s  %s\n", "message", "bytes", "copy MB/s", "enc MB/s",
              "dec MB/s", "enc/copy", "dec/copy", "goal (enc/copy)");
  bool short_of_goal = false;
  for (const auto& x : rows) short_of_goal |= !x->print();
  std::printf("(speeds: each side's best round; ratios: the median over rounds of the two times in one round)\n");
  if (short_of_goal) std::printf("some messages are short of their goal\n");
  return 0;
}
