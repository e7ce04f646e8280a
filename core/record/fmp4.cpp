#include "core/record/fmp4.hpp"

#include <array>
#include <cstring>
#include <string_view>

namespace core::rec::fmp4 {

namespace {

// Big-endian box writer; a box's size is filled in when it is closed.
class Writer {
public:
  Bytes out;

  void u8(std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
  void u16(std::uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u24(std::uint32_t v) {
    u8(v >> 16);
    u8(v >> 8);
    u8(v);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void zeros(std::size_t n) { out.insert(out.end(), n, 0); }
  void fourcc(std::string_view t) { out.insert(out.end(), t.begin(), t.begin() + 4); }
  void bytes(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  void text0(std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }

  std::size_t open(std::string_view type) {
    std::size_t at = out.size();
    u32(0);
    fourcc(type);
    return at;
  }
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    std::size_t at = open(type);
    u8(version);
    u24(flags);
    return at;
  }
  void close(std::size_t at) {
    auto size = static_cast<std::uint32_t>(out.size() - at);
    out[at] = static_cast<std::uint8_t>(size >> 24);
    out[at + 1] = static_cast<std::uint8_t>(size >> 16);
    out[at + 2] = static_cast<std::uint8_t>(size >> 8);
    out[at + 3] = static_cast<std::uint8_t>(size);
  }
};

constexpr std::array<std::uint32_t, 9> unity_matrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void matrix(Writer& w) {
  for (auto v : unity_matrix) w.u32(v);
}

void tkhd(Writer& w, std::uint32_t track, bool sound, std::uint16_t width, std::uint16_t height) {
  auto b = w.open_full("tkhd", 0, 3);
  w.u32(0);  // creation_time
  w.u32(0);  // modification_time
  w.u32(track);
  w.u32(0);  // reserved
  w.u32(0);  // duration
  w.zeros(8);
  w.u16(0);  // layer
  w.u16(0);  // alternate_group
  w.u16(sound ? 0x0100 : 0);
  w.u16(0);
  matrix(w);
  w.u32(static_cast<std::uint32_t>(width) << 16);
  w.u32(static_cast<std::uint32_t>(height) << 16);
  w.close(b);
}

void mdhd(Writer& w, std::uint32_t timescale) {
  auto b = w.open_full("mdhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(timescale);
  w.u32(0);
  w.u16(0x55C4);  // "und"
  w.u16(0);
  w.close(b);
}

void hdlr(Writer& w, std::string_view type, std::string_view name) {
  auto b = w.open_full("hdlr", 0, 0);
  w.u32(0);
  w.fourcc(type);
  w.zeros(12);
  w.text0(name);
  w.close(b);
}

void dinf(Writer& w) {
  auto d = w.open("dinf");
  auto r = w.open_full("dref", 0, 0);
  w.u32(1);
  auto u = w.open_full("url ", 0, 1);
  w.close(u);
  w.close(r);
  w.close(d);
}

void empty_tables(Writer& w) {
  for (std::string_view t : {"stts", "stsc", "stco"}) {
    auto b = w.open_full(t, 0, 0);
    w.u32(0);
    w.close(b);
  }
  auto z = w.open_full("stsz", 0, 0);
  w.u32(0);
  w.u32(0);
  w.close(z);
}

void avcc(Writer& w, const H264Config& c) {
  auto b = w.open("avcC");
  w.u8(1);
  w.u8(c.sps.size() >= 2 ? c.sps[1] : 66);
  w.u8(c.sps.size() >= 3 ? c.sps[2] : 0);
  w.u8(c.sps.size() >= 4 ? c.sps[3] : 31);
  w.u8(0xFF);
  w.u8(0xE1);
  w.u16(static_cast<std::uint32_t>(c.sps.size()));
  w.bytes(c.sps);
  w.u8(1);
  w.u16(static_cast<std::uint32_t>(c.pps.size()));
  w.bytes(c.pps);
  w.close(b);
}

void video_trak(Writer& w, const VideoTrack& v) {
  auto trak = w.open("trak");
  tkhd(w, 1, false, v.width, v.height);
  auto mdia = w.open("mdia");
  mdhd(w, 1000);
  hdlr(w, "vide", "VideoHandler");
  auto minf = w.open("minf");
  auto vmhd = w.open_full("vmhd", 0, 1);
  w.u16(0);
  w.zeros(6);
  w.close(vmhd);
  dinf(w);
  auto stbl = w.open("stbl");
  auto stsd = w.open_full("stsd", 0, 0);
  w.u32(1);
  bool hevc = std::holds_alternative<H265Config>(v.config);
  auto entry = w.open(hevc ? "hvc1" : "avc1");
  w.zeros(6);
  w.u16(1);  // data_reference_index
  w.zeros(16);
  w.u16(v.width);
  w.u16(v.height);
  w.u32(0x00480000);
  w.u32(0x00480000);
  w.u32(0);
  w.u16(1);  // frame_count
  w.zeros(32);
  w.u16(0x0018);
  w.u16(0xFFFF);
  if (hevc) {
    auto h = w.open("hvcC");
    w.bytes(std::get<H265Config>(v.config).hvcc);
    w.close(h);
  } else {
    avcc(w, std::get<H264Config>(v.config));
  }
  w.close(entry);
  w.close(stsd);
  empty_tables(w);
  w.close(stbl);
  w.close(minf);
  w.close(mdia);
  w.close(trak);
}

void esds(Writer& w, const SoundTrack& s) {
  auto b = w.open_full("esds", 0, 0);
  w.u8(3);
  w.u8(25);
  w.u16(2);  // ES_ID
  w.u8(0);
  w.u8(4);
  w.u8(17);
  w.u8(0x40);
  w.u8(0x15);
  w.u24(6144);
  w.u32(192000);
  w.u32(192000);
  w.u8(5);
  w.u8(2);
  auto asc = audio_specific_config(s.sample_rate, s.channels);
  w.u8(asc[0]);
  w.u8(asc[1]);
  w.u8(6);
  w.u8(1);
  w.u8(2);
  w.close(b);
}

void sound_trak(Writer& w, const SoundTrack& s) {
  auto trak = w.open("trak");
  tkhd(w, 2, true, 0, 0);
  auto mdia = w.open("mdia");
  mdhd(w, s.sample_rate);
  hdlr(w, "soun", "SoundHandler");
  auto minf = w.open("minf");
  auto smhd = w.open_full("smhd", 0, 0);
  w.u16(0);
  w.u16(0);
  w.close(smhd);
  dinf(w);
  auto stbl = w.open("stbl");
  auto stsd = w.open_full("stsd", 0, 0);
  w.u32(1);
  auto entry = w.open("mp4a");
  w.zeros(6);
  w.u16(1);
  w.zeros(8);
  w.u16(s.channels);
  w.u16(16);
  w.u16(0);
  w.u16(0);
  w.u32(s.sample_rate << 16);
  esds(w, s);
  w.close(entry);
  w.close(stsd);
  empty_tables(w);
  w.close(stbl);
  w.close(minf);
  w.close(mdia);
  w.close(trak);
}

void trex(Writer& w, std::uint32_t track) {
  auto b = w.open_full("trex", 0, 0);
  w.u32(track);
  w.u32(1);
  w.u32(0);
  w.u32(0);
  w.u32(0);
  w.close(b);
}

std::size_t sum_sizes(const std::vector<Sample>& s) {
  std::size_t n = 0;
  for (const auto& x : s) n += x.data.size();
  return n;
}

void traf(Writer& w, std::uint32_t track, std::uint64_t decode_time, const std::vector<Sample>& samples, bool video,
          std::uint32_t data_offset) {
  auto t = w.open("traf");
  auto h = w.open_full("tfhd", 0, 0x020000);
  w.u32(track);
  w.close(h);
  auto d = w.open_full("tfdt", 1, 0);
  w.u64(decode_time);
  w.close(d);
  auto r = w.open_full("trun", 0, video ? 0x000701 : 0x000301);
  w.u32(static_cast<std::uint32_t>(samples.size()));
  w.u32(data_offset);
  for (const auto& s : samples) {
    w.u32(s.duration);
    w.u32(static_cast<std::uint32_t>(s.data.size()));
    if (video) w.u32(s.keyframe ? 0x02000000 : 0x01010000);
  }
  w.close(r);
  w.close(t);
}

Bytes moof(std::uint32_t sequence, std::uint64_t vtime, const std::vector<Sample>& video, std::uint64_t stime,
           const std::vector<Sample>& sound, std::uint32_t video_offset, std::uint32_t sound_offset) {
  Writer w;
  auto m = w.open("moof");
  auto h = w.open_full("mfhd", 0, 0);
  w.u32(sequence);
  w.close(h);
  if (!video.empty()) traf(w, 1, vtime, video, true, video_offset);
  if (!sound.empty()) traf(w, 2, stime, sound, false, sound_offset);
  w.close(m);
  return std::move(w.out);
}

}  // namespace

std::array<std::uint8_t, 2> audio_specific_config(std::uint32_t sample_rate, std::uint16_t channels) {
  static constexpr std::array<std::uint32_t, 13> rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                          22050, 16000, 12000, 11025, 8000,  7350};
  std::uint32_t index = 3;
  for (std::uint32_t i = 0; i < rates.size(); ++i)
    if (rates[i] == sample_rate) index = i;
  std::uint32_t v = (2u << 11) | (index << 7) | ((channels & 0x0Fu) << 3);
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

InitSegment init_segment(const VideoTrack& video, const std::optional<SoundTrack>& sound) {
  Writer w;
  w.u32(36);
  w.fourcc("ftyp");
  w.fourcc("isom");
  w.u32(0x00000200);
  for (std::string_view b : {"isom", "iso6", "iso2", "avc1", "mp41"}) w.fourcc(b);

  auto moov = w.open("moov");
  auto mvhd = w.open_full("mvhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(1000);
  w.u32(0);
  w.u32(0x00010000);
  w.u16(0x0100);
  w.zeros(10);
  matrix(w);
  w.zeros(24);
  w.u32(3);  // next_track_ID
  w.close(mvhd);
  video_trak(w, video);
  if (sound) sound_trak(w, *sound);
  auto mvex = w.open("mvex");
  auto mehd = w.open_full("mehd", 1, 0);
  std::size_t mehd_offset = w.out.size();
  w.u64(0);
  w.close(mehd);
  trex(w, 1);
  if (sound) trex(w, 2);
  w.close(mvex);
  w.close(moov);
  return {std::move(w.out), mehd_offset};
}

Bytes fragment(std::uint32_t sequence, std::uint64_t video_decode_time, const std::vector<Sample>& video,
               std::uint64_t sound_decode_time, const std::vector<Sample>& sound) {
  // The moof's size does not depend on the offsets: build once to learn it, then for real.
  auto probe = moof(sequence, video_decode_time, video, sound_decode_time, sound, 0, 0);
  auto m = static_cast<std::uint32_t>(probe.size());
  std::size_t video_bytes = sum_sizes(video);
  std::size_t sound_bytes = sum_sizes(sound);
  auto out = moof(sequence, video_decode_time, video, sound_decode_time, sound, m + 8,
                  static_cast<std::uint32_t>(m + 8 + video_bytes));
  out.reserve(out.size() + 8 + video_bytes + sound_bytes);
  Writer w;
  w.out = std::move(out);
  auto mdat = w.open("mdat");
  for (const auto& s : video) w.bytes(s.data);
  for (const auto& s : sound) w.bytes(s.data);
  w.close(mdat);
  return std::move(w.out);
}

}  // namespace core::rec::fmp4
