#include "capture-engine/hevc.hpp"

#include <algorithm>

namespace capture::hevc {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Calls fn(unit) for each unit that nal_units lists, in one pass; stops early when fn returns
// false.
template <typename Fn>
void for_each_unit(Bytes bytes, Fn&& fn) {
  annexb::for_each_nal_unit(bytes, [&](const annexb::NalStart&, Bytes unit) {
    while (!unit.empty() && unit.back() == 0) unit = unit.first(unit.size() - 1);
    if (unit.size() < 2) return true;
    return fn(NalUnit{static_cast<std::uint8_t>((unit[0] >> 1) & 0x3F), unit});
  });
}

}  // namespace

std::vector<NalUnit> nal_units(Bytes bytes) {
  std::vector<NalUnit> units;
  for_each_unit(bytes, [&](const NalUnit& u) {
    units.push_back(u);
    return true;
  });
  return units;
}

ParameterSets extract_parameter_sets(Bytes bytes) {
  ParameterSets out;
  // Parameter sets lead an access unit, so this normally stops after a few bytes.
  for_each_unit(bytes, [&](const NalUnit& u) {
    std::optional<std::vector<std::uint8_t>>* slot = nullptr;
    if (u.type == kVps) slot = &out.vps;
    if (u.type == kSps) slot = &out.sps;
    if (u.type == kPps) slot = &out.pps;
    if (slot && !*slot) slot->emplace(u.bytes.begin(), u.bytes.end());
    return !(out.vps && out.sps && out.pps);
  });
  return out;
}

std::vector<std::uint8_t> annexb_to_length_prefixed(Bytes bytes, std::span<const std::uint8_t> drop) {
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  for_each_unit(bytes, [&](const NalUnit& u) {
    if (std::find(drop.begin(), drop.end(), u.type) != drop.end()) return true;
    put_u32(out, static_cast<std::uint32_t>(u.bytes.size()));
    out.insert(out.end(), u.bytes.begin(), u.bytes.end());
    return true;
  });
  return out;
}

std::vector<std::uint8_t> ensure_parameter_sets_on_irap(std::vector<std::uint8_t> au,
                                                        std::span<const Bytes> parameter_sets) {
  bool irap = false;
  bool has_sps = false;
  for_each_unit(au, [&](const NalUnit& u) {
    irap = irap || is_irap(u.type);
    has_sps = has_sps || u.type == kSps;
    return !has_sps;  // with an SPS the unit stays as it is
  });
  if (!irap || has_sps) return au;
  std::size_t size = au.size();
  for (const auto& ps : parameter_sets) size += 4 + ps.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  for (const auto& ps : parameter_sets) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), ps.begin(), ps.end());
  }
  out.insert(out.end(), au.begin(), au.end());
  return out;
}

std::optional<HevcSps> parse_sps(Bytes sps) {
  if (sps.size() < 3 || ((sps[0] >> 1) & 0x3F) != kSps) return std::nullopt;
  const auto rbsp = annexb::nal_payload_to_rbsp(sps.subspan(2));
  annexb::BitReader r(rbsp);
  HevcSps out;

  auto first = r.read_u8();
  if (!first) return std::nullopt;
  const unsigned max_sub_layers_minus1 = (*first >> 1) & 0x07;
  out.temporal_id_nesting = (*first & 1) != 0;
  out.temporal_layers = static_cast<std::uint8_t>(max_sub_layers_minus1 + 1);

  for (auto& b : out.general_profile_tier_level) {
    auto v = r.read_u8();
    if (!v) return std::nullopt;
    b = *v;
  }
  if (max_sub_layers_minus1 > 0) {
    std::array<bool, 8> profile_present{};
    std::array<bool, 8> level_present{};
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
      auto p = r.read_bit();
      auto l = r.read_bit();
      if (!p || !l) return std::nullopt;
      profile_present[i] = *p;
      level_present[i] = *l;
    }
    for (unsigned i = max_sub_layers_minus1; i < 8; ++i) {
      if (!r.read_bits(2)) return std::nullopt;
    }
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
      if (profile_present[i] && (!r.read_bits(32) || !r.read_bits(32) || !r.read_bits(24))) return std::nullopt;
      if (level_present[i] && !r.read_bits(8)) return std::nullopt;
    }
  }

  if (!annexb::read_ue(r)) return std::nullopt;  // sps_seq_parameter_set_id
  auto chroma = annexb::read_ue(r);
  if (!chroma) return std::nullopt;
  if (*chroma == 3 && !r.read_bit()) return std::nullopt;  // separate_colour_plane_flag
  auto width = annexb::read_ue(r);
  auto height = annexb::read_ue(r);
  auto window = r.read_bit();
  if (!width || !height || !window) return std::nullopt;
  std::uint64_t w = *width;
  std::uint64_t h = *height;
  if (*window) {
    auto left = annexb::read_ue(r);
    auto right = annexb::read_ue(r);
    auto top = annexb::read_ue(r);
    auto bottom = annexb::read_ue(r);
    if (!left || !right || !top || !bottom) return std::nullopt;
    std::uint64_t ux = 1, uy = 1;
    if (*chroma == 1) ux = 2, uy = 2;
    if (*chroma == 2) ux = 2, uy = 1;
    const std::uint64_t sum_x = static_cast<std::uint64_t>(*left) + *right;
    const std::uint64_t sum_y = static_cast<std::uint64_t>(*top) + *bottom;
    if (sum_x > UINT32_MAX || sum_y > UINT32_MAX) return std::nullopt;
    const std::uint64_t loss_x = sum_x * ux;
    const std::uint64_t loss_y = sum_y * uy;
    if (loss_x > w || loss_y > h) return std::nullopt;
    w -= loss_x;
    h -= loss_y;
  }
  auto depth_luma = annexb::read_ue(r);
  auto depth_chroma = annexb::read_ue(r);
  if (!depth_luma || !depth_chroma) return std::nullopt;
  // The record keeps these in a byte each; a value that does not fit cannot be meant.
  if (*chroma > 0xFF || *depth_luma > 0xFF || *depth_chroma > 0xFF) return std::nullopt;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.chroma_format_idc = static_cast<std::uint8_t>(*chroma);
  out.bit_depth_luma_minus8 = static_cast<std::uint8_t>(*depth_luma);
  out.bit_depth_chroma_minus8 = static_cast<std::uint8_t>(*depth_chroma);
  return out;
}

std::optional<std::vector<std::uint8_t>> build_hvcc(Bytes vps, Bytes sps, Bytes pps) {
  const auto info = parse_sps(sps);
  if (!info) return std::nullopt;
  if (vps.size() > 0xFFFF || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(23 + 15 + vps.size() + sps.size() + pps.size());
  out.push_back(1);
  out.insert(out.end(), info->general_profile_tier_level.begin(), info->general_profile_tier_level.end());
  out.insert(out.end(), {0xF0, 0x00, 0xFC});
  out.push_back(static_cast<std::uint8_t>(0xFC | info->chroma_format_idc));
  out.push_back(static_cast<std::uint8_t>(0xF8 | info->bit_depth_luma_minus8));
  out.push_back(static_cast<std::uint8_t>(0xF8 | info->bit_depth_chroma_minus8));
  put_u16(out, 0);
  out.push_back(static_cast<std::uint8_t>(((info->temporal_layers << 3) & 0x38) | (info->temporal_id_nesting ? 4 : 0) | 3));
  out.push_back(3);
  const std::pair<std::uint8_t, Bytes> arrays[] = {{0xA0, vps}, {0xA1, sps}, {0xA2, pps}};
  for (const auto& [tag, set] : arrays) {
    out.push_back(tag);
    put_u16(out, 1);
    put_u16(out, static_cast<std::uint16_t>(set.size()));
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

}  // namespace capture::hevc
