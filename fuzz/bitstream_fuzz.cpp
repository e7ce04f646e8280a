// Feeds arbitrary bytes as an access unit to every H.264 and H.265 helper, and every NAL unit in
// it to the parameter-set readers; checks the size relations the converters promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture-engine/annexb.hpp"
#include "capture-engine/hevc.hpp"

namespace annexb = capture::annexb;
namespace hevc = capture::hevc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  const auto starts = annexb::collect_nal_starts(in);
  const auto avcc = annexb::annexb_to_avcc(in, {});
  // Each start code (3 or 4 bytes) becomes a 4-byte length at most.
  if (avcc.size() > size + starts.size()) std::abort();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto unit = annexb::nal_unit(in, starts, i);
    if (annexb::nal_payload_to_rbsp(unit).size() > unit.size()) std::abort();
    if (auto wh = annexb::parse_sps_dimensions(unit); wh && (wh->first == 0 || wh->second == 0)) std::abort();
  }
  (void)annexb::extract_sps_pps(in);

  const auto units = hevc::nal_units(in);
  if (units.size() > starts.size()) std::abort();
  const auto lp = hevc::annexb_to_length_prefixed(in, {32, 33, 34, 35});
  if (lp.size() > size + 4 * units.size()) std::abort();
  for (const auto& u : units) {
    if (auto sps = hevc::parse_sps(u.bytes)) {
      const std::vector<std::uint8_t> vps = {0x40, 0x01}, pps = {0x44, 0x01};
      const auto rec = hevc::build_hvcc(vps, u.bytes, pps);
      if (!rec || rec->size() != 23 + 15 + vps.size() + u.bytes.size() + pps.size()) std::abort();
    }
  }
  const auto ps = hevc::extract_parameter_sets(in);
  if (ps.vps && ps.sps && ps.pps) (void)hevc::build_hvcc(*ps.vps, *ps.sps, *ps.pps);
  const std::vector<std::uint8_t> set = {0x42, 0x01, 0x01};
  const std::span<const std::uint8_t> sets[] = {set};
  const auto with = hevc::ensure_parameter_sets_on_irap(std::vector<std::uint8_t>(in.begin(), in.end()), sets);
  if (with.size() != size && with.size() != size + 4 + set.size()) std::abort();
  return 0;
}
