#include "capture-engine/annexb.hpp"

#include <algorithm>
#include <cstring>

namespace capture::annexb {

std::optional<NalStart> next_nal_start(Bytes bytes, std::size_t from) {
  const std::size_t n = bytes.size();
  // A start needs a byte after its code, so its 00 00 01 begins at n - 4 at the latest.
  if (n < 4 || from > n - 4) return std::nullopt;
  const std::uint8_t* const data = bytes.data();
  // The 01 of a 00 00 01 stands in [from + 2, n - 1). Look for the 01 with memchr (it is as rare
  // as any byte in coded data, and memchr scans many bytes per step), then check the two zeros.
  const std::uint8_t* q = data + from + 2;
  const std::uint8_t* const limit = data + n - 1;
  while (q < limit) {
    q = static_cast<const std::uint8_t*>(std::memchr(q, 1, static_cast<std::size_t>(limit - q)));
    if (q == nullptr) return std::nullopt;
    if (q[-1] == 0 && q[-2] == 0) {
      const auto p = static_cast<std::size_t>(q - data) - 2;
      const auto type = static_cast<std::uint8_t>(q[1] & 0x1F);
      if (p > from && data[p - 1] == 0) return NalStart{p - 1, 4, type};
      return NalStart{p, 3, type};
    }
    // This 01 is neither of the two zeros a later code needs before its 01.
    q += 3;
  }
  return std::nullopt;
}

std::vector<NalStart> collect_nal_starts(Bytes bytes) {
  std::vector<NalStart> starts;
  for (auto s = next_nal_start(bytes, 0); s; s = next_nal_start(bytes, s->offset + s->code_len)) starts.push_back(*s);
  return starts;
}

Bytes nal_unit(Bytes bytes, const std::vector<NalStart>& starts, std::size_t i) {
  const std::size_t begin = starts[i].offset + starts[i].code_len;
  const std::size_t end = i + 1 < starts.size() ? starts[i + 1].offset : bytes.size();
  return bytes.subspan(begin, end - begin);
}

std::vector<std::uint8_t> annexb_to_avcc(Bytes bytes, std::span<const std::uint8_t> drop) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 16);
  for_each_nal_unit(bytes, [&](const NalStart& start, Bytes unit) {
    if (unit.empty() || std::find(drop.begin(), drop.end(), start.nal_type) != drop.end()) return true;
    const auto len = static_cast<std::uint32_t>(unit.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                    static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    out.insert(out.end(), prefix, prefix + 4);
    out.insert(out.end(), unit.begin(), unit.end());
    return true;
  });
  return out;
}

SpsPps extract_sps_pps(Bytes bytes) {
  SpsPps out;
  // Parameter sets lead an access unit, so this normally stops after a few bytes.
  for_each_nal_unit(bytes, [&](const NalStart& start, Bytes unit) {
    if (unit.empty()) return true;
    if (start.nal_type == 7 && !out.sps) out.sps.emplace(unit.begin(), unit.end());
    if (start.nal_type == 8 && !out.pps) out.pps.emplace(unit.begin(), unit.end());
    return !(out.sps && out.pps);
  });
  return out;
}

std::vector<std::uint8_t> nal_payload_to_rbsp(Bytes bytes) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  unsigned zeros = 0;
  for (const std::uint8_t b : bytes) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<bool> BitReader::read_bit() {
  if (pos_ >= data_.size() * 8) return std::nullopt;
  const std::uint8_t byte = data_[pos_ / 8];
  const bool bit = (byte >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return bit;
}

std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
  if (n > 32 || n > bits_left()) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::uint8_t byte = data_[pos_ / 8];
    v = (v << 1) | ((byte >> (7 - pos_ % 8)) & 1u);
    ++pos_;
  }
  return v;
}

std::optional<std::uint8_t> BitReader::read_u8() {
  auto v = read_bits(8);
  if (!v) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

bool BitReader::skip_bits(std::uint64_t n) {
  if (n > bits_left()) return false;
  pos_ += n;
  return true;
}

std::optional<std::uint32_t> read_ue(BitReader& r) {
  unsigned zeros = 0;
  for (;;) {
    auto bit = r.read_bit();
    if (!bit) return std::nullopt;
    if (*bit) break;
    if (++zeros >= 32) return std::nullopt;
  }
  auto rest = r.read_bits(zeros);
  if (!rest) return std::nullopt;
  // zeros <= 31, so 2^zeros - 1 + rest fits in 32 bits.
  return static_cast<std::uint32_t>((1ull << zeros) - 1 + *rest);
}

std::optional<std::int32_t> BitReader::read_se() {
  auto k = read_ue(*this);
  if (!k) return std::nullopt;
  const std::int64_t v = (*k & 1) ? (static_cast<std::int64_t>(*k) + 1) / 2 : -(static_cast<std::int64_t>(*k) / 2);
  return static_cast<std::int32_t>(v);
}

bool skip_scaling_list(BitReader& r, unsigned size) {
  std::int32_t last = 8;
  std::int32_t next = 8;
  for (unsigned i = 0; i < size; ++i) {
    if (next != 0) {
      auto delta = r.read_se();
      if (!delta) return false;
      next = static_cast<std::int32_t>((static_cast<std::int64_t>(last) + *delta + 256) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

namespace {

bool is_high_profile(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_sps_dimensions(Bytes sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
  const auto rbsp = nal_payload_to_rbsp(sps.subspan(1));
  BitReader r(rbsp);

  auto profile_idc = r.read_u8();
  if (!profile_idc || !r.read_u8() || !r.read_u8() || !read_ue(r)) return std::nullopt;

  std::uint32_t chroma_format_idc = 1;
  if (is_high_profile(*profile_idc)) {
    auto cf = read_ue(r);
    if (!cf) return std::nullopt;
    chroma_format_idc = *cf;
    if (chroma_format_idc == 3 && !r.read_bit()) return std::nullopt;
    if (!read_ue(r) || !read_ue(r) || !r.read_bit()) return std::nullopt;  // bit depths, bypass flag
    auto matrix_present = r.read_bit();
    if (!matrix_present) return std::nullopt;
    if (*matrix_present) {
      const unsigned lists = chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        auto present = r.read_bit();
        if (!present) return std::nullopt;
        if (*present && !skip_scaling_list(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }

  if (!read_ue(r)) return std::nullopt;  // log2_max_frame_num_minus4
  auto poc_type = read_ue(r);
  if (!poc_type) return std::nullopt;
  if (*poc_type == 0) {
    if (!read_ue(r)) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!r.read_bit() || !r.read_se() || !r.read_se()) return std::nullopt;
    auto cycle = read_ue(r);
    if (!cycle) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!r.read_se()) return std::nullopt;
    }
  }

  if (!read_ue(r) || !r.read_bit()) return std::nullopt;  // max_num_ref_frames, gaps flag
  auto width_mbs = read_ue(r);
  auto height_units = read_ue(r);
  auto frame_mbs_only = r.read_bit();
  if (!width_mbs || !height_units || !frame_mbs_only) return std::nullopt;
  if (!*frame_mbs_only && !r.read_bit()) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!r.read_bit()) return std::nullopt;                      // direct_8x8_inference_flag
  auto cropping = r.read_bit();
  if (!cropping) return std::nullopt;
  std::uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  if (*cropping) {
    auto l = read_ue(r);
    auto rt = read_ue(r);
    auto t = read_ue(r);
    auto b = read_ue(r);
    if (!l || !rt || !t || !b) return std::nullopt;
    crop_left = *l, crop_right = *rt, crop_top = *t, crop_bottom = *b;
  }

  if (chroma_format_idc > 3) return std::nullopt;
  std::uint64_t unit_x = 1, unit_y = 1;
  if (chroma_format_idc == 1) unit_x = 2, unit_y = 2;
  if (chroma_format_idc == 2) unit_x = 2, unit_y = 1;
  if (!*frame_mbs_only) unit_y *= 2;

  const std::uint64_t full_w = (static_cast<std::uint64_t>(*width_mbs) + 1) * 16;
  const std::uint64_t full_h = (static_cast<std::uint64_t>(*height_units) + 1) * 16 * (*frame_mbs_only ? 1 : 2);
  const std::uint64_t crop_w = (crop_left + crop_right) * unit_x;
  const std::uint64_t crop_h = (crop_top + crop_bottom) * unit_y;
  if (crop_w >= full_w || crop_h >= full_h) return std::nullopt;
  const std::uint64_t w = full_w - crop_w;
  const std::uint64_t h = full_h - crop_h;
  if (w > UINT32_MAX || h > UINT32_MAX) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

}  // namespace capture::annexb
