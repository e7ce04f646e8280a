// BGRA picture scaling with a separable Lanczos3 filter.
//
// The resizer is our own: fixed-point coefficients (14 fraction bits, each output's weights
// summing exactly to one, so a flat colour stays flat), a vertical pass over whole rows that the
// compiler vectorises, then a horizontal pass with SSE2/AVX2 code picked at run time. All four
// channels are filtered alike: alpha is neither multiplied into the colours nor divided out.
// Near the borders the filter window is cut at the picture's edge and its weights renormalised.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "capture-engine/capture.hpp"

namespace capture::scale {

// Resizes `frame` to `width` x `height` and returns a new tightly packed frame with the source's
// pts. The same size returns the frame unchanged (row padding included). Fails with
// "scale_bgra: zero target size", "scale_bgra: source image: <why>" when the frame holds fewer
// than width * 4 * height pixel bytes, or "scale_bgra: resize: <why>".
base::Result<BgraFrame> scale_bgra(BgraFrame frame, std::uint32_t width, std::uint32_t height);

// Which code does the arithmetic. All give the same bytes; `best` picks the fastest this
// processor runs (AVX2, else SSE2 on x86, else portable loops).
enum class Kernel { best, portable, sse2, avx2 };

// True when `kernel` can run here.
bool kernel_available(Kernel kernel);

// The resizer itself, on tightly packed BGRA pixels: `src` holds sw * sh pixels, `dst` room
// for dw * dh pixels. Fails on sizes it cannot handle and on a kernel this processor lacks.
base::Status resize_lanczos3(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                             std::uint32_t dw, std::uint32_t dh, Kernel kernel = Kernel::best);

}  // namespace capture::scale
