// The pitch of a recorded tone, read from the spacing of its rising zero crossings. The median
// spacing is taken, so a gap or a dropped stretch in a recording made on a loaded machine moves
// the figure no more than one odd period does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tl_test {

// `x` holds interleaved samples of `channels` channels; the first channel is read.
inline double tone_hz(const std::vector<std::int16_t>& x, std::size_t channels, double rate) {
  std::vector<std::size_t> periods;
  std::size_t last = 0;
  bool seen = false;
  const std::size_t frames = channels ? x.size() / channels : 0;
  for (std::size_t i = 1; i < frames; ++i) {
    if (x[(i - 1) * channels] < 0 && x[i * channels] >= 0) {
      if (seen) periods.push_back(i - last);
      last = i;
      seen = true;
    }
  }
  if (periods.empty()) return 0.0;
  auto mid = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), mid, periods.end());
  return rate / static_cast<double>(*mid);
}

}  // namespace tl_test
