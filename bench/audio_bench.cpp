// Cost of the sound paths that run on the audio layer's real-time threads, per 20 ms packet:
// ADPCM encoding (capture), decoding and conversion (player push), packing a device buffer,
// and the playback fill of one device buffer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/sound/adpcm.hpp"
#include "core/sound/capture.hpp"
#include "core/sound/player.hpp"

namespace audio = core::audio;

namespace {

std::vector<std::int16_t> sine_pcm(std::size_t frames, std::size_t channels) {
  std::vector<std::int16_t> pcm(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      pcm[f * channels + c] = static_cast<std::int16_t>(
          14000 * std::sin(2 * std::numbers::pi * (440.0 + 110.0 * double(c)) * double(f) / 48000));
  return pcm;
}

void BM_EncodePacket(benchmark::State& st) {
  const auto ch = static_cast<std::size_t>(st.range(0));
  const auto pcm = sine_pcm(960, ch);
  audio::StepState state{};
  for (auto _ : st) {
    auto out = audio::encode_from(pcm, ch, state);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel("per 20 ms packet at 48 kHz");
}
BENCHMARK(BM_EncodePacket)->Arg(1)->Arg(2);

void BM_DecodePacket(benchmark::State& st) {
  const auto ch = static_cast<std::size_t>(st.range(0));
  audio::StepState state{};
  const auto payload = audio::encode_from(sine_pcm(960, ch), ch, state);
  for (auto _ : st) {
    auto out = audio::decode(payload, ch);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecodePacket)->Arg(1)->Arg(2);

void BM_ConvertPacket(benchmark::State& st) {
  const auto out_rate = static_cast<std::uint32_t>(st.range(0));
  const auto pcm = sine_pcm(960, 2);
  for (auto _ : st) {
    auto out = audio::convert(pcm, 48000, 2, out_rate, 2);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ConvertPacket)->Arg(48000)->Arg(44100);

// Packing 20 ms of a stereo F32 device into a packet (conversion, framing, encoding).
void BM_PackDeviceBuffer(benchmark::State& st) {
  const auto pcm = sine_pcm(960, 2);
  std::vector<float> device(pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) device[i] = pcm[i] / 32768.0f;
  std::size_t bytes = 0;
  audio::Packer packer([&](audio::Packet p) { bytes += p.data.size(); }, 2, 48000);
  for (auto _ : st) packer.push<float>(device);
  benchmark::DoNotOptimize(bytes);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PackDeviceBuffer);

// One playback fill of 20 ms (960 stereo frames) from a queue that holds enough sound.
template <typename S>
void BM_Fill(benchmark::State& st) {
  auto pb = audio::make_playback(48000, 2);
  {
    auto l = pb->lock();
    l->refilling = false;
    l->volume = 0.8f;
  }
  const auto packet = audio::convert(sine_pcm(960, 2), 48000, 2, 48000, 2);
  std::vector<S> out(960 * 2);
  for (auto _ : st) {
    st.PauseTiming();
    {
      auto l = pb->lock();
      l->queue.insert(l->queue.end(), packet.begin(), packet.end());
    }
    st.ResumeTiming();
    audio::fill<S>(*pb, std::span<S>(out), std::chrono::milliseconds(5));
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Fill<float>)->Name("BM_Fill/f32");
BENCHMARK(BM_Fill<std::int16_t>)->Name("BM_Fill/i16");
BENCHMARK(BM_Fill<audio::Int24>)->Name("BM_Fill/i24");

}  // namespace

BENCHMARK_MAIN();
